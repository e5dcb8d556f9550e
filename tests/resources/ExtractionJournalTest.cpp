// The journal an extraction leaves in its destination, read back as outside input: a journal
// that names anything but its own destination, or that is no regular file of its own, is set
// aside untouched; a rollback undoes exactly what the extraction did and never blocks the
// destination without naming the way out.

#include "ResourceTestFixture.h"
#include "ScopedEnvironment.h"
#include "ZipTestWriter.h"

#include "platform/os/FileIdentity.h"
#include "platform/os/SystemError.h"
#include "tavrin/resources/ExtractionJournal.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

using QVR::Test::readWholeFile;
using QVR::Test::writeWholeFile;
using QVR::Test::writeZip;

namespace
{
    const char kTemp[] = "TAVRIN-TEMP-0123-4567-89ab-cdef";

    class ExtractionJournal : public QVR::Test::cResourceTest
    {
    protected:
        void SetUp() override
        {
            cResourceTest::SetUp();
            fUser = path("user");
            fDestination = fUser + "Dest";
            fJournal = fDestination + "/" + cExtractionJournal::kFileName;
            fOutside = fRoot + "/outside";
            std::filesystem::create_directories(fOutside + "/empty");
            writeWholeFile(fOutside + "/victim.txt", "the user's");
            writeZip(fUser + "pack.zip", {{"a.txt", "new"}});
            // The child extractions note themselves in this test's configuration folder.
            fEnvironment.set("QVR_FOLDER_CONFIG", fRoot + "/config");
        }

        // Every name in the destination that the extraction uses for itself.
        std::vector<std::string> ownNamesIn(const std::string& iFolder)
        {
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(iFolder))
                if (entry.path().filename().string().rfind("TAVRIN-", 0) == 0)
                    names.push_back(entry.path().filename().string());
            return names;
        }

        // The extraction of pack.zip into the destination by a child process, given two minutes:
        // its error, "" on success, or "timed out" when it had to be killed.
        // With iPauseAt, the child stops once it is about to act on what it checked ("recovery" or
        // "extraction"), iBetween runs, and then the child goes on.
        std::string extractInAChild(const char* iPauseAt = nullptr, const std::function<void()>& iBetween = {})
        {
            return extractInAChildFrom(fUser + "pack.zip", fDestination, iPauseAt, iBetween);
        }

        // The same for the archive iArchive and the destination iDestination (full paths). iAfterGo
        // runs once the child goes on, while it is still this process's child: JUCE's ChildProcess
        // closes its pipe twice when it goes, which may close a descriptor another thread just opened.
        std::string extractInAChildFrom(const std::string& iArchive, const std::string& iDestination,
                                        const char* iPauseAt = nullptr, const std::function<void()>& iBetween = {},
                                        const std::function<void()>& iAfterGo = {})
        {
            juce::ChildProcess child;
            const std::string ready = fRoot + "/child-ready", go = fRoot + "/child-go";
            std::filesystem::remove(ready);
            std::filesystem::remove(go);
            juce::StringArray arguments{RESOURCES_EXTRACTION_CHILD, iArchive.c_str(), iDestination.c_str()};
            if (iPauseAt != nullptr)
                arguments.addArray(juce::StringArray{iPauseAt, ready.c_str(), go.c_str()});
            EXPECT_TRUE(child.start(arguments, juce::ChildProcess::wantStdOut));
            if (iPauseAt != nullptr)
            {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                while (!std::filesystem::exists(ready) && child.isRunning() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling for the event, bounded above
                EXPECT_TRUE(std::filesystem::exists(ready)) << "the child never came to act";
                iBetween();
                writeWholeFile(go, "go");
                if (iAfterGo)
                    iAfterGo();
            }
            if (!child.waitForProcessToFinish(120000))
            {
                child.kill();
                return "timed out";
            }
            // Its own line, among the log's.
            const std::string said = "\n" + child.readAllProcessOutput().toStdString();
            const size_t failed = said.find("\nfailed: ");
            if (failed == std::string::npos)
                return said.find("\nextracted\n") != std::string::npos ? std::string() : "no end: " + said;
            return said.substr(failed + 9, said.find('\n', failed + 1) - failed - 9);
        }

        std::string fUser, fDestination, fJournal, fOutside;
        QVR::Test::cScopedEnvironment fEnvironment;
    };

    // The one file set aside beside the journal, and its content.
    std::string setAsideIn(const std::string& iFolder)
    {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(iFolder))
            if (entry.path().filename().string().rfind(std::string(cExtractionJournal::kFileName) + "-SET-ASIDE-", 0) == 0)
                found.push_back(entry.path().string());
        return found.size() == 1 ? found[0] : "found " + std::to_string(found.size());
    }
}

// A journal acts only inside its own folder: lines naming an outside place (absolute, climbing
// out, through a link), or files by names the journal never gives, leave everything alone.
TEST_F(ExtractionJournal, AJournalNamingAnythingOutsideItsDestinationIsSetAside)
{
    struct tCase
    {
        const char* fWhat;
        std::string fLines;
    };
    const std::string victim = fOutside + "/victim.txt";
    const tCase cases[] = {
        {"absolute", "A\t" + victim + "\t" + kTemp + "\n"},
        {"absolute, as written before", "R\t" + fDestination + "/a.txt\t" + fDestination + "/" + kTemp + "\t" + victim + "\n"},
        {"climbing out", "A\t../../outside/victim.txt\t" + std::string(kTemp) + "\n"},
        {"through a link", "A\tlink/victim.txt\t" + std::string(kTemp) + "\n"},
        {"an outside folder", "F\t" + fOutside + "/empty\n"},
        {"a folder beside", "F\t../../outside/empty\n"},
        {"an aside outside", "R\ta.txt\t" + std::string(kTemp) + "\t../../outside/victim.txt\n"},
        {"a temp outside", "R\ta.txt\t../../outside/victim.txt\tTAVRIN-ASIDE-1\n"},
        {"a line of no kind", "X\tvictim.txt\n"},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fWhat);
        std::filesystem::remove_all(fDestination);
        std::filesystem::create_directories(fDestination);
        std::filesystem::create_directory_symlink(fOutside, fDestination + "/link");
        writeWholeFile(fJournal, c.fLines);

        const std::string error = errorOf([&] { fInstance->extractFile("user", "pack.zip", "user", "Dest"); });
        EXPECT_EQ(error.rfind("extractFile() failed: the extraction journal " + fJournal + " ", 0), 0u) << error;
        const std::string aside = setAsideIn(fDestination);
        EXPECT_NE(error.find("; it was set aside as " + aside + " and nothing it names was done"), std::string::npos)
            << error;
        EXPECT_EQ(readWholeFile(aside), c.fLines);
        EXPECT_EQ(readWholeFile(victim), "the user's");
        EXPECT_TRUE(std::filesystem::is_directory(fOutside + "/empty"));
        EXPECT_FALSE(std::filesystem::exists(fDestination + "/a.txt"));

        // The destination is not blocked: the next extraction unpacks.
        EXPECT_EQ(errorOf([&] { fInstance->extractFile("user", "pack.zip", "user", "Dest"); }), "");
        EXPECT_EQ(readWholeFile(fDestination + "/a.txt"), "new");
        EXPECT_FALSE(std::filesystem::exists(fJournal));
    }
}

// Only a regular file with no other name is read, never through a link and never waiting on what
// is no file, and no more of it than an extraction writes.
TEST_F(ExtractionJournal, AJournalThatIsNoRegularFileOfItsOwnIsSetAside)
{
    struct tCase
    {
        const char* fWhat;
        const char* fReason;
        std::function<void()> fMake;
    };
    const tCase cases[] = {
        {"a link to a file", "is a symbolic link",
         [&] { std::filesystem::create_symlink(fOutside + "/victim.txt", fJournal); }},
        {"a dangling link", "is a symbolic link",
         [&] { std::filesystem::create_symlink(fOutside + "/made-by-the-link", fJournal); }},
        {"a FIFO", "is no regular file",
         [&] {
             juce::ChildProcess mkfifo;
             ASSERT_TRUE(mkfifo.start(juce::StringArray{"mkfifo", fJournal.c_str()}));
             ASSERT_TRUE(mkfifo.waitForProcessToFinish(60000));
             ASSERT_EQ(mkfifo.getExitCode(), 0u);
         }},
        {"a folder", "is no regular file", [&] { std::filesystem::create_directories(fJournal + "/inner"); }},
        {"a second name of a file", "has other names than its own",
         [&] { std::filesystem::create_hard_link(fOutside + "/victim.txt", fJournal); }},
        {"larger than an extraction writes", "is larger than an extraction writes",
         [&] {
             writeWholeFile(fJournal, "F\tx\n");
             std::filesystem::resize_file(fJournal, cExtractionJournal::kMaxBytes + 1);
         }},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fWhat);
        std::filesystem::remove_all(fDestination);
        std::filesystem::create_directories(fDestination);
        c.fMake();

        const std::string error = extractInAChild();
        EXPECT_EQ(error.rfind("extractFile() failed: the extraction journal " + fJournal + " " + c.fReason, 0), 0u)
            << error;
        EXPECT_NE(error.find("; it was set aside as " + setAsideIn(fDestination)), std::string::npos) << error;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fJournal)));
        EXPECT_EQ(readWholeFile(fOutside + "/victim.txt"), "the user's");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fOutside + "/made-by-the-link")));

        EXPECT_EQ(extractInAChild(), "");
        EXPECT_EQ(readWholeFile(fDestination + "/a.txt"), "new");
    }
}

// A file entry where an empty folder is: the folder is kept aside and comes back when the
// extraction fails, and goes when it succeeds. An archive never deletes a folder that holds
// anything: its file entry fails, the folder stays whole and nothing of the extraction remains.
TEST_F(ExtractionJournal, AFileEntryTakesThePlaceOfAnEmptyFolderOnly)
{
    writeZip(fUser + "good.zip", {{"first.txt", "first"}, {"x", "file x"}});
    writeZip(fUser + "bad.zip", {{"first.txt", "first"}, {"x", "file x"}, {"z-broken.txt", "broken"}});
    // Only the last entry declares more than it holds.
    std::string bytes = readWholeFile(fUser + "bad.zip");
    for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4))
        if (bytes.compare(at + 46, 12, "z-broken.txt") == 0)
            bytes[at + 24] = 100;
    writeWholeFile(fUser + "bad.zip", bytes);
    writeZip(fUser + "installed.zip", {{"x/inner.txt", "installed"}, {"x/sub/", ""}});

    struct tCase
    {
        const char* fWhat;
        std::function<void()> fMake;  // what is at x before
        bool fFolderStays;            // the file entry fails even in a whole archive
    };
    const tCase cases[] = {
        {"an empty folder", [&] { std::filesystem::create_directories(fDestination + "/x"); }, false},
        {"a folder with a file",
         [&] {
             std::filesystem::create_directories(fDestination + "/x");
             writeWholeFile(fDestination + "/x/keep.txt", "keep");
         },
         true},
        {"a folder holding an empty folder", [&] { std::filesystem::create_directories(fDestination + "/x/empty"); },
         true},
        {"an installed folder", [&] { fInstance->extractFile("user", "installed.zip", "user", "Dest"); }, true},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fWhat);
        std::filesystem::remove_all(fDestination);
        std::filesystem::create_directories(fDestination);
        c.fMake();
        const auto before = [&] {
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(fDestination))
                names.push_back(entry.path().string() + (entry.is_regular_file() ? "=" + readWholeFile(entry.path().string()) : ""));
            std::sort(names.begin(), names.end());
            return names;
        };
        const std::vector<std::string> was = before();
        const std::string inTheWay = "extractFile() failed: Failed to write to target file: " + fDestination +
                                     "/x: a folder that is not empty is in the way | source: user:";

        const std::string error = errorOf([&] { fInstance->extractFile("user", "bad.zip", "user", "Dest"); });
        if (c.fFolderStays)
            EXPECT_EQ(error.rfind(inTheWay + "bad.zip", 0), 0u) << error;
        else
            EXPECT_EQ(error.rfind("extractFile() failed: Entry z-broken.txt ends before its declared size", 0), 0u)
                << error;
        EXPECT_EQ(before(), was);

        const std::string whole = errorOf([&] { fInstance->extractFile("user", "good.zip", "user", "Dest"); });
        if (c.fFolderStays)
        {
            EXPECT_EQ(whole.rfind(inTheWay + "good.zip", 0), 0u) << whole;
            EXPECT_EQ(before(), was);
        }
        else
        {
            EXPECT_EQ(whole, "");
            EXPECT_EQ(readWholeFile(fDestination + "/x"), "file x");
        }
        EXPECT_EQ(ownNamesIn(fDestination), std::vector<std::string>{});
    }
}

// A rollback step that cannot be done keeps the journal for a later try and names the way out;
// giving the undo up by removing the journal frees the destination.
TEST_F(ExtractionJournal, AnUndoThatCannotFinishNamesTheWayOut)
{
    // Put back a kept-aside folder where a folder with content is now: no rename does that.
    std::filesystem::create_directories(fDestination + "/x/theirs");
    std::filesystem::create_directories(fDestination + "/TAVRIN-ASIDE-1/mine");
    writeWholeFile(fJournal, std::string("R\tx\t") + kTemp + "\tTAVRIN-ASIDE-1\n");

    const std::string error = errorOf([&] { fInstance->extractFile("user", "pack.zip", "user", "Dest"); });
    EXPECT_EQ(error.rfind("extractFile() failed: an earlier extraction into " + fDestination +
                              " that was interrupted cannot be undone: cannot put " + fDestination + "/x back: ",
                          0),
              0u)
        << error;
    EXPECT_NE(error.find("the journal " + fJournal +
                         " keeps what is left to do, for the next extraction there to try again (remove it to give "
                         "that up)"),
              std::string::npos)
        << error;
    EXPECT_TRUE(std::filesystem::is_directory(fDestination + "/x/theirs"));
    EXPECT_TRUE(std::filesystem::is_directory(fDestination + "/TAVRIN-ASIDE-1/mine"));

    std::filesystem::remove(fJournal);
    EXPECT_EQ(errorOf([&] { fInstance->extractFile("user", "pack.zip", "user", "Dest"); }), "");
    EXPECT_EQ(readWholeFile(fDestination + "/a.txt"), "new");
}

// What was checked is what is acted on: a folder of the destination swapped for a link by another
// process between the check and the act (of a journal read back, or of the entries of an
// archive) leads nowhere outside; the step fails and says so.
TEST_F(ExtractionJournal, AFolderSwappedForALinkBetweenCheckAndActLeadsNowhere)
{
    struct tCase
    {
        const char* fPauseAt;
        std::function<void()> fMake;
        const char* fError;  // what the extraction says, after "extractFile() failed: "
    };
    const std::string sub = fDestination + "/sub";
    const tCase cases[] = {
        {"recovery",
         [&] {
             // A killed extraction had added sub/victim.txt; many harmless lines of another folder
             // follow (undone first).
             writeWholeFile(sub + "/victim.txt", "the extraction's");
             std::filesystem::create_directories(fDestination + "/other");
             std::string lines = "A\tsub/victim.txt\t" + std::string(kTemp) + "\n";
             for (int line = 0; line < 2000; ++line)
                 lines += "A\tother/gone" + std::to_string(line) + ".txt\t" + kTemp + "\n";
             writeWholeFile(fJournal, lines);
         },
         "an earlier extraction into %D that was interrupted cannot be undone: cannot remove %D/sub/victim.txt: a "
         "link is on the way to it; "},
        {"extraction",
         [&] {
             std::filesystem::create_directories(sub);
             writeZip(fUser + "pack.zip", {{"a.txt", "new"}, {"sub/victim.txt", "the archive's"}});
         },
         "Failed to create target folder: %D/sub: a link is in the way | source: raw:"},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fPauseAt);
        std::filesystem::remove_all(fDestination);
        std::filesystem::create_directories(fDestination);
        writeZip(fUser + "pack.zip", {{"a.txt", "new"}});
        c.fMake();

        const std::string error = extractInAChild(c.fPauseAt, [&] {
            std::filesystem::rename(sub, fDestination + "/sub-moved");
            std::filesystem::create_directory_symlink(fOutside, sub);
        });
        std::string expected = "extractFile() failed: " + std::string(c.fError);
        for (size_t at; (at = expected.find("%D")) != std::string::npos;)
            expected.replace(at, 2, fDestination);
        EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
        EXPECT_EQ(readWholeFile(fOutside + "/victim.txt"), "the user's");
        EXPECT_EQ(ownNamesIn(fOutside), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(fDestination + "/a.txt"));
    }
}

// Journals set aside do not pile up: a destination keeps the last few, the one set aside now
// among them; folders of such names are no journals and stay.
TEST_F(ExtractionJournal, ADestinationKeepsOnlyTheLastFewJournalsSetAside)
{
    std::filesystem::create_directories(fDestination);
    const std::string prefix = fJournal + "-SET-ASIDE-";
    for (int planted = 0; planted < 50; ++planted)
        writeWholeFile(prefix + "planted-" + std::to_string(planted), std::string(1000, 'x'));
    std::filesystem::create_directories(prefix + "a-folder/inside");
    writeWholeFile(fJournal, "X\tno record\n");

    const std::string error = errorOf([&] { fInstance->extractFile("user", "pack.zip", "user", "Dest"); });
    const size_t named = error.find("; it was set aside as ");
    ASSERT_NE(named, std::string::npos) << error;
    const std::string aside = error.substr(named + 22, error.find(" and nothing it names", named) - named - 22);
    EXPECT_EQ(readWholeFile(aside), "X\tno record\n");

    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fDestination))
        if (entry.path().string().rfind(prefix, 0) == 0 && !entry.is_directory())
            ++files;
    EXPECT_EQ(files, cExtractionJournal::kMaxSetAside);
    EXPECT_TRUE(std::filesystem::is_directory(prefix + "a-folder/inside"));
}

// A journal as the earlier version wrote it, full paths all inside its destination, is acted on
// as the journal it is: an interrupted extraction is undone, a committed one completed.
TEST_F(ExtractionJournal, AJournalOfTheEarlierVersionInsideItsDestinationIsRecovered)
{
    const std::string temp2 = "TAVRIN-TEMP-0123-4567-89ab-cdee";
    for (const bool committed : {false, true})
    {
        SCOPED_TRACE(committed ? "committed" : "interrupted");
        std::filesystem::remove_all(fDestination);
        // The state the earlier version left: a folder and a file added, one file replaced with
        // the old one waiting aside under a second name.
        writeWholeFile(fDestination + "/old.txt", "old");
        std::filesystem::create_hard_link(fDestination + "/old.txt", fDestination + "/TAVRIN-ASIDE-1");
        std::filesystem::remove(fDestination + "/old.txt");
        writeWholeFile(fDestination + "/old.txt", "replaced");
        writeWholeFile(fDestination + "/new/added.txt", "added");
        writeWholeFile(fJournal, "F\t" + fDestination + "/new\n" + "A\t" + fDestination + "/new/added.txt\t" +
                                     fDestination + "/new/" + kTemp + "\n" + "R\t" + fDestination + "/old.txt\t" +
                                     fDestination + "/" + temp2 + "\t" + fDestination + "/TAVRIN-ASIDE-1\n" +
                                     (committed ? "C\n" : ""));

        EXPECT_EQ(errorOf([&] { fInstance->extractFile("user", "pack.zip", "user", "Dest"); }), "");
        EXPECT_EQ(readWholeFile(fDestination + "/a.txt"), "new");
        EXPECT_EQ(readWholeFile(fDestination + "/old.txt"), committed ? "replaced" : "old");
        EXPECT_EQ(std::filesystem::exists(fDestination + "/new/added.txt"), committed);
        EXPECT_EQ(ownNamesIn(fDestination), std::vector<std::string>{});
    }
}

namespace
{
    // Every path below the folder, with the content of each file, sorted.
    std::vector<std::string> treeOf(const std::string& iFolder)
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(iFolder))
            names.push_back(entry.path().string() +
                            (entry.is_regular_file() ? "=" + readWholeFile(entry.path().string()) : ""));
        std::sort(names.begin(), names.end());
        return names;
    }
}

// No entry takes the journal's name at any depth: unpacked, a later extraction into its folder
// would take it for the journal of its own interrupted one and remove a file neither archive
// wrote. A name the reader would cut at a NUL, or no name at all, fails the extraction too; each
// refusal names the entry and leaves the destination as it was.
TEST_F(ExtractionJournal, NoEntryTakesTheJournalsNameAtAnyDepthOrHasABrokenName)
{
    struct tCase
    {
        const char* fWhat;
        std::string fName;
        const char* fLaterInto;  // the folder below the destination a later extraction unpacks into
        std::string fError;      // after "extractFile() failed: "
    };
    const std::string journalName = cExtractionJournal::kFileName;
    const tCase cases[] = {
        {"one level down", "sub/" + journalName, "sub",
         "Entry sub/" + journalName + " has the name of the extraction's journal"},
        {"deeper, in another spelling", "sub/deeper/tavrin-extraction-journal.", "sub/deeper",
         "Entry sub/deeper/tavrin-extraction-journal. has the name of the extraction's journal"},
        {"a folder of its name", "sub/" + journalName + "/inner.txt", "sub",
         "Entry sub/" + journalName + "/inner.txt has the name of the extraction's journal"},
        {"a NUL", std::string("sub/\0../evil.txt", 16), "sub", "Entry sub/\\0../evil.txt has a NUL character in its name"},
        {"an empty name", "", "sub", "Entry 2 of the archive has an empty name"},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fWhat);
        std::filesystem::remove_all(fDestination);
        const std::string later = fDestination + "/" + c.fLaterInto;
        writeWholeFile(later + "/mine.txt", "the user's");
        // Taken for a journal, this would have the later extraction remove mine.txt.
        const std::string hostile = fUser + "hostile.zip";
        QVR::Test::writeZipWithStoredNames(hostile,
                                           {{"fine.txt", "ok"}, {c.fName, std::string("A\tmine.txt\t") + kTemp + "\n"}});
        const std::vector<std::string> was = treeOf(fDestination);

        const std::string error = extractInAChildFrom(hostile, fDestination);
        EXPECT_EQ(error.rfind("extractFile() failed: " + c.fError + " | source: raw:" + hostile, 0), 0u) << error;
        EXPECT_EQ(treeOf(fDestination), was);
        EXPECT_FALSE(std::filesystem::exists(fDestination + "/evil.txt"));

        EXPECT_EQ(extractInAChildFrom(fUser + "pack.zip", later), "");
        EXPECT_EQ(readWholeFile(later + "/mine.txt"), "the user's");
        EXPECT_EQ(readWholeFile(later + "/a.txt"), "new");
    }
}

// In a folder others can write, a file at the journal's name that another user owns is no journal
// of this user's extractions: it is not obeyed (it names a file of the user's that the other user
// could not remove), not set aside and not removed; the extraction fails naming it and its owner.
// As root the journal is handed to another user; as an ordinary user it is one that root planted
// for this run (QVR_TEST_FOREIGN_JOURNAL_FOLDER, tests/resources/plant-foreign-journal).
TEST_F(ExtractionJournal, AJournalOfAnotherUserIsNeitherObeyedNorMoved)
{
    namespace fs = std::filesystem;
    const bool root = QVR::OS::effectiveUserId() == 0;
    const unsigned kOtherUser = 4242;
    struct tPlace
    {
        std::string fDestination;
        unsigned fOwner;
    };
    std::vector<tPlace> places;
    if (root)
        for (const auto& [name, mode] : {std::make_pair("Open", 0777u), std::make_pair("OpenSticky", 01777u)})
        {
            const std::string destination = fUser + name;
            writeWholeFile(destination + "/" + cExtractionJournal::kFileName, std::string("A\tmine.txt\t") + kTemp + "\n");
            ASSERT_EQ(QVR::OS::changeOwner(destination + "/" + cExtractionJournal::kFileName, kOtherUser), 0);
            fs::permissions(destination, fs::perms(mode));
            places.push_back({destination, kOtherUser});
        }
    else
    {
        const std::string planted = QVR::OS::environmentValue("QVR_TEST_FOREIGN_JOURNAL_FOLDER");
        QVR::OS::tFileIdentity journal;
        if (planted.empty() ||
            QVR::OS::getFileIdentity(planted + "/" + cExtractionJournal::kFileName, false, journal) != 0 ||
            journal.fOwner == QVR::OS::effectiveUserId())
            GTEST_SKIP() << "no journal of another user to extract beside: it needs root, or the folder root planted "
                            "one in for the run as an ordinary user";
        places.push_back({planted, journal.fOwner});
    }
    for (const tPlace& place : places)
    {
        SCOPED_TRACE(place.fDestination);
        const std::string journal = place.fDestination + "/" + cExtractionJournal::kFileName;
        const std::string lines = readWholeFile(journal);
        writeWholeFile(place.fDestination + "/mine.txt", "the user's");

        const std::string error = extractInAChildFrom(fUser + "pack.zip", place.fDestination);
        EXPECT_EQ(error.rfind("extractFile() failed: the extraction journal " + journal + " belongs to another user (user id " +
                                  std::to_string(place.fOwner) +
                                  "): nothing it names was done and it was left as it is; it must be removed to "
                                  "extract there | source: raw:",
                              0),
                  0u)
            << error;
        EXPECT_EQ(readWholeFile(place.fDestination + "/mine.txt"), "the user's");
        EXPECT_EQ(readWholeFile(journal), lines);
        QVR::OS::tFileIdentity after;
        ASSERT_EQ(QVR::OS::getFileIdentity(journal, false, after), 0);
        EXPECT_EQ(after.fOwner, place.fOwner);
        EXPECT_FALSE(fs::exists(place.fDestination + "/a.txt"));
        EXPECT_EQ(ownNamesIn(place.fDestination), std::vector<std::string>{cExtractionJournal::kFileName});
        fs::remove(place.fDestination + "/mine.txt");
    }
    if (!root)
        return;

    // Journals set aside that another user owns are not this user's to clear away either.
    const std::string destination = places.front().fDestination;
    fs::remove(destination + "/" + cExtractionJournal::kFileName);
    const std::string prefix = destination + "/" + cExtractionJournal::kFileName + "-SET-ASIDE-";
    for (int planted = 0; planted < 5; ++planted)
    {
        writeWholeFile(prefix + "theirs-" + std::to_string(planted), "theirs");
        ASSERT_EQ(QVR::OS::changeOwner(prefix + "theirs-" + std::to_string(planted), kOtherUser), 0);
    }
    writeWholeFile(destination + "/" + cExtractionJournal::kFileName, "X\tno record\n");
    EXPECT_NE(extractInAChildFrom(fUser + "pack.zip", destination).find("; it was set aside as " + prefix), std::string::npos);
    EXPECT_EQ(ownNamesIn(destination).size(), 6u);
    for (int planted = 0; planted < 5; ++planted)
        EXPECT_EQ(readWholeFile(prefix + "theirs-" + std::to_string(planted)), "theirs");
}

// An extraction into a destination another one holds waits for it a bounded time, told in the log
// before the wait: with the other still running at the end, it fails naming the journal and
// changes nothing; once the other ends in time, it goes ahead.
TEST_F(ExtractionJournal, AnExtractionWaitsABoundedTimeForTheOneThatHoldsItsDestination)
{
    const std::string waiting = "extractFile: waiting up to %s seconds for the extraction journal " + fJournal +
                                ", which another extraction into " + fDestination + " holds";
    const auto waitingFor = [&](const char* iSeconds) {
        std::string line = waiting;
        return line.replace(line.find("%s"), 2, iSeconds);
    };

    fEnvironment.set("QVR_EXTRACTION_WAIT_SECONDS", "2");
    std::string waited = "not run";
    EXPECT_EQ(extractInAChild("extraction", [&] {
                  writeZip(fUser + "second.zip", {{"a.txt", "second"}, {"b.txt", "second"}});
                  waited = errorOf([&] { fInstance->extractFile("user", "second.zip", "user", "Dest"); });
                  EXPECT_FALSE(std::filesystem::exists(fDestination + "/b.txt"));
              }),
              "");
    EXPECT_EQ(waited.rfind("extractFile() failed: the extraction journal " + fJournal +
                               " stayed locked by another extraction into " + fDestination +
                               " for 2 seconds: nothing was extracted; try again once that extraction has ended",
                           0),
              0u)
        << waited;
    EXPECT_TRUE(fLog.contains(waitingFor("2"))) << fLog.text();
    EXPECT_EQ(readWholeFile(fDestination + "/a.txt"), "new");

    fEnvironment.set("QVR_EXTRACTION_WAIT_SECONDS", "600");
    fLog.clear();
    std::thread waiter;
    waited = "not run";
    EXPECT_EQ(extractInAChildFrom(
                  fUser + "pack.zip", fDestination, "extraction",
                  [&] {
                      waiter = std::thread(
                          [&] { waited = errorOf([&] { fInstance->extractFile("user", "second.zip", "user", "Dest"); }); });
                      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                      while (!fLog.contains(waitingFor("600")) && std::chrono::steady_clock::now() < deadline)
                          std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling for the event, bounded above
                      EXPECT_TRUE(fLog.contains(waitingFor("600"))) << fLog.text();
                  },
                  [&] { waiter.join(); }),
              "");
    EXPECT_EQ(waited, "");
    EXPECT_EQ(readWholeFile(fDestination + "/a.txt"), "second");
    EXPECT_EQ(readWholeFile(fDestination + "/b.txt"), "second");
}
