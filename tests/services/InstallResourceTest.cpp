// Installs through the services object: a product downloaded over TLS from a server on 127.0.0.1,
// extracted and moved into a product folder; failures that keep the installed version; the install
// program, started only while it is the file that was downloaded.

#include "ServicesTestSupport.h"

#include "LocalHttpServer.h"
#include "OtherFileSystem.h"
#include "ProgramRunAids.h"
#include "TestCertificates.h"
#include "platform/common/FileUtils.h"
#include "platform/os/InterProcessLock.h"
#include "platform/os/ProcessLauncher.h"
#include "platform/os/SystemError.h"
#include "tavrin/net/TavrinDownload.h"
#include "tavrin/net/TavrinHTTP.h"
#include "tavrin/services/DownloadedProgramCheck.h"
#include "tavrin/services/InstallScopedLock.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/services/TavrinLogInitializer.h"

#include <juce_core/juce_core.h>

#include <filesystem>
#include <set>

using namespace QVR::Test;
namespace fs = std::filesystem;

namespace
{
    const char* const kDiskSpaceText =
        "An error occurred during data transfer, make sure there is enough disk space available. If this is not "
        "the problem, contact support.\n Error information:\ninstall: ";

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

    // Names below a folder, relative and sorted ("" when it does not exist).
    std::set<std::string> treeOf(const std::string& iFolder)
    {
        std::set<std::string> names;
        if (!fs::exists(iFolder))
            return names;
        for (const auto& entry : fs::recursive_directory_iterator(iFolder))
            names.insert(fs::relative(entry.path(), iFolder).generic_string());
        return names;
    }

    // Starts elevated requests as ordinary children (nobody can answer an authentication prompt
    // here) and remembers them.
    class cUnelevatedLauncher : public QVR::OS::cProcessLauncher
    {
    public:
        int startElevated(const std::string& iProgram, const std::vector<std::string>& iArguments,
                          std::string&) override
        {
            fElevated.push_back({iProgram, iArguments});
            return startProgram(iProgram, iArguments, QVR::OS::tStartOptions());
        }
        int runElevated(const std::string& iProgram, const std::vector<std::string>& iArguments,
                        const QVR::OS::tWaitBounds& iBounds, QVR::OS::tProgramEnd& oEnd) override
        {
            fElevated.push_back({iProgram, iArguments});
            return runToItsEnd(iProgram, iArguments, iBounds, oEnd);
        }
        std::vector<std::pair<std::string, std::vector<std::string>>> fElevated;
    };

    class InstallResource : public cHermeticFolders
    {
    protected:
        void SetUp() override
        {
            cHermeticFolders::SetUp();
            QVR::DownloadedFiles::clear();
            writeFile(domainFolder("app") + "cacert.pem", testCertificates().fCaCertificatePem);
            fGlobals = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
            std::shared_ptr<iTavrinGlobals> globals = fGlobals;
            fPreviousFactory = setTavrinGlobalsFactory([globals] { return globals; });
            fPreviousLauncher = QVR::OS::setProcessLauncher(&fLauncher);
            fTemp = domainFolder("temp");
            fProducts = domainFolder("prg");
        }
        void TearDown() override
        {
            QVR::OS::setProcessLauncher(fPreviousLauncher);
            setTavrinGlobalsFactory(fPreviousFactory);
            QVR::DownloadedFiles::clear();
            cHermeticFolders::TearDown();
        }

        // The text of the error the call throws ("" when it throws none).
        template <typename tCall>
        static std::string errorOf(tCall iCall)
        {
            try
            {
                iCall();
            }
            catch (const std::exception& error)
            {
                return error.what();
            }
            return {};
        }

        std::shared_ptr<cTavrinGlobals> fGlobals;
        tTavrinGlobalsFactory fPreviousFactory;
        cUnelevatedLauncher fLauncher;
        QVR::OS::iProcessLauncher* fPreviousLauncher = nullptr;
        cLocalHttpServer fServer{true};
        std::string fTemp;
        std::string fProducts;
    };
}

TEST_F(InstallResource, DownloadCheckExtractAndMoveIntoTheProductFolder)
{
    const std::string zip = makeZip({{"Product/Product.bin", std::string(300000, 'p')}, {"Product/Docs/read.txt", "new"}});
    fServer.addFile("Product.zip", zip);
    writeFile(fProducts + "Maker/Product/Product.bin", "old build");
    writeFile(fProducts + "Maker/Product/obsolete.txt", "gone after the update");

    const std::string md5 =
        fGlobals->downloadResource(nullptr, "temp", "Downloads/Product.zip", fServer.url("/files/Product.zip").c_str(), false);
    EXPECT_EQ(md5Hex(zip), md5);
    EXPECT_EQ(md5, fGlobals->getResourceFileHash("temp", "Downloads/Product.zip"));

    fGlobals->installResource("temp", "Staging", "temp", "Downloads/Product.zip", false, false, true);
    fGlobals->installResource("prg", "Maker/Product", "temp", "Staging/Product", false, false, false);

    EXPECT_EQ((std::set<std::string>{"Docs", "Docs/read.txt", "Product.bin"}), treeOf(fProducts + "Maker/Product"));
    EXPECT_EQ(std::string(300000, 'p'), readWholeFile(fProducts + "Maker/Product/Product.bin"));
    // Moved, not copied, and nothing of the exchange is left beside the product.
    EXPECT_FALSE(fs::exists(fTemp + "Staging/Product"));
    EXPECT_EQ((std::set<std::string>{"Product", "Product/Docs", "Product/Docs/read.txt", "Product/Product.bin"}),
              treeOf(fProducts + "Maker"));
}

TEST_F(InstallResource, FailedInstallKeepsTheInstalledVersion)
{
    struct tCase
    {
        const char* fSource;
        bool fCopy;
        const char* fMessagePart;
    };
    const tCase cases[] = {
        {"Staging/Missing", false, "source: temp:Staging/Missing"},
        {"Staging/Missing", true, "source: temp:Staging/Missing"},
        {"../../outside", false, "leaves its domain folder"},
    };
    for (const tCase& test : cases)
    {
        SCOPED_TRACE(std::string(test.fSource) + (test.fCopy ? " copy" : " move"));
        writeFile(fProducts + "Maker/Product/Product.bin", "installed");
        const std::string error = errorOf(
            [&] { fGlobals->installResource("prg", "Maker/Product", "temp", test.fSource, test.fCopy, false, false); });
        EXPECT_EQ(0u, error.rfind(kDiskSpaceText, 0)) << error;
        EXPECT_NE(std::string::npos, error.find(test.fMessagePart)) << error;
        EXPECT_EQ("installed", readWholeFile(fProducts + "Maker/Product/Product.bin"));
        EXPECT_EQ((std::set<std::string>{"Product", "Product/Product.bin"}), treeOf(fProducts + "Maker"));
    }
}

// What earlier installs into the folder left when a failing drive kept their copies (this very
// process's, whose removal failed, and a killed run's) goes with the next install into it; a product a
// killed update set aside is put back before the new one replaces it, and nothing of theirs stays.
TEST_F(InstallResource, TheNextInstallIntoAFolderRemovesWhatFailedAndKilledInstallsLeftThere)
{
    writeFile(fTemp + "Staging/Product/Product.bin", "version 2");
    writeFile(fProducts + "Maker/Product.qvrold-0-1/Product.bin", "version 1");
    writeFile(fProducts + "Maker/Product.qvrnew-0-1/Product.bin", "version 2, half");
    writeFile(fProducts + "Maker/Other.qvrnew-0-3/Other.bin", "a first install, killed");
    const std::string ownCopy = QVR::makeAtomicTempPath(fProducts + "Maker/Product.qvrnew-1-1").string();
    writeFile(ownCopy + "/Deep/Product.bin", "the copy of a move this process failed");
    const std::string killedCopy = QVR::makeAtomicTempPathOfMaker(fProducts + "Maker/Product.qvrnew-0-2", 0).string();
    writeFile(killedCopy + "/Product.bin", "the copy of a killed run's move");
    writeFile(fProducts + "Maker/Notes.txt", "the user's own");

    fGlobals->installResource("prg", "Maker/Product", "temp", "Staging/Product", false, false, false);
    EXPECT_EQ((std::set<std::string>{"Notes.txt", "Product", "Product/Product.bin"}), treeOf(fProducts + "Maker"));
    EXPECT_EQ("version 2", readWholeFile(fProducts + "Maker/Product/Product.bin"));
}

// A staged product on another file system than the product folder is moved across whole, over the
// version installed, and its staging folder goes.
TEST_F(InstallResource, AStagedProductOnAnotherFileSystemIsMovedAcrossWhole)
{
    const cOtherFileSystem other;
    if (!other.available())
        GTEST_SKIP() << other.whyNot();
    const std::string staging = other.makeFolder("Staging") + "/Product";
    writeFile(staging + "/Product.bin", std::string(200000, 'p'));
    writeFile(staging + "/Presets/One.txt", "one");
    writeFile(fProducts + "Maker/Product/Old.bin", "installed");
    fGlobals->installResource("prg", "Maker/Product", "raw", staging.c_str(), false, false, false);
    EXPECT_EQ((std::set<std::string>{"Product", "Product/Presets", "Product/Presets/One.txt", "Product/Product.bin"}),
              treeOf(fProducts + "Maker"));
    EXPECT_EQ(std::string(200000, 'p'), readWholeFile(fProducts + "Maker/Product/Product.bin"));
    EXPECT_FALSE(fs::exists(staging));
}

// A product folder the user may not write: the first cause is told with the whole path, without the
// advice on disk space, and the staged product stays whole. (Root writes any folder.)
TEST_F(InstallResource, AProductFolderThatCannotBeWrittenIsToldByItsFirstCause)
{
    if (QVR::OS::effectiveUserId() == 0)
        GTEST_SKIP() << "root may write any folder: this runs as an ordinary user (AsOrdinaryUser)";
    writeFile(fTemp + "Staging/Product/Product.bin", "new");
    fs::create_directories(fProducts + "Maker");
    fs::permissions(fProducts + "Maker", fs::perms(0555));
    const std::string error =
        errorOf([&] { fGlobals->installResource("prg", "Maker/Product", "temp", "Staging/Product", false, false, false); });
    fs::permissions(fProducts + "Maker", fs::perms(0755));
    EXPECT_EQ(0u, error.rfind("install: moveRenameFile() exception: ", 0)) << error;
    EXPECT_NE(std::string::npos, error.find(QVR::OS::errorText(EACCES) + " [" + fTemp + "Staging/Product] [" +
                                            fProducts + "Maker/Product.qvrnew-"))
        << error;
    EXPECT_EQ(std::string::npos, error.find("disk space")) << error;
    EXPECT_EQ("new", readWholeFile(fTemp + "Staging/Product/Product.bin"));
    EXPECT_TRUE(treeOf(fProducts + "Maker").empty());
}

// An archive that is cut or fails part way installs nothing: the error reaches the script and the
// product folder is as it was.
TEST_F(InstallResource, ADamagedArchiveInstallsNothing)
{
    writeFile(fProducts + "Product/ReadMe.txt", "installed");
    const std::set<std::string> installed{"ReadMe.txt"};
    std::string noise(5000, '\0');
    uint32_t state = 1;
    for (char& c : noise)
        c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);  // deflate cannot shrink it
    const std::string zip = makeZip({{"ReadMe.txt", "new"}, {"Presets/a.txt", noise}});
    writeFile(fTemp + "cut.zip", zip.substr(0, zip.size() - 30));
    std::string error =
        errorOf([&] { fGlobals->installResource("prg", "Product", "temp", "cut.zip", false, false, true); });
    EXPECT_EQ(0u, error.rfind(std::string(kDiskSpaceText) + "extractFile() failed: The archive " + fTemp +
                                  "cut.zip is damaged",
                              0))
        << error;
    error = errorOf([&] { fGlobals->installResource("prg", "Fresh", "temp", "cut.zip", false, false, true); });
    EXPECT_NE(std::string::npos, error.find("cut.zip is damaged")) << error;
    EXPECT_FALSE(fs::exists(fProducts + "Fresh"));

    // The second entry's content is cut short in the middle of the archive.
    std::string broken = zip;
    const size_t second = broken.find("Presets/a.txt");
    ASSERT_NE(std::string::npos, second);
    broken.replace(second + 13, 100, 100, '\xFF');
    writeFile(fTemp + "broken.zip", broken);
    error = errorOf([&] { fGlobals->installResource("prg", "Product", "temp", "broken.zip", false, false, true); });
    EXPECT_NE(std::string::npos, error.find("extractFile() failed: Entry Presets/a.txt")) << error;
    EXPECT_EQ(installed, treeOf(fProducts + "Product"));
    EXPECT_EQ("installed", readWholeFile(fProducts + "Product/ReadMe.txt"));
}

TEST_F(InstallResource, MoveCopySkipAndArchiveRules)
{
    // Skip keeps an existing destination and its source.
    writeFile(fProducts + "a.txt", "installed");
    writeFile(fTemp + "a.txt", "new");
    fGlobals->installResource("prg", "a.txt", "temp", "a.txt", false, true, false);
    EXPECT_EQ("installed", readWholeFile(fProducts + "a.txt"));
    EXPECT_TRUE(fs::exists(fTemp + "a.txt"));

    // Copy replaces the destination and keeps the source.
    fGlobals->installResource("prg", "a.txt", "temp", "a.txt", true, false, false);
    EXPECT_EQ("new", readWholeFile(fProducts + "a.txt"));
    EXPECT_EQ("new", readWholeFile(fTemp + "a.txt"));

    // An archive is extracted only with unzip set (any letter case); without it, it is moved as a file.
    const std::string zip = makeZip({{"inside.txt", "zipped"}});
    writeFile(fTemp + "X.ZIP", zip);
    fGlobals->installResource("prg", "Unpacked", "temp", "X.ZIP", false, false, true);
    EXPECT_EQ("zipped", readWholeFile(fProducts + "Unpacked/inside.txt"));
    EXPECT_TRUE(fs::exists(fTemp + "X.ZIP"));
    fGlobals->installResource("prg", "Kept/X.ZIP", "temp", "X.ZIP", false, false, false);
    EXPECT_EQ(zip, readWholeFile(fProducts + "Kept/X.ZIP"));
    EXPECT_FALSE(fs::exists(fTemp + "X.ZIP"));

    // The maker's start-menu folder gets the icon of the product folder.
    const std::string menu = domainFolder("startmenu_prg") + getPluginManufacturer();
    fs::create_directories(menu);
    fGlobals->installResource("qvrfolder", "setFolderIcon", "", "", false, false, false);
    EXPECT_NE(std::string::npos, readWholeFile(menu + "/desktop.ini").find(fProducts + "qvrfolder.ico"));
}

TEST_F(InstallResource, InstallProgramRunsOnlyAsDownloaded)
{
    const std::string script = "#!/bin/sh\nprintf '%s' \"$*\" > \"$(dirname \"$0\")/ran.txt\"\n";
    fServer.addFile("setup", script);
    cLocalHttpServer plain{false};
    plain.addFile("setup", script);
    const std::string program = fTemp + "Install Script WIN.exe";

    struct tCase
    {
        const char* fName;
        cLocalHttpServer* fFrom;  // null: not downloaded
        const char* fChangeAfter;
        const char* fRefusal;      // null: it runs
    };
    const tCase cases[] = {
        {"as downloaded", &fServer, nullptr, nullptr},
        {"changed since", &fServer, "echo replaced\n", "content changed since its download"},
        {"without TLS", &plain, nullptr, "downloaded without TLS"},
        {"never downloaded", nullptr, nullptr, "was not downloaded"},
    };
    for (const tCase& test : cases)
    {
        SCOPED_TRACE(test.fName);
        QVR::DownloadedFiles::clear();
        fs::remove(fTemp + "ran.txt");
        fLauncher.fElevated.clear();
        if (test.fFrom != nullptr)
            fGlobals->downloadResource(nullptr, "temp", "Install Script WIN.exe", test.fFrom->url("/files/setup").c_str(),
                                       false);
        else
            writeFile(program, script);
        if (test.fChangeAfter != nullptr)
            std::ofstream(program, std::ios::app) << test.fChangeAfter;
        fs::permissions(program, fs::perms(0755));

        // The source fields and the flags play no part.
        const std::string error = errorOf(
            [&] { fGlobals->installResource("temp", "executeInstallScript", "user", "ignored", true, true, true); });
        if (test.fRefusal == nullptr)
        {
            EXPECT_EQ("", error);
            ASSERT_EQ(1u, fLauncher.fElevated.size());
            EXPECT_EQ(program, fLauncher.fElevated[0].first);
            EXPECT_EQ(std::vector<std::string>{"/SILENT"}, fLauncher.fElevated[0].second);
            EXPECT_TRUE(waitFor([&] { return readWholeFile(fTemp + "ran.txt") == "/SILENT"; }));
        }
        else
        {
            EXPECT_EQ(0u, error.rfind(kDiskSpaceText, 0)) << error;
            EXPECT_NE(std::string::npos, error.find(test.fRefusal)) << error;
            EXPECT_TRUE(fLauncher.fElevated.empty());
        }
    }
}

// The install program through the real launcher. Under a stand-in for pkexec on the PATH, which
// records its start (a real one would wait for an authentication agent), and a path without any.
class InstallProgramLaunch : public InstallResource
{
protected:
    void SetUp() override
    {
        InstallResource::SetUp();
        fProgram = fTemp + "Install Script WIN.exe";
        fTools = fRoot + "/tools";
        fSavedPath = QVR::OS::environmentValue("PATH");
        QVR::OS::setProcessLauncher(nullptr);
        const std::string script = "#!/bin/sh\nprintf '%s' \"$*\" > \"${0%/*}/ran.txt\"\n";
        fServer.addFile("setup", script);
        fGlobals->downloadResource(nullptr, "temp", "Install Script WIN.exe", fServer.url("/files/setup").c_str(),
                                   false);
        fs::permissions(fProgram, fs::perms(0755));
        writeFile(fTools + "/pkexec",
                  "#!/bin/sh\nprintf '%s %s %s\\n' \"$1\" \"$2\" \"$3\" >> \"" + fTools + "/pkexec.log\"\nexec \"$@\"\n");
        fs::permissions(fTools + "/pkexec", fs::perms(0755));
        fs::create_directories(fRoot + "/empty");
    }
    void TearDown() override
    {
        QVR::OS::setEnvironmentVariable("PATH", fSavedPath);
        InstallResource::TearDown();
    }
    std::string install()
    {
        return errorOf([&] { fGlobals->installResource("temp", "executeInstallScript", "", "", false, false, false); });
    }

    std::string fProgram, fTools, fSavedPath;
};

// As root the install program runs without asking anybody; otherwise through pkexec.
TEST_F(InstallProgramLaunch, RunsDirectlyWhenElevatedElseThroughPkexec)
{
    QVR::OS::setEnvironmentVariable("PATH", fTools + ":" + fSavedPath);
    EXPECT_EQ("", install());
    EXPECT_TRUE(waitFor([&] { return readWholeFile(fTemp + "ran.txt") == "/SILENT"; }));
    if (QVR::OS::getProcessLauncher().isAdministrator())
        EXPECT_FALSE(fs::exists(fTools + "/pkexec.log")) << "an elevated process asks nobody to elevate it";
    else
        EXPECT_EQ(QVR::OS::elevatedLauncherPath() + " --stoppable " + fProgram + "\n", readWholeFile(fTools + "/pkexec.log"))
            << "pkexec runs our launcher in front of the install program, waiting beside it";
}

TEST_F(InstallProgramLaunch, WithoutPkexecAnUnelevatedInstallFailsClearly)
{
    if (QVR::OS::getProcessLauncher().isAdministrator())
        GTEST_SKIP() << "running as root, the install program never needs pkexec: its absence cannot be tried";
    QVR::OS::setEnvironmentVariable("PATH", fRoot + "/empty");
    const std::string error = install();
    EXPECT_EQ(0u, error.rfind(kDiskSpaceText, 0)) << error;
    EXPECT_NE(std::string::npos, error.find("Error: ShellExecuteEx failed: nr2  " + fProgram)) << error;
    EXPECT_FALSE(fs::exists(fTemp + "ran.txt"));
}

// pkexec ends with its own 126 (prompt dismissed) or 127 (not authorised, no authority to ask)
// before the program starts: the install fails and nothing ran. Once it has become the program,
// the start counts, however long the prompt took and whatever the program does afterwards.
TEST_F(InstallProgramLaunch, ARefusedElevationIsAFailureAndRunsNothing)
{
    if (QVR::OS::getProcessLauncher().isAdministrator())
        GTEST_SKIP() << "running as root, the install program never needs pkexec: a refusal cannot be tried";
    QVR::OS::setEnvironmentVariable("PATH", fTools + ":" + fSavedPath);
    const struct
    {
        const char* fName;
        const char* fPkexec;  // the body of the stand-in, after its shell line
        const char* fSaid;    // what the log shows of it; nullptr: the install succeeds
    } cases[] = {
        {"no authority", "echo 'Error getting authority: Error initializing authority: Could not connect: No such file or directory' >&2\nexit 127\n",
         "Error getting authority: Error initializing authority: Could not connect: No such file or directory"},
        {"not authorised", "sleep 0.2\necho 'Error executing command as another user: Not authorized' >&2\nexit 127\n",
         "Error executing command as another user: Not authorized"},
        {"dismissed", "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n",
         "Error executing command as another user: Request dismissed"},
        {"silent refusal", "exit 126\n", "pkexec ended with 126"},
        {"granted after a while", "sleep 0.2\nexec \"$@\"\n", nullptr},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.fName);
        fs::remove(fTemp + "ran.txt");
        writeFile(fTools + "/pkexec", std::string("#!/bin/sh\n") + test.fPkexec);
        fs::permissions(fTools + "/pkexec", fs::perms(0755));
        QVR::Test::cCapturedLog log;
        const std::string error = install();
        if (test.fSaid == nullptr)
        {
            EXPECT_EQ("", error);
            EXPECT_TRUE(waitFor([&] { return readWholeFile(fTemp + "ran.txt") == "/SILENT"; }));
            continue;
        }
        EXPECT_EQ(0u, error.rfind(kDiskSpaceText, 0)) << error;
        EXPECT_NE(std::string::npos,
                  error.find("Error: the install program did not run: its elevation was refused, dismissed or failed: " +
                             fProgram))
            << error;
        EXPECT_TRUE(log.contains("The elevation to run \"" + fProgram + "\" was refused: " + test.fSaid));
        EXPECT_FALSE(fs::exists(fTemp + "ran.txt"));
    }
}

// The install is done only when the install program itself started and ended with 0: pkexec ending
// in any other way before it started (with 0 or another code of its own, or killed, or running
// some other program in its place) installs nothing, and neither does an install program that
// fails or is killed. Each failure names how pkexec or the program ended. An install program that
// ends with 126 or 127 by itself did run: its end is no refusal.
TEST_F(InstallProgramLaunch, OnlyAnInstallProgramThatRanAndEndedWellInstalls)
{
    if (QVR::OS::getProcessLauncher().isAdministrator())
        GTEST_SKIP() << "running as root, the install program never goes through pkexec";
    QVR::OS::setEnvironmentVariable("PATH", fTools + ":" + fSavedPath);
    const std::string ranElsewhere = fRoot + "/elsewhere.txt";
    const struct
    {
        const char* fName;
        std::string fPkexec;   // the body of the stand-in, after its shell line
        std::string fProgram;  // the end of the install program, after it wrote ran.txt
        bool fRan;             // the install program ran
        std::string fError;    // "": installed
    } cases[] = {
        {"granted, ends with 0", "exec \"$@\"\n", "exit 0\n", true, ""},
        {"pkexec ends with 1", "exit 1\n", "", false, "Error: the program did not run: pkexec ended with 1 before it started: "},
        {"pkexec ends with 0", "exit 0\n", "", false, "Error: the program did not run: pkexec ended with 0 before it started: "},
        {"pkexec killed", "kill -9 $$\n", "", false,
         "Error: the program did not run: pkexec was ended by signal 9 (Killed) before it started: "},
        {"pkexec becomes another program", "exec sh -c 'echo elsewhere > \"" + ranElsewhere + "\"'\n", "", false,
         "Error: the program did not run: pkexec ended with 0 before it started: "},
        {"the launcher cannot run the program", "exec \"$1\" \"$2\" /missing/program\n", "", false,
         "Error: the program could not be started after its elevation (No such file or directory): "},
        {"the install program ends with 3", "exec \"$@\"\n", "exit 3\n", true, "Error: the program ended with 3: "},
        {"the install program ends with 126", "exec \"$@\"\n", "exit 126\n", true, "Error: the program ended with 126: "},
        {"the install program ends with 127", "exec \"$@\"\n", "exit 127\n", true, "Error: the program ended with 127: "},
        {"the install program is killed", "exec \"$@\"\n", "kill -9 $$\n", true,
         "Error: the program was ended by signal 9 (Killed): "},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.fName);
        fs::remove(fTemp + "ran.txt");
        fs::remove(ranElsewhere);
        QVR::DownloadedFiles::clear();
        fServer.addFile("setup", "#!/bin/sh\nprintf '%s' \"$*\" > \"${0%/*}/ran.txt\"\n" + test.fProgram);
        fGlobals->downloadResource(nullptr, "temp", "Install Script WIN.exe", fServer.url("/files/setup").c_str(),
                                   false);
        fs::permissions(fProgram, fs::perms(0755));
        writeFile(fTools + "/pkexec", "#!/bin/sh\n" + test.fPkexec);
        fs::permissions(fTools + "/pkexec", fs::perms(0755));
        const std::string error = install();
        // The install waits for the install program's end: what it wrote is there at once.
        EXPECT_EQ(test.fRan, readWholeFile(fTemp + "ran.txt") == "/SILENT");
        if (test.fPkexec.find(ranElsewhere) != std::string::npos)
        {
            EXPECT_TRUE(fs::exists(ranElsewhere)) << "the other program ran in its place";
        }
        if (test.fError.empty())
        {
            EXPECT_EQ("", error);
            continue;
        }
        EXPECT_EQ(std::string(kDiskSpaceText) + test.fError + fProgram, error);
    }
}

// An install program that never ends: the install's stop request ends it with what it started (in a
// session of its own too), and the install fails saying so.
TEST_F(InstallProgramLaunch, ACancelledInstallEndsAnEndlessInstallProgram)
{
    QVR::OS::setEnvironmentVariable("PATH", fTools + ":" + fSavedPath);
    const std::string programPid = fTemp + "program.pid", childPid = fTemp + "child.pid",
                      sessionPid = fTemp + "session.pid";
    QVR::DownloadedFiles::clear();
    fServer.addFile("setup", "#!/bin/sh\nsleep 600 &\necho $! > \"${0%/*}/child.pid\"\n"
                             "setsid sleep 600 &\necho $! > \"${0%/*}/session.pid\"\n"
                             "echo $$ > \"${0%/*}/program.pid\"\nwait\n");
    fGlobals->downloadResource(nullptr, "temp", "Install Script WIN.exe", fServer.url("/files/setup").c_str(), false);
    fs::permissions(fProgram, fs::perms(0755));
    QVR::Test::cStopOnceThere stop(programPid);
    const std::string error = errorOf(
        [&] { fGlobals->installResource("temp", "executeInstallScript", "", "", false, false, false, &stop); });
    EXPECT_EQ(std::string(kDiskSpaceText) + "Error: the run was cancelled and the program was ended: " + fProgram, error);
    EXPECT_TRUE(QVR::Test::processInEnds(programPid));
    EXPECT_TRUE(QVR::Test::processInEnds(childPid)) << "what the install program started ends with it";
    EXPECT_TRUE(QVR::Test::processInEnds(sessionPid)) << "also in a session of its own";
}

// Plain http on any hop of the download counts: an https URL may not be redirected to http at all,
// an http URL redirected to https came without TLS for its first hop, and the check judges by the
// URL the download ended at as well as the one asked for.
TEST_F(InstallResource, AProgramFetchedOverPlainHttpOnAnyHopDoesNotRun)
{
    const std::string script = "#!/bin/sh\nprintf '%s' \"$*\" > \"$(dirname \"$0\")/ran.txt\"\n";
    fServer.addFile("setup", script);
    cLocalHttpServer plain{false};
    plain.addFile("setup", script);
    const std::string program = fTemp + "Install Script WIN.exe";
    const std::string viaPlain = fServer.url("/redirect?to=" + percentEncode(plain.url("/files/setup")));
    const std::string viaTls = plain.url("/redirect?to=" + percentEncode(fServer.url("/files/setup")));
    const struct
    {
        const char* fName;
        std::string fUrl;       // empty: recorded by hand as fetched from https and ended on http
        const char* fDownloadError;
        const char* fRefusal;
    } cases[] = {
        {"https redirected to http", viaPlain, "a redirect from https to plain http was refused", "was not downloaded"},
        {"http redirected to https", viaTls, nullptr, "downloaded without TLS"},
        {"ended on http", "", nullptr, "downloaded without TLS"},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.fName);
        QVR::DownloadedFiles::clear();
        fs::remove(program);
        fLauncher.fElevated.clear();
        if (test.fUrl.empty())
        {
            writeFile(program, script);
            QVR::DownloadedFiles::record(program, fGlobals->getDownloadManager()->GetFileHash(program),
                                         fServer.url("/files/setup"), plain.url("/files/setup"));
        }
        else
        {
            const std::string error = errorOf([&] {
                fGlobals->downloadResource(nullptr, "temp", "Install Script WIN.exe", test.fUrl.c_str(), false);
            });
            if (test.fDownloadError)
                EXPECT_NE(std::string::npos, error.find(test.fDownloadError)) << error;
            else
                EXPECT_EQ("", error);
        }
        if (!fs::exists(program))
            writeFile(program, script);
        fs::permissions(program, fs::perms(0755));

        const std::string error = errorOf(
            [&] { fGlobals->installResource("temp", "executeInstallScript", "user", "ignored", true, true, true); });
        EXPECT_NE(std::string::npos, error.find(test.fRefusal)) << error;
        EXPECT_TRUE(fLauncher.fElevated.empty());
    }
    EXPECT_TRUE(plain.requestsTo("/files/").empty()) << "the plain server was reached only to redirect";
}

TEST_F(InstallResource, ExecuteRefusesAChangedDownloadButRunsInstalledPrograms)
{
    const std::string script = "#!/bin/sh\ntouch \"$(dirname \"$0\")/$1\"\n";
    fServer.addFile("tool", script);
    fGlobals->downloadResource(nullptr, "temp", "Tools/tool.sh", fServer.url("/files/tool").c_str(), false);
    fs::permissions(fTemp + "Tools/tool.sh", fs::perms(0755));
    EXPECT_TRUE(fGlobals->execute("exe", "temp", "Tools/tool.sh", false, "first", false, ""));
    EXPECT_TRUE(waitFor([&] { return fs::exists(fTemp + "Tools/first"); }));

    std::ofstream(fTemp + "Tools/tool.sh", std::ios::app) << "touch \"$(dirname \"$0\")/injected\"\n";
    EXPECT_NE(std::string::npos, errorOf([&] {
                  fGlobals->execute("exe", "temp", "Tools/tool.sh", false, "second", false, "");
              }).find("content changed since its download"));

    // A program that no download wrote (an installed product) runs as before.
    writeFile(fProducts + "installed.sh", script);
    fs::permissions(fProducts + "installed.sh", fs::perms(0755));
    EXPECT_TRUE(fGlobals->execute("exe", "prg", "installed.sh", false, "third", false, ""));
    EXPECT_TRUE(waitFor([&] { return fs::exists(fProducts + "third"); }));
    EXPECT_FALSE(fs::exists(fTemp + "Tools/second"));
}

TEST_F(InstallResource, CopyResourceStreamsAndSkips)
{
    // More than one piece of the copy buffer, with content that shows a misplaced piece.
    const std::string big = cLocalHttpServer::generatedContent(0, 9 * 1024 * 1024 + 17);
    writeFile(fTemp + "big.bin", big);
    fGlobals->copyResource("user", "Copies/big.bin", "temp", "big.bin", false, false);
    EXPECT_EQ(big, readWholeFile(domainFolder("user") + "Copies/big.bin"));

    writeFile(fTemp + "small.bin", "small");
    fGlobals->copyResource("user", "Copies/big.bin", "temp", "small.bin", true, false);
    EXPECT_EQ(big, readWholeFile(domainFolder("user") + "Copies/big.bin"));
    fGlobals->copyResource("user", "Copies/big.bin", "temp", "small.bin", false, false);
    EXPECT_EQ("small", readWholeFile(domainFolder("user") + "Copies/big.bin"));

    writeFile(fTemp + "empty.bin", "");
    fGlobals->copyResource("user", "Copies/empty.bin", "temp", "empty.bin", false, false);
    EXPECT_TRUE(fs::exists(domainFolder("user") + "Copies/empty.bin"));

    EXPECT_EQ("could not load file to copy:none.bin, domain:temp",
              errorOf([&] { fGlobals->copyResource("user", "Copies/big.bin", "temp", "none.bin", false, false); }));
    EXPECT_EQ("small", readWholeFile(domainFolder("user") + "Copies/big.bin"));
}

TEST_F(InstallResource, CopyResourceIntoABackendDomain)
{
    fGlobals->createSQLiteDomain("db", fRoot + "/store.sqlite");
    writeFile(fTemp + "a.bin", "first");
    fGlobals->copyResource("db", "Copies/a.bin", "temp", "a.bin", false, false);
    std::string content;
    EXPECT_EQ("first", fGlobals->getTextResource("db", "Copies/a.bin", false, content));
    writeFile(fTemp + "a.bin", "second");
    fGlobals->copyResource("db", "Copies/a.bin", "temp", "a.bin", true, false);
    EXPECT_EQ("first", fGlobals->getTextResource("db", "Copies/a.bin", false, content));
    fGlobals->copyResource("db", "Copies/a.bin", "temp", "a.bin", false, false);
    EXPECT_EQ("second", fGlobals->getTextResource("db", "Copies/a.bin", false, content));
}

TEST_F(InstallResource, InstallLocksOfOtherProcesses)
{
    const int own = fGlobals->getInstallLockId();
    ASSERT_GE(own, 0);
    EXPECT_TRUE(fGlobals->isInstallLockHeld(own));
    EXPECT_FALSE(fGlobals->isAnyInstallProductRunning());

    const int other = own + 5;
    EXPECT_FALSE(fGlobals->isInstallLockHeld(other));
    {
        QVR::OS::cInterProcessLock elsewhere(makeInstallLockName(other));
        ASSERT_TRUE(elsewhere.enter(0));
        EXPECT_TRUE(fGlobals->isInstallLockHeld(other));
        EXPECT_TRUE(fGlobals->isAnyInstallProductRunning());
    }
    EXPECT_FALSE(fGlobals->isAnyInstallProductRunning());
    // The tests leave the own lock held.
    EXPECT_TRUE(fGlobals->isInstallLockHeld(own));
}
