/*
 * Finds the well-known folders on Linux from environment variables, the XDG user-dirs file, the
 * password database and fixed places under the home folder. cKnownFolders::getFolder checks the
 * id, takes the QVR_FOLDER_ override if one is set, else asks defaultFolder, then settles the
 * trailing slash and the error code. A failed temporary folder also leaves a text for
 * getFailureText, kept per thread until that thread's next getFolder. getKnownFolders hands out
 * this provider unless setKnownFolders has put another in its place.
 */
#include "KnownFolders.h"

#include "PrivateFolder.h"
#include "SystemError.h"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <vector>

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

namespace QVR::OS
{
    namespace
    {
        // Indexed by eKnownFolder, so the order must be that of the enum. A value added there
        // without a name here leaves a null pointer at the end, which getFolder would try to build
        // a string from.
        const char* const kNames[eKnownFolder_Count] = {
            "DOCUMENTS",     "DESKTOP", "COMMON_APPDATA", "LOCAL_APPDATA",     "PROGRAM_FILES",
            "PROGRAM_FILES_X86", "PROGRAM_FILES_COMMON", "PROGRAM_FILES_COMMON_X86", "VST", "VST3",
            "START_MENU",    "CONFIG",  "TEMP",           "MODULE",
        };

        // XDG variables must hold absolute paths; anything else is ignored, as the convention says.
        std::optional<std::string> absoluteVariable(const char* iName)
        {
            std::string value = environmentValue(iName);
            // An empty or relative value gives no result, and callers go on to their next source.
            if (!value.empty() && value[0] == '/')
                return value;
            return std::nullopt;
        }

        std::optional<std::string> homeFolder()
        {
            if (auto home = absoluteVariable("HOME"))
                return home;
            std::vector<char> buffer(16384);
            passwd entry{};
            passwd* found = nullptr;
            // A zero result with found still null means the user has no entry. The entry's strings
            // lie in buffer, so pw_dir is copied into a string before the function returns.
            if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
                found->pw_dir != nullptr && found->pw_dir[0] == '/')
                return std::string(found->pw_dir);
            return std::nullopt;
        }

        std::optional<std::string> configHome()
        {
            if (auto config = absoluteVariable("XDG_CONFIG_HOME"))
                return config;
            if (auto home = homeFolder())
                return *home + "/.config";
            return std::nullopt;
        }

        // A user directory of "user-dirs.dirs" (XDG_DOCUMENTS_DIR="$HOME/Documents"), as the
        // xdg-user-dirs tools write it: one quoted value, "$HOME/" or an absolute path.
        std::optional<std::string> userDirectory(const char* iVariable, const char* iDefaultName)
        {
            // The environment variable comes first, then the first usable line of the file, then
            // the default name under the home folder. A missing file just leads to the default.
            if (auto value = absoluteVariable(iVariable))
                return value;
            auto home = homeFolder();
            if (!home)
                return std::nullopt;
            if (auto config = configHome())
            {
                std::ifstream file(*config + "/user-dirs.dirs");
                std::string line;
                const std::string prefix = std::string(iVariable) + "=\"";
                while (std::getline(file, line))
                {
                    // A line that is only the prefix also ends with a quote, the opening one.
                    // Without the length check the count computed below would wrap around to a
                    // huge number.
                    if (line.compare(0, prefix.size(), prefix) != 0 || line.size() < prefix.size() + 1 ||
                        line.back() != '"')
                        continue;
                    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
                    if (value.compare(0, 6, "$HOME/") == 0)
                        return *home + value.substr(5);
                    if (!value.empty() && value[0] == '/')
                        return value;
                }
            }
            return *home + "/" + iDefaultName;
        }

        std::optional<std::string> dataHome()
        {
            if (auto data = absoluteVariable("XDG_DATA_HOME"))
                return data;
            if (auto home = homeFolder())
                return *home + "/.local/share";
            return std::nullopt;
        }

        std::optional<std::string> underHome(const char* iRelative)
        {
            // iRelative must start with "/", as it is joined to the home folder without a
            // separator.
            if (auto home = homeFolder())
                return *home + iRelative;
            return std::nullopt;
        }

        std::optional<std::string> moduleFile()
        {
            std::vector<char> buffer(PATH_MAX + 1);
            // On Linux this link leads to the running program's file. readlink writes no
            // terminating zero, so the string is built from the returned length.
            ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
            if (length <= 0)
                return std::nullopt;
            return std::string(buffer.data(), static_cast<size_t>(length));
        }

        // Why the last getFolder of this thread found no folder, where more is known than a code.
        thread_local std::string gLastFailure;

        std::optional<std::string> defaultFolder(eKnownFolder iFolder)
        {
            // Results may still end with "/"; getFolder trims them. The temporary folder is the
            // one case that also sets gLastFailure, so its reason survives the empty answer.
            switch (iFolder)
            {
                case eKnownFolder_Documents: return userDirectory("XDG_DOCUMENTS_DIR", "Documents");
                case eKnownFolder_Desktop: return userDirectory("XDG_DESKTOP_DIR", "Desktop");
                case eKnownFolder_CommonAppData: return dataHome();
                case eKnownFolder_LocalAppData:
                {
                    std::string cache;
                    if (getUserCacheHome(cache))
                        return cache;
                    return std::nullopt;
                }
                case eKnownFolder_ProgramFiles:
                case eKnownFolder_ProgramFilesX86: return underHome("/.local/opt");
                case eKnownFolder_ProgramFilesCommon:
                case eKnownFolder_ProgramFilesCommonX86: return underHome("/.local/opt/Common Files");
                case eKnownFolder_Vst: return underHome("/.vst");
                case eKnownFolder_Vst3: return underHome("/.vst3");
                case eKnownFolder_StartMenuPrograms:
                    if (auto data = dataHome())
                        return *data + "/applications";
                    return std::nullopt;
                case eKnownFolder_Config: return configHome();
                case eKnownFolder_Temp:
                {
                    std::string temp, error;
                    if (getUserTempFolder(temp, error))
                        return temp;
                    gLastFailure = error;
                    return std::nullopt;
                }
                case eKnownFolder_ModuleFile: return moduleFile();
                case eKnownFolder_Count: break;
            }
            return std::nullopt;
        }

        cKnownFolders gDefaultFolders;
        std::atomic<iKnownFolders*> gFolders{nullptr};
    }

    std::string pathWithoutTrailingSlash(std::string iPath)
    {
        // "/a/b//" becomes "/a/b" and "//" becomes "/"; an empty path stays empty.
        while (iPath.size() > 1 && iPath.back() == '/')
            iPath.pop_back();
        return iPath;
    }

    bool getUserCacheHome(std::string& oPath)
    {
        // A relative XDG_CACHE_HOME counts as unset. oPath is left as it was when the answer is
        // false, and whether the folder exists is not checked here.
        std::optional<std::string> cache = absoluteVariable("XDG_CACHE_HOME");
        if (!cache)
            return getHomeCacheFolder(oPath);
        oPath = pathWithoutTrailingSlash(*cache);
        return true;
    }

    bool getHomeCacheFolder(std::string& oPath)
    {
        std::optional<std::string> cache = underHome("/.cache");
        if (!cache)
            return false;
        oPath = pathWithoutTrailingSlash(*cache);
        return true;
    }

    bool getUserTempFolder(std::string& oPath, std::string& oError)
    {
        // Never /tmp itself: another user could make the folders that downloads and staged files go
        // into, and so block every install or change what is installed.
        tPrivateFolderPlaces places;
        places.fWhat = "temporary folder";
        places.fName = "qvr-temp";
        // The user id keeps users apart where the parent folder is shared: user 1000 gets
        // "qvr-1000".
        places.fSharedName = "qvr-" + std::to_string(::geteuid());
        std::string folder;
        if (!choosePrivateFolder(places, folder, oError))
        {
            oPath.clear();
            return false;
        }
        oPath = folder + "/";
        return true;
    }

    const char* knownFolderName(eKnownFolder iFolder)
    {
        // An id outside the table gives an empty string instead of a read past its end.
        return iFolder >= 0 && iFolder < eKnownFolder_Count ? kNames[iFolder] : "";
    }

    bool cKnownFolders::getFolder(eKnownFolder iFolder, std::string& oPath, int& oErrorCode)
    {
        oPath.clear();
        oErrorCode = 0;
        gLastFailure.clear();
        // This must come before the override lookup, which indexes kNames with the id.
        if (iFolder < 0 || iFolder >= eKnownFolder_Count)
        {
            oErrorCode = EINVAL;
            return false;
        }
        std::string override = environmentValue((std::string("QVR_FOLDER_") + kNames[iFolder]).c_str());
        std::optional<std::string> folder;
        // An override is taken as given, without a check that it is absolute or exists. A default
        // folder loses its trailing slash here, except the temporary one, which needs it.
        if (!override.empty())
            folder = override;
        else if ((folder = defaultFolder(iFolder)) && iFolder != eKnownFolder_Temp)
            folder = pathWithoutTrailingSlash(*folder);
        if (!folder)
        {
            // EACCES means no usable temporary folder was found, and getFailureText has the
            // details. For the others ENOENT means that no source gave a path, for example because
            // there is no home folder.
            oErrorCode = iFolder == eKnownFolder_Temp ? EACCES : ENOENT;
            return false;
        }
        // The temporary folder always carries its separator, as callers join names directly to it.
        if (iFolder == eKnownFolder_Temp && folder->back() != '/')
            folder->push_back('/');
        oPath = *folder;
        return true;
    }

    std::string cKnownFolders::getFailureText() const { return gLastFailure; }

    // Replaces an earlier path for the same folder. getFolder answers it unchanged, so a test that
    // sets the temporary folder supplies the closing "/" itself.
    void cFakeKnownFolders::setFolder(eKnownFolder iFolder, const std::string& iPath)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fFolders[iFolder] = iPath;
    }

    void cFakeKnownFolders::clearFolder(eKnownFolder iFolder)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fFolders.erase(iFolder);
    }

    bool cFakeKnownFolders::getFolder(eKnownFolder iFolder, std::string& oPath, int& oErrorCode)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        auto found = fFolders.find(iFolder);
        if (found == fFolders.end())
        {
            oPath.clear();
            oErrorCode = ENOENT;
            return false;
        }
        oPath = found->second;
        oErrorCode = 0;
        return true;
    }

    iKnownFolders& getKnownFolders()
    {
        iKnownFolders* folders = gFolders.load();
        return folders != nullptr ? *folders : gDefaultFolders;
    }

    // Swaps the pointer without taking ownership, so the provider must live as long as it is set.
    // The answer, null included, can be passed back to restore the earlier one.
    iKnownFolders* setKnownFolders(iKnownFolders* iFolders) { return gFolders.exchange(iFolders); }
}
