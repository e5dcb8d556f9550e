// scripts/run as a newcomer calls it, on a build folder and a demo folder of the test's own: it
// configures nothing in a configured build folder, a deep-link call while the program runs hands the
// link over and leaves the program's copy of the app domain (and the server's certificate in it) as
// it was, so the program still installs from its server; the next start copies only the file that
// changed in the domain. The build folder holds copies of this build's programs and a CMake project
// whose targets of the same names build nothing, so the script's build step can never rebuild the
// tree under test while other tests run its programs.

#include "InstallerSession.h"
#include "../ProgramRunAids.h"

#include <sys/stat.h>

using namespace QVR::Test;

namespace
{
    int64_t modifiedAt(const struct stat& iInfo) { return int64_t(iInfo.st_mtim.tv_sec) * 1000000000 + iInfo.st_mtim.tv_nsec; }

    // Every file of a folder with its inode and modification time: a copy shows as a change.
    std::map<std::string, std::pair<ino_t, int64_t>> stamps(const std::string& iFolder)
    {
        std::map<std::string, std::pair<ino_t, int64_t>> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(iFolder))
        {
            struct stat info = {};
            if (entry.is_regular_file() && ::stat(entry.path().c_str(), &info) == 0)
                found[std::filesystem::relative(entry.path(), iFolder).generic_string()] = {info.st_ino,
                                                                                            modifiedAt(info)};
        }
        return found;
    }

    int64_t modified(const std::string& iPath)
    {
        struct stat info = {};
        return ::stat(iPath.c_str(), &info) == 0 ? modifiedAt(info) : -1;
    }

    // A configured build folder in which the script finds its three programs where this build puts
    // them; building its targets does nothing. False (with CMake's output in iFolder/configure.txt)
    // when it cannot be made.
    bool makeStandInBuild(const std::string& iFolder)
    {
        namespace fs = std::filesystem;
        const std::string project = iFolder + "-project";
        fs::create_directories(project);
        std::ofstream(project + "/CMakeLists.txt") << "cmake_minimum_required(VERSION 3.16)\n"
                                                      "project(RunScriptStandIn NONE)\n"
                                                      "add_custom_target(qvr-online-installer)\n"
                                                      "add_custom_target(product-server)\n"
                                                      "add_custom_target(demo-kit)\n";
        fs::create_directories(iFolder);
        const std::string configure = "cmake -S '" + project + "' -B '" + iFolder + "' -G Ninja > '" + iFolder +
                                      "/configure.txt' 2>&1";
        if (std::system(configure.c_str()) != 0)
            return false;
        const std::pair<const char*, const char*> programs[] = {
            {PROGRAM_FILE, "/app/QVR Online Installer"},
            {PRODUCT_SERVER_FILE, "/tools/product-server/product-server"},
            {DEMO_KIT_FILE, "/tools/demo-kit/demo-kit"}};
        for (const auto& [from, to] : programs)
        {
            fs::create_directories(fs::path(iFolder + to).parent_path());
            fs::copy_file(from, iFolder + to);
        }
        return true;
    }
}

class RunScriptEndToEnd : public InstallerEndToEnd
{
protected:
    void SetUp() override
    {
        InstallerEndToEnd::SetUp();
        fDemo = fRoot + "/demo";
        fBuild = fRoot + "/build";
        ASSERT_TRUE(makeStandInBuild(fBuild)) << readWholeFile(fBuild + "/configure.txt");
        QVR::OS::setEnvironmentVariable("TAVRIN_BUILD_DIR", fBuild);
        QVR::OS::setEnvironmentVariable("QVR_DEMO_FOLDER", fDemo);
        QVR::OS::setEnvironmentVariable("QVR_APP_DOMAIN", fDomain);
        // The user domain of the script's program, for the switch to software paint: the screen then
        // shows the window's buffer exactly.
        QVR::OS::setEnvironmentVariable("QVR_FOLDER_DOCUMENTS", fDemo + "/Documents");
        QVR::OS::setEnvironmentVariable("QVR_FOLDER_PROGRAM_FILES", fDemo + "/Products");
        clearSystemPathOverrides();
        clearResourceScanCache();
        writeFile(domainFolder("user") + "Settings/no_opengl.txt", "test");
        fProductFolder = domainFolder("prg");
    }

    void TearDown() override
    {
        // A program the script started outlives a script killed early.
        const std::string pidFile = fDemo + "/program.pid";
        if (std::filesystem::exists(pidFile))
            ::kill(pid_t(std::stol(readWholeFile(pidFile))), SIGKILL);
        for (auto& run : fRuns)
            if (run->isRunning())
                run->kill();
        InstallerEndToEnd::TearDown();
    }

    // scripts/run with the arguments; its output goes to run<N>.txt. iWithout names a variable of
    // this environment the script does not get.
    juce::ChildProcess& run(const std::vector<std::string>& iArguments = {}, const std::string& iWithout = "")
    {
        fOutputs.push_back(fRoot + "/run" + std::to_string(fRuns.size()) + ".txt");
        // The shell writes its process id, which the script keeps once the shell becomes it.
        std::string command = "echo $$ > '" + fRoot + "/run" + std::to_string(fRuns.size()) + ".pid'; " +
                              (iWithout.empty() ? "" : "unset " + iWithout + "; ") + "exec '" + RUN_SCRIPT + "'";
        for (const std::string& argument : iArguments)
            command += " '" + argument + "'";
        command += " > '" + fOutputs.back() + "' 2>&1";
        fRuns.push_back(std::make_unique<juce::ChildProcess>());
        EXPECT_TRUE(fRuns.back()->start(juce::StringArray{"/bin/sh", "-c", command.c_str()}, 0));
        return *fRuns.back();
    }

    // The script's program window: the script first builds and waits for its server, which on a
    // loaded machine may take longer than a window's start, so its start is waited for first.
    bool waitForScriptsWindow(juce::ChildProcess& iRun)
    {
        const size_t index = fOutputs.size() - 1;
        waitFor([&] { return output(index).find("product server: https://") != std::string::npos || !iRun.isRunning(); },
                240);
        return waitForWindow(iRun);
    }

    // Sends iSignal to the iRun-th script, as a terminal's Ctrl-C does.
    void signalRun(size_t iRun, int iSignal)
    {
        ::kill(pid_t(std::stol(readWholeFile(fRoot + "/run" + std::to_string(iRun) + ".pid"))), iSignal);
    }

    std::string output(size_t iRun) const
    {
        return std::filesystem::exists(fOutputs[iRun]) ? readWholeFile(fOutputs[iRun]) : std::string();
    }
    std::string outputs() const
    {
        std::string all;
        for (size_t i = 0; i < fOutputs.size(); ++i)
            all += "---- run " + std::to_string(i) + "\n" + output(i);
        return all;
    }

    // The program's command installs what the program needs: in this fresh home nothing is fetched
    // for the tests (the model tests' npm package), which would also hold up the window's start.
    void expectNothingFetchedForTests() const
    {
        EXPECT_EQ(outputs().find("@litertjs"), std::string::npos) << outputs();
        EXPECT_FALSE(std::filesystem::exists(fRoot + "/home/.cache/tavrin")) << outputs();
    }

    std::string fDemo;
    std::string fBuild;
    std::vector<std::unique_ptr<juce::ChildProcess>> fRuns;
    std::vector<std::string> fOutputs;
};

TEST_F(RunScriptEndToEnd, ConfiguresOnceCopiesOnlyChangesAndLeavesARunningProgramsCopyAlone)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    const std::string cache = fBuild + "/CMakeCache.txt";
    const int64_t configured = modified(cache);
    ASSERT_GT(configured, 0) << "the test runs in a configured build folder";

    juce::ChildProcess& first = run();
    ASSERT_TRUE(waitForScriptsWindow(first)) << outputs();
    EXPECT_NE(output(0).find("changed file(s) of " + fDomain), std::string::npos) << outputs();
    const std::string app = fDemo + "/App";
    ASSERT_TRUE(std::filesystem::exists(app + "/GUIBoot.lua")) << outputs();
    ASSERT_TRUE(std::filesystem::exists(app + "/cacert.pem")) << outputs();
    ASSERT_NO_FATAL_FAILURE(signInIfAsked());
    const auto before = stamps(app);

    // A deep link while it runs: handed over, nothing of the copy touched, the server kept.
    juce::ChildProcess& link = run({"qvr-onlineinstall-product=tidal-drums"});
    ASSERT_TRUE(link.waitForProcessToFinish(120000)) << outputs();
    EXPECT_EQ(link.getExitCode(), 0u) << outputs();
    EXPECT_NE(output(1).find("the program runs"), std::string::npos) << outputs();
    EXPECT_TRUE(waitFor([&] { return countNear(windowImage(), rowFrame(2), kAccent, 3) > 600; }, 20))
        << "the running program shows no link\n" << outputs();
    EXPECT_EQ(stamps(app), before) << "the deep-link call changed the running program's copy";
    // Its server and certificate still serve it: an install goes through.
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << outputs();
    click(primaryButton(1));
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(fProductFolder + "aurora-keys/ReadMe.txt"); }, 60))
        << fProductFolder << "\n" << outputs();
    fDisplay.requestClose(fWindow->fId);
    ASSERT_TRUE(first.waitForProcessToFinish(30000)) << outputs();
    EXPECT_EQ(first.getExitCode(), 0u) << outputs();
    EXPECT_FALSE(std::filesystem::exists(fDemo + "/program.pid"));
    // The settings went to the demo folder too.
    bool settingsInDemo = false;
    if (std::filesystem::exists(fDemo + "/Config"))
        for (const auto& entry : std::filesystem::recursive_directory_iterator(fDemo + "/Config"))
            settingsInDemo = settingsInDemo || entry.path().extension() == ".devicestate";
    EXPECT_TRUE(settingsInDemo) << outputs();

    // One file of the domain changes; the next start copies that one alone.
    std::ofstream(fDomain + "/Draw.lua", std::ios::app) << "-- edited\n";
    const auto stopped = stamps(app);
    juce::ChildProcess& again = run();
    ASSERT_TRUE(waitForScriptsWindow(again)) << outputs();
    EXPECT_NE(output(2).find("run: 1 changed file(s)"), std::string::npos) << outputs();
    const auto restarted = stamps(app);
    for (const auto& [path, stamp] : stopped)
    {
        if (path == "cacert.pem" || path == "WebServices.txt")
            continue;  // each start's server makes a certificate of its own and has a port of its own
        ASSERT_EQ(restarted.count(path), 1u) << path;
        if (path == "Draw.lua")
            EXPECT_NE(restarted.at(path), stamp);
        else
            EXPECT_EQ(restarted.at(path), stamp) << path << " was copied again";
    }
    EXPECT_EQ(readWholeFile(app + "/Draw.lua"), readWholeFile(fDomain + "/Draw.lua"));
    fDisplay.requestClose(fWindow->fId);
    ASSERT_TRUE(again.waitForProcessToFinish(30000)) << outputs();

    // No call configured the build folder.
    EXPECT_EQ(modified(cache), configured);
    EXPECT_EQ(outputs().find("-- Configuring"), std::string::npos) << outputs();
    expectNothingFetchedForTests();
}

TEST_F(RunScriptEndToEnd, CtrlCEndsTheProgramAsClosingItsWindowDoesWritingItsSettings)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    // No Secret Service answers (as on a Debian 12 without a desktop; nor is the user's own reached),
    // and the fallback to the file is the script's to allow.
    QVR::OS::unsetEnvironmentVariable("QVR_CREDENTIAL_FILE_FALLBACK");
    QVR::OS::setEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + fRoot + "/no-session-bus");
    juce::ChildProcess& first = run();
    ASSERT_TRUE(waitForScriptsWindow(first)) << outputs();
    ASSERT_NO_FATAL_FAILURE(signInIfAsked());
    const std::string settings = domainFolder("user") + "Settings/installer.txt";
    ASSERT_FALSE(std::filesystem::exists(settings));

    signalRun(0, SIGINT);
    ASSERT_TRUE(first.waitForProcessToFinish(30000)) << outputs();
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(fDemo + "/program.pid"); }, 10));
    // What the program writes when it closes was written.
    EXPECT_TRUE(std::filesystem::exists(settings)) << outputs();
    EXPECT_NE(readWholeFile(settings).find("screen=products"), std::string::npos);

    // The sign-in was kept, in a file only this user can read: the next start opens on the products.
    const std::string credentials = fDemo + "/Config/QVR Online Installer/Credentials";
    bool kept = false;
    if (std::filesystem::exists(credentials))
        for (const auto& entry : std::filesystem::directory_iterator(credentials))
        {
            kept = true;
            EXPECT_EQ(std::filesystem::status(entry.path()).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
                << entry.path();
        }
    EXPECT_TRUE(kept) << outputs();
    juce::ChildProcess& second = run();
    ASSERT_TRUE(waitForScriptsWindow(second)) << outputs();
    EXPECT_TRUE(waitForColour(kRefresh, kSecondary)) << "no products screen\n" << outputs();
    EXPECT_EQ(countNear(windowImage(), {kSignIn.fX, kSignIn.fY, 1, 1}, kAccent, 3), 0) << "asked to sign in";
    fDisplay.requestClose(fWindow->fId);
    ASSERT_TRUE(second.waitForProcessToFinish(30000)) << outputs();
    QVR::OS::unsetEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    expectNothingFetchedForTests();
}

// The single-instance lock is the user's, not the demo folder's: a call with another demo folder
// while a program of the build runs says so, names the program's folder and hands the arguments to
// it, and starts no server of its own.
TEST_F(RunScriptEndToEnd, ACallWithAnotherDemoFolderHandsItsArgumentsToTheRunningProgramAndSaysSo)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    juce::ChildProcess& first = run();
    ASSERT_TRUE(waitForScriptsWindow(first)) << outputs();
    ASSERT_NO_FATAL_FAILURE(signInIfAsked());

    QVR::OS::setEnvironmentVariable("QVR_DEMO_FOLDER", fRoot + "/other-demo");
    juce::ChildProcess& other = run({"qvr-onlineinstall-product=tidal-drums"});
    ASSERT_TRUE(other.waitForProcessToFinish(120000)) << outputs();
    QVR::OS::setEnvironmentVariable("QVR_DEMO_FOLDER", fDemo);
    EXPECT_EQ(other.getExitCode(), 0u) << outputs();
    const int pid = processIdIn(fDemo + "/program.pid");
    EXPECT_NE(output(1).find("run: a program of this build already runs (process " + std::to_string(pid) + ", from " +
                             fDemo + ")"),
              std::string::npos)
        << outputs();
    EXPECT_NE(output(1).find("run: the arguments were handed to that program (qvr-onlineinstall-product=tidal-drums)"),
              std::string::npos)
        << outputs();
    EXPECT_EQ(output(1).find("product server: https://"), std::string::npos) << outputs();
    EXPECT_FALSE(std::filesystem::exists(fRoot + "/other-demo/server-port")) << outputs();
    EXPECT_TRUE(waitFor([&] { return countNear(windowImage(), rowFrame(2), kAccent, 3) > 600; }, 20))
        << "the running program shows no link\n" << outputs();
    fDisplay.requestClose(fWindow->fId);
    ASSERT_TRUE(first.waitForProcessToFinish(30000)) << outputs();
}

// The product server makes its archives before it listens, reading every file once: the script
// waits for it as long as it runs, telling what it does, and names the failure of one that ends.
TEST_F(RunScriptEndToEnd, WaitsForAServerMakingLargeArchivesAndTellsWhyOneEnded)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    const std::string none = fRoot + "/no-products";
    std::filesystem::create_directories(none);
    QVR::OS::setEnvironmentVariable("QVR_DEMO_PRODUCTS", none);
    juce::ChildProcess& failed = run();
    ASSERT_TRUE(failed.waitForProcessToFinish(120000)) << outputs();
    EXPECT_EQ(failed.getExitCode(), 1u) << outputs();
    EXPECT_NE(output(0).find("run: the product server ended with status 1 before it listened"), std::string::npos)
        << outputs();
    EXPECT_NE(output(0).find("holds no product"), std::string::npos) << outputs();

    // A product of 300 MB.
    const std::string products = fRoot + "/products";
    writeFile(products + "/large-organ/product.json", "{\"name\": \"Large Organ\"}");
    const std::string large = products + "/large-organ/1/Samples/Large.bin";
    writeFile(large, "");
    std::filesystem::resize_file(large, 300u << 20);
    QVR::OS::setEnvironmentVariable("QVR_DEMO_PRODUCTS", products);
    juce::ChildProcess& started = run();
    ASSERT_TRUE(waitForScriptsWindow(started)) << outputs();
    EXPECT_NE(output(1).find("run: product server: making archive large-organ-1.zip"), std::string::npos)
        << outputs();
    EXPECT_TRUE(std::filesystem::exists(fDemo + "/archives/large-organ-1.zip")) << outputs();
    QVR::OS::unsetEnvironmentVariable("QVR_DEMO_PRODUCTS");
    fDisplay.requestClose(fWindow->fId);
    ASSERT_TRUE(started.waitForProcessToFinish(30000)) << outputs();
}

// Without HOME (a service, "env -i") the script runs as with it; QVR_DEMO_ANSWER_RATE paces the
// server's answers but the archives, so the catalogue comes slowly and the status box tells it so.
TEST_F(RunScriptEndToEnd, WithoutHomeAndWithAnAnswerRateTheCatalogueIsToldAsItComesSlowly)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    QVR::OS::setEnvironmentVariable("QVR_DEMO_ANSWER_RATE", "500");
    juce::ChildProcess& first = run({}, "HOME");
    const bool window = waitForScriptsWindow(first);
    QVR::OS::unsetEnvironmentVariable("QVR_DEMO_ANSWER_RATE");
    ASSERT_TRUE(window) << outputs();
    ASSERT_NO_FATAL_FAILURE(signInIfAsked());
    // The program's log files, wherever its folders put them in the test's tree.
    const auto logs = [&] {
        std::string text;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(fRoot))
            if (entry.is_regular_file() && entry.path().filename().string().find(" Log.txt") != std::string::npos)
                text += readWholeFile(entry.path().string());
        return text;
    };
    EXPECT_TRUE(waitFor([&] { return logs().find(" so far, ") != std::string::npos; }, 60)) << outputs() << logs();
    EXPECT_NE(logs().find("screen: Reading the catalogue from https://127.0.0.1:"), std::string::npos) << logs();
    EXPECT_NE(readWholeFile(fDemo + "/product-server.log").find("POST /signin"), std::string::npos);
    EXPECT_EQ(outputs().find("unbound variable"), std::string::npos) << outputs();
    fDisplay.requestClose(fWindow->fId);
    ASSERT_TRUE(first.waitForProcessToFinish(30000)) << outputs();
}
