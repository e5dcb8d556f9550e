// The chunk store's room file ("<database>-room") is only ever this user's own regular file of one
// name: a link (dangling or not), a FIFO, another user's file or a second name of another file
// planted at its path is left alone, said in the log, and the store works as without room.

#include "FullDiskSupport.h"
#include "StorageTestSupport.h"
#include "StoreClientProcess.h"
#include "platform/os/FileIdentity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

using namespace StorageTest;
namespace fs = std::filesystem;

namespace
{
    const unsigned kOtherUser = 4242;
    const std::string kOthersBytes = "bytes of a file that is not the store's\n";

    struct tPlanted
    {
        const char* fName;
        const char* fWhy;  // the reason the log line gives
        bool fNeedsRoot;
        std::function<void(const std::string& iRoom, const std::string& iOther, const std::string& iMissing)> fPlant;
        fs::file_type fType;  // what stays at the room file's path
    };

    const tPlanted kPlanted[] = {
        {"a link to another file", "it is a link", false,
         [](const std::string& iRoom, const std::string& iOther, const std::string&) { fs::create_symlink(iOther, iRoom); },
         fs::file_type::symlink},
        {"a dangling link", "it is a link", false,
         [](const std::string& iRoom, const std::string&, const std::string& iMissing) {
             fs::create_symlink(iMissing, iRoom);
         },
         fs::file_type::symlink},
        {"a FIFO", "it is not a regular file", false,
         [](const std::string& iRoom, const std::string&, const std::string&) {
             ASSERT_EQ(::mkfifo(iRoom.c_str(), 0600), 0);
         },
         fs::file_type::fifo},
        {"another user's file", "it belongs to user 4242", true,
         [](const std::string& iRoom, const std::string&, const std::string&) {
             QVR::Test::writeWholeFile(iRoom, kOthersBytes);
             ASSERT_EQ(QVR::OS::changeOwner(iRoom, kOtherUser), 0);
         },
         fs::file_type::regular},
        {"a second name of another file", "it is also another file's name", false,
         [](const std::string& iRoom, const std::string& iOther, const std::string&) { fs::create_hard_link(iOther, iRoom); },
         fs::file_type::regular},
    };

    // What was planted is as it was: the other file holds its bytes, nothing appeared at the
    // dangling link's target, and the room file's path holds what was put there.
    void expectLeftAlone(const tPlanted& iCase, const std::string& iRoom, const std::string& iOther,
                         const std::string& iMissing)
    {
        // Compared as a flag: a file grown by a MiB would fill the failure's text.
        EXPECT_TRUE(QVR::Test::readWholeFile(iOther) == kOthersBytes) << fs::file_size(iOther) << " bytes";
        EXPECT_FALSE(fs::exists(fs::symlink_status(iMissing)));
        EXPECT_EQ(fs::symlink_status(iRoom).type(), iCase.fType);
        if (iCase.fNeedsRoot)
        {
            EXPECT_TRUE(QVR::Test::readWholeFile(iRoom) == kOthersBytes) << fs::file_size(iRoom) << " bytes";
            QVR::OS::tFileIdentity identity;
            ASSERT_EQ(QVR::OS::getFileIdentity(iRoom, false, identity), 0);
            EXPECT_EQ(identity.fOwner, kOtherUser);
        }
    }

    bool endsWith(const std::string& iText, const std::string& iEnd)
    {
        return iText.size() >= iEnd.size() && iText.compare(iText.size() - iEnd.size(), iEnd.size(), iEnd) == 0;
    }

    std::string itemPath(int iItem) { return "items/" + std::to_string(iItem) + ".bin"; }
}

// The store is made, written, read and removed from in a process of its own (bounded: a FIFO
// opened for writing would wait for a reader for ever) with the planted room file beside it.
TEST(StoreRoomFile, WhatIsNotTheUsersOwnRegularFileIsLeftAlone)
{
    const bool root = QVR::OS::effectiveUserId() == 0;
    for (const tPlanted& planted : kPlanted)
    {
        SCOPED_TRACE(planted.fName);
        if (planted.fNeedsRoot && !root)
            continue;  // only root can hand a file to another user
        const std::string folder = QVR::Test::makeTempDir();
        const std::string databaseFile = databasePathIn(folder);
        const std::string room = databaseFile + "-room", other = folder + "/other.txt", missing = folder + "/missing";
        QVR::Test::writeWholeFile(other, kOthersBytes);
        planted.fPlant(room, other, missing);

        const std::string output = runStoreClient(databaseFile, {"write", "a.bin", "300000", "1", "check", "a.bin",
                                                                 "300000", "1", "remove", "a.bin", "write", "b.bin",
                                                                 "1000", "2"});
        EXPECT_TRUE(endsWith(output, "\ndone")) << output;
        EXPECT_NE(output.find("the room file " + room + " is left alone, as " + planted.fWhy +
                              "; the store works without room"),
                  std::string::npos)
            << output;
        expectLeftAlone(planted, room, other, missing);
        // Opened again, the store still works.
        EXPECT_TRUE(endsWith(runStoreClient(databaseFile, {"check", "b.bin", "1000", "2"}), "done"));
        expectLeftAlone(planted, room, other, missing);
    }
}

// On a full disk the planted file is not given up either: the store opens for its connection
// alone and reads, and a removal fails as it does without a room file.
TEST(StoreRoomFile, WhatIsNotTheUsersOwnRegularFileIsNotGivenUpOnAFullDisk)
{
    const bool root = QVR::OS::effectiveUserId() == 0;
    for (const tPlanted& planted : kPlanted)
    {
        SCOPED_TRACE(planted.fName);
        if (planted.fNeedsRoot && !root)
            continue;
        QVR::Test::cFullDisk disk(QVR::Test::eFullDisk_smallFileSystem, 24 * 1024 * 1024);
        if (!disk.available())
            GTEST_SKIP() << "needs a small file system of its own, which only root may mount";
        const std::string databaseFile = databasePathIn(disk.folder());
        const std::string room = databaseFile + "-room", other = disk.folder() + "/other.txt",
                          missing = disk.folder() + "/missing";
        QVR::Test::writeWholeFile(other, kOthersBytes);
        planted.fPlant(room, other, missing);
        ASSERT_TRUE(endsWith(runStoreClient(databaseFile, {"write", itemPath(0), "300000", "0", "write", itemPath(1),
                                                           "300000", "1"}),
                             "done"));
        {
            const auto full = disk.fill();
            const std::string removal =
                runStoreClient(databaseFile, {"check", itemPath(1), "300000", "1", "remove", itemPath(0)});
            EXPECT_NE(removal.find("failed: database or disk is full"), std::string::npos) << removal;
            expectLeftAlone(planted, room, other, missing);
        }
        EXPECT_TRUE(endsWith(runStoreClient(databaseFile, {"remove", itemPath(0), "check", itemPath(1), "300000", "1"}),
                             "done"));
        expectLeftAlone(planted, room, other, missing);
    }
}
