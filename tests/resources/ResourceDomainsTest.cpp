// Domain resolution: the built-in table, redirections and overrides in their order, the per-user
// folder, caching, pinned domains and the registry values they leave.

#include "ResourceTestFixture.h"

#include "platform/os/Environment.h"
#include "platform/os/SystemError.h"

using QVR::Test::cResourceTest;
using QVR::Test::writeWholeFile;

namespace
{
    // Starts and ends with a slash, so fRoot + kAppFolder + "config.txt" is a full path without a
    // separator added. The redirection tests write their config.txt here, in the installer's own
    // app folder.
    const std::string kAppFolder = "/CommonData/QVR Audio/QVR Online Installer/App/";

    class ResourceDomains : public cResourceTest
    {
    };

    // One lookup and its answer: fDomain and fSpec go to path(), and the result must equal fRoot +
    // fExpected. A null fSpec asks for the domain's folder itself, so fExpected then ends with a
    // slash.
    struct tDomainCase
    {
        const char* fDomain;
        const char* fSpec;
        std::string fExpected;  // below the test root
    };
}

TEST_F(ResourceDomains, BuiltInFolderOfEveryDomain)
{
    // A name before the slash replaces the product in the folder: "Other Product/app" ends in
    // Other Product/App/ where plain "app" has QVR Online Installer. "app_pw" ends in Vornate
    // Drums though no product is named, and "vst", "desktop" and "temp" carry no product at all.
    // The second "user" row shows a backslash in a spec turned into a slash.
    const tDomainCase cases[] = {
        {"app", nullptr, kAppFolder},
        {"app", "Boot.lua", kAppFolder + "Boot.lua"},
        {"sound", nullptr, "/CommonData/QVR Audio/QVR Online Installer/Sound Data/"},
        {"luasystem", nullptr, "/CommonData/QVR Audio/QVR Online Installer/LuaSystem/"},
        {"Other Product/app", nullptr, "/CommonData/QVR Audio/Other Product/App/"},
        {"user", "Settings/do_trace.txt", "/Documents/QVR Online Installer/Settings/do_trace.txt"},
        {"user", "Settings\\a.txt", "/Documents/QVR Online Installer/Settings/a.txt"},
        {"extmidi", nullptr, "/Documents/QVR Online Installer/External MIDI Files/"},
        {"logs", nullptr, "/Documents/QVR Online Installer Logs/"},
        {"prg", nullptr, "/Programs/QVR Audio/QVR Online Installer/"},
        {"prg_x86", nullptr, "/Programs86/QVR Audio/QVR Online Installer/"},
        {"cache", nullptr, "/Cache/QVR Audio/Caches/QVR Online Installer/"},
        {"vst", nullptr, "/vst/"},
        {"vst3", nullptr, "/vst3/"},
        {"aax", nullptr, "/Common/Avid/Audio/Plug-ins/"},
        {"rtas", nullptr, "/Common86/DigiDesign/DAE/Plug-ins/"},
        {"app_pw", nullptr, "/Programs86/QVR Audio/Vornate Drums/"},
        {"desktop", nullptr, "/Desktop/"},
        {"startmenu_prg", nullptr, "/StartMenu/"},
        {"temp", "x.bin", "/tmp/x.bin"},
        {"binary", nullptr, "/bin/"},
    };
    for (const auto& item : cases)
        EXPECT_EQ(path(item.fDomain, item.fSpec), fRoot + item.fExpected) << item.fDomain;
    EXPECT_TRUE(fLog.contains("Domain app = " + fRoot + kAppFolder));
}

TEST_F(ResourceDomains, RawAndEmptyDomainsUseTheSpecItself)
{
    EXPECT_EQ(path("raw", "/data/some\\file.txt"), "/data/some/file.txt");
    EXPECT_EQ(path("", "folder\\file.txt"), "folder/file.txt");
    // "raw" has no folder to leave, so a spec that climbs passes through here, while "../secret"
    // in "user" is refused by the next test.
    EXPECT_EQ(path("raw", "../outside"), "../outside");
}

TEST_F(ResourceDomains, SpecsThatLeaveTheirDomainAreRefused)
{
    // The ways out of a folder: climbing at once, climbing further than the spec went down
    // ("Settings/../../x" goes one down and two up), an absolute path, and the same with
    // backslashes.
    for (const char* spec : {"../secret", "Settings/../../x", "..", "/etc/passwd", "\\..\\x", "a\\..\\..\\b"})
    {
        std::string error = errorOf([&] { path("user", spec); });
        // The error quotes the spec as it was given, so "\\..\\x" must come back with its
        // backslashes and not in the slash form used for paths.
        EXPECT_EQ(error, std::string("getResourcePath: the resource spec leaves its domain folder: user:") + spec);
    }
    // Dots inside a longer name are no ".." element: "a..b" and "..c" are ordinary names and must
    // pass. The domain name is held to the rule as well, so "../x/app" fails.
    EXPECT_EQ(path("user", "a..b/..c"), fRoot + "/Documents/QVR Online Installer/a..b/..c");
    EXPECT_NE(errorOf([&] { path("../x/app"); }), "");
}

// "." and ".." are settled by text, so a link inside the folder cannot change where ".." leads.
TEST_F(ResourceDomains, DotElementsThatStayInsideTheDomainResolve)
{
    const std::string user = "/Documents/QVR Online Installer/";
    std::filesystem::create_directories(fRoot + user);
    // Were ".." to follow the link, "linked/../file.txt" would lead to the parent of Desktop,
    // which is the test root. Settled by text it stays in the user folder.
    std::filesystem::create_symlink(fRoot + "/Desktop", fRoot + user + "linked");
    // A spec that ends in a dot element names a folder, so the result keeps a closing slash:
    // "a/b/.." gives "a/". In "a//../b.txt" the ".." takes "a" away together with both slashes,
    // while "a//b", which has no dot element, keeps its double slash.
    const tDomainCase cases[] = {
        {"user", "sub/../file.txt", user + "file.txt"},
        {"user", "./a.txt", user + "a.txt"},
        {"user", "a/./b/../c.txt", user + "a/c.txt"},
        {"user", "a\\..\\b.txt", user + "b.txt"},
        {"user", "a/b/..", user + "a/"},
        {"user", "a/.", user + "a/"},
        {"user", "sub/..", user},
        {"user", "sub/../", user},
        {"user", "linked/../file.txt", user + "file.txt"},
        {"user", "a//../b.txt", user + "b.txt"},
        {"user", "a//b", user + "a//b"},
        {"app", "Scripts/../Boot.lua", kAppFolder + "Boot.lua"},
    };
    for (const auto& item : cases)
        EXPECT_EQ(path(item.fDomain, item.fSpec), fRoot + item.fExpected) << item.fSpec;
    EXPECT_EQ(path("", "a/../b.txt"), "b.txt");
    // An empty domain still settles dots and refuses to climb above its start: "a/../../b.txt"
    // goes one down and two up. This differs from "raw", where a leading ".." is let through.
    EXPECT_NE(errorOf([&] { path("", "a/../../b.txt"); }), "");
}

TEST_F(ResourceDomains, UnknownSystemDomainFails)
{
    EXPECT_EQ(errorOf([&] { path("au"); }), "getSystemPath: Unknown domain: au");
    EXPECT_EQ(errorOf([&] { path("gbi"); }), "getSystemPath: Unknown domain: gbi");
    // Nothing was cached: once the domain is pinned it resolves.
    fInstance->setDomainPath("au", L"/plugins/au/");
    EXPECT_EQ(path("au", "x"), "/plugins/au/x");
}

TEST_F(ResourceDomains, MissingKnownFolderFailsWithTheSystemText)
{
    // With the fake folder cleared the lookup fails with ENOENT, whose number is the [2] at the
    // end of the message. The text is asked of errorText because the system's wording can differ
    // between platforms.
    fFolders.clearFolder(QVR::OS::eKnownFolder_Desktop);
    EXPECT_EQ(errorOf([&] { path("desktop"); }),
              "getSystemPath: SHGetSpecialFolderPath: desktop : " + QVR::OS::errorText(ENOENT) + " [2]");
}

// With "installData" beside the program and a "config.txt", each domain form takes its own road.
TEST_F(ResourceDomains, ResolutionOrderOfRedirections)
{
    std::filesystem::create_directories(fRoot + "/bin/installData/installData_user");
    std::filesystem::create_directories(fRoot + "/bin/installData/installData_app");
    // Both roads stand open at once: folders beside the program for "user" and "app", and a
    // config.txt record for "user" alone. That is why "NOOVERRIDEapp" ends in the built-in folder
    // and "NOOVERRIDEuser" in the redirected one.
    writeWholeFile(fRoot + kAppFolder + "config.txt", "user," + fRoot + "/Redirected\n");

    // The plain name takes the installData folder first. NOOVERRIDE skips that folder and reaches
    // the config.txt record, and NOREDIRECT skips both. A name with a product before the slash
    // does not take the installData folder even without a prefix, as "QVR Online Installer/user"
    // shows.
    const tDomainCase cases[] = {
        {"user", nullptr, "/bin/installData/installData_user/"},
        {"NOOVERRIDEuser", nullptr, "/Redirected/"},
        {"NOREDIRECTuser", nullptr, "/Documents/QVR Online Installer/"},
        {"QVR Online Installer/user", nullptr, "/Redirected/"},
        {"QVR Online Installer/NOOVERRIDEuser", nullptr, "/Redirected/"},
        {"QVR Online Installer/NOREDIRECTuser", nullptr, "/Documents/QVR Online Installer/"},
        {"app", nullptr, "/bin/installData/installData_app/"},
        {"QVR Online Installer/NOREDIRECTapp", nullptr, kAppFolder},
        {"NOOVERRIDEapp", nullptr, kAppFolder},
    };
    for (const auto& item : cases)
        EXPECT_EQ(path(item.fDomain, item.fSpec), fRoot + item.fExpected) << item.fDomain;

    // The log tells the two roads apart by "overridden" and "redirected". The product stands
    // before the slash and is empty for a plain domain, hence "/user".
    EXPECT_TRUE(fLog.contains("Domain overridden: /user = " + fRoot + "/bin/installData/installData_user/"));
    EXPECT_TRUE(fLog.contains("Domain redirected: /user = " + fRoot + "/Redirected/"));
    EXPECT_TRUE(fLog.contains("Domain redirected: QVR Online Installer/user = " + fRoot + "/Redirected/"));
}

TEST_F(ResourceDomains, ConfigRecordsWithLineBreakBarsAndBackslashes)
{
    // One line with two records parted by a bar, a quoted folder with a backslash, and a CRLF at
    // the end. The result must have lost the quotes, turned the backslash and gained a closing
    // slash: "/Data/".
    writeWholeFile(fRoot + kAppFolder + "config.txt", "user,\"" + fRoot + "\\Data\"|app," + fRoot + "/App/\r\n");
    writeWholeFile(fRoot + "/CommonData/QVR Audio/Other Product/App/config.txt", "user," + fRoot + "/Data");
    // The user id comes from the installer's user domain, which is redirected too.
    writeWholeFile(fRoot + "/Data/user.csv", "1234,rest\n");

    EXPECT_EQ(path("user"), fRoot + "/Data/");
    EXPECT_EQ(path("app"), fRoot + "/App/");
    // Two files work together here: the other product's config.txt leads to /Data, and the id is
    // what stands before the first comma in /Data/user.csv, which gives /Data/1234/.
    EXPECT_EQ(path("Other Product/user"), fRoot + "/Data/1234/");
}

TEST_F(ResourceDomains, IgnoreRecordsCountOnlyBeforeTheDomainRecord)
{
    // "Before" stands above the user record and counts, "After" stands below it and does not.
    // "sound" has no folder record at all, so its exclusion counts wherever it stands.
    writeWholeFile(fRoot + kAppFolder + "config.txt",
                   "userIGNORE,Before\nuser," + fRoot + "/U\nuserIGNORE,After\nsoundIGNORE,Samples\n");
    path("user");
    EXPECT_EQ(fInstance->getScanExclusions("user"), std::vector<std::wstring>{L"Before"});
    path("sound");
    EXPECT_EQ(fInstance->getScanExclusions("sound"), std::vector<std::wstring>{L"Samples"});
    EXPECT_TRUE(fInstance->getScanExclusions("cache").empty());
    // Every resource name of a domain reads the file again and appends again.
    path("NOOVERRIDEuser");
    EXPECT_EQ(fInstance->getScanExclusions("user"), (std::vector<std::wstring>{L"Before", L"Before"}));
}

TEST_F(ResourceDomains, ConfigRecordWithoutFolderIsIgnored)
{
    // A quoted empty folder is as good as none. Such a record does not end the search: the second
    // "cache" record still redirects, while "user", with no other record, keeps its built-in
    // folder.
    writeWholeFile(fRoot + kAppFolder + "config.txt", "user,\ncache,\"\"\ncache," + fRoot + "/C\n");
    EXPECT_EQ(path("user"), fRoot + "/Documents/QVR Online Installer/");
    EXPECT_EQ(path("cache"), fRoot + "/C/");
    EXPECT_TRUE(fLog.contains("Domain redirected: WARNING: the record for \"user\" in config.txt has no folder. Ignoring it"));
}

TEST_F(ResourceDomains, UserIdFolderIsSeededFromTheDefaultFolder)
{
    writeWholeFile(fRoot + "/Documents/QVR Online Installer/user.csv", "1234\n");
    // "-1" is the folder used when there is no usable id. Resolving the domain with the id 1234
    // copies this tree to the folder 1234, so the later read finds "defaults" there.
    writeWholeFile(fRoot + "/Documents/Other Product/-1/Settings/prefs.txt", "defaults");

    EXPECT_EQ(path("Other Product/user"), fRoot + "/Documents/Other Product/1234/");
    EXPECT_EQ(QVR::Test::readWholeFile(fRoot + "/Documents/Other Product/1234/Settings/prefs.txt"), "defaults");
    EXPECT_EQ(fInstance->getUserFolder(), L"1234/");
    // The installer itself and the drum product have no user-id folder.
    EXPECT_EQ(path("QVR Online Installer/user"), fRoot + "/Documents/QVR Online Installer/");
    EXPECT_EQ(path("Vornate Drums/user"), fRoot + "/Documents/Vornate Drums/");
}

TEST_F(ResourceDomains, UserIdsThatAreNotPlainNamesFallBack)
{
    for (const std::string id : {"..", "../../etc", "a/b", "x\\y", "\"\"", ""})
    {
        // A new instance for each id, because a resolved domain stays cached and a shared instance
        // would keep answering with the folder of the first id.
        cIOResourceInstance instance;
        writeWholeFile(fRoot + "/Documents/QVR Online Installer/user.csv", id + "\n");
        EXPECT_EQ(ConvertToUTF8(instance.getResourcePath("Other Product/user", nullptr)),
                  fRoot + "/Documents/Other Product/-1/")
            << id;
    }
}

TEST_F(ResourceDomains, ResolutionIsCachedUntilPinned)
{
    EXPECT_EQ(path("user"), fRoot + "/Documents/QVR Online Installer/");
    // The redirection appears after "user" was resolved, so that name keeps its old folder.
    // "NOOVERRIDEuser" is cached under its own name, is resolved here for the first time and so
    // sees the new record. Pinning then replaces even the cached answer.
    writeWholeFile(fRoot + kAppFolder + "config.txt", "user," + fRoot + "/Later\n");
    EXPECT_EQ(path("user"), fRoot + "/Documents/QVR Online Installer/");
    EXPECT_EQ(path("NOOVERRIDEuser"), fRoot + "/Later/");

    fInstance->setDomainPath("user", utf8ToWide(fRoot + "/Pinned/"));
    EXPECT_EQ(path("user", "a"), fRoot + "/Pinned/a");
}

TEST_F(ResourceDomains, PinningDropsPrefixedVariantsAndWritesPluginFolders)
{
    // This old uninstall entry is missing from the expected map below, so pinning the plug-in
    // folder has to remove it.
    fRegistry.writeString(
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Glimmerax Inno Setup_is1\\DisplayName",
        "old");
    // The prefixed names must be resolved first, so that there are cached entries for pinning to
    // clear. Left in place, they would go on answering with the old folder.
    EXPECT_EQ(path("QVR Online Installer/NOOVERRIDEvst_x86"), fRoot + "/vst/");
    EXPECT_EQ(path("QVR Online Installer/NOREDIRECTvst_x86"), fRoot + "/vst/");

    fInstance->setDomainPath("QVR Online Installer/vst_x86", L"/plugins/VST/");
    EXPECT_EQ(path("QVR Online Installer/vst_x86"), "/plugins/VST/");
    EXPECT_TRUE(fLog.contains("clearing fDomainPaths:QVR Online Installer/NOOVERRIDEvst_x86"));
    EXPECT_TRUE(fLog.contains("clearing fDomainPaths:QVR Online Installer/NOREDIRECTvst_x86"));

    // Pinning "vst_x86" writes the folder for two products, in the 32-bit view (Wow6432Node) and
    // without the closing slash. The whole registry is compared, so an extra value fails as well.
    const std::map<std::string, std::string> expected = {
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\QVR Audio\\QVR Online Installer\\VSTPath", "/plugins/VST"},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\QVR Audio\\Glimmerax\\VSTPath", "/plugins/VST"},
    };
    EXPECT_EQ(fRegistry.getAllValues(), expected);

    // The drum product's folder only for its own domain form; other forms write nothing.
    fInstance->setDomainPath("Vornate Drums/app_pw", L"/drums/");
    fInstance->setDomainPath("vst", L"/elsewhere/");
    auto values = fRegistry.getAllValues();
    // Two values from the first pin and one InstallPath for the drum product make three. Pinning
    // plain "vst" added none.
    EXPECT_EQ(values.size(), 3u);
    EXPECT_EQ(values["HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\QVR Audio\\Vornate Drums\\InstallPath"], "/drums");
}

TEST_F(ResourceDomains, RegistryFoldersComeBeforeKnownFolders)
{
    // The folders have to exist, because a registry value counts only when the folder it names is
    // there.
    std::filesystem::create_directories(fRoot + "/regvst");
    std::filesystem::create_directories(fRoot + "/steinberg");
    const std::string view32 = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\";
    const std::string view64 = "HKEY_LOCAL_MACHINE\\SOFTWARE\\";

    // A value naming a missing folder falls through silently.
    fRegistry.writeString(view64 + "QVR Audio\\Vornate Drums\\VSTPath", fRoot + "/missing");
    fRegistry.writeString(view64 + "VST\\VSTPluginsPath", fRoot + "/steinberg");
    fRegistry.writeString(view32 + "QVR Audio\\Vornate Drums\\VSTPath", fRoot + "/regvst/");
    // "vst" reads the 64-bit view: the product's value names a missing folder, so the general
    // VSTPluginsPath answers. "vst_x86" finds its own value in the 32-bit view.
    EXPECT_EQ(ConvertToUTF8(computeSystemPath("vst")), fRoot + "/steinberg/");
    EXPECT_EQ(ConvertToUTF8(computeSystemPath("vst_x86")), fRoot + "/regvst/");

    fRegistry.writeString(view32 + "QVR Audio\\Vornate Drums\\InstallPath", fRoot + "/regvst");
    EXPECT_EQ(path("app_pw"), fRoot + "/regvst/");
}

TEST_F(ResourceDomains, SystemPathOverrides)
{
    std::filesystem::create_directories(fRoot + "/LogsHere");
    // Used exactly as given: without a separator the override runs into the next name.
    overrideSystemPath("logs", utf8ToWide(fRoot + "/LogsHere"));
    EXPECT_EQ(path("logs"), fRoot + "/LogsHereQVR Online Installer Logs/");
    EXPECT_TRUE(fLog.contains("overrideSystemPath: system domain: \"logs\" path: \"" + fRoot + "/LogsHere\""));

    // An override to a folder that does not exist is dropped with a warning, and the domain goes
    // on to its built-in folder.
    overrideSystemPath("user", utf8ToWide(fRoot + "/nowhere/"));
    EXPECT_TRUE(fLog.contains("overrideSystemPath: WARNING: the supplied path \"" + fRoot +
                              "/nowhere/\" does not exist. Ignoring override"));
    EXPECT_EQ(path("user"), fRoot + "/Documents/QVR Online Installer/");
}

// The real known-folder layer, steered by its environment override.
TEST_F(ResourceDomains, ConfigRedirect)
{
    std::string root = QVR::Test::makeTempDir();
    QVR::OS::setEnvironmentVariable("QVR_FOLDER_COMMON_APPDATA", root);
    // Without the fakes the lookup goes to the real layer, which takes the common data folder from
    // the variable set above. The instance below is made after this switch.
    QVR::OS::setKnownFolders(nullptr);  // the fixture restores its fakes afterwards
    writeWholeFile(root + "/QVR Audio/QVR Online Installer/App/config.txt", "user," + root + "/Data\n");

    cIOResourceInstance instance;
    EXPECT_EQ(ConvertToUTF8(instance.getResourcePath("user", nullptr)), root + "/Data/");
    EXPECT_TRUE(fLog.contains("Domain redirected: /user = " + root + "/Data/"));
    // The environment belongs to the whole process, so the variable must go, or later tests would
    // look for their common data folder in this root.
    QVR::OS::unsetEnvironmentVariable("QVR_FOLDER_COMMON_APPDATA");
}
