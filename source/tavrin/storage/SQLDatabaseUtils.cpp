#include "SQLDatabaseUtils.h"

#include "SQLiteCompressFunctions.h"
#include "platform/common/Exceptions.h"

#include <sqlite3.h>

namespace
{
    // Entry point in the form SQLite calls for every new connection.
    int compressExtensionEntry(sqlite3* iDatabase, char**, const sqlite3_api_routines*)
    {
        return SQLiteCompressFunctions::registerOn(iDatabase);
    }
}

void loadSQLiteExtensions()
{
    // SQLite declares the entry point without arguments and calls it with the three above.
    const int result = sqlite3_auto_extension(reinterpret_cast<void (*)()>(&compressExtensionEntry));
    if (result != SQLITE_OK)
        THROW(std::runtime_error("Failed to load SQLite extensions"));
}
