// A product downloaded by a script and installed into a temporary product folder: extraction, the
// install program with its digest check, hashes, copies, and the install locks of another process.

#include "ProcsTestSupport.h"
#include "FuseDisk.h"
#include "OtherFileSystem.h"
#include "ProgramRunAids.h"
#include "ScopedEnvironment.h"

#include "platform/common/StringUtils.h"
#include "platform/os/ProcessLauncher.h"

#include <juce_core/juce_core.h>

using namespace ProcsTest;
using QVR::Test::cLocalHttpServer;
namespace fs = std::filesystem;

namespace
{
    std::string makeZip(const std::vector<std::pair<std::string, std::string>>& iEntries)
    {
        juce::ZipFile::Builder builder;
        for (const auto& [name, content] : iEntries)
            builder.addEntry(new juce::MemoryInputStream(content.data(), content.size(), true), 9,
                             juce::String::fromUTF8(name.c_str()), juce::Time::getCurrentTime());
        juce::MemoryOutputStream out;
        builder.writeToStream(out, nullptr);
        return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
    }

    // Nobody can answer an authentication prompt here: elevated requests start as ordinary children.
    class cUnelevatedLauncher : public QVR::OS::cProcessLauncher
    {
    public:
        int startElevated(const std::string& iProgram, const std::vector<std::string>& iArguments,
                          std::string&) override
        {
            return startProgram(iProgram, iArguments, QVR::OS::tStartOptions());
        }
        int runElevated(const std::string& iProgram, const std::vector<std::string>& iArguments,
                        const QVR::OS::tWaitBounds& iBounds, QVR::OS::tProgramEnd& oEnd) override
        {
            return runToItsEnd(iProgram, iArguments, iBounds, oEnd);
        }
    };

    class InstallProcs : public cProcsTest
    {
    protected:
        void SetUp() override
        {
            cProcsTest::SetUp();
            fPreviousLauncher = QVR::OS::setProcessLauncher(&fLauncher);
        }
        void TearDown() override
        {
            QVR::OS::setProcessLauncher(fPreviousLauncher);
            cProcsTest::TearDown();
        }

        // Downloads into temp:<path> as a job and returns the digest.
        std::string download(const std::string& iPath, const std::string& iName)
        {
            return text("local id = cpp:proc({proc = 'downloadResource', async = true, modelPrefix = 'D'}, 'temp', '" +
                        iPath + "', '" + fServer.url("/files/" + iName) +
                        "') return cpp:proc('runProcHandle', id, 'get')");
        }
        // installResource as a job: "" on success, else the job's error.
        std::string install(const std::string& iArguments)
        {
            return text("local id = cpp:proc({proc = 'installResource', async = true, modelPrefix = 'I'}, " +
                        iArguments +
                        ") local ok, message = pcall(cpp.proc, cpp, 'runProcHandle', id, 'get') "
                        "return ok and '' or tostring(message)");
        }

        cUnelevatedLauncher fLauncher;
        QVR::OS::iProcessLauncher* fPreviousLauncher = nullptr;
        cLocalHttpServer fServer{true};
    };
}

TEST_F(InstallProcs, DownloadedProductIsExtractedIntoTheProductFolder)
{
    const std::string zip = makeZip({{"Product/readme.txt", "read me"}, {"Product/bin/tool", "tool"}});
    fServer.addFile("Product.ZIP", zip);
    EXPECT_EQ(download("Product.ZIP", "Product.ZIP"), md5Hex(zip));
    EXPECT_EQ(text("return cpp:proc('getResourceHash', 'temp', 'Product.ZIP')"), md5Hex(zip));
    EXPECT_EQ(install("'prg', 'Products', 'temp', 'Product.ZIP', true, false, true"), "");
    EXPECT_EQ(readFile(domainFolder("prg") + "Products/Product/readme.txt"), "read me");
    EXPECT_EQ(readFile(domainFolder("prg") + "Products/Product/bin/tool"), "tool");

    // An archive naming a place outside the target is refused whole.
    fServer.addFile("evil.zip", makeZip({{"fine.txt", "fine"}, {"../../escaped.txt", "x"}}));
    download("evil.zip", "evil.zip");
    const std::string refused = install("'prg', 'Evil', 'temp', 'evil.zip', true, false, true");
    EXPECT_NE(refused.find("An error occurred during data transfer"), std::string::npos) << refused;
    EXPECT_NE(refused.find("outside the target"), std::string::npos) << refused;
    EXPECT_FALSE(fs::exists(domainFolder("prg") + "Evil/fine.txt"));
    EXPECT_FALSE(fs::exists(domainFolder("prg") + "escaped.txt"));
    EXPECT_FALSE(fs::exists(fs::path(domainFolder("prg")).parent_path().parent_path() / "escaped.txt"));

    // A zip name with a further extension is moved, not extracted; the source is gone afterwards.
    writeFile(domainFolder("temp") + "Product.zip.part", "partial");
    writeFile(domainFolder("prg") + "Products/Old.part", "old");
    EXPECT_EQ(install("'prg', 'Products/Old.part', 'temp', 'Product.zip.part', false, false, true"), "");
    EXPECT_EQ(readFile(domainFolder("prg") + "Products/Old.part"), "partial");
    EXPECT_FALSE(fs::exists(domainFolder("temp") + "Product.zip.part"));
    // Skip if present leaves the destination alone.
    writeFile(domainFolder("temp") + "new.txt", "new");
    EXPECT_EQ(install("'prg', 'Products/Old.part', 'temp', 'new.txt', true, true, false"), "");
    EXPECT_EQ(readFile(domainFolder("prg") + "Products/Old.part"), "partial");
}

TEST_F(InstallProcs, InstallProgramRunsOnlyAsDownloadedAndGetsItsExecuteBit)
{
    const std::string script = "#!/bin/sh\nprintf '%s' \"$*\" > \"$(dirname \"$0\")/ran.txt\"\n";
    fServer.addFile("setup", script);
    const std::string program = domainFolder("temp") + "Install Script WIN.exe";
    const std::string ran = domainFolder("temp") + "ran.txt";
    download("Install Script WIN.exe", "setup");
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);

    // The source fields and flags play no part, but must have their types.
    EXPECT_NE(procError("'installResource', 'temp', 'executeInstallScript', 1, '', false, false, false"),
              "(no error)");
    EXPECT_EQ(install("'temp', 'executeInstallScript', '', '', false, false, false"), "");
    EXPECT_TRUE(QVR::Test::waitFor([&] { return readFile(ran) == "/SILENT"; }));
    EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);

    // Changed after the download: refused, and nothing runs.
    fs::remove(ran);
    std::ofstream(program, std::ios::app) << "echo changed\n";
    const std::string refused = install("'temp', 'executeInstallScript', '', '', false, false, false");
    EXPECT_NE(refused.find("content changed since its download"), std::string::npos) << refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(ran));
}

// Stopping the job of an install whose program never ends ends the program with what it started,
// in a session of its own too; the job ends as stopped.
TEST_F(InstallProcs, StoppingTheInstallJobEndsAnEndlessInstallProgram)
{
    fServer.addFile("endless", "#!/bin/sh\nsleep 600 &\necho $! > \"$(dirname \"$0\")/child.pid\"\n"
                               "setsid sleep 600 &\necho $! > \"$(dirname \"$0\")/session.pid\"\n"
                               "echo $$ > \"$(dirname \"$0\")/program.pid\"\nwait\n");
    const std::string programPid = domainFolder("temp") + "program.pid";
    const std::string childPid = domainFolder("temp") + "child.pid";
    const std::string sessionPid = domainFolder("temp") + "session.pid";
    download("Install Script WIN.exe", "endless");
    const int id = std::stoi(text("return cpp:proc({proc = 'installResource', async = true, modelPrefix = 'I'}, "
                                  "'temp', 'executeInstallScript', '', '', false, false, false)"));
    ASSERT_TRUE(QVR::Test::waitFor([&] { return fs::exists(childPid) && QVR::Test::processIdIn(programPid) > 0; }));
    EXPECT_EQ(text("return cpp:proc('runProcHandle', " + std::to_string(id) + ", 'stop', 30000)"), "true");
    EXPECT_EQ(text("return cpp:proc('runProcHandle', " + std::to_string(id) + ", 'status')"), "2");
    EXPECT_TRUE(QVR::Test::processInEnds(programPid));
    EXPECT_TRUE(QVR::Test::processInEnds(childPid));
    EXPECT_TRUE(QVR::Test::processInEnds(sessionPid)) << "what left the program's session ends too";
}

TEST_F(InstallProcs, HashesAndCopies)
{
    writeFile(domainFolder("user") + "empty.bin", "");
    writeFile(domainFolder("user") + "sub/data.txt", "data");
    const std::pair<std::string, std::string> cases[] = {
        {"return cpp:proc('getHash', '')", "d41d8cd98f00b204e9800998ecf8427e"},
        {"return cpp:proc('getHash', 'abc')", "900150983cd24fb0d6963f7d28e17f72"},
        {"return cpp:proc('getResourceHashSha256', 'user', 'empty.bin', false)",
         "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
        {"return cpp:proc('getResourceHash', 'user', 'sub/data.txt')", md5Hex(std::string("data"))},
        {"return select('#', cpp:proc('copyResource', 'user', 'copy.txt', 'user', 'sub/data.txt', false, false))",
         "0"},
        {"return cpp:proc('copyResource', 'user', 'x.txt', 'user', 'missing.txt', false, false)",
         "could not load file to copy:missing.txt, domain:user"},
        // Flat destination, non-flat source: written even with skip set.
        {"return select('#', cpp:proc('copyResource', 'user', 'copy.txt', 'user', 'sub/data.txt', true, true, "
         "false))",
         "0"},
    };
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(text(code), expected) << code;
    EXPECT_EQ(readFile(domainFolder("user") + "copy.txt"), "data");

    const std::pair<std::string, std::string> errors[] = {
        {"'getResourceHash', '', 'x'", "cGGUI::proc('getResourceHash') : no domain!"},
        {"'installResource', '', 'x', 'user', 'y', true, false, false", "cGGUI::proc('installResource') : no domain!"},
        {"'copyResource', '', 'x', 'user', 'y', false, false", "cGGUI::proc('copyResource') : no domain!"},
        {"'removeResource', '', 'x', true", "cGGUI::proc('removeResource') : no domain!"},
        {"'getResourceHashSha256', 'user', 'empty.bin'", "invalid vector subscript"},
        {"'getResourceHash', 'user', 'missing.bin'", "could not create input stream"},
    };
    for (const auto& [arguments, message] : errors)
        EXPECT_NE(procError(arguments).find(message), std::string::npos) << arguments << ": " << procError(arguments);
}

TEST_F(InstallProcs, AnotherProcessHoldingAnInstallLock)
{
    const int own = std::stoi(text("return cpp:proc('getInstallLockId')"));
    EXPECT_GE(own, 0);
    EXPECT_LT(own, 100);
    EXPECT_EQ(text("return cpp:proc('isAnyInstallProductRunning')"), "false");
    EXPECT_EQ(text("return cpp:proc('isMainAppRunning')"), "false");

    juce::ChildProcess child;
    QVR::Test::cKillOnExit guard{child};
    const std::string stop = fRoot + "/stop";
    ASSERT_TRUE(child.start(juce::StringArray{SERVICES_CHILD, "globals", stop.c_str()}, juce::ChildProcess::wantStdOut));
    const std::string line = QVR::Test::readChildLine(child);
    ASSERT_EQ(line.rfind("lock ", 0), 0u) << line;
    EXPECT_NE(std::stoi(line.substr(5)), own);
    // A script refuses to install while another installing process is at work.
    EXPECT_EQ(text("return cpp:proc('isAnyInstallProductRunning')"), "true");
    EXPECT_EQ(text("return cpp:proc('isAnyInstallProductRunning')"), "true");  // the probe releases nothing
    writeFile(stop, "");
    ASSERT_TRUE(child.waitForProcessToFinish(10000));
    EXPECT_EQ(text("return cpp:proc('isAnyInstallProductRunning')"), "false");
}

// Run as jobs, an unpack, a move across to another folder tree and a removal tell their files under
// the job's prefix as they go, the last report the whole: files done of all and what is done.
TEST_F(InstallProcs, UnpacksMovesAndRemovalsAsJobsTellTheirFilesDoneOfAll)
{
    writeFile(domainFolder("temp") + "Product.zip",
              makeZip({{"Product/a.txt", "aaaa"}, {"Product/b/b.txt", "bb"}, {"Product/b/c.txt", "c"}}));
    const auto told = [&](const std::string& iPrefix) {
        return stringOf((iPrefix + "ItemDescription").c_str()) + " | " + stringOf((iPrefix + "PassDescription").c_str()) +
               " | " + std::to_string(floatOf((iPrefix + "Progress").c_str())) + " | " +
               std::to_string(floatOf((iPrefix + "ItemProgress").c_str()));
    };
    EXPECT_EQ(install("'temp', 'Staging', 'temp', 'Product.zip', true, false, true"), "");
    EXPECT_EQ(told("I"), "3 of 3 files | unpack | 1.000000 | 1.000000");

    // The products folder on a file system of its own: the move copies.
    QVR::Test::cOtherFileSystem other;
    if (!other.available())
        GTEST_SKIP() << other.whyNot();
    const std::string products = other.makeFolder("products");
    EXPECT_EQ(install("'raw', '" + products + "/Product', 'temp', 'Staging/Product', false, false, false"), "");
    EXPECT_EQ(told("I"), "3 of 3 files | copy | 1.000000 | 1.000000");
    EXPECT_EQ(readFile(products + "/Product/b/c.txt"), "c");

    EXPECT_EQ(text("local id = cpp:proc({proc = 'removeResource', async = true, modelPrefix = 'R'}, 'raw', '" +
                   products + "/Product', false) local ok, message = pcall(cpp.proc, cpp, 'runProcHandle', id, "
                   "'get') return ok and '' or tostring(message)"),
              "");
    EXPECT_EQ(told("R"), "3 of 3 files | remove | 1.000000 | 0.000000");
    EXPECT_FALSE(fs::exists(products + "/Product"));
}

// A move onto a disk that answers slowly tells its files as they go; asked to stop while the disk
// holds it, the job returns the window at once and, once the disk answers, ends as stopped with the
// old version whole, nothing left beside it and the source as it was.
TEST_F(InstallProcs, AMoveStoppedWhileTheDiskHoldsItKeepsTheOldVersionWhole)
{
    QVR::Test::tFuseDiskOptions slow;
    slow.fMetadataDelayMs = 10;
    QVR::Test::cFuseDisk disk(slow);
    if (!disk.available())
        GTEST_SKIP() << disk.whyNot();
    const std::string products = disk.makeFolder("products");
    writeFile(products + "/Product/old.txt", "version 1");
    constexpr int kFiles = 60;
    for (int i = 0; i < kFiles; ++i)
        writeFile(domainFolder("temp") + "Staging/Product/f" + std::to_string(i) + ".txt", "new");
    const std::string id = text("return cpp:proc({proc = 'installResource', async = true, modelPrefix = 'M'}, "
                                "'raw', '" + products + "/Product', 'temp', 'Staging/Product', false, false, false)");
    const auto told = [&] {
        return fStore->find("MItemDescription") >= 0 ? stringOf("MItemDescription") : std::string();
    };
    ASSERT_TRUE(QVR::Test::waitFor([&] { return !told().empty() && told().rfind("0 of", 0) != 0; }, 60)) << told();
    EXPECT_NE(told(), std::to_string(kFiles) + " of " + std::to_string(kFiles) + " files");
    disk.hold();
    ASSERT_TRUE(disk.waitForHeldOperation(std::chrono::seconds(60)));
    EXPECT_EQ(text("return cpp:proc('runProcHandle', " + id + ", 'askToStop')"), "nil");
    EXPECT_EQ(text("return cpp:proc('runProcHandle', " + id + ", 'status')"), "0.5") << "it ended while held";
    disk.release();
    const std::string status = "return cpp:proc('runProcHandle', " + id + ", 'status')";
    ASSERT_TRUE(QVR::Test::waitFor([&] { return text(status) == "2"; }, 60));
    EXPECT_EQ(readFile(products + "/Product/old.txt"), "version 1");
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(products))
        left.push_back(fs::relative(entry.path(), products).string());
    EXPECT_EQ(left, (std::vector<std::string>{"Product", "Product/old.txt"}));
    EXPECT_TRUE(fs::exists(domainFolder("temp") + "Staging/Product/f" + std::to_string(kFiles - 1) + ".txt"));
}

// A failure of a kind reaches the script as a table with the kind beside the whole message, called
// at once or as a job; tostring, concatenation and the string methods still read the message, and an
// error raised past every pcall is its message. A failure of no kind stays the message as a string.
TEST_F(InstallProcs, AFailureReachesTheScriptWithItsKindBesideItsMessage)
{
    const std::string zip = makeZip({{"Product/readme.txt", std::string(4000, 'r')}});
    writeFile(domainFolder("temp") + "whole.zip", zip);
    writeFile(domainFolder("temp") + "cut.zip", zip.substr(0, zip.size() - 30));
    QVR::Test::cScopedEnvironment environment;

    struct tCase
    {
        const char* fName;
        std::string fArguments;
        const char* fFreeSpaceLimit;  // nullptr: none
        std::string fKind;            // "" for a plain string
        std::string fCause;           // the system's words, "" for none
        std::string fTold;            // in the message
    };
    const tCase cases[] = {
        {"damaged archive", "'prg', 'Cut', 'temp', 'cut.zip', true, false, true", nullptr, "damaged-archive", "",
         "extractFile() failed: "},
        {"full disk", "'prg', 'Full', 'temp', 'whole.zip', true, false, true", "1000", "disk-full", "",
         "make sure there is enough disk space available"},
        {"missing source", "'prg', 'Gone', 'temp', 'absent.txt', false, false, false", nullptr, "", "",
         "moveRenameFile() exception: "},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        if (c.fFreeSpaceLimit != nullptr)
            environment.set("QVR_FREE_SPACE_LIMIT", c.fFreeSpaceLimit);
        else
            environment.unset("QVR_FREE_SPACE_LIMIT");
        // What the script reads of the error value: its type, kind and cause, and whether the
        // text ways of reading it give the message.
        const std::string reading =
            "local function read(e) "
            "  if type(e) ~= 'table' then return 'string|||' .. e end "
            "  local same = tostring(e) == e.message and ('<' .. e .. '>') == '<' .. e.message .. '>' and "
            "               e:find(e.message, 1, true) == 1 and e:sub(1, 5) == e.message:sub(1, 5) "
            "  return 'table|' .. e.kind .. '|' .. (e.cause or '') .. '|' .. tostring(same) .. '|' .. e.message "
            "end ";
        for (const bool asJob : {false, true})
        {
            SCOPED_TRACE(asJob ? "as a job" : "at once");
            const std::string call =
                asJob ? "local id = cpp:proc({proc = 'installResource', async = true, modelPrefix = 'K'}, " +
                            c.fArguments + ") local ok, e = pcall(cpp.proc, cpp, 'runProcHandle', id, 'get') "
                      : "local ok, e = pcall(cpp.proc, cpp, 'installResource', " + c.fArguments + ") ";
            const std::string read = text(reading + call + "if ok then return 'no error' end return read(e)");
            const std::string expected = c.fKind.empty() ? "string|||" : "table|" + c.fKind + "|" + c.fCause + "|true|";
            EXPECT_EQ(read.substr(0, expected.size()), expected) << read;
            EXPECT_NE(read.find(c.fTold), std::string::npos) << read;
            EXPECT_NE(read.find("Error found when calling"), std::string::npos) << read;
        }
        // Raised past every pcall, the error is its message.
        try
        {
            lua("cpp:proc('installResource', " + c.fArguments + ")");
            ADD_FAILURE() << "no error";
        }
        catch (const std::exception& error)
        {
            EXPECT_NE(std::string(error.what()).find(c.fTold), std::string::npos) << error.what();
        }
    }
}
