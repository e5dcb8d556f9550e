#include "PrivateFolder.h"

#include "KnownFolders.h"
#include "SystemError.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace QVR::OS
{
    namespace
    {
        std::string privateFolderFailure(const std::string& iWhat, const std::string& iPath, int iError)
        {
            return iWhat + " " + iPath + ": " + errorText(iError);
        }
    }

    bool preparePrivateFolder(const std::string& iFolder, const char* iWhat, std::string& oError)
    {
        const std::string what = std::string("the ") + iWhat;
        if (::mkdir(iFolder.c_str(), 0700) != 0 && errno != EEXIST)
        {
            oError = privateFolderFailure("cannot create " + what, iFolder, errno);
            return false;
        }
        struct stat info{};
        if (::lstat(iFolder.c_str(), &info) != 0)
        {
            oError = privateFolderFailure("cannot inspect " + what, iFolder, errno);
            return false;
        }
        // Another user's folder, or a link planted in a shared /tmp, must not receive what is ours.
        if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        {
            oError = what + " " + iFolder + " is not a folder owned by this user";
            return false;
        }
        if ((info.st_mode & 077) != 0 && ::chmod(iFolder.c_str(), 0700) != 0)
        {
            oError = privateFolderFailure("cannot make " + what + " private", iFolder, errno);
            return false;
        }
        return true;
    }

    bool prepareOwnPrivateFolder(const std::string& iFolder, const char* iWhat, std::string& oError)
    {
        struct stat info{};
        if (::lstat(iFolder.c_str(), &info) == 0 && (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()))
        {
            std::string aside;
            for (int attempt = 0; attempt < 100; ++attempt)
            {
                aside = iFolder + ".not-ours-" + std::to_string(attempt);
                struct stat existing{};
                if (::lstat(aside.c_str(), &existing) != 0 && errno == ENOENT)
                    break;
            }
            if (::rename(iFolder.c_str(), aside.c_str()) != 0)
            {
                oError = privateFolderFailure(std::string("cannot put aside the ") + iWhat + " that is not this user's",
                                              iFolder, errno);
                return false;
            }
        }
        return preparePrivateFolder(iFolder, iWhat, oError);
    }

    bool isOwnPrivateFolder(const std::string& iFolder)
    {
        struct stat info{};
        return ::stat(iFolder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
               (info.st_mode & 022) == 0;
    }

    bool prepareParents(const std::string& iFolder, std::string& oError)
    {
        for (size_t slash = iFolder.find('/', 1); ; slash = iFolder.find('/', slash + 1))
        {
            const std::string part = iFolder.substr(0, slash);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            {
                oError = privateFolderFailure("cannot create the folder", part, errno);
                return false;
            }
            if (slash == std::string::npos)
                return true;
        }
    }

    namespace
    {
        // The refusals told so far (each once a process) and those waiting for the notice.
        struct tNotices
        {
            std::mutex fLock;
            std::function<void(const std::string&)> fNotice;
            std::set<std::string> fTold;
            std::vector<std::string> fWaiting;
        };
        tNotices& notices()
        {
            // Never destroyed: a lock taken while the process ends still chooses its folder.
            static tNotices* sNotices = new tNotices;
            return *sNotices;
        }
    }

    void tellPrivateFolderNotice(const std::string& iText)
    {
        std::function<void(const std::string&)> notice;
        {
            tNotices& all = notices();
            std::lock_guard<std::mutex> hold(all.fLock);
            if (!all.fTold.insert(iText).second)
                return;
            if (!all.fNotice)
            {
                all.fWaiting.push_back(iText);
                return;
            }
            notice = all.fNotice;
        }
        notice(iText);
    }

    void setPrivateFolderNotice(std::function<void(const std::string& iText)> iNotice)
    {
        std::vector<std::string> waiting;
        {
            tNotices& all = notices();
            std::lock_guard<std::mutex> hold(all.fLock);
            all.fNotice = iNotice;
            if (iNotice)
                waiting.swap(all.fWaiting);
        }
        for (const std::string& text : waiting)
            iNotice(text);
    }

    bool choosePrivateFolder(const tPrivateFolderPlaces& iPlaces, std::string& oFolder, std::string& oError)
    {
        // Never a folder that others may write to itself, such as /tmp (another user could make the
        // folder first and so keep this user from it, or read and change what goes there), nor
        // another user's (a root process with the user's runtime folder would leave one the user
        // cannot use): the runtime folder, else the cache folder, else ~/.cache (XDG_CACHE_HOME may
        // name a shared folder such as /tmp), whichever is first this user's alone; then a folder
        // of this user's own in the shared one.
        std::vector<std::string> refusals;
        const auto refuse = [&](const std::string& iWhy) {
            refusals.push_back(iWhy);
            tellPrivateFolderNotice("passed over for the " + std::string(iPlaces.fWhat) + ": " + iWhy);
        };
        // A folder prepared (in a parent of this user's alone, what is not ours is put aside first;
        // in a shared one, it is refused) that also serves is the choice.
        const auto takes = [&](const std::string& iFolder, bool iInOwnParent) {
            std::string why;
            if (!(iInOwnParent ? prepareOwnPrivateFolder(iFolder, iPlaces.fWhat, why)
                               : preparePrivateFolder(iFolder, iPlaces.fWhat, why)) ||
                (iPlaces.fServes && !(why = iPlaces.fServes(iFolder)).empty()))
            {
                refuse(why);
                return false;
            }
            oFolder = iFolder;
            oError.clear();
            return true;
        };
        // The runtime folder is the system's to make; missing cache folders are made.
        std::vector<std::pair<std::string, bool>> parents;
        if (iPlaces.fInRuntimeFolder)
        {
            const std::string runtime = environmentValue("XDG_RUNTIME_DIR");
            if (!runtime.empty() && runtime[0] == '/')
                parents.emplace_back(pathWithoutTrailingSlash(runtime), false);
        }
        std::string cache, homeCache, error;
        const bool hasCache = getUserCacheHome(cache);
        if (hasCache)
            parents.emplace_back(cache, true);
        if (getHomeCacheFolder(homeCache) && !(hasCache && homeCache == cache))
            parents.emplace_back(homeCache, true);
        for (const auto& [parent, made] : parents)
        {
            if (made && !prepareParents(parent, error))
            {
                refuse(error);
                continue;
            }
            if (!isOwnPrivateFolder(parent))
            {
                refuse(parent + " is not this user's alone");
                continue;
            }
            if (takes(parent + "/" + iPlaces.fName, true))
                return true;
        }
        if (!iPlaces.fSharedName.empty())
        {
            std::string shared = "/tmp";
            const std::string temp = environmentValue("TMPDIR");
            if (!temp.empty() && temp[0] == '/')
                shared = pathWithoutTrailingSlash(temp);
            if (takes((shared == "/" ? "" : shared) + "/" + iPlaces.fSharedName, false))
                return true;
        }
        oFolder.clear();
        std::string why;
        for (const std::string& refusal : refusals)
            why += (why.empty() ? "" : "; ") + refusal;
        oError = "no " + std::string(iPlaces.fWhat) + " of this user (" +
                 (why.empty() ? "no XDG_RUNTIME_DIR or home folder" : why) + ")";
        return false;
    }
}
