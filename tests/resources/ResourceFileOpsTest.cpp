// File operations of the resource service on a real temporary tree.

#include "ExfatDrive.h"
#include "OtherFileSystem.h"
#include "ResourceTestFixture.h"
#include "ZipTestWriter.h"

#include "platform/common/Exceptions.h"
#include "platform/common/FileUtils.h"
#include "platform/os/Environment.h"
#include "platform/os/FileSizeLimit.h"
#include "platform/os/SystemError.h"

#include <boost/filesystem/operations.hpp>
#include <juce_core/juce_core.h>

using QVR::Test::cResourceTest;
using QVR::Test::declareUnpackedSize;
using QVR::Test::readWholeFile;
using QVR::Test::writeWholeFile;
using QVR::Test::writeZip;

namespace
{
    // Works on the "user" domain of the fixture's temporary tree. Tests change files either
    // through the service, with save() and fInstance, or directly by full path with
    // writeWholeFile, and then check the disk itself rather than the service's word for it.
    class ResourceFileOps : public cResourceTest
    {
    protected:
        void SetUp() override
        {
            // The base comes first: path() resolves against the folders and the instance it
            // prepares.
            cResourceTest::SetUp();
            fUser = path("user");
        }
        // Goes through the service's own saveFile, so missing folders are made and failures are
        // thrown as they are for callers. The length is passed along, so no closing zero reaches
        // the file.
        void save(const char* iSpec, const std::string& iText, bool iAppend = false)
        {
            fInstance->saveFile("user", iSpec, iText.data(), static_cast<int>(iText.size()), iAppend);
        }
        // The direct entries of a folder, files and folders alike. They are sorted because
        // directory_iterator promises no order, and the tests compare whole lists to notice
        // leftovers too.
        std::vector<std::string> namesIn(const std::string& iFolder)
        {
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(iFolder))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            return names;
        }
        // Full path of the user domain's folder with its closing slash, so names are appended
        // directly.
        std::string fUser;
    };
}

TEST_F(ResourceFileOps, SaveCreatesFoldersAppendsAndReadsBack)
{
    save("New/Deep/a.txt", "one");
    save("New/Deep/a.txt", "two", true);
    save("b.txt", "fresh", true);  // append to a missing file writes it anew
    EXPECT_EQ(readWholeFile(fUser + "New/Deep/a.txt"), "onetwo");
    EXPECT_EQ(readWholeFile(fUser + "b.txt"), "fresh");
    save("New/Deep/a.txt", "replaced");
    EXPECT_EQ(readWholeFile(fUser + "New/Deep/a.txt"), "replaced");
    // A list of exactly one name also shows that three saves left no temporary file behind.
    EXPECT_EQ(namesIn(fUser + "New/Deep"), std::vector<std::string>{"a.txt"});

    std::vector<char> bytes;
    fInstance->loadTextFile("user", "New/Deep/a.txt", bytes);
    // loadTextFile adds a closing zero to the bytes: the eight letters of "replaced" become nine
    // bytes. An empty file therefore gives one zero byte and not an empty vector.
    EXPECT_EQ(std::string(bytes.data(), bytes.size()), std::string("replaced\0", 9));
    writeWholeFile(fUser + "empty.txt", "");
    bytes.clear();
    fInstance->loadTextFile("user", "empty.txt", bytes);
    EXPECT_EQ(bytes, std::vector<char>{0});
}

TEST_F(ResourceFileOps, FailedSaveKeepsTheOldFileAndLeavesNoTemporary)
{
    save("keep.txt", "old content");
    // Four times the limit set below, 256 KiB against 64 KiB, so the write starts and then fails
    // part way, as on a full disk.
    std::string big(256 * 1024, 'x');
    std::string error;
    {
        // The limit holds for this block alone. Both saves fail inside it, one over an existing
        // file and one in a new folder, and the files are checked after it is lifted.
        QVR::OS::cScopedFileSizeLimit limit(64 * 1024);
        ASSERT_TRUE(limit.isActive());
        error = errorOf([&] { save("keep.txt", big); });
        std::string fresh = errorOf([&] { save("Fresh/new.txt", big); });
        EXPECT_EQ(fresh.rfind("saveFile() exception: ", 0), 0u) << fresh;
    }
    EXPECT_EQ(error.rfind("saveFile() exception: ", 0), 0u) << error;
    EXPECT_NE(error.find("atomicWrite failure"), std::string::npos) << error;
    // Compares the tail of the message, because the system's own text stands in the middle. The
    // tail must name the resource by domain and spec, not by its path on disk.
    EXPECT_EQ(error.substr(error.size() - std::string(" | resource: user:keep.txt").size()), " | resource: user:keep.txt");
    EXPECT_EQ(readWholeFile(fUser + "keep.txt"), "old content");
    EXPECT_FALSE(std::filesystem::exists(fUser + "Fresh/new.txt"));
    // The part is looked for anywhere in the name, since a temporary may carry more text before or
    // after it.
    for (const auto& name : namesIn(fUser))
        EXPECT_EQ(name.find("TAVRIN-TEMP-"), std::string::npos) << name;
}

TEST_F(ResourceFileOps, LoadOfAMissingFileIsAFilesystemError)
{
    // Caught by type instead of through errorOf, because callers can tell a file system error from
    // others only if xFilesystemError itself arrives. Without an exception FAIL() ends the test
    // here.
    try
    {
        std::vector<char> bytes;
        fInstance->loadTextFile("user", "absent.txt", bytes);
        FAIL() << "no exception";
    }
    catch (const QVR::xFilesystemError& error)
    {
        EXPECT_NE(std::string(error.what()).find("loadTextFile() failure"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(fLog.contains("Exception thrown"));
}

TEST_F(ResourceFileOps, SizeAndModifiedTime)
{
    save("sized.bin", std::string(1234, 'z'));
    EXPECT_EQ(fInstance->getFileSize("user", "sized.bin"), 1234);
    std::filesystem::create_directories(fUser + "folder");
    // A folder has no size to report: asking for it is an error, just as for a missing file, and
    // not a zero.
    EXPECT_NE(errorOf([&] { fInstance->getFileSize("user", "folder"); }), "");
    EXPECT_NE(errorOf([&] { fInstance->getFileSize("user", "absent"); }).find("boost::filesystem::file_size"),
              std::string::npos);

    const std::time_t when = 1500000000;  // 2017-07-14 02:40:00 UTC
    boost::filesystem::last_write_time(toFilesystemPath(utf8ToWide(fUser + "sized.bin")), when);
    // The expected text comes from formatTimestamp for the same moment, so the check does not
    // depend on the time zone of the machine.
    EXPECT_EQ(fInstance->getModifiedTimeString("user", "sized.bin"), formatTimestamp(when));
    EXPECT_NE(errorOf([&] { fInstance->getModifiedTimeString("user", "absent"); }), "");
}

TEST_F(ResourceFileOps, CopyFileAndItsRecursiveFallback)
{
    save("src.txt", "new");
    save("dst.txt", "old");
    // Without recursion an existing destination is refused with EEXIST and stays as it was. With
    // it, the same refusal is logged and copyRecursive then replaces the file.
    std::string error = errorOf([&] { fInstance->copyFile("user", "src.txt", "user", "dst.txt", false); });
    EXPECT_EQ(error.rfind("copyFile() exception: ", 0), 0u) << error;
    EXPECT_NE(error.find(QVR::OS::errorText(EEXIST)), std::string::npos) << error;
    // Compares everything from the source part to the end. If that part is missing, find gives
    // npos and substr throws, which fails the test as well.
    EXPECT_EQ(error.substr(error.find(" | source: ")), " | source: user:src.txt | destination: user:dst.txt");
    EXPECT_EQ(readWholeFile(fUser + "dst.txt"), "old");

    fInstance->copyFile("user", "src.txt", "user", "dst.txt", true);
    EXPECT_EQ(readWholeFile(fUser + "dst.txt"), "new");
    EXPECT_TRUE(fLog.contains("trying copyRecursive due to: copyFile() exception: "));

    fInstance->copyFile("user", "src.txt", "cache", "Sub/Copy.txt", false);
    EXPECT_EQ(readWholeFile(path("cache", "Sub/Copy.txt")), "new");
}

TEST_F(ResourceFileOps, CopyOfTreesMergesIntoExistingFolders)
{
    save("Tree/a.txt", "a");
    save("Tree/Sub/b.txt", "b");
    // The stale file shares its path with one in Tree and must be replaced, while keep.txt exists
    // only in the target and must survive: the copy merges and does not swap the folders.
    save("Target/Sub/b.txt", "stale");
    save("Target/keep.txt", "kept");

    EXPECT_NE(errorOf([&] { fInstance->copyFile("user", "Tree", "user", "Target", false); }), "");
    fInstance->copyFile("user", "Tree", "user", "Target", true);
    EXPECT_EQ(readWholeFile(fUser + "Target/a.txt"), "a");
    EXPECT_EQ(readWholeFile(fUser + "Target/Sub/b.txt"), "b");
    EXPECT_EQ(readWholeFile(fUser + "Target/keep.txt"), "kept");

    // copyRecursive called directly: it refuses to lay a file over a folder and names both paths.
    // It does not make missing parents of the target either, so No/Such/Parent fails, unlike
    // copyFile, which makes the folders on the way.
    std::string error = errorOf([&] {
        copyRecursive(*fInstance, toFilesystemPath(utf8ToWide(fUser + "Tree/a.txt")),
                      toFilesystemPath(utf8ToWide(fUser + "Target")));
    });
    EXPECT_EQ(error, "copyRecursive() mismatching file vs dirs? " + fUser + "Tree/a.txt  " + fUser + "Target");
    EXPECT_NE(errorOf([&] {
                  copyRecursive(*fInstance, toFilesystemPath(utf8ToWide(fUser + "Tree")),
                                toFilesystemPath(utf8ToWide(fUser + "No/Such/Parent")));
              }),
              "");
}

TEST_F(ResourceFileOps, MoveRenameAndDelete)
{
    save("a.txt", "a");
    save("b.txt", "b");
    // Folders missing on the way to the destination are made, so Moved/Here need not exist before.
    EXPECT_TRUE(fInstance->moveRenameFile("user", "a.txt", "user", "Moved/Here/a2.txt", false));
    EXPECT_EQ(readWholeFile(fUser + "Moved/Here/a2.txt"), "a");
    EXPECT_FALSE(std::filesystem::exists(fUser + "a.txt"));
    // A file replaces an existing file; a folder is renamed as a whole.
    EXPECT_TRUE(fInstance->moveRenameFile("user", "b.txt", "user", "Moved/Here/a2.txt", false));
    EXPECT_EQ(readWholeFile(fUser + "Moved/Here/a2.txt"), "b");
    EXPECT_TRUE(fInstance->moveRenameFile("user", "Moved", "cache", "Elsewhere/Moved", false));
    EXPECT_EQ(readWholeFile(path("cache", "Elsewhere/Moved/Here/a2.txt")), "b");

    // A null destination means delete, here a folder with all it holds. Deleting it again still
    // answers true: what counts is that nothing is there afterwards.
    EXPECT_TRUE(fInstance->moveRenameFile("cache", "Elsewhere", nullptr, nullptr, false));
    EXPECT_FALSE(std::filesystem::exists(path("cache", "Elsewhere")));
    EXPECT_TRUE(fInstance->moveRenameFile("cache", "Elsewhere", nullptr, nullptr, false));

    // A move, unlike a deletion, needs its source. By default a missing one throws; with the last
    // argument true the same message goes to the log and the answer is false.
    std::string error = errorOf([&] { fInstance->moveRenameFile("user", "absent", "user", "x", false); });
    EXPECT_EQ(error.rfind("moveRenameFile() exception: ", 0), 0u);
    EXPECT_EQ(error.substr(error.find(" | source: ")), " | source: user:absent | destination: user:x");
    EXPECT_FALSE(fInstance->moveRenameFile("user", "absent", "user", "x", true));
    EXPECT_TRUE(fLog.contains("moveRenameFile() noThrow error: moveRenameFile() exception: "));
}

// The domains' folders on two file systems: what the installs do (a staged folder moved into the
// product folder, a file copied or moved over another) works as within one, and a failure leaves
// the source whole.
TEST_F(ResourceFileOps, CopiesAndMovesCrossFileSystems)
{
    const QVR::Test::cOtherFileSystem other;
    // A second file system is not there on every machine, so the test is skipped with the reason
    // instead of failing.
    if (!other.available())
        GTEST_SKIP() << other.whyNot();
    const std::string away = other.makeFolder("away") + "/";
    writeWholeFile(away + "file.txt", "file");
    // "raw" takes full paths, which lets the same calls reach the other file system without a
    // domain of its own there.
    fInstance->copyFile("raw", (away + "file.txt").c_str(), "user", "Copied/file.txt", false);
    EXPECT_EQ(readWholeFile(fUser + "Copied/file.txt"), "file");
    std::string error = errorOf([&] { fInstance->copyFile("raw", (away + "file.txt").c_str(), "user", "Copied/file.txt", false); });
    EXPECT_NE(error.find(QVR::OS::errorText(EEXIST)), std::string::npos) << error;

    save("Staged/Presets/Lead.txt", "lead");
    save("Staged/Samples/Kick.wav", std::string(300000, 'k'));
    // A folder copied with recursion merges into what is there.
    fInstance->copyFile("user", "Staged", "raw", (away + "Merged").c_str(), true);
    EXPECT_EQ(readWholeFile(away + "Merged/Presets/Lead.txt"), "lead");
    // A folder moved whole, then back, then a file over a file.
    EXPECT_TRUE(fInstance->moveRenameFile("user", "Staged", "raw", (away + "Product").c_str(), false));
    EXPECT_FALSE(std::filesystem::exists(fUser + "Staged"));
    EXPECT_EQ(readWholeFile(away + "Product/Samples/Kick.wav"), std::string(300000, 'k'));
    EXPECT_TRUE(fInstance->moveRenameFile("raw", (away + "Product").c_str(), "user", "Back", false));
    EXPECT_FALSE(std::filesystem::exists(away + "Product"));
    EXPECT_EQ(readWholeFile(fUser + "Back/Presets/Lead.txt"), "lead");
    EXPECT_TRUE(fInstance->moveRenameFile("raw", (away + "file.txt").c_str(), "user", "Back/Presets/Lead.txt", false));
    EXPECT_EQ(readWholeFile(fUser + "Back/Presets/Lead.txt"), "file");
    EXPECT_FALSE(std::filesystem::exists(away + "file.txt"));

    // A folder cannot take the place of one that holds something: refused, the source whole.
    writeWholeFile(away + "Taken/other.txt", "other");
    // The last argument asks for no exception, so the refusal comes back as false.
    EXPECT_FALSE(fInstance->moveRenameFile("user", "Back", "raw", (away + "Taken").c_str(), true));
    EXPECT_EQ(readWholeFile(fUser + "Back/Samples/Kick.wav"), std::string(300000, 'k'));
    EXPECT_EQ(namesIn(away + "Taken"), std::vector<std::string>{"other.txt"});
    // Lists the other file system's folder whole: a half-made copy or a temporary left by the
    // moves would show up as a third name.
    EXPECT_EQ(namesIn(away), (std::vector<std::string>{"Merged", "Taken"}));
}

// A drive that refuses some names and folds case (exFAT, as on a USB stick): an archive with a name
// it refuses, or with two names it takes for one, fails with the name and what the drive did, never
// as a damaged entry; a folder moved onto it fails alike, its source whole, nothing left on the drive.
TEST_F(ResourceFileOps, ADriveThatRefusesNamesOrFoldsCaseIsToldSo)
{
    const QVR::Test::cExfatDrive drive;
    if (!drive.available())
        GTEST_SKIP() << drive.whyNot();
    const std::string stick = drive.folder() + "/";
    // An archive's entries with the failure they must cause: fTold is a part of the message and
    // fKind the kind carried by the exception.
    struct tCase
    {
        const char* fName;
        std::vector<std::pair<std::string, std::string>> fEntries;
        std::string fTold;
        QVR::OS::eFailureKind fKind;
    };
    // exFAT does not allow ":" or "?" in names, and it takes Kick.txt and kick.txt for the same
    // file. The first text stops at the open bracket because what follows it is left unchecked.
    const tCase cases[] = {
        {"refused name", {{"Presets/Lead.txt", "lead"}, {"Presets/Lead: Bright?.txt", "bright"}},
         "Presets/Lead: Bright?.txt: the drive refuses this name (", QVR::OS::eFailureKind::refusedName},
        {"folded case", {{"Kick.txt", "kick one"}, {"kick.txt", "kick two"}},
         "kick.txt: the drive takes it for Kick.txt, another entry's name (it folds case)",
         QVR::OS::eFailureKind::caseClash},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        const std::string archive = fUser + "pack.zip";
        writeZip(archive, c.fEntries);
        const std::string error = errorOf([&] { fInstance->extractFile("user", "pack.zip", "raw", (stick + "Staged").c_str()); });
        // The extraction runs a second time to read the kind, as errorOf gives only the text. It
        // must fail in the same way, so the first failure may leave nothing that changes the
        // outcome.
        EXPECT_EQ(kindOf([&] { fInstance->extractFile("user", "pack.zip", "raw", (stick + "Staged").c_str()); }),
                  c.fKind);
        EXPECT_EQ(error.rfind("extractFile() failed: Failed to write to target file: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.fTold), std::string::npos) << error;
        EXPECT_EQ(error.find("damaged"), std::string::npos) << error;
        // Clears the target if anything is left of it, so that the listing at the end of the round
        // speaks for the move. Deleting what is not there is no error.
        fInstance->moveRenameFile("raw", (stick + "Staged").c_str(), nullptr, nullptr, false);

        // Staged on the disk, the same names moved onto the drive.
        std::filesystem::remove_all(fUser + "Staged");
        // On the disk's own file system both archives unpack, so the failure that follows comes
        // from the drive and not from the archive.
        fInstance->extractFile("user", "pack.zip", "user", "Staged");
        const std::string moved =
            errorOf([&] { fInstance->moveRenameFile("user", "Staged", "raw", (stick + "Product").c_str(), false); });
        EXPECT_NE(moved.find("the drive"), std::string::npos) << moved;
        EXPECT_EQ(kindOf([&] { fInstance->moveRenameFile("user", "Staged", "raw", (stick + "Product").c_str(), false); }),
                  c.fKind);
        EXPECT_FALSE(std::filesystem::exists(stick + "Product"));
        // The source must be whole after two failed moves, down to the content of each file.
        for (const auto& [name, content] : c.fEntries)
            EXPECT_EQ(readWholeFile(fUser + "Staged/" + name), content) << name;
        EXPECT_EQ(namesIn(stick), std::vector<std::string>{}) << "left on the drive";
    }
}

// Judged without deleting anything: a wrong answer here must not cost the machine.
TEST(ResourceDeletionGuard, RootsTopFoldersAndHomeAreTooWide)
{
    const char* home = std::getenv("HOME");
    // The path is settled first and its depth judged after. The root and what lies directly below
    // it are too wide: "/usr/lib/.." is "/usr" and refused, "/a/b/../c" is "/a/c" and allowed.
    // Doubled or closing slashes add no depth, and an empty path is refused.
    const std::pair<std::string, bool> cases[] = {
        {"", true},          {"/", true},          {"//", true},           {"///", true},
        {"/tmp", true},      {"/tmp/", true},      {"//tmp//", true},      {"/usr/..", true},
        {"/usr/lib/..", true}, {"/tmp/./", true},  {"/tmp/x", false},      {"//tmp//x//", false},
        {"/a/b/../c", false},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(isTooWideToDelete(boost::filesystem::path(path)), expected) << path;
    // A home such as /home/someone lies two levels down, so depth alone would let it pass and it
    // needs a check of its own. The cases run only when HOME holds an absolute path.
    if (home != nullptr && *home == '/')
    {
        EXPECT_TRUE(isTooWideToDelete(boost::filesystem::path(home)));
        EXPECT_TRUE(isTooWideToDelete(boost::filesystem::path(std::string(home) + "/./")));
    }
}

// The refusal as callers see it, on a folder whose loss would be harmless should the guard fail.
TEST_F(ResourceFileOps, DeletingTheHomeFolderIsRefused)
{
    std::string home = fRoot + "/home";
    writeWholeFile(home + "/keep.txt", "kept");
    const char* previous = std::getenv("HOME");
    std::string saved = previous != nullptr ? previous : "";
    QVR::OS::setEnvironmentVariable("HOME", home);
    std::string error = errorOf([&] { fInstance->moveRenameFile("raw", home.c_str(), nullptr, nullptr, false); });
    // Put back right after the call, before any check, since the environment is shared by the
    // whole process.
    QVR::OS::setEnvironmentVariable("HOME", saved);
    // The message names the folder twice, once as the path refused and once as the spec in its
    // domain. The null destination is written as NULL.
    EXPECT_EQ(error, "moveRenameFile() exception: refusing to delete " + home + " | source: raw:" + home +
                         " | destination: NULL");
    EXPECT_EQ(readWholeFile(home + "/keep.txt"), "kept");
}

// A removal takes a resource, never the domain: every spec that names the domain's own folder, or a
// folder holding it through a link, is refused and deletes nothing.
TEST_F(ResourceFileOps, DeletingTheDomainFolderIsRefused)
{
    // fUser ends with a slash, so parent_path() drops just the empty last part and gives the
    // folder itself. The next parent_path() gives the folder that holds it.
    const std::filesystem::path domain = std::filesystem::path(fUser).parent_path();
    const std::string above = domain.parent_path().string();
    const std::string name = domain.filename().string();
    writeWholeFile(fUser + "Product/file.txt", "kept");
    // Points two folders up, to the test root. "uplink/Documents/QVR Online Installer" therefore
    // leads back to the domain's folder, and "uplink/Documents" to the folder holding it.
    std::filesystem::create_symlink(domain.parent_path().parent_path(), fUser + "uplink");
    // The first seven settle to the domain's folder by text, even through names that do not exist
    // such as "x" and "a/b". The last two get there or above only once the link is followed, so
    // text alone cannot judge them.
    const std::string specs[] = {"", ".", "./", "x/..", "a/b/../..", "a//..", "Product/..",
                                 "uplink/" + domain.parent_path().filename().string() + "/" + name,
                                 "uplink/" + domain.parent_path().filename().string()};
    for (const std::string& spec : specs)
    {
        const std::string error =
            errorOf([&] { fInstance->moveRenameFile("user", spec.c_str(), nullptr, nullptr, false); });
        EXPECT_EQ(error.rfind("moveRenameFile() exception: refusing to delete the whole domain user: ", 0), 0u)
            << spec << ": " << error;
        EXPECT_EQ(error.substr(error.find(" | source: ")), " | source: user:" + spec + " | destination: NULL");
        // Asking for no exception changes how the refusal is told, not the refusal: the answer is
        // false and the file is still there.
        EXPECT_FALSE(fInstance->moveRenameFile("user", spec.c_str(), nullptr, nullptr, true)) << spec;
        EXPECT_EQ(readWholeFile(fUser + "Product/file.txt"), "kept") << spec;
    }
    EXPECT_TRUE(std::filesystem::is_directory(above));
    // What lies below the folder still goes, the link as a link.
    EXPECT_TRUE(fInstance->moveRenameFile("user", "uplink", nullptr, nullptr, false));
    EXPECT_TRUE(fInstance->moveRenameFile("user", "Product/./", nullptr, nullptr, false));
    EXPECT_TRUE(std::filesystem::is_directory(fUser));
    // Once its last two entries are deleted the domain's folder is empty, yet it stays: removing
    // the content never takes the folder along.
    EXPECT_TRUE(std::filesystem::is_empty(fUser));
}

// Links are removed as links; a path that only names a harmless place by its text is judged by
// where it really leads. HOME is a folder of the test tree, so a failing guard costs nothing.
TEST_F(ResourceFileOps, DeletionNeverGoesThroughALink)
{
    const std::string home = fRoot + "/home";
    const std::string outside = fRoot + "/outside";
    // One deletion: fRefused tells whether it must fail, and fGone names what must have
    // disappeared, empty where nothing may.
    struct tCase
    {
        const char* fDomain;
        std::string fSpec;
        bool fRefused;
        std::string fGone;  // below the user folder
    };
    // The link itself goes even when the spec ends with a slash. "innerlink/.." reads like the
    // user folder, but the link leads to home/inner, so its parent is the home folder and the
    // deletion is refused.
    const tCase cases[] = {
        {"raw", fUser + "homelink/", false, "homelink"},
        {"user", "homelink", false, "homelink"},
        {"user", "outlink/", false, "outlink"},
        {"raw", fUser + "innerlink/..", true, ""},
        {"raw", fUser + "innerlink/../", true, ""},
        {"user", "tree", false, "tree"},
        // Folders on the way to the entry are followed: the file behind the linked folder goes.
        {"user", "outlink/sub/old.txt", false, "outlink/sub/old.txt"},
    };
    const char* previous = std::getenv("HOME");
    const std::string saved = previous != nullptr ? previous : "";
    QVR::OS::setEnvironmentVariable("HOME", home);
    for (const auto& item : cases)
    {
        // Each case starts from a freshly built tree, because the one before may have removed a
        // link or a file. remove_all removes links without following them, so the folders they
        // point to keep their files.
        std::filesystem::remove_all(fUser);
        writeWholeFile(home + "/keep.txt", "kept");
        writeWholeFile(home + "/inner/keep.txt", "kept");
        writeWholeFile(outside + "/keep.txt", "kept");
        writeWholeFile(outside + "/sub/old.txt", "old");
        std::filesystem::create_directories(fUser + "tree");
        std::filesystem::create_symlink(home, fUser + "homelink");
        std::filesystem::create_symlink(home + "/inner", fUser + "innerlink");
        std::filesystem::create_symlink(outside, fUser + "outlink");
        // A link inside a folder that is deleted whole: the walk through "tree" has to remove the
        // link and not empty the folder behind it.
        std::filesystem::create_symlink(outside, fUser + "tree/outlink");

        std::string error =
            errorOf([&] { fInstance->moveRenameFile(item.fDomain, item.fSpec.c_str(), nullptr, nullptr, false); });
        // The refusal adds in brackets where the path really leads, as the spec alone does not
        // show that it is the home folder.
        if (item.fRefused)
            EXPECT_EQ(error.rfind("moveRenameFile() exception: refusing to delete " + item.fSpec + " (" + home + ")", 0),
                      0u) << error;
        else
            EXPECT_EQ(error, "") << item.fSpec;
        if (!item.fGone.empty())
        {
            // symlink_status looks at the entry itself. A plain exists() would follow a link and
            // answer for the folder behind it.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fUser + item.fGone))) << item.fSpec;
        }
        // Checked after every case, refused or not: the files behind the links must outlive them.
        EXPECT_EQ(readWholeFile(home + "/keep.txt"), "kept") << item.fSpec;
        EXPECT_EQ(readWholeFile(home + "/inner/keep.txt"), "kept") << item.fSpec;
        EXPECT_EQ(readWholeFile(outside + "/keep.txt"), "kept") << item.fSpec;
    }
    QVR::OS::setEnvironmentVariable("HOME", saved);
}

TEST_F(ResourceFileOps, ExtractsArchives)
{
    // A name that ends with a slash is a folder entry, so "Empty/" has to become a folder though
    // no file lies in it.
    writeZip(fUser + "Setup/pack.zip", {{"top.txt", "top"}, {"Sub/inner.txt", "inner"}, {"Empty/", ""}});
    save("Out/top.txt", "stale");
    fInstance->extractFile("user", "Setup/pack.zip", "user", "Out");
    EXPECT_EQ(readWholeFile(fUser + "Out/top.txt"), "top");
    EXPECT_EQ(readWholeFile(fUser + "Out/Sub/inner.txt"), "inner");
    EXPECT_TRUE(std::filesystem::is_directory(fUser + "Out/Empty"));
    // The full list shows that the extraction cleared away its own working files and added nothing
    // beside the three entries.
    EXPECT_EQ(namesIn(fUser + "Out"), (std::vector<std::string>{"Empty", "Sub", "top.txt"}));

    // An archive without entries is whole: it makes the folder and nothing else.
    writeZip(fUser + "empty.zip", {});
    fInstance->extractFile("user", "empty.zip", "user", "FromEmpty/Deep");
    EXPECT_TRUE(fInstance->isFolderEmpty("user", "FromEmpty/Deep"));

    // A file has the time its entry records.
    const juce::Time recorded(2020, 3, 1, 12, 30, 10);
    juce::ZipFile::Builder builder;
    builder.addEntry(new juce::MemoryInputStream("dated", 5, true), 0, "dated.txt", recorded);
    {
        juce::FileOutputStream out(juce::File(fUser + "dated.zip"));
        ASSERT_TRUE(builder.writeToStream(out, nullptr));
    }
    fInstance->extractFile("user", "dated.zip", "user", "Dated");
    // As the archive reader reads the entry's time (its DOS form has two-second steps).
    const juce::ZipFile archive(juce::File(fUser + "dated.zip"));
    ASSERT_EQ(archive.getNumEntries(), 1);
    EXPECT_EQ(juce::File(fUser + "Dated/dated.txt").getLastModificationTime().toMilliseconds(),
              archive.getEntry(0)->fileTime.toMilliseconds());
}

// The reader sees a cut archive as one with fewer entries or none; whatever is no whole archive is
// refused before anything is made.
TEST_F(ResourceFileOps, ExtractionRefusesWhatIsNoWholeArchive)
{
    writeZip(fUser + "whole.zip", {{"a.txt", "first"}, {"Sub/b.txt", "second"}, {"c.txt", "third"}});
    const std::string whole = readWholeFile(fUser + "whole.zip");
    // "PK\x01\x02" opens each record of the archive's directory, so the first match is where the
    // directory starts. "PK\x05\x06" opens the end record.
    const size_t directory = whole.find("PK\x01\x02");
    ASSERT_NE(directory, std::string::npos);
    std::string moreDeclared = whole;
    const size_t end = moreDeclared.rfind("PK\x05\x06");
    ASSERT_NE(end, std::string::npos);
    // The end record counts its entries twice, at offsets 8 and 10. Both low bytes change from 3
    // to 4, so the counts agree with each other but not with the directory.
    moreDeclared[end + 8] = moreDeclared[end + 10] = 4;  // the record counts four entries
    // An end record without a comment takes 22 bytes, so a cut of 1 or 10 bytes leaves it
    // incomplete. The cuts at directory + 60 and at half the size lose it altogether, and the last
    // file is complete but counts one entry too many.
    const std::pair<std::string, std::string> files[] = {
        {"plain.zip", "this is not an archive"},
        {"cut-end.zip", whole.substr(0, whole.size() - 1)},
        {"cut-record.zip", whole.substr(0, whole.size() - 10)},
        {"cut-directory.zip", whole.substr(0, directory + 60)},
        {"cut-half.zip", whole.substr(0, whole.size() / 2)},
        {"no-bytes.zip", ""},
        {"more-declared.zip", moreDeclared},
    };
    for (const auto& [name, bytes] : files)
    {
        writeWholeFile(fUser + name, bytes);
        // A name from a structured binding cannot be captured by a plain [&] in C++17, so the
        // lambda makes a reference of its own.
        const std::string error = errorOf([&, &name = name] { fInstance->extractFile("user", name.c_str(), "user", "Out/Deep"); });
        EXPECT_EQ(error.rfind("extractFile() failed: The archive " + fUser + name + " is damaged", 0), 0u) << error;
        EXPECT_EQ(error.substr(error.find(" | source: ")), " | source: user:" + name + " | destination: user:Out/Deep");
        // Checks the parent of the target: not even the folder on the way to Out/Deep may have
        // been made.
        EXPECT_FALSE(std::filesystem::exists(fUser + "Out")) << name;
    }
    EXPECT_EQ(errorOf([&] { fInstance->extractFile("user", "more-declared.zip", "user", "Out"); })
                  .rfind("extractFile() failed: The archive " + fUser +
                             "more-declared.zip is damaged: its directory holds 3 of the 4 entries it declares",
                         0),
              0u);
    const std::string absent = errorOf([&] { fInstance->extractFile("user", "absent.zip", "user", "Out"); });
    EXPECT_EQ(absent.rfind("extractFile() failed: Cannot read the archive " + fUser + "absent.zip: ", 0), 0u) << absent;
    EXPECT_FALSE(std::filesystem::exists(fUser + "Out"));
}

// An entry that fails part way undoes the extraction: the files before it go, files they replaced
// come back, folders it made are removed and those that were there stay.
TEST_F(ResourceFileOps, AFailedExtractionLeavesTheDestinationAsItWas)
{
    // The broken entry comes last, so by the time it fails there is something of each sort to
    // undo: a new file, a replaced one, one added to an existing folder, new nested folders and an
    // empty folder.
    writeZip(fUser + "pack.zip", {{"new.txt", "new"},
                                  {"victim.txt", "packed"},
                                  {"Old/added.txt", "added"},
                                  {"Fresh/Deeper/made.txt", "made"},
                                  {"Folder/", ""},
                                  {"z-broken.txt", "broken"}});
    // The last entry declares more than it holds.
    std::string bytes = readWholeFile(fUser + "pack.zip");
    // Walks the directory records by their signature. The name stands at offset 46 and the
    // unpacked size at offset 24, where the low byte changes from 6, the length of "broken", to
    // 100.
    for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4))
        if (bytes.compare(at + 46, 12, "z-broken.txt") == 0)
            bytes[at + 24] = 100;
    writeWholeFile(fUser + "pack.zip", bytes);

    for (const bool existed : {true, false})
    {
        SCOPED_TRACE(existed ? "into a folder with files" : "into a new folder");
        std::filesystem::remove_all(fUser + "Out");
        if (existed)
        {
            writeWholeFile(fUser + "Out/victim.txt", "old");
            writeWholeFile(fUser + "Out/Old/keep.txt", "keep");
        }
        // "Here" does not exist and is taken back by the "..", so the target is Out itself. No
        // folder "Here" may appear in the lists below.
        const std::string error = errorOf([&] { fInstance->extractFile("user", "pack.zip", "user", "Out/Here/.."); });
        EXPECT_EQ(error.rfind("extractFile() failed: Entry z-broken.txt ends before its declared size of 100 bytes", 0),
                  0u)
            << error;
        if (!existed)
        {
            // With no folder there before, undoing goes as far as removing the target itself.
            EXPECT_FALSE(std::filesystem::exists(fUser + "Out"));
            continue;
        }
        // With files there before, the replaced one is back, the untouched one is still there, and
        // the added files and folders are gone.
        EXPECT_EQ(namesIn(fUser + "Out"), (std::vector<std::string>{"Old", "victim.txt"}));
        EXPECT_EQ(namesIn(fUser + "Out/Old"), std::vector<std::string>{"keep.txt"});
        EXPECT_EQ(readWholeFile(fUser + "Out/victim.txt"), "old");
        EXPECT_EQ(readWholeFile(fUser + "Out/Old/keep.txt"), "keep");
    }
}

// Hostile archives write nothing at all, inside or outside the target.
TEST_F(ResourceFileOps, ZipSlipRefused)
{
    std::string outside = fRoot + "/evil.txt";
    std::filesystem::create_symlink("/etc", fRoot + "/link-to-etc");
    // An archive to build: fEntries are names with their contents, and fLinks goes to writeZip as
    // its list of link entries.
    struct tHostile
    {
        const char* fName;
        std::vector<std::pair<std::string, std::string>> fEntries;
        std::vector<std::pair<std::string, std::string>> fLinks;
    };
    // Each archive opens with the plain entry fine.txt. Checking names only while unpacking would
    // write that file before reaching the bad one, so the names have to be judged before the first
    // write.
    const tHostile archives[] = {
        {"parent.zip", {{"fine.txt", "ok"}, {"../evil.txt", "x"}}, {}},
        {"deep.zip", {{"fine.txt", "ok"}, {"a/../../../evil.txt", "x"}}, {}},
        {"absolute.zip", {{"fine.txt", "ok"}, {outside, "x"}}, {}},
        {"link.zip", {{"fine.txt", "ok"}}, {{fRoot + "/link-to-etc", "etc-link"}}},
        // The extraction's journal, by any spelling, and an entry that names no file.
        {"journal-dot.zip", {{"fine.txt", "ok"}, {"./TAVRIN-EXTRACTION-JOURNAL", "x"}}, {}},
        {"journal-slashes.zip", {{"fine.txt", "ok"}, {".//./TAVRIN-EXTRACTION-JOURNAL", "x"}}, {}},
        {"journal-case.zip", {{"fine.txt", "ok"}, {"Tavrin-Extraction-Journal", "x"}}, {}},
        {"journal-trailing.zip", {{"fine.txt", "ok"}, {"TAVRIN-EXTRACTION-JOURNAL. ", "x"}}, {}},
        {"journal-folder.zip", {{"fine.txt", "ok"}, {"TAVRIN-EXTRACTION-JOURNAL/inner.txt", "x"}}, {}},
        {"dot.zip", {{"fine.txt", "ok"}, {"./.", "x"}}, {}},
    };
    for (const auto& archive : archives)
    {
        std::string spec = std::string("Hostile/") + archive.fName;
        writeZip(fUser + spec, archive.fEntries, archive.fLinks);
        std::string target = std::string("Out-") + archive.fName;
        std::string error = errorOf([&] { fInstance->extractFile("user", spec.c_str(), "user", target.c_str()); });
        // Only the start is fixed for all archives: the refusal has to blame an entry, while the
        // reason differs from case to case.
        EXPECT_EQ(error.rfind("extractFile() failed: Entry ", 0), 0u) << error;
        EXPECT_EQ(error.substr(error.find(" | source: ")), " | source: user:" + spec + " | destination: user:" + target);
        EXPECT_FALSE(std::filesystem::exists(outside)) << archive.fName;
        // Refused before anything is made, the target folder included.
        EXPECT_FALSE(std::filesystem::exists(fUser + target)) << archive.fName;
    }
}

// Every entry's content must have the CRC-32 the archive declares for it: a damaged one fails the
// extraction, which is undone, and the error names the entry.
TEST_F(ResourceFileOps, ADamagedEntryFailsTheExtractionByItsChecksum)
{
    const std::string data(200, 'd'), last(60, 'l');
    writeZip(fUser + "pack.zip", {{"first.txt", "first"}, {"Sub/data.bin", data}, {"last.txt", last}});
    const std::string whole = readWholeFile(fUser + "pack.zip");
    struct tCase
    {
        const char* fEntry;
        // Points at the content to look for in the archive's bytes, which works because it is
        // stored without compression.
        const std::string* fContent;  // stored as is, so the damage is in the unpacked bytes
    };
    const tCase cases[] = {{"Sub/data.bin", &data}, {"last.txt", &last}};
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fEntry);
        // Damages a fresh copy each time, so each round has just one bad entry.
        std::string bytes = whole;
        const size_t at = bytes.find(*c.fContent);
        ASSERT_NE(at, std::string::npos);
        // Changes ten bytes inside the content, at 20 to 29, and none of the lengths. The sizes
        // still agree, so the checksum is the one thing that can tell.
        for (size_t i = 0; i < 10; ++i)
            bytes[at + 20 + i] ^= 0x5A;
        writeWholeFile(fUser + "damaged.zip", bytes);
        std::filesystem::remove_all(fUser + "Out");
        // first.txt comes before the damaged entry and is replaced before the damage is found. It
        // has to read "old" again afterwards.
        writeWholeFile(fUser + "Out/first.txt", "old");

        const std::string error = errorOf([&] { fInstance->extractFile("user", "damaged.zip", "user", "Out"); });
        EXPECT_EQ(error.rfind(std::string("extractFile() failed: Entry ") + c.fEntry +
                                  " is damaged: its content has the CRC-32 ",
                              0),
                  0u)
            << error;
        EXPECT_NE(error.find(" the archive declares | source: user:damaged.zip"), std::string::npos) << error;
        EXPECT_EQ(namesIn(fUser + "Out"), std::vector<std::string>{"first.txt"});
        EXPECT_EQ(readWholeFile(fUser + "Out/first.txt"), "old");
    }
    // The archive as written extracts whole.
    fInstance->extractFile("user", "pack.zip", "user", "Out");
    EXPECT_EQ(readWholeFile(fUser + "Out/Sub/data.bin"), data);
    EXPECT_EQ(readWholeFile(fUser + "Out/last.txt"), last);
}

// A link already inside the target refuses the archive before any file is created or deleted.
TEST_F(ResourceFileOps, ArchivesNeverWriteThroughLinksInTheTarget)
{
    const std::string outside = fRoot + "/outside";
    struct tCase
    {
        const char* fEntry;
        const char* fLink;  // below the target, pointing to the outside folder
    };
    // The link may be the last folder, one higher up, or below a real folder. It may also be named
    // by a folder entry, or behind a "./" that has to be settled first.
    const tCase cases[] = {
        {"sub/victim.txt", "sub"},
        {"sub/deeper/victim.txt", "sub"},
        {"real/sub/victim.txt", "real/sub"},
        {"sub/", "sub"},
        {"./sub/victim.txt", "sub"},
    };
    int number = 0;
    for (const auto& item : cases)
    {
        // A target of its own for each case, as the link and files of an earlier one stay where
        // they are.
        const std::string target = "Out" + std::to_string(++number);
        writeWholeFile(outside + "/victim.txt", "outside");
        // Makes the folder that is to hold the link: the target itself for "sub", and its folder
        // "real" for "real/sub".
        std::filesystem::create_directories(std::filesystem::path(fUser + target + "/" + item.fLink).parent_path());
        std::filesystem::create_symlink(outside, fUser + target + "/" + item.fLink);
        writeWholeFile(fUser + target + "/fine.txt", "old");
        writeZip(fUser + "links.zip", {{"fine.txt", "new"}, {item.fEntry, "evil"}});

        std::string error = errorOf([&] { fInstance->extractFile("user", "links.zip", "user", target.c_str()); });
        // The message names the link that was met and not the folder of the entry: for
        // "sub/deeper/victim.txt" it is "sub".
        EXPECT_EQ(error.rfind(std::string("extractFile() failed: Entry ") + item.fEntry + " leads through the link " +
                                  fUser + target + "/" + item.fLink + " | source: user:links.zip",
                              0),
                  0u)
            << error;
        EXPECT_EQ(readWholeFile(outside + "/victim.txt"), "outside") << item.fEntry;
        // fine.txt comes first in the archive, so its old content shows that the refusal came
        // before any write.
        EXPECT_EQ(readWholeFile(fUser + target + "/fine.txt"), "old") << item.fEntry;
        EXPECT_EQ(namesIn(outside), std::vector<std::string>{"victim.txt"}) << item.fEntry;
    }
}

// Links the user made are followed on the way to the target, and a link in a file's own place is
// replaced by the file, never written through.
TEST_F(ResourceFileOps, ArchivesFollowTheTargetLinkAndReplaceLinkedFiles)
{
    const std::string elsewhere = fRoot + "/elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directories(fUser);
    std::filesystem::create_symlink(elsewhere, fUser + "Content");
    writeWholeFile(fRoot + "/outside/victim.txt", "outside");
    std::filesystem::create_symlink(fRoot + "/outside/victim.txt", elsewhere + "/victim.txt");
    writeZip(fUser + "pack.zip", {{"Sub/a.txt", "a"}, {"victim.txt", "packed"}});

    fInstance->extractFile("user", "pack.zip", "user", "Content");
    EXPECT_EQ(readWholeFile(elsewhere + "/Sub/a.txt"), "a");
    // This check is needed beside the next one: had the file been written through the link,
    // reading it would give "packed" too.
    EXPECT_FALSE(std::filesystem::is_symlink(elsewhere + "/victim.txt"));
    EXPECT_EQ(readWholeFile(elsewhere + "/victim.txt"), "packed");
    EXPECT_EQ(readWholeFile(fRoot + "/outside/victim.txt"), "outside");
}

// The declared sizes are what the disk is asked for; an entry that inflates past its own stops the
// extraction without leaving a partial file or spoiling the file it would replace.
TEST_F(ResourceFileOps, ArchiveSizesAreBoundedByTheDiskAndByWhatEntriesDeclare)
{
    const int64_t available = fInstance->getFreeDiskSpace(fRoot.c_str());
    ASSERT_GT(available, 0);
    // The largest size a 32-bit field can declare, one byte under 4 GiB. Several entries are
    // needed to ask for more than a large disk has free.
    const int64_t perEntry = 0xFFFFFFFFll;
    std::vector<std::pair<std::string, std::string>> entries;
    // Runs up to and including the quotient plus 2, which makes three entries more than fit whole.
    // With 10 GiB free the quotient is 2, so five entries declare about 20 GiB. Each really holds
    // one byte, so the archive stays small.
    for (int64_t i = 0; i <= available / perEntry + 2; ++i)
        entries.emplace_back("part" + std::to_string(i) + ".bin", "x");
    writeZip(fUser + "huge.zip", entries);
    declareUnpackedSize(fUser + "huge.zip", 0xFFFFFFFFu);
    std::string error = errorOf([&] { fInstance->extractFile("user", "huge.zip", "user", "Huge/Out"); });
    EXPECT_EQ(error.rfind("extractFile() failed: the archive unpacks to ", 0), 0u) << error;
    // The free space is that of the nearest folder that exists.
    EXPECT_NE(error.find(" bytes free at " + fUser.substr(0, fUser.size() - 1) + " | source: user:huge.zip"),
              std::string::npos)
        << error;
    EXPECT_FALSE(std::filesystem::exists(fUser + "Huge"));

    // Deflated, so that the reader cannot know the real size before inflating.
    const std::string big(1 << 20, 'z');
    {
        juce::ZipFile::Builder builder;
        // Level 9 deflates the entry. The stream reads straight from big without a copy, so big
        // has to outlive the builder.
        builder.addEntry(new juce::MemoryInputStream(big.data(), big.size(), false), 9, "big.bin",
                         juce::Time::getCurrentTime());
        juce::FileOutputStream out(juce::File(fUser + "bomb.zip"));
        ASSERT_TRUE(builder.writeToStream(out, nullptr));
    }
    // The entry now declares 1000 bytes and inflates to 1048576, so unpacking must stop at the
    // declared size instead of trusting the stream to end.
    declareUnpackedSize(fUser + "bomb.zip", 1000);
    writeWholeFile(fUser + "Bomb/big.bin", "old");
    error = errorOf([&] { fInstance->extractFile("user", "bomb.zip", "user", "Bomb"); });
    EXPECT_EQ(error, "extractFile() failed: Entry big.bin inflates past its declared size of 1000 bytes | source: "
                     "user:bomb.zip | destination: user:Bomb");
    EXPECT_EQ(readWholeFile(fUser + "Bomb/big.bin"), "old");
    EXPECT_EQ(namesIn(fUser + "Bomb"), std::vector<std::string>{"big.bin"});

    // A declared size larger than the content is a damaged entry, not a complete file.
    writeZip(fUser + "short.zip", {{"first.txt", "first"}, {"short.txt", "short"}});
    // Both files hold five bytes and now declare nine, so the first one in the archive already
    // fails.
    declareUnpackedSize(fUser + "short.zip", 9);
    error = errorOf([&] { fInstance->extractFile("user", "short.zip", "user", "Short"); });
    EXPECT_EQ(error.rfind("extractFile() failed: Entry first.txt ends before its declared size of 9 bytes", 0), 0u)
        << error;
    EXPECT_FALSE(std::filesystem::exists(fUser + "Short"));
}

TEST_F(ResourceFileOps, FoldersEmptinessFreeSpaceAndIcons)
{
    fInstance->createFolder("user", "Made/Deep", false);
    // With the last argument true the final name is taken for a file: its parents are made and
    // file.txt itself is not.
    fInstance->createFolder("user", "Parents/Only/file.txt", true);
    // Making a folder that already exists is no error.
    fInstance->createFolder("user", "Made/Deep", false);
    EXPECT_TRUE(std::filesystem::is_directory(fUser + "Made/Deep"));
    EXPECT_TRUE(std::filesystem::is_directory(fUser + "Parents/Only"));
    EXPECT_FALSE(std::filesystem::exists(fUser + "Parents/Only/file.txt"));
    save("blocker", "file");
    // "blocker" is a file, so no folder can be made below it, and the error has to name the
    // resource asked for.
    std::string error = errorOf([&] { fInstance->createFolder("user", "blocker/sub", false); });
    EXPECT_EQ(error.rfind("createFolder() exception: ", 0), 0u) << error;
    EXPECT_EQ(error.substr(error.find(" | resource: ")), " | resource: user:blocker/sub");

    EXPECT_TRUE(fInstance->isFolderEmpty("user", "Made/Deep"));
    EXPECT_FALSE(fInstance->isFolderEmpty("user", "Made"));
    writeWholeFile(fUser + "zero.bin", "");
    // The question is also answered for a file, which counts as empty when it holds no bytes. A
    // missing path is an error and not an empty folder.
    EXPECT_TRUE(fInstance->isFolderEmpty("user", "zero.bin"));
    error = errorOf([&] { fInstance->isFolderEmpty("user", "absent"); });
    EXPECT_EQ(error.rfind("isFolderEmpty() exception: ", 0), 0u) << error;

    EXPECT_GT(fInstance->getFreeDiskSpace(fRoot.c_str()), 0);
    // A path that does not exist gives -1, which callers can tell from a full disk with 0 bytes
    // free.
    EXPECT_EQ(fInstance->getFreeDiskSpace((fRoot + "/no/such/drive").c_str()), -1);

    // The icon is set by writing a desktop.ini with CRLF line ends into the folder. The folder is
    // not made for it: where it is missing the answer is false and a log line names folder and
    // icon.
    EXPECT_TRUE(setFolderIcon(utf8ToWide(fUser + "Made"), L"/icons/qvrfolder.ico"));
    EXPECT_EQ(readWholeFile(fUser + "Made/desktop.ini"),
              "[.ShellClassInfo]\r\nIconIndex=0\r\nIconFile=/icons/qvrfolder.ico\r\n");
    EXPECT_FALSE(setFolderIcon(utf8ToWide(fUser + "Missing"), L"/icons/qvrfolder.ico"));
    EXPECT_TRUE(fLog.contains("setFolderIcon: " + fUser + "Missing(/icons/qvrfolder.ico)"));
}

// QVR_FREE_SPACE_LIMIT stands for a nearly full disk: every free-space answer is capped by it, the
// archive check of extractFile among them; a value that is no byte count is ignored.
TEST_F(ResourceFileOps, TheFreeSpaceLimitCapsWhatTheDiskReports)
{
    // The real free space must lie well above the cap. Otherwise 4096 could not be told from the
    // true answer, nor an ignored value from one that took effect.
    ASSERT_GT(fInstance->getFreeDiskSpace(fRoot.c_str()), 100000);
    writeZip(fUser + "five.zip", {{"five.bin", std::string(5000, 'f')}});
    QVR::OS::setEnvironmentVariable("QVR_FREE_SPACE_LIMIT", "4096");
    EXPECT_EQ(fInstance->getFreeDiskSpace(fRoot.c_str()), 4096);
    // The cap does not touch the failure value: a missing path still answers -1.
    EXPECT_EQ(fInstance->getFreeDiskSpace((fRoot + "/no/such/drive").c_str()), -1);
    const std::string error = errorOf([&] { fInstance->extractFile("user", "five.zip", "user", "Five"); });
    EXPECT_EQ(error.rfind("extractFile() failed: the archive unpacks to 5000 bytes, more than the 4096 bytes free", 0), 0u)
        << error;
    // No number, a negative one, nothing at all, and one too large for 64 bits. Each has to leave
    // the real answer in force and must not be read as a cap.
    for (const char* ignored : {"lots", "-1", "", "99999999999999999999999"})
    {
        QVR::OS::setEnvironmentVariable("QVR_FREE_SPACE_LIMIT", ignored);
        EXPECT_GT(fInstance->getFreeDiskSpace(fRoot.c_str()), 100000) << ignored;
    }
    QVR::OS::unsetEnvironmentVariable("QVR_FREE_SPACE_LIMIT");
    // With the cap gone the same archive unpacks, so the refusal above came from the limit alone.
    EXPECT_NO_THROW(fInstance->extractFile("user", "five.zip", "user", "Five"));
}

TEST_F(ResourceFileOps, ExistsAndIsFolder)
{
    save("f.txt", "x");
    EXPECT_TRUE(fInstance->exists("user", "f.txt"));
    EXPECT_FALSE(fInstance->isFolder("user", "f.txt"));
    // A null spec stands for the domain's own folder. For a missing entry both questions answer
    // false and do not throw, unlike getFileSize or isFolderEmpty.
    EXPECT_TRUE(fInstance->isFolder("user", nullptr));
    EXPECT_FALSE(fInstance->exists("user", "nothing"));
    EXPECT_FALSE(fInstance->isFolder("user", "nothing"));
}
