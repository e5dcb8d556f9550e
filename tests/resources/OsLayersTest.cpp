// The operating-system layers behind the resource service: known folders, the file-backed registry
// the lookup of programs on the PATH and held folders.

#include "ScopedEnvironment.h"
#include "TestSupport.h"

#include "platform/os/Environment.h"
#include "platform/os/FileRegistry.h"
#include "platform/os/FolderHandle.h"
#include "platform/os/InterProcessLock.h"
#include "platform/os/KnownFolders.h"
#include "platform/os/LocalMessageSocket.h"
#include "platform/os/LocalSocketAddress.h"
#include "platform/os/LocalSocketFiles.h"
#include "platform/os/PrivateFolder.h"
#include "platform/os/ProcessLauncher.h"
#include "platform/os/Subprocess.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

using QVR::Test::cScopedEnvironment;
using QVR::Test::readWholeFile;
using QVR::Test::writeWholeFile;

namespace
{
    std::string folder(QVR::OS::eKnownFolder iFolder)
    {
        QVR::OS::cKnownFolders folders;
        std::string path;
        int error = 0;
        EXPECT_TRUE(folders.getFolder(iFolder, path, error)) << QVR::OS::knownFolderName(iFolder);
        return path;
    }
}

TEST(KnownFolders, XdgDefaultsAndOverrides)
{
    std::string home = QVR::Test::makeTempDir();
    cScopedEnvironment environment;
    environment.set("HOME", home);
    for (const char* name : {"XDG_DOCUMENTS_DIR", "XDG_DESKTOP_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                             "TMPDIR"})
        environment.unset(name);
    for (int i = 0; i < QVR::OS::eKnownFolder_Count; ++i)
        environment.unset(std::string("QVR_FOLDER_") + QVR::OS::knownFolderName(static_cast<QVR::OS::eKnownFolder>(i)));
    writeWholeFile(home + "/.config/user-dirs.dirs", "# written by xdg-user-dirs\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");

    const std::pair<QVR::OS::eKnownFolder, std::string> defaults[] = {
        {QVR::OS::eKnownFolder_Documents, home + "/Dokumente"},
        {QVR::OS::eKnownFolder_Desktop, home + "/Desktop"},
        {QVR::OS::eKnownFolder_CommonAppData, home + "/.local/share"},
        {QVR::OS::eKnownFolder_LocalAppData, home + "/.cache"},
        {QVR::OS::eKnownFolder_ProgramFiles, home + "/.local/opt"},
        {QVR::OS::eKnownFolder_Vst, home + "/.vst"},
        {QVR::OS::eKnownFolder_Vst3, home + "/.vst3"},
        {QVR::OS::eKnownFolder_StartMenuPrograms, home + "/.local/share/applications"},
        {QVR::OS::eKnownFolder_Config, home + "/.config"},
        {QVR::OS::eKnownFolder_Temp, home + "/.cache/qvr-temp/"},
    };
    for (const auto& [which, expected] : defaults)
        EXPECT_EQ(folder(which), expected) << QVR::OS::knownFolderName(which);

    environment.set("XDG_DATA_HOME", "/data/home/");
    environment.set("XDG_CACHE_HOME", "relative/ignored");
    environment.set("TMPDIR", "/scratch");
    environment.set("QVR_FOLDER_DOCUMENTS", "/override/docs");
    EXPECT_EQ(folder(QVR::OS::eKnownFolder_CommonAppData), "/data/home");
    EXPECT_EQ(folder(QVR::OS::eKnownFolder_LocalAppData), home + "/.cache");
    // A cache folder of the user's own comes before any folder in the shared one.
    EXPECT_EQ(folder(QVR::OS::eKnownFolder_Temp), home + "/.cache/qvr-temp/");
    EXPECT_EQ(folder(QVR::OS::eKnownFolder_Documents), "/override/docs");
    EXPECT_EQ(folder(QVR::OS::eKnownFolder_ModuleFile).substr(folder(QVR::OS::eKnownFolder_ModuleFile).rfind('/')),
              "/resources_tests");
}

TEST(FileRegistry, ValuesKeysAndViews)
{
    std::string root = QVR::Test::makeTempDir() + "/registry";
    QVR::OS::cFileRegistry registry(root);
    const std::string view64 = "HKEY_LOCAL_MACHINE\\SOFTWARE\\QVR Audio\\Product\\";
    const std::string view32 = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\QVR Audio\\Product\\";
    ASSERT_TRUE(registry.writeString(view64 + "VSTPath", "/vst64"));
    ASSERT_TRUE(registry.writeString(view32 + "VSTPath", "/vst32"));
    ASSERT_TRUE(registry.writeString(view32 + "Sub\\Deeper\\Name", "deep"));
    ASSERT_TRUE(registry.writeString("HKEY_LOCAL_MACHINE\\SOFTWARE\\QVR Audio\\Productive\\VSTPath", "other"));
    EXPECT_FALSE(registry.writeString("NOT_A_HIVE\\..\\x", "y"));

    std::string value;
    EXPECT_TRUE(registry.readString("hkey_local_machine\\software\\qvr audio\\PRODUCT\\vstpath", value));
    EXPECT_EQ(value, "/vst64");
    EXPECT_TRUE(registry.readString(view32 + "VSTPath", value));
    EXPECT_EQ(value, "/vst32");
    EXPECT_FALSE(registry.readString(view64 + "Missing", value));

    // A second store on the same folder sees the same values.
    QVR::OS::cFileRegistry reopened(root);
    EXPECT_TRUE(reopened.readString(view32 + "Sub\\Deeper\\Name", value));
    EXPECT_EQ(value, "deep");

    EXPECT_TRUE(registry.deleteKeyTree("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\QVR Audio\\Product"));
    EXPECT_FALSE(registry.readString(view32 + "VSTPath", value));
    EXPECT_FALSE(registry.readString(view32 + "Sub\\Deeper\\Name", value));
    EXPECT_TRUE(registry.readString(view64 + "VSTPath", value));
    EXPECT_TRUE(registry.deleteKeyTree("HKEY_LOCAL_MACHINE\\SOFTWARE\\QVR Audio\\Product"));
    EXPECT_TRUE(registry.readString("HKEY_LOCAL_MACHINE\\SOFTWARE\\QVR Audio\\Productive\\VSTPath", value));
    EXPECT_TRUE(registry.deleteKeyTree("HKEY_CURRENT_USER\\Nothing\\Here"));

    auto stored = nlohmann::json::parse(readWholeFile(root + "/HKEY_LOCAL_MACHINE.json"));
    EXPECT_EQ(stored["SOFTWARE\\QVR Audio\\Productive"]["VSTPath"], "other");
    // No temporary file is left beside the hive and its lock file.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"HKEY_LOCAL_MACHINE.json", "HKEY_LOCAL_MACHINE.json.lock"}));
}

TEST(FileRegistry, UnreadableHiveIsLeftAlone)
{
    std::string root = QVR::Test::makeTempDir();
    writeWholeFile(root + "/HKEY_LOCAL_MACHINE.json", "{ not json");
    QVR::OS::cFileRegistry registry(root);
    std::string value;
    EXPECT_FALSE(registry.readString("HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B", value));
    EXPECT_FALSE(registry.writeString("HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B", "c"));
    EXPECT_FALSE(registry.deleteKeyTree("HKEY_LOCAL_MACHINE\\SOFTWARE\\A"));
    EXPECT_EQ(readWholeFile(root + "/HKEY_LOCAL_MACHINE.json"), "{ not json");
}

TEST(FileRegistry, RootComesFromTheEnvironment)
{
    std::string root = QVR::Test::makeTempDir();
    cScopedEnvironment environment;
    environment.set("QVR_REGISTRY_ROOT", root);
    EXPECT_EQ(QVR::OS::cFileRegistry().getRootFolder(), root);
    environment.unset("QVR_REGISTRY_ROOT");
    environment.set("QVR_FOLDER_CONFIG", root + "/cfg");
    EXPECT_EQ(QVR::OS::cFileRegistry().getRootFolder(), root + "/cfg/QVR Audio/registry");
}

// Programs are looked up in the absolute folders of PATH alone: an empty or relative element would
// name the working folder (posix_spawnp and shells take an empty one so), which may be anybody's.
TEST(ProgramLookup, OnlyAbsolutePathFoldersAreSearched)
{
    namespace fs = std::filesystem;
    const std::string root = QVR::Test::makeTempDir();
    for (const std::string& folder : {root + "/bin", root + "/work", root + "/work/rel"})
    {
        writeWholeFile(folder + "/qvr-tool", "#!/bin/sh\n");
        fs::permissions(folder + "/qvr-tool", fs::perms(0755));
    }
    writeWholeFile(root + "/plain/qvr-tool", "not executable");
    const std::pair<std::string, std::string> cases[] = {
        {root + "/bin", root + "/bin/qvr-tool"},
        {root + "/bin/", root + "/bin/qvr-tool"},
        {":" + root + "/bin", root + "/bin/qvr-tool"},
        {"rel:.:" + root + "/bin", root + "/bin/qvr-tool"},
        {root + "/plain:" + root + "/bin", root + "/bin/qvr-tool"},
        {":rel:.::", ""},
        {root + "/missing", ""},
    };
    cScopedEnvironment environment;
    const fs::path saved = fs::current_path();
    fs::current_path(root + "/work");
    for (const auto& [path, found] : cases)
    {
        environment.set("PATH", path);
        EXPECT_EQ(QVR::OS::findProgram("qvr-tool"), found) << path;
        EXPECT_EQ(QVR::OS::searchPath("qvr-tool"), found) << path;
        EXPECT_EQ(QVR::OS::isProgramAvailable("qvr-tool"), !found.empty()) << path;
    }
    EXPECT_EQ(QVR::OS::findProgram("rel/qvr-tool"), "rel/qvr-tool") << "a name with a slash is taken as given";
    fs::current_path(saved);
}

// A held folder reaches what is below it through no link and out of it by no name, and removing
// a file never removes a folder: the extraction journal's steps rely on both.
TEST(FolderHandle, BelowItNoLinkIsFollowedAndNoFolderRemovedAsAFile)
{
    const std::string root = QVR::Test::makeTempDir();
    std::filesystem::create_directories(root + "/held/a/b/c");
    std::filesystem::create_directories(root + "/outside/c");
    writeWholeFile(root + "/held/a/file.txt", "file");
    std::filesystem::create_directory_symlink(root + "/outside", root + "/held/a/link");
    std::filesystem::create_directory_symlink(root + "/outside", root + "/held/top-link");
    QVR::OS::cFolderHandle held;
    ASSERT_EQ(QVR::OS::cFolderHandle::open(root + "/held", held), 0);

    const std::pair<const char*, int> cases[] = {
        {"a/b/c", 0},           {"a/./b", 0},         {"", 0},
        {"a/link", ELOOP},      {"a/link/c", ELOOP},  {"top-link", ELOOP},
        {"a/file.txt", ENOTDIR}, {"a/missing/c", ENOENT},
        {"a/../a", EXDEV},      {"..", EXDEV},        {"/tmp", EXDEV},
    };
    for (const auto& [relative, expected] : cases)
    {
        QVR::OS::cFolderHandle below;
        EXPECT_EQ(held.openBelow(relative, below), expected) << relative;
        EXPECT_EQ(below.isOpen(), expected == 0) << relative;
    }

    QVR::OS::cFolderHandle a;
    ASSERT_EQ(held.openBelow("a", a), 0);
    EXPECT_EQ(a.removeFile("b"), EISDIR);
    const int notEmpty = a.removeEmptyFolder("b");
    EXPECT_TRUE(notEmpty == ENOTEMPTY || notEmpty == EEXIST) << notEmpty;
    EXPECT_EQ(a.removeFile("link"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(root + "/outside/c"));
    std::string real;
    ASSERT_EQ(a.realPath(real), 0);
    EXPECT_EQ(real, std::filesystem::canonical(root + "/held/a").string());
    std::filesystem::remove_all(root);
}

// A lock folder deeper than a socket address can name (107 bytes) still carries local messages: the
// socket is reached through its folder held open.
TEST(LocalMessages, ALockFolderDeeperThanASocketAddressStillCarriesThem)
{
    const std::string root = QVR::Test::makeTempDir();
    const std::string deep = root + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    std::filesystem::create_directories(deep);
    std::filesystem::permissions(deep, std::filesystem::perms(0700));
    cScopedEnvironment environment;
    environment.set("QVR_FOLDER_LOCKS", deep);

    std::mutex lock;
    std::condition_variable arrived;
    std::string received;
    QVR::OS::cLocalMessageServer server("deep channel", [&](const std::string& iText) {
        std::lock_guard<std::mutex> hold(lock);
        received = iText;
        arrived.notify_all();
    });
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    EXPECT_EQ(QVR::OS::sendLocalMessage("deep channel", "hello from afar"), 0);
    std::unique_lock<std::mutex> hold(lock);
    EXPECT_TRUE(arrived.wait_for(hold, std::chrono::seconds(30), [&] { return !received.empty(); }));
    EXPECT_EQ(received, "hello from afar");
    bool socketInDeepFolder = false;
    for (const auto& entry : std::filesystem::directory_iterator(deep))
        socketInDeepFolder |= entry.is_socket();
    EXPECT_TRUE(socketInDeepFolder) << "the socket lies in the lock folder itself";
}

namespace
{
    // Sockets bound at paths, left open (a live server) or closed (its process gone).
    struct cBoundSockets
    {
        std::vector<int> fOpen;
        void bind(const std::string& iPath, int iType, bool iLive)
        {
            const QVR::OS::cLocalSocketAddress address(iPath);
            const int descriptor = ::socket(AF_UNIX, iType | SOCK_CLOEXEC, 0);
            EXPECT_TRUE(address.isValid() && descriptor >= 0) << iPath;
            EXPECT_EQ(::bind(descriptor, address.get(), address.size()), 0) << iPath << ": " << std::strerror(errno);
            if (iType == SOCK_STREAM)
            {
                EXPECT_EQ(::listen(descriptor, 0), 0);
            }
            if (iLive)
                fOpen.push_back(descriptor);
            else
                ::close(descriptor);
        }
        ~cBoundSockets()
        {
            for (const int descriptor : fOpen)
                ::close(descriptor);
        }
    };
}

// The sweeps of stale socket files delete what this probe calls refused: only a socket file whose
// process has gone refuses; a live server (even one whose queue is full), a socket of the other
// type and a missing file do not. A path longer than an address holds is probed through its folder.
TEST(LocalSocketProbe, OnlyASocketFileWithoutAServerRefuses)
{
    const std::string root = QVR::Test::makeTempDir();
    const std::string deep = root + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    std::filesystem::create_directories(deep);
    cBoundSockets sockets;
    std::vector<int>& open = sockets.fOpen;
    const auto bound = [&](const std::string& iPath, int iType, bool iLive) { sockets.bind(iPath, iType, iLive); };
    bound(root + "/live-stream.sock", SOCK_STREAM, true);
    bound(root + "/gone-stream.sock", SOCK_STREAM, false);
    bound(root + "/live-datagram.sock", SOCK_DGRAM, true);
    bound(root + "/gone-datagram.sock", SOCK_DGRAM, false);
    bound(deep + "/gone-stream.sock", SOCK_STREAM, false);
    // A server that accepts nothing: its queue fills with waiting clients.
    const std::string full = root + "/full-stream.sock";
    bound(full, SOCK_STREAM, true);
    const QVR::OS::cLocalSocketAddress fullAddress(full);
    for (int i = 0; i < 1000; ++i)
    {
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(client, 0);
        open.push_back(client);
        if (::connect(client, fullAddress.get(), fullAddress.size()) != 0)
        {
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
            break;
        }
    }

    struct tCase
    {
        std::string fPath;
        int fType;
        bool fRefuses;
    };
    const tCase cases[] = {
        {root + "/live-stream.sock", SOCK_STREAM, false},
        {root + "/gone-stream.sock", SOCK_STREAM, true},
        {root + "/live-datagram.sock", SOCK_DGRAM, false},
        {root + "/gone-datagram.sock", SOCK_DGRAM, true},
        {root + "/live-stream.sock", SOCK_DGRAM, false},
        {full, SOCK_STREAM, false},
        {root + "/missing.sock", SOCK_STREAM, false},
        {deep + "/gone-stream.sock", SOCK_STREAM, true},
    };
    for (const tCase& c : cases)
    {
        EXPECT_EQ(QVR::OS::socketRefusesConnection(c.fPath, c.fType), c.fRefuses)
            << c.fPath << (c.fType == SOCK_STREAM ? " as a stream" : " as datagrams");
    }
    std::filesystem::remove_all(root);
}

// One listing of a private folder removes what ended processes left there: lock files nobody
// holds, and sockets of the given kind and name nobody serves. What a live process holds or
// serves, and anything else (a link, a plain file of a socket's name, another socket's name),
// stays.
TEST(LockFolderSweep, OneListingRemovesOnlyWhatNoLiveProcessHolds)
{
    namespace fs = std::filesystem;
    cScopedEnvironment environment;
    const std::string locks = QVR::Test::makeTempDir() + "/locks";
    environment.set("QVR_FOLDER_LOCKS", locks);
    QVR::OS::cInterProcessLock held("held");
    ASSERT_TRUE(held.enter(0));
    writeWholeFile(locks + "/stale.lock", "");
    writeWholeFile(locks + "/other.lock", "");
    fs::create_symlink(locks + "/other.lock", locks + "/link.lock");
    writeWholeFile(locks + "/msg-file.sock", "");
    cBoundSockets sockets;
    sockets.bind(locks + "/msg-gone.sock", SOCK_STREAM, false);
    sockets.bind(locks + "/msg-live.sock", SOCK_STREAM, true);
    sockets.bind(locks + "/other-gone.sock", SOCK_STREAM, false);
    sockets.bind(locks + "/msg-datagram.sock", SOCK_DGRAM, false);

    // Sockets only, probed as datagrams: the lock files stay, and so does the live stream socket.
    QVR::OS::tStaleEntries removed = QVR::OS::removeStaleEntries(locks, false, "msg-", SOCK_DGRAM);
    EXPECT_EQ(removed.fLockFiles, 0);
    EXPECT_EQ(removed.fSockets, 2);
    EXPECT_TRUE(fs::exists(locks + "/stale.lock"));
    EXPECT_TRUE(fs::exists(locks + "/msg-live.sock"));
    // Both kinds in one listing.
    sockets.bind(locks + "/msg-gone.sock", SOCK_STREAM, false);
    removed = QVR::OS::removeStaleEntries(locks, true, "msg-", SOCK_STREAM);
    EXPECT_EQ(removed.fLockFiles, 2);
    EXPECT_EQ(removed.fSockets, 1);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(locks))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"held.lock", "link.lock", "msg-file.sock", "msg-live.sock",
                                           "other-gone.sock"}));
    // The held lock still excludes.
    QVR::OS::cInterProcessLock again("held");
    EXPECT_FALSE(again.enter(0));
    // A missing folder has nothing.
    removed = QVR::OS::removeStaleEntries(locks + "/missing", true, "msg-", SOCK_STREAM);
    EXPECT_EQ(removed.fLockFiles + removed.fSockets, 0);
}

// The lock, temporary and socket folders are chosen by one rule: the first place that is this
// user's alone and serves; every place passed over is told once a process (naming it and why),
// also those passed over before anybody listened; without a place, the error names every refusal.
TEST(PrivateFolder, TheFirstPlaceOfThisUserAloneThatServesIsChosenAndEachPassedOverIsToldOnce)
{
    namespace fs = std::filesystem;
    cScopedEnvironment environment;
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "TMPDIR", "HOME"})
        environment.unset(name);
    const std::string root = QVR::Test::makeTempDir();
    struct tCase
    {
        const char* fName;
        unsigned fRuntimeMode;
        bool fRuntimeServes;
        bool fCacheOfThisUser;    // else XDG_CACHE_HOME is the shared folder and ~/.cache a file
        const char* fAtSharedName;  // "" or "link"
        const char* fChosen;        // "runtime", "cache", "shared" or "" (none)
        std::vector<std::string> fToldAbout;  // a piece of each refusal told
    };
    const tCase cases[] = {
        {"the runtime folder of this user", 0700, true, true, "", "runtime", {}},
        {"a runtime folder open to all", 01777, true, true, "", "cache", {"/runtime is not this user's alone"}},
        {"a runtime folder that does not serve", 0700, false, true, "", "cache", {"/runtime/qvr-test cannot serve"}},
        {"no folder of this user but the shared one", 01777, true, false, "", "shared",
         {"/runtime is not this user's alone", "/shared is not this user's alone",
          "/home/.cache is not this user's alone"}},
        {"a link planted at the shared name", 01777, true, false, "link", "",
         {"/runtime is not this user's alone", "/shared is not this user's alone",
          "/home/.cache is not this user's alone", "/shared/qvr-test-shared is not a folder owned by this user"}},
    };
    int round = 0;
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        const std::string base = root + "/case" + std::to_string(round++);
        const std::string runtime = base + "/runtime", shared = base + "/shared", home = base + "/home";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms(c.fRuntimeMode));
        fs::create_directories(shared);
        fs::permissions(shared, fs::perms(01777));
        environment.set("XDG_RUNTIME_DIR", runtime);
        environment.set("TMPDIR", shared);
        environment.set("HOME", home);
        if (c.fCacheOfThisUser)
            environment.unset("XDG_CACHE_HOME");
        else
        {
            environment.set("XDG_CACHE_HOME", shared);
            writeWholeFile(home + "/.cache", "not a folder");
        }
        if (std::string(c.fAtSharedName) == "link")
        {
            fs::create_directories(base + "/elsewhere");
            fs::create_directory_symlink(base + "/elsewhere", shared + "/qvr-test-shared");
        }
        QVR::OS::tPrivateFolderPlaces places;
        places.fWhat = "test folder";
        places.fName = "qvr-test";
        places.fInRuntimeFolder = true;
        places.fSharedName = "qvr-test-shared";
        places.fServes = [&](const std::string& iFolder) {
            return !c.fRuntimeServes && iFolder == runtime + "/qvr-test" ? iFolder + " cannot serve" : std::string();
        };
        // Nobody listens for the first choice (what earlier choices of this process told is gone):
        // what it passed over waits for the notice.
        QVR::OS::setPrivateFolderNotice([](const std::string&) {});
        QVR::OS::setPrivateFolderNotice(nullptr);
        std::string folder, error;
        const bool found = QVR::OS::choosePrivateFolder(places, folder, error);
        std::vector<std::string> told;
        QVR::OS::setPrivateFolderNotice([&](const std::string& iText) { told.push_back(iText); });
        EXPECT_EQ(QVR::OS::choosePrivateFolder(places, folder, error), found);
        QVR::OS::setPrivateFolderNotice(nullptr);

        const std::string chosen = c.fChosen;
        const std::string expected = chosen == "runtime" ? runtime + "/qvr-test"
                                     : chosen == "cache" ? home + "/.cache/qvr-test"
                                     : chosen == "shared" ? shared + "/qvr-test-shared"
                                                          : "";
        EXPECT_EQ(found, !expected.empty()) << error;
        EXPECT_EQ(folder, expected);
        if (found)
        {
            EXPECT_EQ(unsigned(fs::symlink_status(expected).permissions()) & 07777, 0700u);
        }
        else
        {
            // What stood there is as it was, and the error names every refusal.
            EXPECT_TRUE(fs::is_symlink(shared + "/qvr-test-shared"));
            EXPECT_EQ(error.rfind("no test folder of this user (", 0), 0u) << error;
        }
        EXPECT_EQ(told.size(), c.fToldAbout.size()) << ::testing::PrintToString(told);
        for (const std::string& piece : c.fToldAbout)
        {
            size_t times = 0;
            for (const std::string& text : told)
                times += text.rfind("passed over for the test folder: ", 0) == 0 && text.find(piece) != std::string::npos;
            EXPECT_EQ(times, 1u) << piece << " in " << ::testing::PrintToString(told);
            if (!found)
            {
                EXPECT_NE(error.find(piece), std::string::npos) << error;
            }
        }
    }
}

