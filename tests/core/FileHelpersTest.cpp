// File helpers on real files in a temporary folder: atomic replace, shared positioned reads,
// whole-file read and write, file information, access bits, long-path strings and extensions.

#include "platform/common/FileUtils.h"
#include "platform/common/FileCopying.h"

#include "platform/common/Exceptions.h"
#include "platform/os/FileIdentity.h"
#include "platform/os/FileSizeLimit.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "FullDiskSupport.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace
{
    // Fixture that gives each test a temporary folder of its own. The tests count the entries with
    // a temporary name in it, so nothing else may write there meanwhile.
    class FileHelpers : public ::testing::Test
    {
    protected:
        fs::path fDir = fs::path(QVR::Test::makeTempDir());

        // Returns the full path, so a test can make its file and name it in one step. The content
        // may be empty, as for a file whose name or bits alone matter.
        fs::path file(const std::string& iName, const std::string& iContent)
        {
            const fs::path path = fDir / iName;
            QVR::Test::writeWholeFile(path.string(), iContent);
            return path;
        }

        // Goes by the start of the name and not by isAtomicTempName(), so the check does not lean
        // on the code it tests and a leftover with a malformed rest is still counted. Subfolders
        // are not searched.
        std::vector<std::string> tempFilesIn(const fs::path& iFolder) const
        {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(iFolder))
                if (entry.path().filename().string().rfind("TAVRIN-TEMP-", 0) == 0)
                    names.push_back(entry.path().filename().string());
            return names;
        }

        // fs::status follows a link, so the bits are those of the file it points to. The mask
        // keeps the set-id and sticky bits, and a test that expects 0600 also expects those to be
        // clear.
        static unsigned permissionsOf(const fs::path& iPath)
        {
            return static_cast<unsigned>(fs::status(iPath).permissions()) & 07777;
        }
    };
}

TEST_F(FileHelpers, AtomicWriteCreatesAndReplacesWithoutLeftovers)
{
    const fs::path target = fDir / "settings.json";
    const std::string first = "first content";
    atomicWrite(target, first.data(), first.size());
    EXPECT_EQ(QVR::Test::readWholeFile(target.string()), first);

    // Shorter than the first content on purpose: writing 6 bytes over the 13 without cutting the
    // file would leave "secondcontent".
    const std::string second = "second";
    QVR::atomicWrite(target, second.data(), second.size());
    EXPECT_EQ(QVR::Test::readWholeFile(target.string()), second);
    EXPECT_TRUE(tempFilesIn(fDir).empty());
}

TEST_F(FileHelpers, AtomicWriteKeepsThePermissionsOfTheFileItReplaces)
{
    const fs::path target = file("private.dat", "old");
    // 0600 differs from the 0644 that a new file commonly gets under a umask of 022, so the bits
    // show whether they came from the replaced file.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    atomicWrite(target, "new", 3);
    EXPECT_EQ(QVR::Test::readWholeFile(target.string()), "new");
    EXPECT_EQ(permissionsOf(target), 0600u);
}

TEST_F(FileHelpers, AtomicWriteIntoAMissingFolderFailsAndLeavesNoTemporaryFile)
{
    const fs::path target = fDir / "missing" / "file.txt";
    // The try block is there for the text of the exception, which EXPECT_THROW does not give: it
    // must start with the type and the operation and name the target.
    try
    {
        atomicWrite(target, "data", 4);
        FAIL() << "no exception";
    }
    catch (const QVR::xFilesystemError& e)
    {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("xFilesystemError: atomicWrite failure", 0), 0u) << what;
        EXPECT_NE(what.find("file.txt"), std::string::npos) << what;
    }
    // The missing folder must not be made on the way, and nothing may be left in the folder above
    // it either.
    EXPECT_FALSE(fs::exists(fDir / "missing"));
    EXPECT_TRUE(tempFilesIn(fDir).empty());
}

TEST_F(FileHelpers, AtomicReplaceWhoseWriteFailsKeepsTheOldContent)
{
    const std::string old = "the old content";
    const fs::path target = file("state.bin", old);
    const std::string big(4096, 'n');
    {
        // At most 100 of the 4096 bytes can be written, so the write fails with part of the new
        // content already out. The limit ends with this block, before the checks do their own file
        // work.
        QVR::OS::cScopedFileSizeLimit limit(100);
        // If the limit could not be set, the write would go through and the old content would be
        // lost for a reason that has nothing to do with the replace.
        ASSERT_TRUE(limit.isActive());
        EXPECT_THROW(atomicWrite(target, big.data(), big.size()), QVR::xFilesystemError);
    }
    EXPECT_EQ(QVR::Test::readWholeFile(target.string()), old);
    EXPECT_TRUE(tempFilesIn(fDir).empty());
}

TEST(FileHelpersOnAFullDisk, AFailedAppendLeavesTheFileAsItWas)
{
    for (const QVR::Test::eFullDisk kind : {QVR::Test::eFullDisk_smallFileSystem, QVR::Test::eFullDisk_fileSizeLimit})
    {
        SCOPED_TRACE(QVR::Test::fullDiskName(kind));
        QVR::Test::cFullDisk disk(kind, 4 * 1024 * 1024);
        // Leaves out this kind alone; the loop still tries the other one.
        if (!disk.available())
            continue;
        const fs::path path = fs::path(disk.folder()) / "growing.bin";
        // 1049573 is 1 MiB and 997 bytes, so the file ends inside a 4096-byte block and the append
        // starts in the middle of one.
        std::string old(1049573, 'o');
        // Puts a letter at the start of each 4096 bytes, such as 'a' at 0 and 'c' at 8192 (8192 %
        // 26 = 2), so that blocks moved or mixed up are likely to show in the comparison.
        for (size_t i = 0; i < old.size(); i += 4096)
            old[i] = static_cast<char>('a' + i % 26);
        QVR::write(path, old.data(), old.size());
        // 8 MiB on a disk of 4 MiB: the append cannot fit, however little the disk holds already.
        const std::string more(8 * 1024 * 1024, 'm');
        {
            // Lives for this block alone, so that the last append finds room again.
            const auto full = disk.fill();
            EXPECT_THROW(QVR::appendToFile(path, more.data(), more.size()), std::ios_base::failure);
        }
        // Part of the appended bytes may have reached the file before the failure, so the size
        // shows whether they were taken back.
        EXPECT_EQ(fs::file_size(path), old.size());
        EXPECT_TRUE(QVR::Test::readWholeFile(path.string()) == old);
        // Once there is room again the same append goes through whole.
        QVR::appendToFile(path, "tail", 4);
        EXPECT_EQ(fs::file_size(path), old.size() + 4);
    }
}

TEST_F(FileHelpers, LeftoversOfKilledWritersGoWithTheNextWriteIntoTheirFolder)
{
    // 32 MiB make a replacement last long enough for a kill to land inside it.
    const size_t kSize = 32 * 1024 * 1024;
    // The number is that of the last "written" line waited for. The child counts from 0, so 0
    // means that one replacement is complete and 2 that three are; in both cases the target exists
    // before the kill.
    for (const unsigned killAfter : {0u, 2u})
    {
        SCOPED_TRACE(killAfter);
        const fs::path folder = fDir / ("killed-after-" + std::to_string(killAfter));
        fs::create_directories(folder);
        const fs::path target = folder / "big.bin";
        // A kill that lands between two replacements leaves nothing behind; that round is run again.
        std::vector<std::string> leftovers;
        for (int attempt = 0; attempt < 5 && leftovers.empty(); ++attempt)
        {
            juce::ChildProcess child;
            ASSERT_TRUE(child.start(juce::StringArray{ATOMIC_WRITE_CHILD, target.string().c_str(),
                                                      std::to_string(kSize).c_str()},
                                    juce::ChildProcess::wantStdOut));
            std::string said;
            const std::string marker = "written " + std::to_string(killAfter) + "\n";
            // One byte at a time, so the loop stops right at the marker and does not wait for a
            // buffer to fill. It also ends when the child's output does, and then the assertion
            // shows what was said.
            char byte;
            while (said.find(marker) == std::string::npos && child.readProcessOutput(&byte, 1) == 1)
                said += byte;
            ASSERT_NE(said.find(marker), std::string::npos) << said;
            // A temporary file in the folder is the sign that the next replacement is under way.
            // When none shows up in time the kill comes anyway, and the outer loop tries again.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (tempFilesIn(folder).empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling for the event, bounded above
            ASSERT_TRUE(child.kill());
            // The folder is listed once the child has ended, since until then it could still
            // finish or start a replacement.
            child.waitForProcessToFinish(20000);
            leftovers = tempFilesIn(folder);
        }
        ASSERT_FALSE(leftovers.empty()) << "no kill landed inside a write";

        // The target is one replacement whole.
        const std::string content = QVR::Test::readWholeFile(target.string());
        // The full size and a single repeated byte together mean one whole replacement: a file cut
        // short fails the first check, one mixed from two differently filled replacements the
        // second.
        ASSERT_EQ(content.size(), kSize);
        EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);

        // A temporary file that a writer still holds is no leftover.
        QVR::OS::cFileHandle held;
        const fs::path live = QVR::makeAtomicTempPath(target);
        ASSERT_EQ(QVR::createHeldTempFile(live, 0600, held), 0);

        // A write of another name into the same folder is what triggers the sweep. The list that
        // follows also shows that this write left no temporary file of its own.
        atomicWrite(folder / "other.txt", "x", 1);
        EXPECT_EQ(tempFilesIn(folder), std::vector<std::string>{live.filename().string()});
        // Assigning an empty handle lets go of the file. Its maker, this process, still runs, yet
        // the next sweep takes the file: for a file of its own the handle counts, not the name.
        held = QVR::OS::cFileHandle();
        EXPECT_EQ(QVR::removeStaleTempFiles(folder), 1u);
        EXPECT_TRUE(tempFilesIn(folder).empty());
        EXPECT_EQ(QVR::Test::readWholeFile(target.string()), content);
    }
}

namespace
{
    // No process has this id.
    constexpr int64_t kEndedMaker = 0;
}

TEST_F(FileHelpers, TheSweepRemovesOnlyLeftoversOfEndedMakersThatThisUserOwns)
{
    const fs::path target = fDir / "x.txt";
    // Giving a file to another user takes root's rights, so the case of another user's leftover is
    // added for root alone.
    const bool root = QVR::OS::effectiveUserId() == 0;
    struct tCase
    {
        const char* fName;
        fs::path fPath;
        bool fRemoved;
    };
    // The expected outcome turns on the maker in the name. The second name has the right shape but
    // records no maker, and the third records process 1, which runs for as long as the system
    // does.
    std::vector<tCase> cases = {
        {"a leftover of a process that ended", QVR::makeAtomicTempPathOfMaker(target, kEndedMaker), true},
        {"a file of the user's own with such a name", fDir / "TAVRIN-TEMP-0123-4567-89ab-cdef", false},
        {"one a running process is making", QVR::makeAtomicTempPathOfMaker(target, 1), false},
    };
    if (root)
        cases.push_back({"another user's leftover", QVR::makeAtomicTempPathOfMaker(target, kEndedMaker), false});
    for (const tCase& c : cases)
        QVR::Test::writeWholeFile(c.fPath.string(), c.fName);
    if (root)
    {
        // Relies on the case of the other user being the last one in the list.
        ASSERT_EQ(QVR::OS::changeOwner(cases.back().fPath.string(), 4242), 0);
    }
    // A folder open to all without the sticky bit, where this user could remove another's files.
    fs::permissions(fDir, fs::perms::all);

    // Just the first case is counted. A higher number would mean that a file was taken which is in
    // use or not this user's.
    EXPECT_EQ(QVR::removeStaleTempFiles(fDir), 1u);
    for (const tCase& c : cases)
        EXPECT_EQ(fs::exists(c.fPath), !c.fRemoved) << c.fName;
    // An id of 0 is a recorded maker that has ended; -1 says that the name records none. The two
    // must not be mixed up, since a file of the first kind is removed and one of the second is
    // kept.
    EXPECT_EQ(QVR::atomicTempMaker(cases[0].fPath.filename().string()), kEndedMaker);
    EXPECT_EQ(QVR::atomicTempMaker("TAVRIN-TEMP-0123-4567-89ab-cdef"), -1);
}

// The copy of a move across file systems is a folder: no lock tells it in use, the maker its name
// records does, and this process's own note while it fills one.
TEST_F(FileHelpers, TheSweepRemovesTheCopyFoldersOfMovesThatNoProcessFillsAnyMore)
{
    const fs::path target = fDir / "Product";
    // Stands outside the copy folders and is reached through the link below: a sweep that followed
    // the link would delete kept.txt.
    const fs::path pointedTo = fDir / "Elsewhere";
    QVR::Test::writeWholeFile((pointedTo / "kept.txt").string(), "kept");
    struct tCase
    {
        const char* fName;
        fs::path fPath;
        bool fRemoved;
    };
    // The last two names both record this process, so the name cannot tell them apart; the note
    // made below for the third is what keeps it.
    const tCase cases[] = {
        {"the copy of a move whose maker ended", QVR::makeAtomicTempPathOfMaker(target, kEndedMaker), true},
        {"the copy a running process fills", QVR::makeAtomicTempPathOfMaker(target, 1), false},
        {"the copy this process fills", QVR::makeAtomicTempPath(target), false},
        {"the copy of a move of this process that failed", QVR::makeAtomicTempPath(target), true},
    };
    for (const tCase& c : cases)
    {
        QVR::Test::writeWholeFile((c.fPath / "Samples/Deep/a.bin").string(), c.fName);
        // A copy gives a folder its source's bits once it is filled: a read-only one is removed all the same.
        fs::permissions(c.fPath / "Samples", fs::perms(0500));
    }
    // Index 2 is the copy that this process fills. The note has to be a named variable that
    // outlives the sweep, because the name stops being live when the note is destroyed.
    const QVR::cLiveTempName filling(cases[2].fPath.string());
    // The recorded maker has ended, so by its name alone the link would be swept; that it is a
    // link is what saves it.
    const fs::path link = QVR::makeAtomicTempPathOfMaker(target, kEndedMaker);
    fs::create_directory_symlink(pointedTo, link);

    // The copy of the ended maker and the failed one of this process. The link must not be counted
    // as a third.
    EXPECT_EQ(QVR::removeStaleTempFiles(fDir), 2u);
    for (const tCase& c : cases)
        EXPECT_EQ(fs::exists(c.fPath), !c.fRemoved) << c.fName;
    EXPECT_TRUE(fs::is_symlink(link)) << "a link of such a name is no copy";
    EXPECT_EQ(QVR::Test::readWholeFile((pointedTo / "kept.txt").string()), "kept");
    // The folders that were kept get their write bit back so they can be deleted. Removed ones are
    // passed over, because fs::permissions throws for a path that does not exist.
    for (const tCase& c : cases)
        if (fs::exists(c.fPath))
            fs::permissions(c.fPath / "Samples", fs::perms(0700));
}

// One loop tries temporary names for every maker (a file, a copy's folder, a link): a taken name is
// tried again under a fresh one a bounded number of times, any other failure ends the tries, and a
// made name stays noted live for as long as its note lives.
TEST_F(FileHelpers, TemporaryNamesAreTriedAgainOnlyWhileTakenAndStayLiveWhileNoted)
{
    struct tCase
    {
        const char* fName;
        int fTakenTries;  // how many names the maker finds taken before it makes one
        int fFailure;     // what it answers after those, 0 for success
        int fExpected;
    };
    // 1000 taken names are far more than the 20 tries allowed below, so that row ends with EEXIST
    // because the tries run out; the other rows end by what the maker answers.
    const tCase cases[] = {
        {"a free name at once", 0, 0, 0},
        {"three taken names, then a free one", 3, 0, 0},
        {"taken names without end", 1000, 0, EEXIST},
        {"a failure that is no taken name", 0, EIO, EIO},
        {"a failure after a taken name", 1, ENOSPC, ENOSPC},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        std::vector<fs::path> tried;
        bool liveWhileMade = true;
        // Plays the maker: it records the name, notes whether it was live at that moment and
        // answers an errno value. No file is made, so the outcome depends on the answers alone.
        const auto make = [&](const fs::path& iPath) {
            tried.push_back(iPath);
            liveWhileMade = liveWhileMade && QVR::isLiveTempName(iPath.string());
            // The present try is already in the list. With three taken names the calls 1 to 3
            // answer EEXIST, and the fourth answers fFailure, here 0.
            if (int(tried.size()) <= c.fTakenTries)
                return EEXIST;
            return c.fFailure;
        };
        fs::path made;
        QVR::cLiveTempName note;
        EXPECT_EQ(QVR::makeUnderTempName(fDir / "target", make, made, &note), c.fExpected);
        ASSERT_FALSE(tried.empty());
        EXPECT_LE(tried.size(), 20u) << "the tries are bounded";
        // A set drops duplicates, so equal sizes mean that each try had a fresh name.
        EXPECT_EQ(std::set<fs::path>(tried.begin(), tried.end()).size(), tried.size()) << "a name was tried twice";
        // The last name tried is handed back on failure too, which is what lets the next check ask
        // whether a failed name is still live.
        EXPECT_EQ(made, tried.back());
        EXPECT_TRUE(liveWhileMade) << "a sweep could take a name while it is made";
        for (const fs::path& name : tried)
        {
            EXPECT_EQ(name.parent_path(), fDir);
            EXPECT_TRUE(QVR::isAtomicTempName(name.filename().string())) << name;
        }
        EXPECT_EQ(QVR::isLiveTempName(made.string()), c.fExpected == 0) << "only a made name stays noted";
        {
            // The move passes the name on: it stays live while the new note exists and ends with
            // it at the brace. The emptied note is still in scope after that and must not keep the
            // name live.
            const QVR::cLiveTempName moved(std::move(note));
            EXPECT_EQ(QVR::isLiveTempName(made.string()), c.fExpected == 0);
        }
        EXPECT_FALSE(QVR::isLiveTempName(made.string())) << "the note ended, the name is no longer live";
    }
    // Without a note nothing stays live.
    fs::path made;
    // No note is handed in here, so the name stops being live by the time the call returns, even
    // though it was made.
    EXPECT_EQ(QVR::makeUnderTempName(fDir / "target", [](const fs::path&) { return 0; }, made), 0);
    EXPECT_FALSE(QVR::isLiveTempName(made.string()));
}

TEST_F(FileHelpers, AtomicWritesOfOtherProcessesNeverFailBesideASweep)
{
    // Two writers replace their files again and again while this process sweeps their folder: no
    // file they are making goes (a write whose file went fails and ends its writer).
    constexpr unsigned kRounds = 1000;
    // The reader thread writes the two atomics and the test's thread reads them. The thread holds
    // a reference to its writer, so the writers stand in a plain array, where their addresses do
    // not change.
    struct tWriter
    {
        juce::ChildProcess fChild;
        std::atomic<unsigned> fWritten{0};
        std::atomic<bool> fEnded{false};
        std::thread fReader;
    };
    tWriter writers[2];
    for (size_t i = 0; i < 2; ++i)
    {
        tWriter& writer = writers[i];
        const std::string target = (fDir / ("file-" + std::to_string(i))).string();
        // 64 bytes keep each replacement short, so that many of them meet the sweep in little
        // time.
        ASSERT_TRUE(writer.fChild.start(juce::StringArray{ATOMIC_WRITE_CHILD, target.c_str(), "64"},
                                        juce::ChildProcess::wantStdOut));
        writer.fReader = std::thread([&writer] {
            std::string line;
            char byte;
            // Reads until the child's output ends. That happens when the child ends, whether by a
            // failed write or by the kill below, so the thread needs no other sign to stop.
            while (writer.fChild.readProcessOutput(&byte, 1) == 1)
            {
                if (byte != '\n')
                    line += byte;
                else
                {
                    // The prefix is 8 characters long, so substr(8) leaves the number. Counting
                    // starts at 0: "written 7" means 8 replacements.
                    if (line.rfind("written ", 0) == 0)
                        writer.fWritten = unsigned(std::stoul(line.substr(8))) + 1;
                    line.clear();
                }
            }
            writer.fEnded = true;
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // A writer that ended counts as done, so a failed one stops the loop at once instead of
    // holding it until the deadline.
    const auto done = [&] {
        for (const tWriter& writer : writers)
            if (writer.fWritten < kRounds && !writer.fEnded)
                return false;
        return true;
    };
    // Sweeps without a pause, to have as many chances as possible of meeting a temporary file that
    // is being made.
    while (!done() && std::chrono::steady_clock::now() < deadline)
        QVR::removeStaleTempFiles(fDir);
    for (tWriter& writer : writers)
    {
        // Asked before the kill, which ends the output and so sets the flag as well. EXPECT is
        // used because the kill and the join below must run even after a failure: destroying a
        // thread that was not joined ends the process.
        EXPECT_FALSE(writer.fEnded) << "a writer failed after " << writer.fWritten << " writes";
        EXPECT_GE(writer.fWritten, kRounds);
        // The kill has to come before the join: the reader waits for output for as long as the
        // child lives.
        writer.fChild.kill();
        writer.fReader.join();
    }
}

TEST(FileHelpersNames, OnlyTheTemporaryNamesOfAtomicWritesAreLeftovers)
{
    // Each wrong name differs in one point: a digit too few, a character too many, capital
    // letters, an underscore for a hyphen, another prefix, and text ahead of the prefix.
    const std::pair<const char*, bool> names[] = {
        {"TAVRIN-TEMP-0a1b-2c3d-4e5f-6789", true},   {"TAVRIN-TEMP-0a1b-2c3d-4e5f-678", false},
        {"TAVRIN-TEMP-0a1b-2c3d-4e5f-6789x", false}, {"TAVRIN-TEMP-0A1B-2c3d-4e5f-6789", false},
        {"TAVRIN-TEMP-0a1b_2c3d-4e5f-6789", false},  {"TAVRIN-ASIDE-0a1b-2c3d-4e5f-6789", false},
        {"my TAVRIN-TEMP-0a1b-2c3d-4e5f-6789", false},
    };
    for (const auto& [name, expected] : names)
        EXPECT_EQ(QVR::isAtomicTempName(name), expected) << name;
    EXPECT_TRUE(QVR::isAtomicTempName(QVR::makeAtomicTempPath("/x/y.txt").filename().string()));
}

TEST_F(FileHelpers, AtomicWriteRefusesAReadOnlyTarget)
{
    const fs::path target = file("locked.txt", "keep me");
    fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // On Linux a rename may replace a read-only file if its folder can be written to, so this
    // refusal has to come from atomicWrite() itself.
    EXPECT_THROW(atomicWrite(target, "replaced", 8), fs::filesystem_error);
    EXPECT_EQ(QVR::Test::readWholeFile(target.string()), "keep me");
    // As on the platform where the replace cannot remove such a file, the temporary file stays.
    const auto temps = tempFilesIn(fDir);
    ASSERT_EQ(temps.size(), 1u);
    // The new content is whole in the temporary file: it was written out before the replacement
    // was refused.
    EXPECT_EQ(QVR::Test::readWholeFile((fDir / temps[0]).string()), "replaced");
}

TEST_F(FileHelpers, TemporaryNamesAreFourGroupsOfRandomHex)
{
    const fs::path first = QVR::makeAtomicTempPath(fDir / "a.txt");
    // Made for the same target as the first one, so a difference between them cannot come from the
    // target's name.
    const fs::path second = QVR::makeAtomicTempPath(fDir / "a.txt");
    EXPECT_EQ(first.parent_path(), fDir);
    const std::string name = first.filename().string();
    // regex_match has to cover the whole name, so nothing may follow the fourth group.
    EXPECT_TRUE(std::regex_match(name, std::regex("TAVRIN-TEMP-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}")))
        << name;
    EXPECT_NE(first, second);
}

TEST_F(FileHelpers, SharedFileServesThreadsReadingDifferentOffsets)
{
    std::string content(1 << 20, '\0');
    // 7 * i alone repeats every 256 bytes; the added i / 251 breaks that. Index 0 gives 0 and
    // index 256 gives 1792 + 1, whose low byte is 1, so a read from a wrong offset is likely to
    // differ.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    const fs::path path = file("shared.bin", content);
    // One object serves both threads. With a file position shared between them, one thread's read
    // could move the place where the other reads.
    const QVR::cSharedReadOnlyFile shared(path);
    EXPECT_EQ(shared.getSize(), content.size());

    // The threads count into an atomic and the test checks it after the joins, so a fault gives
    // one message and not thousands.
    std::atomic<int> mismatches{0};
    const auto reader = [&](size_t iStart, size_t iStride) {
        char buffer[997];
        for (size_t round = 0; round < 2000; ++round)
        {
            // The remainder is below 1048576 - 997 = 1047579, so all 997 bytes lie inside the
            // file. For the first thread round 256 gives 1049344, which wraps to offset 1765.
            const size_t offset = (iStart + round * iStride) % (content.size() - sizeof buffer);
            shared.read(offset, buffer, sizeof buffer);
            if (content.compare(offset, sizeof buffer, buffer, sizeof buffer) != 0)
                ++mismatches;
        }
    };
    std::thread first(reader, 0, 4099);
    std::thread second(reader, 500000, 7919);
    first.join();
    second.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(FileHelpers, SharedFileReadPastTheEndIsAStreamFailure)
{
    const QVR::cSharedReadOnlyFile shared(file("small.bin", "0123456789"));
    char buffer[8] = {};
    // Offsets 6 to 9 reach exactly to the end of the 10 bytes and must still be served.
    shared.read(6, buffer, 4);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    // Three of the four bytes exist, but a read that comes up short is a failure and not a partial
    // result. The next call starts past the end altogether.
    EXPECT_THROW(shared.read(7, buffer, 4), std::ios_base::failure);
    EXPECT_THROW(shared.read(100, buffer, 1), std::ios_base::failure);
    EXPECT_THROW(QVR::cSharedReadOnlyFile(fDir / "absent.bin"), fs::filesystem_error);
}

TEST_F(FileHelpers, ReadFileAppendsAndWriteTruncatesOrAppends)
{
    const fs::path path = fDir / "data.bin";
    QVR::write(path, "abc", 3);
    QVR::appendToFile(path, "de", 2);
    // Starts with one element so that appending can be told from replacing: the 9 has to stay in
    // front of what is read.
    std::vector<uint8_t> bytes = {9};
    QVR::readFile(path, bytes);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{9, 'a', 'b', 'c', 'd', 'e'}));

    // One byte over the five already there: anything more than "X" read back would mean that
    // write() did not cut the file first.
    QVR::write(path, "X", 1);
    std::string text = "kept:";
    QVR::readFile(path, text);
    EXPECT_EQ(text, "kept:X");

    try
    {
        std::vector<char> none;
        QVR::readFile(fDir / "absent.txt", none);
        FAIL() << "no exception";
    }
    catch (const std::ios_base::failure& e)
    {
        EXPECT_NE(std::string(e.what()).find("absent.txt"), std::string::npos) << e.what();
    }
    // The folder does not exist and write() does not make it.
    EXPECT_THROW(QVR::write(fDir / "no-folder" / "x.bin", "x", 1), std::ios_base::failure);
}

TEST_F(FileHelpers, WidePathsWithNonAsciiNamesWork)
{
    const std::wstring wide = QVR::pathToWide(fDir) + L"/caf\u00e9 \u2603.txt";
    QVR::write(wide, "snow", 4);
    EXPECT_TRUE(fs::exists(QVR::pathFromWide(wide)));
    // The wide text has to end as UTF-8 on the disk: U+00E9 as the bytes C3 A9 and U+2603 as E2 98
    // 83.
    EXPECT_EQ(QVR::pathFromWide(wide).filename().string(), "caf\xC3\xA9 \xE2\x98\x83.txt");
    std::vector<char> bytes;
    QVR::readFile(wide, bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "snow");
    atomicWrite(wide, "ice", 3);
    // Three bytes after the four of "snow", and reached by the same wide path: the replacement
    // landed on the file written first.
    EXPECT_EQ(QVR::getFileInfo(wide).fSize, 3u);
}

TEST_F(FileHelpers, GetFileInfoOfAFile)
{
    const fs::path path = file("info.txt", "12345");
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const QVR::cFileInfo info = QVR::getFileInfo(path);
    EXPECT_FALSE(info.fIsDirectory);
    EXPECT_EQ(info.fSize, 5u);
    EXPECT_FALSE(info.fIsHidden);
    EXPECT_FALSE(info.fIsReadOnly);
    EXPECT_EQ(info.fAttributes, QVR::kFileAttribute_normal);
    // The times count ten-millionths of a second, as the division by 10000000 in the next check
    // shows. The write time must be a whole second, so its remainder is 0.
    EXPECT_EQ(info.fLastWriteTime % 10000000, 0);
    // Compared with seconds since the Unix epoch, so the times must count from there as well. Two
    // minutes of leeway cover a slow run and clocks that differ a little.
    EXPECT_NEAR(static_cast<double>(info.fLastWriteTime / 10000000), static_cast<double>(now), 120.0);
    EXPECT_NEAR(static_cast<double>(info.fCreationTime / 10000000), static_cast<double>(now), 120.0);

    const fs::path hidden = file(".hidden", "");
    // Leaves the owner's read bit alone. The file counts as hidden by the point that starts its
    // name and as read-only by the lack of a write bit.
    fs::permissions(hidden, fs::perms::owner_read);
    const QVR::cFileInfo hiddenInfo = QVR::getFileInfo(hidden);
    EXPECT_TRUE(hiddenInfo.fIsHidden);
    EXPECT_TRUE(hiddenInfo.fIsReadOnly);
    EXPECT_EQ(hiddenInfo.fAttributes, QVR::kFileAttribute_readOnly | QVR::kFileAttribute_hidden);
}

TEST_F(FileHelpers, GetFileInfoOfAFolderOrAMissingPathIsAFilesystemError)
{
    // A folder exists and is still refused, with the same type of exception as a missing path.
    EXPECT_THROW(QVR::getFileInfo(fDir), fs::filesystem_error);
    EXPECT_THROW(QVR::getFileInfo(fDir / "absent"), fs::filesystem_error);
}

TEST_F(FileHelpers, GrantFileAccessAddsBitsButNeverWrite)
{
    struct tCase
    {
        const char* fName;
        bool fFolder;
        unsigned fBefore;
        bool fForCurrentUser;
        unsigned fAfter;
    };
    // For the current user the owner's read and write bits are added: 0400 becomes 0600. For all
    // users group and others gain read, and execute where the owner has it: 0600 becomes 0644 and
    // 0700 becomes 0755.
    const tCase cases[] = {
        {"user file", false, 0400, true, 0600},
        {"user executable file", false, 0500, true, 0700},
        {"user folder", true, 0500, true, 0700},
        {"users file", false, 0600, false, 0644},
        {"users executable file", false, 0700, false, 0755},
        {"users folder", true, 0700, false, 0755},
        {"already granted", false, 0644, false, 0644},
    };
    for (const tCase& c : cases)
    {
        const fs::path path = fDir / c.fName;
        if (c.fFolder)
            fs::create_directory(path);
        else
            QVR::Test::writeWholeFile(path.string(), "x");
        fs::permissions(path, static_cast<fs::perms>(c.fBefore));
        // True also when there is nothing to add, as for the file that has 0644 already.
        EXPECT_TRUE(QVR::grantFileAccess(path, c.fForCurrentUser)) << c.fName;
        EXPECT_EQ(permissionsOf(path), c.fAfter) << c.fName;
        // 0022 are the write bits of group and others, which no row may gain; the write bit that
        // some rows do gain is the owner's.
        EXPECT_EQ(permissionsOf(path) & 0022, 0u) << c.fName;
    }
    // A missing path is answered with false and not with an exception.
    EXPECT_FALSE(QVR::grantFileAccess(fDir / "absent", true));
}

TEST_F(FileHelpers, MoveFileReplacingWithinAndAcrossFileSystems)
{
    const fs::path from = file("from.txt", "moved");
    const fs::path to = file("to.txt", "replaced");
    QVR::moveReplacing(from, to);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(QVR::Test::readWholeFile(to.string()), "moved");

    const fs::path otherDevice = "/dev/shm";
    std::error_code ignored;
    // The overload with an error code gives false for a missing folder instead of throwing. The
    // move within one file system was checked above, before the test can be skipped.
    if (!fs::is_directory(otherDevice, ignored))
        GTEST_SKIP() << "no second file system to move across";
    // /dev/shm is shared by the whole system, so the name takes in the test's own folder name to
    // keep runs side by side apart.
    const fs::path across = otherDevice / ("qvr-move-" + fDir.filename().string());
    QVR::Test::writeWholeFile(across.string(), "across");
    QVR::moveReplacing(across, to);
    EXPECT_FALSE(fs::exists(across));
    EXPECT_EQ(QVR::Test::readWholeFile(to.string()), "across");
    EXPECT_TRUE(tempFilesIn(fDir).empty());
}

TEST(LongPathPrefix, AddAndRemoveAsStrings)
{
    struct tCase
    {
        const char* fName;
        std::wstring fPath;
        bool fCheckExisting, fConvertSlashes, fForce;
        bool fChanged;
        std::wstring fResult;
    };
    // 3 + 252 = 255 characters, the longest path that stays as it is; the next one has 256 and
    // gains the prefix. The UNC path is 15 + 285 = 300 long and the one with slashes 7 + 250 =
    // 257.
    const std::wstring drive255 = L"C:\\" + std::wstring(252, L'a');
    const std::wstring drive256 = L"C:\\" + std::wstring(253, L'a');
    const std::wstring unc300 = L"\\\\server\\share\\" + std::wstring(285, L'u');
    const std::wstring slashes = L"C:/dir/" + std::wstring(250, L's');
    // An existing prefix is looked for at the positions 0 to 3: after "abc" it is found, after
    // "abcd" it is not and a second one is put in front. For a UNC path the two leading
    // backslashes give way to the 8 characters of its own prefix, so 300 become 306.
    const tCase cases[] = {
        {"255 characters stay", drive255, true, true, false, false, drive255},
        {"256 characters gain the prefix", drive256, true, true, false, true, L"\\\\?\\" + drive256},
        {"forced on a short path", L"C:\\x", true, true, true, true, L"\\\\?\\C:\\x"},
        {"already prefixed, checked", L"\\\\?\\C:\\x", true, true, true, false, L"\\\\?\\C:\\x"},
        {"prefix within the first four", L"abc\\\\?\\x", true, false, true, false, L"abc\\\\?\\x"},
        {"prefix later is not seen", L"abcd\\\\?\\x", true, false, true, true, L"\\\\?\\abcd\\\\?\\x"},
        {"UNC path", unc300, true, true, false, true, L"\\\\?\\UNC\\" + unc300.substr(2)},
        {"slashes converted", slashes, true, true, false, true, L"\\\\?\\C:\\dir\\" + std::wstring(250, L's')},
        {"slashes kept", L"C:/d", true, false, true, true, L"\\\\?\\C:/d"},
        {"three backslashes are not UNC", L"\\\\\\x", false, false, true, true, L"\\\\?\\\\\\\\x"},
    };
    for (const tCase& c : cases)
    {
        // The function changes the string it is given, so each row works on a copy and its fPath
        // stays as written.
        std::wstring path = c.fPath;
        EXPECT_EQ(addLongPathPrefix(path, c.fCheckExisting, c.fConvertSlashes, c.fForce), c.fChanged) << c.fName;
        EXPECT_EQ(path, c.fResult) << c.fName;
    }

    std::wstring unc = unc300;
    ASSERT_TRUE(addLongPathPrefix(unc, true, true, false));
    // Removing the UNC form has to put back the two leading backslashes as well, or the path would
    // not equal the one it started as.
    EXPECT_TRUE(removeLongPathPrefix(unc));
    EXPECT_EQ(unc, unc300);

    std::wstring drive = drive256;
    addLongPathPrefix(drive, true, true, false);
    EXPECT_TRUE(removeLongPathPrefix(drive));
    EXPECT_EQ(drive, drive256);

    // Without a prefix the answer is false and the text stays untouched.
    std::wstring plain = L"C:\\plain";
    EXPECT_FALSE(removeLongPathPrefix(plain));
    EXPECT_EQ(plain, L"C:\\plain");
}

TEST(LongPathPrefix, PathObjectVariantAndNativeIdentity)
{
    // "/data/" and 260 letters make 266 characters, past the 255 that stay unprefixed.
    fs::path longPath = fs::path("/data") / std::string(260, 'p');
    EXPECT_TRUE(addLongPathPrefixToPath(longPath, true, true, false));
    // The prefix stands before the whole path with its leading slash. The forward slashes are
    // still there, although their conversion was asked for.
    EXPECT_EQ(longPath.string().rfind("\\\\?\\/data/", 0), 0u) << longPath.string();

    fs::path shortPath = "/data/short";
    EXPECT_FALSE(addLongPathPrefixToPath(shortPath, true, true, false));
    EXPECT_EQ(shortPath, fs::path("/data/short"));

    EXPECT_EQ(QVR::toNativeLongPath(fs::path("/a/b")), fs::path("/a/b"));
    // 300 characters are past the length at which addLongPathPrefix() acts, and still the native
    // form here is the path itself.
    EXPECT_EQ(QVR::toNativeLongPath(std::wstring(300, L'w')), std::wstring(300, L'w'));
}

TEST(HasExtension, ComparesTheTextAfterTheLastPoint)
{
    struct tCase
    {
        const char* fName;
        const char* fExtension;
        bool fResult;
    };
    // Case does not matter, and the whole text after the last point has to match: "tx" is not
    // enough for "txt", and "b.txt" is too much. A name that ends in a point has an empty
    // extension.
    const tCase cases[] = {
        {"Sounds.kofra", "KOFRA", true}, {"noextension", "txt", false}, {"a.b.txt", "txt", true},
        {"a.txt", "tx", false},          {"a.txt", "b.txt", false},     {"trailing.", "", true},
    };
    for (const tCase& c : cases)
        EXPECT_EQ(hasExtension(c.fName, c.fExtension), c.fResult) << c.fName << " / " << c.fExtension;
}
