// The installer end to end on the drives users have: the temporary folder on one file system and
// the products on another.

#include "FolderEvents.h"
#include "InstallerSession.h"
#include "../ExfatDrive.h"
#include "../FuseDisk.h"
#include "../OtherFileSystem.h"
#include "platform/common/FileUtils.h"

#include <functional>

using namespace QVR::Test;

namespace
{
    class InstallerDrives : public InstallerEndToEnd
    {
    protected:
        void TearDown() override
        {
            InstallerEndToEnd::TearDown();
            fOther.reset();
        }

        // Moves the program's temporary folder to another file system; false (and why) where there is none.
        bool tempOnAnotherFileSystem(std::string& oWhyNot)
        {
            fOther = std::make_unique<cOtherFileSystem>();
            if (!fOther->available())
            {
                oWhyNot = fOther->whyNot();
                return false;
            }
            const std::string temp = fOther->makeFolder("temp");
            std::filesystem::permissions(temp, std::filesystem::perms(0700));  // the user's own
            QVR::OS::setEnvironmentVariable("QVR_FOLDER_TEMP", temp + "/");
            fTempFolder = domainFolder("temp");
            std::filesystem::create_directories(fTempFolder);
            std::filesystem::create_directories(fProductFolder);
            return !onOneFileSystem(fTempFolder, fProductFolder);
        }

        // With the temporary folder on an exFAT drive, installs the product whose two names the drive
        // takes for one and the one whose name it refuses: each told as iFolded and iRefused say
        // (their beginning), the checked download kept and the staging folder cleared.
        void expectRefusalsKeepTheCheckedDownload(const std::string& iFolded, const std::string& iRefused)
        {
            const cExfatDrive drive;
            if (!drive.available())
                GTEST_SKIP() << drive.whyNot();
            ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
            const std::string products = fRoot + "/products";
            writeFile(products + "/case-pack/product.json", "{\"name\": \"Case Pack\"}");
            writeFile(products + "/case-pack/1/Kick.txt", "the kick");
            writeFile(products + "/case-pack/1/kick.txt", "another kick");
            writeFile(products + "/colon-pack/product.json", "{\"name\": \"Colon Pack\"}");
            writeFile(products + "/colon-pack/1/Presets/Lead.txt", "lead");
            writeFile(products + "/colon-pack/1/Presets/Lead: Bright?.txt", "bright lead");
            const std::string temp = drive.folder() + "/temp";
            std::filesystem::create_directories(temp);
            std::filesystem::permissions(temp, std::filesystem::perms(0700));
            QVR::OS::setEnvironmentVariable("QVR_FOLDER_TEMP", temp + "/");
            fTempFolder = domainFolder("temp");
            ASSERT_TRUE(fServer->start({"--products", products})) << fServer->log();
            juce::ChildProcess& program = startProgram();
            ASSERT_TRUE(waitForWindow(program)) << programLog();

            struct tCase
            {
                int fRow;
                const char* fId;
                const std::string& fTold;
            };
            const tCase cases[] = {{1, "case-pack", iFolded}, {2, "colon-pack", iRefused}};
            for (const tCase& c : cases)
            {
                SCOPED_TRACE(c.fId);
                if (c.fRow == 1)
                {
                    ASSERT_NO_FATAL_FAILURE(signInAndInstallFirstRow());
                }
                else
                {
                    ASSERT_TRUE(waitForColour(primaryButton(c.fRow), kAccent)) << programLog();
                    click(primaryButton(c.fRow));
                }
                ASSERT_TRUE(waitFor([&] { return !shown(c.fTold).empty(); }, 30)) << programLog();
                EXPECT_EQ(programLog(false).find("damaged"), std::string::npos);
                const std::string part = fTempFolder + "downloads/" + c.fId + "-1.zip";
                EXPECT_TRUE(std::filesystem::exists(part)) << "the checked download was deleted";
                EXPECT_FALSE(std::filesystem::exists(fTempFolder + "staging/" + c.fId + "-1")) << "the staging folder stays";
                EXPECT_EQ(installedVersionText(c.fId), "");
            }
            EXPECT_TRUE(quit(program));
        }

        std::unique_ptr<cOtherFileSystem> fOther;
    };
}

// A temporary folder on a tmpfs and the products on the disk (a /tmp on tmpfs, a /home of its own):
// the download is unpacked beside it and the product moved across whole; an update replaces it
// across the same way, a repaired file follows it, and nothing is left behind in either folder.
TEST_F(InstallerDrives, AnInstallAndAnUpdateWhoseTemporaryFolderIsOnAnotherFileSystem)
{
    std::string whyNot;
    if (!tempOnAnotherFileSystem(whyNot))
        GTEST_SKIP() << whyNot;
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1"}));
    juce::ChildProcess& program = latestProgram();
    ASSERT_NO_FATAL_FAILURE(expectInstalledAsOffered("aurora-keys", 1));
    EXPECT_TRUE(waitFor([&] { return !shown("Aurora Keys 1 is installed.").empty(); }, 10)) << programLog();
    EXPECT_TRUE(shown("Aurora Keys 1 could not").empty()) << programLog();
    EXPECT_FALSE(std::filesystem::exists(fTempFolder + "downloads/aurora-keys-1.zip"));
    EXPECT_TRUE(leftoversIn(fProductFolder).empty()) << leftoversIn(fProductFolder).front();
    EXPECT_FALSE(std::filesystem::exists(fTempFolder + "staging/aurora-keys-1"));

    // Version 2 replaces it across the file systems as well.
    ASSERT_TRUE(fServer->restart({})) << fServer->log();
    ASSERT_TRUE(waitFor([&] { return countNear(windowImage(), rowState(1), kGood, 24) > 40; }, 10));
    click(kRefresh);
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
    click(primaryButton(1));
    ASSERT_NO_FATAL_FAILURE(expectInstalledAsOffered("aurora-keys", 2));
    EXPECT_TRUE(leftoversIn(fProductFolder).empty()) << leftoversIn(fProductFolder).front();
    EXPECT_FALSE(std::filesystem::exists(fTempFolder + "staging/aurora-keys-2"));
    // A repaired file is fetched into the temporary folder and moved across into the product.
    writeFile(fProductFolder + "aurora-keys/Presets/Tape Organ.txt", "not the preset");
    ASSERT_TRUE(waitForColour(repairButton(1), kSecondary));
    click(repairButton(1));
    ASSERT_TRUE(waitFor([&] { return installedDigests("aurora-keys") == expectedDigests("aurora-keys", 2); }, 20))
        << programLog() << fServer->log();
    EXPECT_TRUE(leftoversIn(fProductFolder).empty()) << leftoversIn(fProductFolder).front();
    const std::string log = programLog(false);
    EXPECT_EQ(log.find("Invalid cross-device link"), std::string::npos) << log;
    EXPECT_TRUE(quit(program));
}

// A start after an update was killed between its two renames (the installed product set aside,
// the new one not yet in place, the copy of another try cut off), with the server gone: the
// set-aside product is put back from what is on disk before any row is drawn, and none of the cut-off
// move's names stays. Maker 0 in the names is no process: the run that made them has ended.
TEST_F(InstallerDrives, AStartWithoutTheServerPutsBackTheProductAKilledUpdateSetAside)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1"}));
    ASSERT_NO_FATAL_FAILURE(expectInstalledAsOffered("aurora-keys", 1));
    ASSERT_TRUE(quit(latestProgram()));
    fServer->stop();

    const std::string product = fProductFolder + "aurora-keys";
    std::filesystem::rename(product, product + ".qvrold-0-1");
    std::filesystem::copy(std::string(DEMO_PRODUCTS) + "/aurora-keys/2", product + ".qvrnew-0-1",
                          std::filesystem::copy_options::recursive);
    const std::string cutOff = QVR::makeAtomicTempPathOfMaker(product + ".qvrnew-0-2", 0).string();
    writeFile(cutOff + "/Presets/Tape Organ.txt", "half a copy");
    ASSERT_FALSE(std::filesystem::exists(product));
    cFolderEvents events;
    ASSERT_TRUE(events.watch(fProductFolder, IN_MOVED_TO, "prg"));

    juce::ChildProcess& second = startProgram();
    EXPECT_TRUE(events.readUntil([](const std::string& iName, uint32_t) { return iName == "prg/aurora-keys"; }, 60))
        << events.told() << programLog();
    ASSERT_TRUE(waitForWindow(second)) << programLog();
    EXPECT_EQ(installedDigests("aurora-keys"), expectedDigests("aurora-keys", 1));
    EXPECT_TRUE(leftoversIn(fProductFolder).empty()) << leftoversIn(fProductFolder).front();
    EXPECT_TRUE(quit(second));
}

// Kills of an update at each moment of its move, on the file events of the names it makes: the
// products on the test disk, whose every create, rename and removal waits a while once let through,
// so that the kill lands on the step after the event; the temporary folder on the disk of the build,
// so that the move copies across. The next start finds the product whole, picks the update up from
// its kept download, and leaves none of the move's names.
TEST_F(InstallerDrives, AnUpdateKilledAtAnyMomentOfItsMoveLeavesTheProductWholeAndNoneOfItsNames)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    QVR::Test::tFuseDiskOptions options;
    options.fMetadataDelayMs = 300;
    QVR::Test::cFuseDisk disk(options);
    if (!disk.available())
        GTEST_SKIP() << disk.whyNot();
    QVR::OS::setEnvironmentVariable("QVR_FOLDER_PROGRAM_FILES", disk.makeFolder("Programs") + "/");
    fProductFolder = domainFolder("prg");
    std::filesystem::create_directories(fProductFolder);
    ASSERT_FALSE(onOneFileSystem(fProductFolder, fTempFolder));
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1"}));
    ASSERT_NO_FATAL_FAILURE(expectInstalledAsOffered("aurora-keys", 1));
    ASSERT_TRUE(quit(latestProgram()));

    using tEvent = std::function<bool(const std::string&, uint32_t)>;
    const auto movedTo = [](const std::string& iStart) -> tEvent {
        return [iStart](const std::string& iName, uint32_t iMask) {
            return (iMask & IN_MOVED_TO) != 0 && startsWith(iName, "prg/" + iStart);
        };
    };
    const std::pair<const char*, tEvent> moments[] = {
        {"the copy across has begun",
         [](const std::string& iName, uint32_t iMask) {
             return (iMask & IN_CREATE) != 0 && (iMask & IN_ISDIR) != 0 && startsWith(iName, "prg/TAVRIN-TEMP-");
         }},
        {"the copy has the new product's name: the installed one is set aside next", movedTo("aurora-keys.qvrnew-")},
        {"the installed product is set aside: the new one takes its place next", movedTo("aurora-keys.qvrold-")},
        {"the new product is in place: the set-aside one is removed next",
         [](const std::string& iName, uint32_t iMask) { return (iMask & IN_MOVED_TO) != 0 && iName == "prg/aurora-keys"; }},
    };
    const std::string product = fProductFolder + "aurora-keys";
    for (const auto& [moment, isMoment] : moments)
    {
        SCOPED_TRACE(moment);
        ASSERT_TRUE(fServer->restart({})) << fServer->log();
        cFolderEvents events;
        ASSERT_TRUE(events.watch(fProductFolder, IN_CREATE | IN_MOVED_TO, "prg"));
        juce::ChildProcess& killed = startProgram();
        ASSERT_TRUE(waitForWindow(killed)) << programLog();
        ASSERT_NO_FATAL_FAILURE(signInIfAsked());
        ASSERT_TRUE(waitFor([&] { return !shown("Aurora Keys: Installed 1  -  available 2").empty(); }, 30))
            << programLog();
        ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
        click(primaryButton(1));
        const bool met = events.readUntil(isMoment, 240);
        killed.kill();  // SIGKILL: no chance to tidy up
        ASSERT_TRUE(met) << events.told() << programLog();
        ASSERT_TRUE(killed.waitForProcessToFinish(10000));

        juce::ChildProcess& next = startProgram();
        ASSERT_TRUE(waitForWindow(next)) << programLog();
        ASSERT_NO_FATAL_FAILURE(signInIfAsked());
        ASSERT_TRUE(waitForInstalled("aurora-keys", 2, 240)) << programLog();
        EXPECT_EQ(installedDigests("aurora-keys"), expectedDigests("aurora-keys", 2));
        EXPECT_TRUE(leftoversIn(fProductFolder).empty()) << leftoversIn(fProductFolder).front();
        EXPECT_TRUE(quit(next));

        // Version 1 again, as its install left it, for the next moment.
        std::filesystem::remove_all(product);
        std::filesystem::copy(std::string(DEMO_PRODUCTS) + "/aurora-keys/1", product,
                              std::filesystem::copy_options::recursive);
        writeFile(fUserFolder + "Installed/aurora-keys.txt", "version=1\n");
    }
}

// A folder for products the user may not write: told before the download, with its whole path;
// one that stops being writable while the download runs: told after it with its whole path, the
// checked download kept, no word of disk space in the log; an uninstall that meets a read-only
// subfolder names that subfolder whole. Root writes any folder, so this runs as an ordinary user.
TEST_F(InstallerDrives, AFolderThatCannotBeWrittenIsToldWithItsWholePath)
{
    if (QVR::OS::effectiveUserId() == 0)
        GTEST_SKIP() << "root may write any folder: this runs as an ordinary user (AsOrdinaryUser)";
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    const std::string parent = std::filesystem::path(fProductFolder).parent_path().parent_path().string();
    std::filesystem::remove_all(fProductFolder);
    std::filesystem::create_directories(parent);
    std::filesystem::permissions(parent, std::filesystem::perms(0555));
    // Slow enough (about eight seconds) that the folder is made read-only while the download runs.
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1", "--rate", "4000"}));
    juce::ChildProcess& program = latestProgram();
    const std::string refused = "Aurora Keys 1 cannot be installed: " + fProductFolder +
                                " cannot be written (permission denied). Nothing was installed.";
    ASSERT_TRUE(waitFor([&] { return !shown(refused).empty(); }, 30)) << programLog();
    EXPECT_EQ(countOf(fServer->log(), "GET /archives/aurora-keys-1.zip"), 0u) << fServer->log();

    // Writable when the download starts, read-only when it has come: told after it, the download kept.
    // The paced archive (128 KB at 4000 B/s) leaves half a minute to make the folder read-only
    // before it has come, however slowly this test is scheduled.
    std::filesystem::permissions(parent, std::filesystem::perms(0755));
    const std::string part = fTempFolder + "downloads/aurora-keys-1.zip";
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
    click(primaryButton(1));
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(part) && std::filesystem::file_size(part) > 1000; }, 30))
        << programLog();
    std::filesystem::permissions(fProductFolder, std::filesystem::perms(0555));
    const std::string stopped = "Aurora Keys 1 could not be put into its folder: " + fProductFolder +
                                " cannot be written (permission denied). Its download is kept. Nothing was installed.";
    ASSERT_TRUE(waitFor([&] { return !shown(stopped).empty(); }, 180)) << programLog();
    EXPECT_TRUE(std::filesystem::exists(part));
    // Nothing is left to download: the row offers to install what was kept, not to resume it.
    EXPECT_TRUE(waitFor([&] { return !shown("Aurora Keys: Not installed  -  version 1 downloaded, kept to install").empty(); },
                        10))
        << programLog();
    const std::string log = programLog(false);
    for (size_t at = log.find("[ERROR]"); at != std::string::npos; at = log.find("[ERROR]", at + 1))
    {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_EQ(line.find("disk space"), std::string::npos) << line;
    }

    // Once it can be written the kept download is installed, without downloading it again.
    std::filesystem::permissions(fProductFolder, std::filesystem::perms(0755));
    const size_t requests = countOf(fServer->log(), "GET /archives/aurora-keys-1.zip");
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
    click(primaryButton(1));
    ASSERT_TRUE(waitForInstalled("aurora-keys", 1)) << programLog();
    EXPECT_EQ(countOf(fServer->log(), "GET /archives/aurora-keys-1.zip"), requests) << fServer->log();

    // An uninstall that meets a read-only subfolder names it whole.
    const std::string presets = fProductFolder + "aurora-keys/Presets";
    std::filesystem::permissions(presets, std::filesystem::perms(0555));
    ASSERT_TRUE(waitForColour(uninstallButton(1), kSecondary)) << programLog();
    click(uninstallButton(1));
    ASSERT_TRUE(waitForColour(primaryButton(1), kBad)) << "no question before the uninstall";
    click(primaryButton(1));
    const std::string uninstall = "Uninstalling Aurora Keys stopped: " + presets + " cannot be written (permission denied).";
    EXPECT_TRUE(waitFor([&] { return !shown(uninstall).empty(); }, 20)) << programLog();
    std::filesystem::permissions(presets, std::filesystem::perms(0755));
    EXPECT_TRUE(quit(program));
}

// A drive that refuses some names and folds case (an exFAT stick) holding the temporary folder: an
// archive with "Kick.txt" and "kick.txt", and one with "Lead: Bright?.txt", pass their MD5 check and
// cannot be unpacked there. Each is told with the file and what the drive did, never as a damaged
// download; the checked download is kept and the half-unpacked staging folder cleared.
TEST_F(InstallerDrives, ADriveThatRefusesNamesOrFoldsCaseKeepsTheCheckedDownload)
{
    expectRefusalsKeepTheCheckedDownload(
        "Case Pack 1 could not be unpacked: the drive takes kick.txt and Kick.txt for one name (it folds case). Its "
        "download is kept. Nothing was installed.",
        "Colon Pack 1 could not be unpacked: the drive refuses the name Presets/Lead: Bright?.txt (");
}

// What the installer decides after a failure hangs on the failure's kind, never on its words: with
// the engine's messages put in other words (the copies of Installer.lua and Catalogue.lua this test
// runs get them so), a drive that refuses a name or folds case still keeps the checked download and
// says what the drive did.
TEST_F(InstallerDrives, ARewordedRefusalOfTheDriveStillKeepsTheCheckedDownload)
{
    // The cpp of the installer's scripts (the calls and the jobs) hands on every failure of a kind
    // with its kind and other words.
    const std::string rewording =
        "local cpp = (function(iEngine)\n"
        "  local function reworded(iProblem)\n"
        "    if type(iProblem) ~= 'table' then return iProblem end\n"
        "    return setmetatable({ kind = iProblem.kind, cause = iProblem.cause, message = 'the drive answers in other words' },\n"
        "                        { __tostring = function(iSelf) return iSelf.message end })\n"
        "  end\n"
        "  return setmetatable({}, { __index = function(_, iName)\n"
        "    local method = iEngine[iName]\n"
        "    return function(_, ...)\n"
        "      local results = { pcall(method, iEngine, ...) }\n"
        "      if not results[1] then error(reworded(results[2]), 0) end\n"
        "      return unpack(results, 2, table.maxn(results))\n"
        "    end\n"
        "  end })\n"
        "end)(cpp)\n";
    for (const char* script : {"/Installer.lua", "/Catalogue.lua"})
        writeFile(fDomain + script, rewording + readWholeFile(fDomain + script));
    expectRefusalsKeepTheCheckedDownload(
        "Case Pack 1 could not be unpacked: the drive takes two names for one, it folds case (the drive answers in "
        "other words). Its download is kept. Nothing was installed.",
        "Colon Pack 1 could not be unpacked: the drive refuses a name (the drive answers in other words). Its "
        "download is kept. Nothing was installed.");
}

// A products folder on a drive that fails (EIO) or has no room left (ENOSPC) while an update is moved
// into it: told with the folder's whole path and the system's words for a failing drive, as a full
// disk for the other; version 1 stays installed and whole. Disk space is named in the log only for
// the full disk. Once the drive answers again the kept download installs.
TEST_F(InstallerDrives, ADriveThatFailsDuringAnUpdatesMoveIsToldWithItsFolderAndDiskSpaceOnlyWhenFull)
{
    QVR::Test::cFuseDisk disk;
    if (!disk.available())
        GTEST_SKIP() << disk.whyNot();
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    QVR::OS::setEnvironmentVariable("QVR_FOLDER_PROGRAM_FILES", disk.makeFolder("programs"));
    fProductFolder = domainFolder("prg");
    std::filesystem::create_directories(fProductFolder);
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1"}));
    juce::ChildProcess& program = latestProgram();
    ASSERT_NO_FATAL_FAILURE(expectInstalledAsOffered("aurora-keys", 1));
    ASSERT_TRUE(fServer->restart({})) << fServer->log();
    ASSERT_TRUE(waitFor([&] { return countNear(windowImage(), rowState(1), kGood, 24) > 40; }, 10));
    click(kRefresh);

    struct tCase
    {
        const char* fName;
        int fError;
        std::string fTold;
        bool fNamesDiskSpace;
    };
    const tCase cases[] = {
        {"a failing drive", EIO,
         "Aurora Keys 2 could not be put into its folder: writing to " + fProductFolder +
             " failed (Input/output error). Version 1 stays installed.",
         false},
        {"a full disk", ENOSPC, "Aurora Keys 2 could not be put into its folder (the disk is full). Version 1 stays installed.",
         true},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        const size_t logged = programLog(false).size();
        ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
        disk.failWith(c.fError);
        click(primaryButton(1));
        const bool told = waitFor([&] { return !shown(c.fTold).empty(); }, 60);
        disk.failWith(0);
        ASSERT_TRUE(told) << programLog();
        EXPECT_EQ(installedVersionText("aurora-keys"), "version=1\n");
        EXPECT_EQ(installedDigests("aurora-keys"), expectedDigests("aurora-keys", 1));
        const std::string log = programLog(false).substr(logged);
        bool diskSpace = false;
        for (size_t at = log.find("[ERROR]"); at != std::string::npos; at = log.find("[ERROR]", at + 1))
        {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            diskSpace = diskSpace || line.find("disk space") != std::string::npos;
        }
        EXPECT_EQ(diskSpace, c.fNamesDiskSpace) << log;
    }
    // The drive answers again: the kept download goes in.
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
    click(primaryButton(1));
    ASSERT_NO_FATAL_FAILURE(expectInstalledAsOffered("aurora-keys", 2));
    EXPECT_TRUE(quit(program));
}
