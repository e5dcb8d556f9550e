// Child program of the crash test: writes items into a store without end and reports on stdout
// what it is about to do and what has been committed, until it is killed.
//   storage_crash_writer <database file>

#include "StorageContents.h"
#include "tavrin/storage/SQLiteBackend.h"

#include <iostream>

int main(int iArgCount, char** iArgs)
{
    if (iArgCount != 2)
    {
        std::cerr << "usage: storage_crash_writer <database file>\n";
        return 2;
    }
    cSQLiteBackend store(iArgs[1]);
    for (uint32_t item = 0; item < 100000; ++item)
    {
        const std::string path = "items/" + std::to_string(item) + ".bin";
        const std::vector<uint8_t> bytes = StorageTest::makeBytes(StorageTest::crashItemSize(item), item);
        std::cout << "writing " << item << std::endl;
        store.writePath(path.c_str(), bytes.data(), bytes.size());
        std::cout << "committed " << item << std::endl;
        const std::string line = std::to_string(item) + "\n";
        std::cout << "appending " << item << std::endl;
        store.appendPath("journal.txt", line);
        std::cout << "appended " << item << std::endl;
    }
    return 0;
}
