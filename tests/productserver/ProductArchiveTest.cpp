// The archives the product server makes, read back by the installer's own directory reader: a
// product of more than 65,535 files gets Zip64 records and lists every file, a small one none.

#include "ProductServerProcess.h"

#include "platform/os/FileSystem.h"
#include "tavrin/resources/ZipEntryRecords.h"

#include <algorithm>
#include <filesystem>

using QVR::Test::cProductServer;
using QVR::Test::makeTempDir;
using QVR::Test::readWholeFile;
using QVR::Test::writeWholeFile;

namespace
{
    // The names the archive's directory lists, or the reader's error.
    std::vector<std::string> listedNames(const std::string& iArchive, std::string& oError)
    {
        QVR::OS::cFileHandle file;
        std::vector<tZipEntryRecord> records;
        if (QVR::OS::openForReading(iArchive, file) != 0)
            oError = "cannot open " + iArchive;
        else
            oError = readZipEntryRecords(file, iArchive, records);
        std::vector<std::string> names;
        for (const tZipEntryRecord& record : records)
            names.push_back(record.fStoredName);
        std::sort(names.begin(), names.end());
        return names;
    }
}

TEST(ProductArchive, AProductOfMoreThan65535FilesIsArchivedWithZip64Records)
{
    const std::string root = makeTempDir();
    const std::string products = root + "/products";
    writeWholeFile(products + "/many/product.json", "{\"name\": \"Many\"}");
    writeWholeFile(products + "/few/product.json", "{\"name\": \"Few\"}");
    writeWholeFile(products + "/few/1/ReadMe.txt", "few\n");
    std::vector<std::string> expected;
    for (int i = 0; i < 70000; ++i)
    {
        const std::string name = "Kit" + std::to_string(i / 1000) + "/s" + std::to_string(i) + ".txt";
        writeWholeFile(products + "/many/1/" + name, std::to_string(i));
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    cProductServer server(root + "/server.log", root + "/server.port", "");
    server.setProducts(products);
    ASSERT_TRUE(server.start({})) << server.log();

    const std::string many = server.archiveFolder() + "/many-1.zip";
    std::string error;
    EXPECT_TRUE(listedNames(many, error) == expected) << "the archive lists other names than the product's files";
    EXPECT_EQ(error, "");
    EXPECT_NE(readWholeFile(many).find("PK\x06\x06"), std::string::npos) << "no Zip64 end record";

    // Within the plain fields' limits the archive has none.
    const std::string few = server.archiveFolder() + "/few-1.zip";
    EXPECT_EQ(listedNames(few, error), std::vector<std::string>{"ReadMe.txt"});
    EXPECT_EQ(error, "");
    EXPECT_EQ(readWholeFile(few).find("PK\x06\x06"), std::string::npos);
}
