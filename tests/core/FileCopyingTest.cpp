// Copies and moves of files and folder trees within one file system and across two real ones (a
// tmpfs and the disk of the temporary folders), on a full disk and past a file-size limit.

#include "platform/common/FileCopying.h"

#include "platform/common/FileUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>

#include "FullDiskSupport.h"
#include "OtherFileSystem.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace
{
    // POSIX has no call that just reads the mask, so it is set to 022 and put back at once. The
    // mask belongs to the whole process: a file that another thread made between the two calls
    // would get its bits by 022.
    unsigned currentUmask()
    {
        const mode_t mask = ::umask(022);
        ::umask(mask);
        return mask;
    }

    // symlink_status does not follow a link, so for a link these are its own bits and a dangling
    // one does not throw. The mask 07777 keeps the set-id and sticky bits beside the nine of
    // owner, group and others.
    unsigned permissionsOf(const fs::path& iPath)
    {
        return static_cast<unsigned>(fs::symlink_status(iPath).permissions()) & 07777;
    }

    // Bytes that show a block copied to the wrong place or twice.
    std::string pattern(size_t iSize)
    {
        // Each byte depends on its index alone, so two calls with one size give equal bytes and a
        // test can call pattern() again instead of keeping the content. Index 0 gives 0; index 1
        // gives 2654435761 >> 13 = 324027, whose low byte is 187.
        std::string bytes(iSize, '\0');
        for (size_t i = 0; i < iSize; ++i)
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        return bytes;
    }

    // A folder is listed in no particular order, so the names are sorted to be compared with a
    // written list. Entries of subfolders are not listed, and an empty folder gives an empty list.
    std::vector<std::string> namesIn(const fs::path& iFolder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(iFolder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Every entry below a folder with what identifies it: kind, bits, content or link text.
    std::map<std::string, std::string> treeOf(const fs::path& iFolder)
    {
        // Keyed by the path relative to the folder, so the tree a move took away compares equal to
        // the one it made elsewhere, whatever order the entries were listed in.
        std::map<std::string, std::string> tree;
        for (auto entry = fs::recursive_directory_iterator(iFolder); entry != fs::recursive_directory_iterator();
             ++entry)
        {
            // Works on the text of the two paths without asking the disk, so a link is recorded
            // under its own name and not under that of its target.
            const fs::path relative = entry->path().lexically_relative(iFolder);
            const std::string bits = std::to_string(permissionsOf(entry->path()));
            // Links are asked for first because is_directory() follows them: a link to a folder
            // would otherwise be recorded as a folder. No bits are recorded for a link, just its
            // text.
            if (entry->is_symlink())
                tree[relative.string()] = "link " + fs::read_symlink(entry->path()).string();
            else if (entry->is_directory())
                tree[relative.string()] = "folder " + bits;
            else
            {
                // Whatever is neither link nor folder is read as a file. Opening a pipe for
                // reading waits for a writer, so a tree must hold none when it is recorded.
                const std::string content = QVR::Test::readWholeFile(entry->path().string());
                // The hash stands for the content, which keeps the text printed on a mismatch
                // short. Bits are printed in decimal: 0600 appears as 384, and a folder with 0555
                // is recorded as "folder 365".
                tree[relative.string()] = "file " + bits + " " + std::to_string(content.size()) + " bytes " +
                                          std::to_string(std::hash<std::string>()(content));
            }
        }
        return tree;
    }

    // Fixture for cases that run alike as a rename and as a copy: places() gives each test its
    // pairs of folders, and the test ends with expectNoTemporaryFiles() on both roots, fDisk and
    // fAway.
    class FileCopying : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The members are initialised before SetUp runs, so fAway may be an empty path by now.
            // Skipping here keeps the test body from building its folders on that empty path.
            if (!fOther.available())
                GTEST_SKIP() << fOther.whyNot();
        }

        // A folder on the disk and one on the other file system.
        fs::path fDisk = QVR::Test::makeTempDir();
        // Must stay declared above fAway, whose initialiser calls it: members are initialised in
        // the order of their declaration.
        QVR::Test::cOtherFileSystem fOther;
        fs::path fAway = fOther.available() ? fs::path(fOther.makeFolder("away")) : fs::path();

        // fName is more than a label for messages: two tests compare it with "within one file
        // system" to tell the rename from the copies, so a change of that text has to be made
        // there too.
        struct tPlaces
        {
            const char* fName;
            fs::path fFrom, fTo;
        };
        // Within the disk, from the tmpfs to the disk and from the disk to the tmpfs.
        std::vector<tPlaces> places(const std::string& iCase)
        {
            // The letter keeps the six folders apart and the case name tells whose they are:
            // "sizes" gives a-sizes to b-sizes on the disk, c-sizes on the tmpfs to d-sizes on the
            // disk, and e-sizes on the disk to f-sizes on the tmpfs.
            std::vector<tPlaces> all = {{"within one file system", fDisk / ("a-" + iCase), fDisk / ("b-" + iCase)},
                                        {"tmpfs to disk", fAway / ("c-" + iCase), fDisk / ("d-" + iCase)},
                                        {"disk to tmpfs", fDisk / ("e-" + iCase), fAway / ("f-" + iCase)}};
            for (const tPlaces& place : all)
            {
                fs::create_directories(place.fFrom);
                fs::create_directories(place.fTo);
            }
            return all;
        }

        // Looks through subfolders too, since a copy of a tree may leave a temporary file deep
        // inside it. EXPECT lets the walk go on, so one run names every leftover.
        static void expectNoTemporaryFiles(const fs::path& iFolder)
        {
            for (const auto& entry : fs::recursive_directory_iterator(iFolder))
                EXPECT_FALSE(QVR::isAtomicTempName(entry.path().filename().string())) << entry.path();
        }
    };
}

TEST_F(FileCopying, FilesOfEverySizeCopyWholeWithTheirBitsLessTheUmask)
{
    // Read once before the copies; the expected bits of each one are worked out from it.
    const unsigned umask = currentUmask();
    struct tFile
    {
        const char* fName;
        size_t fSize;
        unsigned fBits;
    };
    // Empty, one byte, just past the read buffer of the plain copy, and several of its buffers.
    const tFile files[] = {{"empty", 0, 0644}, {"one", 1, 0600}, {"past-buffer.bin", (1 << 20) + 13, 0755},
                           {"several.bin", 3 * (1 << 20) + 4095, 0444}};
    for (const tPlaces& place : places("sizes"))
        for (const tFile& file : files)
        {
            SCOPED_TRACE(std::string(place.fName) + ": " + file.fName);
            const fs::path from = place.fFrom / file.fName, to = place.fTo / file.fName;
            const std::string content = pattern(file.fSize);
            QVR::Test::writeWholeFile(from.string(), content);
            // The bits are set after the content is written: a file with 0444 could not be opened
            // for writing by an ordinary user.
            fs::permissions(from, static_cast<fs::perms>(file.fBits));
            QVR::copyFileWhole(from, to, false);
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a
            // mismatch, which here can be more than 3 MiB each.
            EXPECT_TRUE(QVR::Test::readWholeFile(to.string()) == content);
            // With a umask of 022 the file of 0755 keeps 0755; with 077 it ends as 0700, and the
            // one of 0644 as 0600.
            EXPECT_EQ(permissionsOf(to), file.fBits & ~umask);
            EXPECT_TRUE(QVR::Test::readWholeFile(from.string()) == content);
        }
    expectNoTemporaryFiles(fDisk);
    expectNoTemporaryFiles(fAway);
}

TEST_F(FileCopying, AnExistingDestinationIsRefusedOrReplacedWhole)
{
    for (const tPlaces& place : places("existing"))
    {
        SCOPED_TRACE(place.fName);
        const fs::path from = place.fFrom / "new.txt", to = place.fTo / "old.txt";
        QVR::Test::writeWholeFile(from.string(), "the new content");
        QVR::Test::writeWholeFile(to.string(), "old");
        try
        {
            // The refused copy comes before the replacing one: the check that "old" is still there
            // means something just as long as nothing was allowed to replace it.
            QVR::copyFileWhole(from, to, false);
            ADD_FAILURE() << "an existing destination was not refused";
        }
        catch (const fs::filesystem_error& error)
        {
            // Comparing with std::errc asks for the meaning of the code, so the test does not
            // depend on which error category carries it.
            EXPECT_EQ(error.code(), std::errc::file_exists);
            EXPECT_EQ(error.path1(), from);
            EXPECT_EQ(error.path2(), to);
        }
        EXPECT_EQ(QVR::Test::readWholeFile(to.string()), "old");
        QVR::copyFileWhole(from, to, true);
        EXPECT_EQ(QVR::Test::readWholeFile(to.string()), "the new content");

        // A folder is no file to copy, nor one to replace.
        fs::create_directories(place.fFrom / "folder");
        // Replacing is allowed in this call, so the refusal can come from the source being a
        // folder and not from a destination that exists.
        EXPECT_THROW(QVR::copyFileWhole(place.fFrom / "folder", place.fTo / "folder-copy", true), fs::filesystem_error);
        EXPECT_FALSE(fs::exists(place.fTo / "folder-copy"));
        fs::create_directories(place.fTo / "taken");
        // The folder in the way is empty and replacing is allowed, and still a file must not take
        // its place.
        EXPECT_THROW(QVR::copyFileWhole(from, place.fTo / "taken", true), fs::filesystem_error);
        EXPECT_TRUE(fs::is_directory(place.fTo / "taken"));
        // A missing source names itself.
        try
        {
            QVR::copyFileWhole(place.fFrom / "absent", place.fTo / "absent", true);
            ADD_FAILURE() << "a missing source was copied";
        }
        catch (const fs::filesystem_error& error)
        {
            EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
            EXPECT_NE(std::string(error.what()).find((place.fFrom / "absent").string()), std::string::npos);
        }
        EXPECT_FALSE(fs::exists(place.fTo / "absent"));
    }
    expectNoTemporaryFiles(fDisk);
    expectNoTemporaryFiles(fAway);
}

TEST_F(FileCopying, MovesKeepBitsTimesAndLinksAndRemoveTheSourceOnlyOnceTheCopyIsWhole)
{
    for (const tPlaces& place : places("moves"))
    {
        SCOPED_TRACE(place.fName);
        // A file replaces a file.
        const fs::path file = place.fFrom / "tool.sh";
        QVR::Test::writeWholeFile(file.string(), "#!/bin/sh\n");
        fs::permissions(file, static_cast<fs::perms>(0751));
        // Thirty hours back, so a destination that merely got the time of the move differs clearly
        // from the one that kept its source's time.
        const auto when = fs::last_write_time(file) - std::chrono::hours(30);
        fs::last_write_time(file, when);
        QVR::Test::writeWholeFile((place.fTo / "tool.sh").string(), "replaced");
        QVR::moveReplacing(file, place.fTo / "tool.sh");
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(QVR::Test::readWholeFile((place.fTo / "tool.sh").string()), "#!/bin/sh\n");
        // The exact bits, with no umask taken away: a move carries them over, while a copy by
        // copyFileWhole() is expected to lose those the umask holds.
        EXPECT_EQ(permissionsOf(place.fTo / "tool.sh"), 0751u);
        EXPECT_EQ(fs::last_write_time(place.fTo / "tool.sh"), when);

        // A folder with folders, a read-only one among them, a link and private bits.
        const fs::path tree = place.fFrom / "Product";
        QVR::Test::writeWholeFile((tree / "Presets/Lead.txt").string(), "lead");
        QVR::Test::writeWholeFile((tree / "Samples/Deep/Kick.wav").string(), pattern(70000));
        QVR::Test::writeWholeFile((tree / "private.key").string(), "secret");
        fs::permissions(tree / "private.key", static_cast<fs::perms>(0600));
        // The link's text is relative and is stored as given. treeOf() compares that text, so a
        // move that rewrote it or copied the file it points to would show.
        fs::create_symlink("Presets/Lead.txt", tree / "lead-link");
        fs::create_directories(tree / "Empty");
        fs::permissions(tree / "Empty", static_cast<fs::perms>(0555));
        // Recorded after the last change of bits, so that the 0600 of the key and the 0555 of the
        // empty folder are part of what must arrive.
        const auto before = treeOf(tree);
        fs::create_directories(place.fTo / "Product");  // an empty folder takes no part in it
        QVR::moveReplacing(tree, place.fTo / "Product");
        EXPECT_FALSE(fs::exists(tree));
        EXPECT_EQ(treeOf(place.fTo / "Product"), before);
    }
    expectNoTemporaryFiles(fDisk);
    expectNoTemporaryFiles(fAway);
}

// Across file systems rename() answers EXDEV whatever stands at the destination, so the move has
// to find these refusals itself. The test expects of it the codes that fit each case.
TEST_F(FileCopying, WhatARenameRefusesAMoveAcrossRefusesBeforeCopying)
{
    for (const tPlaces& place : places("refused"))
    {
        SCOPED_TRACE(place.fName);
        QVR::Test::writeWholeFile((place.fFrom / "Tree/a.txt").string(), "a");
        QVR::Test::writeWholeFile((place.fTo / "Full/other.txt").string(), "other");
        QVR::Test::writeWholeFile((place.fTo / "file.txt").string(), "file");
        fs::create_directories(place.fTo / "Folder");
        QVR::Test::writeWholeFile((place.fFrom / "single.txt").string(), "single");
        struct tRefusal
        {
            fs::path fFrom, fTo;
            std::errc fCode;
        };
        // In order: a folder onto one that holds something, a folder onto a file, a file onto a
        // folder (an empty one, which is refused all the same), and a source that does not exist.
        const tRefusal refusals[] = {
            {place.fFrom / "Tree", place.fTo / "Full", std::errc::directory_not_empty},
            {place.fFrom / "Tree", place.fTo / "file.txt", std::errc::not_a_directory},
            {place.fFrom / "single.txt", place.fTo / "Folder", std::errc::is_a_directory},
            {place.fFrom / "absent", place.fTo / "absent", std::errc::no_such_file_or_directory},
        };
        for (const tRefusal& refusal : refusals)
        {
            SCOPED_TRACE(refusal.fFrom.string() + " -> " + refusal.fTo.string());
            try
            {
                QVR::moveReplacing(refusal.fFrom, refusal.fTo);
                ADD_FAILURE() << "moved";
            }
            catch (const fs::filesystem_error& error)
            {
                // Within one file system the rename itself may answer a neighbouring code.
                if (std::string(place.fName) != "within one file system")
                {
                    EXPECT_EQ(error.code(), refusal.fCode) << error.what();
                }
            }
        }
        // Checked once after the four refusals: each of them would leave its trace here, as a
        // source that went, a changed destination or an additional name in "Full" or "Folder".
        EXPECT_EQ(QVR::Test::readWholeFile((place.fFrom / "Tree/a.txt").string()), "a");
        EXPECT_EQ(QVR::Test::readWholeFile((place.fFrom / "single.txt").string()), "single");
        EXPECT_EQ(namesIn(place.fTo / "Full"), std::vector<std::string>{"other.txt"});
        EXPECT_EQ(QVR::Test::readWholeFile((place.fTo / "file.txt").string()), "file");
        EXPECT_TRUE(namesIn(place.fTo / "Folder").empty());
    }
    expectNoTemporaryFiles(fDisk);
    expectNoTemporaryFiles(fAway);
}

// A move across that fails part way (an entry that is no file to copy, met after a read-only folder
// was copied whole) removes its copy at once: the source stays whole, the destination as it was.
TEST_F(FileCopying, AMoveAcrossThatFailsPartWayRemovesItsCopyAtOnce)
{
    for (const tPlaces& place : places("failed"))
    {
        if (std::string(place.fName) == "within one file system")
            continue;  // a rename: nothing is copied
        SCOPED_TRACE(place.fName);
        const fs::path tree = place.fFrom / "Product";
        QVR::Test::writeWholeFile((tree / "A-Presets/Lead.txt").string(), "lead");
        // Removing an entry needs write permission on its folder, so for an ordinary user a copy
        // that already carries these bits cannot be deleted before they are changed.
        fs::permissions(tree / "A-Presets", static_cast<fs::perms>(0555));
        QVR::Test::writeWholeFile((tree / "Samples/Kick.wav").string(), pattern(70000));
        // Taken before the pipe is made, because treeOf() would try to read the pipe as a file.
        // For the same reason the pipe is removed below before the tree is recorded again.
        const auto before = treeOf(tree);
        // The pipe is what makes the move fail; without it the tree would simply be moved, so the
        // test stops here if it cannot be made.
        ASSERT_EQ(::mkfifo((tree / "Samples/pipe").c_str(), 0600), 0);
        try
        {
            QVR::moveReplacing(tree, place.fTo / "Product");
            ADD_FAILURE() << "a pipe was moved";
        }
        catch (const fs::filesystem_error& error)
        {
            EXPECT_EQ(error.code(), std::errc::operation_not_supported) << error.what();
            EXPECT_NE(std::string(error.what()).find((tree / "Samples/pipe").string()), std::string::npos)
                << error.what();
        }
        EXPECT_TRUE(fs::is_fifo(tree / "Samples/pipe"));
        fs::remove(tree / "Samples/pipe");
        EXPECT_EQ(treeOf(tree), before);
        // An empty list means that neither "Product" nor a temporary name is left. This is checked
        // straight after the failure, with no sweep in between.
        EXPECT_TRUE(namesIn(place.fTo).empty()) << ::testing::PrintToString(namesIn(place.fTo));
        fs::permissions(tree / "A-Presets", static_cast<fs::perms>(0755));
    }
}

TEST_F(FileCopying, TreesMergeIntoFoldersThatExist)
{
    const unsigned umask = currentUmask();
    for (const tPlaces& place : places("trees"))
    {
        SCOPED_TRACE(place.fName);
        QVR::Test::writeWholeFile((place.fFrom / "Tree/a.txt").string(), "a");
        QVR::Test::writeWholeFile((place.fFrom / "Tree/Sub/b.txt").string(), pattern(200000));
        // Set once b.txt is inside. The copy meets the same order: a folder given 0550 before it
        // is filled takes no file from an ordinary user.
        fs::permissions(place.fFrom / "Tree/Sub", static_cast<fs::perms>(0550));
        // "Target" holds one file that the source has too and one that it lacks: the first must be
        // replaced, the second must stay.
        QVR::Test::writeWholeFile((place.fTo / "Target/Sub/b.txt").string(), "stale");
        QVR::Test::writeWholeFile((place.fTo / "Target/keep.txt").string(), "kept");
        QVR::copyTree(place.fFrom / "Tree", place.fTo / "Target");
        EXPECT_EQ(QVR::Test::readWholeFile((place.fTo / "Target/a.txt").string()), "a");
        EXPECT_TRUE(QVR::Test::readWholeFile((place.fTo / "Target/Sub/b.txt").string()) == pattern(200000));
        EXPECT_EQ(QVR::Test::readWholeFile((place.fTo / "Target/keep.txt").string()), "kept");
        // A folder made by the copy: the source's bits less the umask, once it was filled.
        QVR::copyTree(place.fFrom / "Tree", place.fTo / "Fresh");
        // A umask of 022 leaves 0550 as it is; 077 makes it 0500.
        EXPECT_EQ(permissionsOf(place.fTo / "Fresh/Sub"), 0550u & ~umask);
        EXPECT_TRUE(QVR::Test::readWholeFile((place.fTo / "Fresh/Sub/b.txt").string()) == pattern(200000));
        EXPECT_EQ(QVR::Test::readWholeFile((place.fFrom / "Tree/a.txt").string()), "a");
        // Both folders become writable again, since an ordinary user could not delete the files in
        // them otherwise.
        fs::permissions(place.fFrom / "Tree/Sub", static_cast<fs::perms>(0755));
        fs::permissions(place.fTo / "Fresh/Sub", static_cast<fs::perms>(0755));
    }
    expectNoTemporaryFiles(fDisk);
    expectNoTemporaryFiles(fAway);
}

// A disk that takes no more: a copy and a move onto it fail with the disk's answer, the source stays
// whole, nothing of the copy is left at the destination, and a replaced file keeps its old content.
TEST(FileCopyingOnAFullDisk, AFailedCopyOrMoveLeavesNothingAtTheDestinationAndTheSourceWhole)
{
    for (const QVR::Test::eFullDisk kind : {QVR::Test::eFullDisk_smallFileSystem, QVR::Test::eFullDisk_fileSizeLimit})
    {
        SCOPED_TRACE(QVR::Test::fullDiskName(kind));
        QVR::Test::cFullDisk disk(kind, 2 * 1024 * 1024);
        // Goes on to the other kind instead of skipping the test, so one that cannot be set up
        // here does not hide the other.
        if (!disk.available())
            continue;
        const fs::path source = QVR::Test::makeTempDir();
        const fs::path target = disk.folder();
        // 3 MiB against a disk of 2 MiB: the copy fails part way, after bytes were written, and
        // not at its first byte.
        const std::string big = pattern(3 * 1024 * 1024);
        QVR::Test::writeWholeFile((source / "big.bin").string(), big);
        QVR::Test::writeWholeFile((source / "Tree/small.txt").string(), "small");
        QVR::Test::writeWholeFile((source / "Tree/Sub/big.bin").string(), big);
        QVR::Test::writeWholeFile((target / "old.bin").string(), "the old content");
        const auto tree = treeOf(source / "Tree");
        {
            // Held for this block alone. The checks after it and the copy that has to fit run once
            // it is destroyed.
            const auto limit = disk.limit();
            // Without replacing, the copy goes to the free name new.bin; with it, to old.bin,
            // whose content must outlive the failure.
            for (const bool replace : {false, true})
            {
                try
                {
                    QVR::copyFileWhole(source / "big.bin", target / (replace ? "old.bin" : "new.bin"), replace);
                    ADD_FAILURE() << "the copy fit";
                }
                catch (const fs::filesystem_error& error)
                {
                    EXPECT_TRUE(error.code() == std::errc::no_space_on_device ||
                                error.code() == std::errc::file_too_large)
                        << error.what();
                    EXPECT_NE(std::string(error.what()).find(target.string()), std::string::npos) << error.what();
                }
            }
            // A move copies only to another file system (the small one); within the disk it renames.
            if (kind == QVR::Test::eFullDisk_smallFileSystem)
            {
                EXPECT_THROW(QVR::moveReplacing(source / "big.bin", target / "moved.bin"), fs::filesystem_error);
                EXPECT_THROW(QVR::moveReplacing(source / "Tree", target / "Tree"), fs::filesystem_error);
            }
        }
        // The exact list: neither new.bin, moved.bin and Tree nor a temporary name may stay beside
        // the old file.
        EXPECT_EQ(namesIn(target), std::vector<std::string>{"old.bin"});
        EXPECT_EQ(QVR::Test::readWholeFile((target / "old.bin").string()), "the old content");
        EXPECT_TRUE(QVR::Test::readWholeFile((source / "big.bin").string()) == big);
        EXPECT_EQ(treeOf(source / "Tree"), tree);
        // Once there is room the same copy goes through.
        const std::string fits = pattern(1024 * 1024);
        // 1 MiB fits into the 2 MiB beside the few bytes of old.bin. On the small file system this
        // copy would fail as well if a failed one still held its space.
        QVR::Test::writeWholeFile((source / "fits.bin").string(), fits);
        QVR::copyFileWhole(source / "fits.bin", target / "fits.bin", false);
        EXPECT_TRUE(QVR::Test::readWholeFile((target / "fits.bin").string()) == fits);
    }
}
