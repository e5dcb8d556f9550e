// Domain names to folders: overrides, "installData" beside the program, "config.txt", the built-in
// table, the known folders and the registry.

#include "PendingExtractions.h"
#include "ReplaceSiblings.h"
#include "TavrinResources.h"

#include "platform/common/CsvTable.h"
#include "platform/common/Exceptions.h"
#include "platform/common/FileUtils.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TraceScope.h"
#include "platform/os/FileRegistry.h"
#include "platform/os/KnownFolders.h"
#include "platform/os/SystemError.h"

#include <boost/filesystem/operations.hpp>

#include <unordered_map>

namespace fs = boost::filesystem;

namespace
{
    // Serves as a folder name, a registry product name and an app name, so changing the text moves
    // all three at once.
    const char* const kVornateDrums = "Vornate Drums";
    // "NOREDIRECT" and "NOOVERRIDE" both have ten letters, so one length serves to test for either
    // prefix and to cut it off.
    const size_t kPrefixLength = 10;

    // Guards the override map below, which all threads and all service instances share. Take it
    // before every use of the map.
    std::mutex gOverridesMutex;
    // The map is built at the first call, so code that runs before main can already set an
    // override.
    std::unordered_map<std::string, std::wstring>& systemPathOverrides()
    {
        static std::unordered_map<std::string, std::wstring> overrides;
        return overrides;
    }

    // Domains that live as sub-folders of the "app" folder. getPath puts maker and app name
    // between the two: "sound" becomes <app>/<maker>/<app name>/Sound Data/.
    const std::map<std::string, std::wstring>& appSubFolderNames()
    {
        static const std::map<std::string, std::wstring> names = {
            {"app", L"App"}, {"luasystem", L"LuaSystem"}, {"sound", L"Sound Data"}};
        return names;
    }

    std::wstring withTrailingSeparator(std::wstring iFolder)
    {
        // An empty folder becomes "/", the file-system root, so a caller for which empty means
        // "none" has to test for that first.
        if (iFolder.empty() || iFolder.back() != L'/')
            iFolder.push_back(L'/');
        return iFolder;
    }

    // Follows links, so a link whose target is gone counts as missing. A plain file counts as
    // existing just as a folder does.
    bool pathExists(const std::wstring& iPath) { return fs::exists(fs::status(toFilesystemPath(iPath))); }

    // Folders written on Windows use "\"; on this platform the separator is "/".
    std::wstring toPlatformSeparators(std::wstring iPath)
    {
        for (auto& c : iPath)
            if (c == L'\\')
                c = L'/';
        return iPath;
    }

    // Resolves "." and ".." elements of a resource name by text, before the file system sees it (a
    // link inside the folder must not change where ".." leads). False when the name is absolute or
    // climbs out of its folder. A name without such elements is kept exactly as given.
    bool resolveDotElements(const std::wstring& iResource, std::wstring& oResolved)
    {
        // A leading "/" would make the name absolute. Callers convert "\" first, so a name
        // starting with a backslash is refused here too.
        if (!iResource.empty() && iResource[0] == L'/')
            return false;
        std::vector<std::wstring> elements;
        bool hasDots = false;
        bool endsInFolder = false;
        size_t start = 0;
        // The "<=" gives one more round after a trailing "/", with an empty element. That round
        // sets endsInFolder, so that "a/./b/" comes out as "a/b/" and not as "a/b".
        while (start <= iResource.size())
        {
            size_t end = iResource.find(L'/', start);
            if (end == std::wstring::npos)
                end = iResource.size();
            const std::wstring element = iResource.substr(start, end - start);
            // Overwritten in each round, so after the loop it tells about the last element alone:
            // "a/b/.." names the folder "a/", while "a/../b" names the file "b".
            endsInFolder = element.empty() || element == L"." || element == L"..";
            if (element == L"..")
            {
                hasDots = true;
                // Nothing is left to climb out of. "a/../../b" fails at its second "..", and
                // "../x" fails at once, even if x should lead back into the same folder.
                if (elements.empty())
                    return false;
                elements.pop_back();
            }
            else if (element == L".")
                hasDots = true;
            else if (!element.empty())
                elements.push_back(element);
            start = end + 1;
        }
        // Only names with dot elements are rebuilt. The rebuilding also drops doubled separators,
        // so "a//./b" gives "a/b" while "a//b" stays as it is.
        if (!hasDots)
        {
            oResolved = iResource;
            return true;
        }
        oResolved.clear();
        for (const std::wstring& element : elements)
        {
            if (!oResolved.empty())
                oResolved.push_back(L'/');
            oResolved += element;
        }
        // When everything cancelled out, as in "a/..", the result stays empty and means the domain
        // folder itself. Adding a separator here would turn it into "/".
        if (endsInFolder && !oResolved.empty())
            oResolved.push_back(L'/');
        return true;
    }

    // Accepts ASCII letters, digits, "_" and "-" only. That rules out separators and dots, so no
    // id can be ".." or hold a path, while "-1" still passes.
    bool isSafeUserId(const std::string& iId)
    {
        if (iId.empty())
            return false;
        for (char c : iId)
        {
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
            if (!ok)
                return false;
        }
        return true;
    }

    std::wstring knownFolder(const std::string& iSystemDomain, QVR::OS::eKnownFolder iFolder)
    {
        // Returns the folder as the provider gives it. Callers that append a name to it add the
        // separator themselves. Throws when the provider has no such folder.
        std::string path;
        int error = 0;
        QVR::OS::iKnownFolders& folders = QVR::OS::getKnownFolders();
        if (!folders.getFolder(iFolder, path, error))
        {
            std::string text = "getSystemPath: SHGetSpecialFolderPath: " + iSystemDomain;
            // An error code of 0 means that the provider gave no reason, so the text then ends
            // with the domain name.
            if (error != 0)
            {
                // The folders refused and why, where the provider knows more than the code.
                std::string message = folders.getFailureText();
                if (message.empty())
                    message = QVR::OS::errorText(error);
                // System messages can end in a line break, which would split the text before the
                // code in brackets is added.
                while (!message.empty() && (message.back() == '\r' || message.back() == '\n'))
                    message.pop_back();
                text += " : " + message + " [" + std::to_string(error) + "]";
            }
            THROW(std::runtime_error(text));
        }
        return utf8ToWide(path);
    }

    // One row of the table that computeSystemPath walks from the top. The first row whose domain
    // matches decides.
    struct tKnownFolderRule
    {
        const char* fDomain;
        QVR::OS::eKnownFolder fFolder;
        // Appended after a separator, so it starts without one and ends with one. Empty means the
        // folder itself, and nullptr asks for the maker and drum folders, whose names are only
        // known at run time.
        const wchar_t* fSuffix;
    };

    // The plug-in folders follow this platform's conventions (~/.vst, ~/.vst3) rather than a
    // program-files sub-folder.
    const tKnownFolderRule kKnownFolderRules[] = {
        {"app", QVR::OS::eKnownFolder_CommonAppData, L""},
        {"user", QVR::OS::eKnownFolder_Documents, L""},
        {"logs", QVR::OS::eKnownFolder_Documents, L""},
        {"extmidi", QVR::OS::eKnownFolder_Documents, L""},
        {"cache", QVR::OS::eKnownFolder_LocalAppData, L""},
        {"prg", QVR::OS::eKnownFolder_ProgramFiles, L""},
        {"prg_x86", QVR::OS::eKnownFolder_ProgramFilesX86, L""},
        {"vst", QVR::OS::eKnownFolder_Vst, L""},
        {"vst_x86", QVR::OS::eKnownFolder_Vst, L""},
        {"vst3", QVR::OS::eKnownFolder_Vst3, L""},
        {"aax", QVR::OS::eKnownFolder_ProgramFilesCommon, L"Avid/Audio/Plug-ins/"},
        {"aax_x86", QVR::OS::eKnownFolder_ProgramFilesCommonX86, L"Avid/Audio/Plug-ins/"},
        {"rtas", QVR::OS::eKnownFolder_ProgramFilesCommonX86, L"DigiDesign/DAE/Plug-ins/"},
        {"app_pw", QVR::OS::eKnownFolder_ProgramFilesX86, nullptr},  // {maker}/Vornate Drums/
        {"desktop", QVR::OS::eKnownFolder_Desktop, L""},
        {"root", QVR::OS::eKnownFolder_Desktop, L""},
        {"startmenu_prg", QVR::OS::eKnownFolder_StartMenuPrograms, L""},
    };
}

// ---- System domains

std::wstring computeSystemPath(const std::string& iSystemDomain)
{
    // A folder an installer recorded in the registry goes before the table. readRegistryFolder
    // answers empty for a missing value and for a folder that no longer exists, and both fall
    // through to the table row.
    if (iSystemDomain == "app_pw")
    {
        std::wstring folder = readRegistryFolder(std::string(getPluginManufacturer()) + "\\Vornate Drums\\InstallPath", true);
        if (!folder.empty())
            return folder;
    }
    else if (iSystemDomain == "vst" || iSystemDomain == "vst_x86")
    {
        // Selects the registry view only. When no recorded folder is usable, both domains end at
        // the same table folder.
        bool use32 = iSystemDomain == "vst_x86";
        std::wstring folder = readRegistryFolder(std::string(getPluginManufacturer()) + "\\Vornate Drums\\VSTPath", use32);
        // The maker's own value is asked first, then the VSTPluginsPath value that other programs
        // share.
        if (folder.empty())
            folder = readRegistryFolder("VST\\VSTPluginsPath", use32);
        if (!folder.empty())
            return folder;
    }

    if (iSystemDomain == "temp")
        return knownFolder(iSystemDomain, QVR::OS::eKnownFolder_Temp);
    if (iSystemDomain == "binary")
    {
        std::wstring program = knownFolder(iSystemDomain, QVR::OS::eKnownFolder_ModuleFile);
        size_t slash = program.find_last_of(L'/');
        // Cuts the program's name off: "/opt/x/prog" gives "/opt/x/", and "/prog" gives "/".
        return withTrailingSeparator(slash == std::wstring::npos ? std::wstring() : program.substr(0, slash));
    }
    for (const auto& rule : kKnownFolderRules)
    {
        if (iSystemDomain != rule.fDomain)
            continue;
        // The separator goes in before any suffix is added, because the suffixes in the table
        // start without one.
        std::wstring folder = withTrailingSeparator(knownFolder(iSystemDomain, rule.fFolder));
        if (rule.fSuffix == nullptr)
            return folder + utf8ToWide(getPluginManufacturer()) + L"/" + utf8ToWide(kVornateDrums) + L"/";
        return folder + rule.fSuffix;
    }
    // Reached by a domain without a table row, for example "au", which therefore needs an override
    // or a redirection to have a folder.
    throw std::runtime_error("getSystemPath: Unknown domain: " + iSystemDomain);
}

std::wstring getSystemPath(const std::string& iSystemDomain)
{
    std::wstring folder;
    bool overridden = false;
    {
        // Held for the lookup alone, since computing a folder can go to the registry and the disk.
        // Nothing is cached at this level: each call computes anew, and cIOResourceInstance keeps
        // the results.
        std::lock_guard<std::mutex> lock(gOverridesMutex);
        auto found = systemPathOverrides().find(iSystemDomain);
        if (found != systemPathOverrides().end())
        {
            folder = found->second;
            overridden = true;
        }
    }
    if (!overridden)
        folder = computeSystemPath(iSystemDomain);
    LOG_DEBUG("getSystemPath: %s = %s", iSystemDomain.c_str(), wideToUtf8(folder).c_str());
    return folder;
}

void overrideSystemPath(const std::string& iSystemDomain, const std::wstring& iFolder)
{
    LOG_INFO("overrideSystemPath: system domain: \"%s\" path: \"%s\"", iSystemDomain.c_str(),
             wideToUtf8(iFolder).c_str());
    // A refused override leaves an earlier one for the same domain in force.
    if (!pathExists(iFolder))
    {
        LOG_INFO("overrideSystemPath: WARNING: the supplied path \"%s\" does not exist. Ignoring override",
                 wideToUtf8(iFolder).c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(gOverridesMutex);
    // Kept exactly as given. getPath appends names straight to it, so the folder has to end in
    // "/": "/data" would give "/data<maker>/". Domain paths that an instance has already cached do
    // not change.
    systemPathOverrides()[iSystemDomain] = iFolder;
}

void clearSystemPathOverrides()
{
    std::lock_guard<std::mutex> lock(gOverridesMutex);
    // Affects later lookups only. An instance goes on using the domain paths it has cached.
    systemPathOverrides().clear();
}

// ---- Registry

std::string makeRegistryPath(const std::string& iSubKeyPath, bool iUse32BitView)
{
    // The 32-bit view is the Wow6432Node branch, so "VST\VSTPluginsPath" is looked for under
    // SOFTWARE\Wow6432Node\VST.
    return (iUse32BitView ? "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\" : "HKEY_LOCAL_MACHINE\\SOFTWARE\\") + iSubKeyPath;
}

std::wstring readRegistryFolder(const std::string& iSubKeyPath, bool iUse32BitView)
{
    std::string value;
    // An empty value counts as a missing one. Without this test the separator added below would
    // make it the root folder.
    if (!QVR::OS::getRegistry().readString(makeRegistryPath(iSubKeyPath, iUse32BitView), value) || value.empty())
        return {};
    std::wstring folder = withTrailingSeparator(toPlatformSeparators(utf8ToWide(value)));
    boost::system::error_code error;
    // With the error argument is_directory does not throw, so a folder that cannot be examined is
    // treated like one that is missing.
    return fs::is_directory(toFilesystemPath(folder), error) ? folder : std::wstring();
}

void writeDomainRegistryValue(const std::string& iProduct, const std::string& iDomain, const std::string& iValueName,
                              bool iUse32BitView, const std::string& iRequiredAppName, const std::string& iDomainSpec,
                              const std::wstring& iFolder)
{
    // Callers offer every change of a domain path, and only the exact "<app>/<domain>" is
    // recorded. An empty folder is not recorded either.
    if (iDomainSpec != iRequiredAppName + "/" + iDomain || iFolder.empty())
        return;
    std::wstring folder = iFolder;
    // The value is stored without its final separator. readRegistryFolder adds one again when it
    // reads.
    if (folder.back() == L'/' || folder.back() == L'\\')
        folder.pop_back();
    std::string path = std::string(getPluginManufacturer()) + "\\" + iProduct + "\\" + iValueName;
    QVR::OS::getRegistry().writeString(makeRegistryPath(path, iUse32BitView), wideToUtf8(folder));
}

// ---- Per-user folder

std::wstring getUserPath(cIOResourceInstance& iInstance, const std::wstring& iBase, const std::wstring& iAppName)
{
    LOG_DEBUG("getUserPath start: %s: %s", wideToUtf8(iAppName).c_str(), wideToUtf8(iBase).c_str());
    // These two apps have one user folder for everybody. The installer's is also where user.csv is
    // looked up below, so returning its base unchanged keeps that lookup from needing a user id
    // itself.
    if (iAppName == utf8ToWide(getOnlineInstallerName()) || iAppName == utf8ToWide(kVornateDrums))
        return iBase;

    // "-1" stands for no known user. It stays when user.csv is missing, has no cells, or has an
    // empty or invalid first cell.
    std::string userId = "-1";
    std::string userSpec = std::string(getOnlineInstallerName()) + "/user";
    if (iInstance.exists(userSpec.c_str(), "user.csv"))
    {
        std::vector<char> bytes;
        iInstance.loadTextFile(userSpec.c_str(), "user.csv", bytes);
        // The table is given -1 instead of a length, so the text needs a terminating zero.
        bytes.push_back(0);
        cCsvTable table(bytes.data(), -1, ',', '"', '\r', '\n');
        if (table.getNumRows() > 0 && table.getNumColumns() > 0)
        {
            std::string cell = table.getCell(0, 0);
            userId = cell.empty() ? "-1" : cell;
        }
        // The id becomes a folder name: anything that could name another place is not an id.
        if (!isSafeUserId(userId))
        {
            LOG_INFO("getUserPath: WARNING: the user id \"%s\" in user.csv is not valid. Using -1", userId.c_str());
            userId = "-1";
        }
    }
    LOG_DEBUG("getUserPath userId: %s", userId.c_str());

    std::wstring userFolder = utf8ToWide(userId) + L"/";
    // The instance is told the folder in every case, "-1/" included, and before anything is
    // copied.
    iInstance.setUserFolder(userFolder);
    if (userId != "-1")
    {
        std::wstring seed = iBase + L"-1/";
        // The first time a real id is seen, its folder starts as a copy of what was gathered
        // without one: with base "/d/" and id "42", "/d/-1/" is copied to "/d/42/". An existing
        // folder is left alone, so the user's own data is not overwritten.
        if (!pathExists(iBase + userFolder) && pathExists(seed))
        {
            LOG_DEBUG("getUserPath copying -1 folder");
            copyRecursive(iInstance, toFilesystemPath(seed), toFilesystemPath(iBase + userFolder));
        }
    }
    std::wstring result = iBase + userFolder;
    LOG_DEBUG("getUserPath end: %s", wideToUtf8(result).c_str());
    return result;
}

// ---- The service's resolution

std::wstring cIOResourceInstance::getResourcePath(const char* iDomain, const char* iResourceSpec)
{
    std::string domain = iDomain != nullptr ? iDomain : "";
    LOG_DEBUG("getResourcePath start %s %s", domain.c_str(), iResourceSpec != nullptr ? iResourceSpec : "");
    // Separators are converted before the dot elements are resolved. Otherwise "..\x" would pass
    // as one harmless-looking name.
    std::wstring resource = toPlatformSeparators(utf8ToWide(iResourceSpec != nullptr ? iResourceSpec : ""));
    std::wstring result;
    // A "raw" resource is a complete path: no domain folder is put before it and its ".." elements
    // are not checked.
    if (domain == "raw")
        result = resource;
    else
    {
        std::wstring inside;
        if (!resolveDotElements(resource, inside))
            THROW(std::runtime_error("getResourcePath: the resource spec leaves its domain folder: " +
                                     resourceAsString(domain.c_str(), iResourceSpec)));
        // An empty domain adds no folder, so the name stays relative to the working directory,
        // though it still may not climb out of it.
        result = (domain.empty() ? std::wstring() : getCachedDomainPath(domain)) + inside;
    }
    LOG_DEBUG("getResourcePath end %s %s: %s", domain.c_str(), iResourceSpec != nullptr ? iResourceSpec : "",
              wideToUtf8(result).c_str());
    return result;
}

std::wstring cIOResourceInstance::getCachedDomainPath(const std::string& iDomainSpec)
{
    // The lock stays held while the folder is worked out and cleaned, so another thread cannot get
    // the path before recovery is done. It must be recursive, because getPath locks it again on
    // this thread.
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    auto found = fDomainPaths.find(iDomainSpec);
    if (found != fDomainPaths.end())
        return found->second;
    std::wstring folder;
    // Splits at the first "/": "A/vst" is domain "vst" of app "A". Without a "/" the app name is
    // left empty and getPath chooses it.
    size_t slash = iDomainSpec.find('/');
    if (slash != std::string::npos)
        folder = getPath(utf8ToWide(iDomainSpec.substr(0, slash)), iDomainSpec.substr(slash + 1));
    else
    {
        folder = getPath(std::wstring(), iDomainSpec);
        LOG_INFO("Domain %s = %s", iDomainSpec.c_str(), wideToUtf8(folder).c_str());
    }
    // Not reached when getPath throws, so a failed lookup is tried again at the next call. The key
    // is the spec as written: "vst" and "A/vst" are separate entries, each cleaned at its own
    // first use, even where they share a folder.
    fDomainPaths[iDomainSpec] = folder;
    // A domain's first use in a process clears what writers that were killed part-way left in it,
    // and puts back what a replace that was killed set aside.
    QVR::removeStaleTempFiles(QVR::pathFromWide(folder));
    // Looks at entries directly in the folder only. It runs before the extractions are undone, so
    // that step finds a content that was set aside back under its own name.
    cReplaceSiblings::recoverWithin(QVR::pathFromWide(folder));
    // ... and undoes the extractions into it that were killed, so that nothing uses a half-updated folder.
    cPendingExtraction::recoverWithin(wideToUtf8(folder));
    return folder;
}

std::wstring cIOResourceInstance::getPath(const std::wstring& iAppName, const std::string& iDomain)
{
    cTraceScope traceScope(isTraceEnabled(), eLogLevel_Debug);
    traceScope.begin("getPath start %s", iDomain.c_str());

    // "NOREDIRECT" skips both the installData folder and config.txt, "NOOVERRIDE" the installData
    // folder alone. compare copes with names shorter than the prefix, which simply do not match.
    bool noRedirect = iDomain.compare(0, kPrefixLength, "NOREDIRECT") == 0;
    bool noOverride = iDomain.compare(0, kPrefixLength, "NOOVERRIDE") == 0;
    std::string domain = (noRedirect || noOverride) ? iDomain.substr(kPrefixLength) : iDomain;

    // The app name becomes one folder name.
    if (iAppName == L"." || iAppName == L"..")
        THROW(std::runtime_error("getPath: invalid app name in domain spec: " + wideToUtf8(iAppName) + "/" + iDomain));
    std::wstring app = iAppName;
    if (app.empty())
    {
        // Without an app name, plug-in domains belong to the installer and the rest to the product
        // line. This decides whose config.txt is read below and which app name goes into the path.
        static const char* const kInstallerDomains[] = {"vst", "vst_x86", "vst3", "au", "aax", "aax_x86", "rtas", "gbi"};
        if (domain == "app_pw")
            app = utf8ToWide(kVornateDrums);
        else if (std::find(std::begin(kInstallerDomains), std::end(kInstallerDomains), domain) != std::end(kInstallerDomains))
            app = utf8ToWide(getOnlineInstallerName());
        else
            app = utf8ToWide(getProductLineName());
    }

    // The folder beside the program applies only to specs without an app name: "vst" looks for
    // installData/installData_vst there, "A/vst" does not.
    if (!noRedirect && !noOverride && iAppName.empty())
    {
        std::wstring beside = getSystemPath("binary") + L"installData/installData_" + widenString(domain);
        if (pathExists(beside))
        {
            std::wstring folder = withTrailingSeparator(beside);
            LOG_DEBUG("next to exe override: %s", wideToUtf8(folder).c_str());
            LOG_INFO("Domain overridden: %s/%s = %s", wideToUtf8(iAppName).c_str(), domain.c_str(),
                     wideToUtf8(folder).c_str());
            // Returned as it is, so even "user" gets no folder per user id here.
            return folder;
        }
    }

    if (!noRedirect)
    {
        // The prefix is what ends the recursion: looking up plain "app" would read config.txt
        // again to find config.txt. It also means that a redirected "app" does not move the
        // config.txt that redirects it.
        std::string configSpec = wideToUtf8(app) + "/NOREDIRECTapp";
        if (exists(configSpec.c_str(), "config.txt"))
        {
            std::vector<char> bytes;
            loadTextFile(configSpec.c_str(), "config.txt", bytes);
            std::wstring text = utf8ToWide(std::string(bytes.data()));
            // "|" separates records just as a line break does, so "vst,/a|vst3,/b" is read as two
            // rows.
            for (auto& c : text)
                if (c == L'|')
                    c = L'\n';
            cCsvTableW table(text.c_str(), static_cast<int>(text.size()), L',', L'"', L'\r', L'\n');
            // Rows count in order and the first usable match returns, so exclusion rows for a
            // domain take effect only when they stand above its redirection.
            for (int row = 0; row < table.getNumRows(); ++row)
            {
                std::string first = wideToUtf8(table.getCell(row, 0));
                if (first == domain)
                {
                    std::wstring cell = table.getCell(row, 1);
                    // An empty folder would make the domain the file-system root.
                    if (cell.empty())
                    {
                        LOG_INFO("Domain redirected: WARNING: the record for \"%s\" in config.txt has no folder. "
                                 "Ignoring it",
                                 domain.c_str());
                        // Goes on to the next row, so a later record for the same domain can still
                        // redirect it.
                        continue;
                    }
                    std::wstring folder = withTrailingSeparator(toPlatformSeparators(cell));
                    // A redirected user domain is still divided by user id; the record gives only
                    // the base folder.
                    if (domain == "user")
                        folder = getUserPath(*this, folder, app);
                    LOG_INFO("Domain redirected: %s/%s = %s", wideToUtf8(iAppName).c_str(), first.c_str(),
                             wideToUtf8(folder).c_str());
                    LOG_DEBUG("getPath end %s %s", iDomain.c_str(), wideToUtf8(folder).c_str());
                    return folder;
                }
                // A first cell such as "vstIGNORE" redirects nothing. Its second cell is added to
                // the scan exclusions of "vst".
                if (first == domain + "IGNORE")
                {
                    std::lock_guard<std::recursive_mutex> lock(fMutex);
                    fScanExclusions[domain].push_back(table.getCell(row, 1));
                }
            }
        }
    }

    std::wstring maker = utf8ToWide(getPluginManufacturer());
    std::wstring folder;
    // From here on the built-in layout applies, with neither an installData folder nor a
    // redirection found or allowed.
    auto subFolder = appSubFolderNames().find(domain);
    if (subFolder != appSubFolderNames().end())
        folder = getSystemPath("app") + maker + L"/" + app + L"/" + subFolder->second + L"/";
    else if (domain == "user")
        folder = getUserPath(*this, getSystemPath("user") + app + L"/", app);
    else if (domain == "extmidi")
        folder = getSystemPath("extmidi") + app + L"/External MIDI Files/";
    else if (domain == "logs")
        folder = getSystemPath("logs") + utf8ToWide(getPluginName()) + L" Logs/";
    else if (domain == "prg" || domain == "prg_x86")
        folder = getSystemPath(domain) + maker + L"/" + app + L"/";
    else if (domain == "cache")
        folder = getSystemPath("cache") + maker + L"/Caches/" + app + L"/";
    else
        folder = getSystemPath(domain);
    LOG_DEBUG("getPath end %s %s", iDomain.c_str(), wideToUtf8(folder).c_str());
    return folder;
}

void cIOResourceInstance::setDomainPath(const std::string& iDomainSpec, const std::wstring& iFolder)
{
    {
        // Covers the path cache only and is released before the registry is written.
        std::lock_guard<std::recursive_mutex> lock(fMutex);
        size_t slash = iDomainSpec.find('/');
        if (slash != std::string::npos)
        {
            std::string head = iDomainSpec.substr(0, slash + 1);
            std::string tail = iDomainSpec.substr(slash + 1);
            // Paths cached under the prefixed forms were worked out before this change, so they
            // are dropped: setting "A/vst" forgets "A/NOOVERRIDEvst" and "A/NOREDIRECTvst", and
            // their next use asks getPath again.
            for (const char* prefix : {"NOOVERRIDE", "NOREDIRECT"})
            {
                std::string key = head + prefix + tail;
                if (fDomainPaths.erase(key) > 0)
                    LOG_DEBUG("clearing fDomainPaths:%s", key.c_str());
            }
        }
        // Replaces a cached path and is found before getPath is asked. Resource names are appended
        // directly, so the folder needs its trailing "/".
        fDomainPaths[iDomainSpec] = iFolder;
    }
    const std::string installer = getOnlineInstallerName();
    // Each of these calls returns without writing unless the spec is exactly its own, so at most
    // two of them write: the installer's "vst" goes to the 64-bit view under both product names.
    writeDomainRegistryValue(installer, "vst", "VSTPath", false, installer, iDomainSpec, iFolder);
    writeDomainRegistryValue(installer, "vst_x86", "VSTPath", true, installer, iDomainSpec, iFolder);
    writeDomainRegistryValue("Glimmerax", "vst", "VSTPath", false, installer, iDomainSpec, iFolder);
    writeDomainRegistryValue("Glimmerax", "vst_x86", "VSTPath", true, installer, iDomainSpec, iFolder);
    // Written to the 32-bit view because computeSystemPath reads InstallPath from there.
    writeDomainRegistryValue(kVornateDrums, "app_pw", "InstallPath", true, kVornateDrums, iDomainSpec, iFolder);
    // Runs at every call, whichever domain was set, and takes this entry out of the list of
    // installed programs in the 64-bit view.
    QVR::OS::getRegistry().deleteKeyTree(
        makeRegistryPath("Microsoft\\Windows\\CurrentVersion\\Uninstall\\Glimmerax Inno Setup_is1", false));
}
