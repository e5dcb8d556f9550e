#pragma once
// Set-up shared by every SQLite database the process opens.

// Makes compress() and uncompress() exist on every connection opened from now on in the process.
// Calling it again is harmless. Fails with std::runtime_error "Failed to load SQLite extensions".
void loadSQLiteExtensions();
