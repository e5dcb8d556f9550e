#pragma once
// The SQL functions compress(X) and uncompress(X) over zlib, in the blob format of SQLite's own
// compress extension, so databases stay readable by tools that load that extension:
// the original size as a big-endian base-128 number of 1 to 5 bytes whose last byte carries the
// flag 0x80, followed by zlib compress() output.

struct sqlite3;

namespace SQLiteCompressFunctions
{
    // Registers both functions on one connection; returns the SQLite result code.
    int registerOn(sqlite3* iDatabase);
}
