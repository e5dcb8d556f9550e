/*
 * Stores and finds text values under hive paths, in JSON files or in a map in memory. Both stores
 * split paths with the same parser and match names without ASCII case. A file-backed change takes
 * the object's mutex, then an flock on a file beside the hive, loads the whole hive, alters the
 * JSON and renames a new file over the old one. A read takes the mutex alone, as the rename leaves
 * it a whole file either way. getRegistry hands out the store set through one atomic pointer, or
 * the file-backed one while none is set.
 */
#include "FileRegistry.h"

#include "SystemError.h"
#include "KnownFolders.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QVR::OS
{
    namespace
    {
        // These spellings also name the files: hiveOf returns them whatever the caller's case, so
        // "hkey_users" and "HKEY_USERS" both lead to HKEY_USERS.json.
        const char* const kHives[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT", "HKEY_USERS",
                                      "HKEY_CURRENT_CONFIG"};

        // Folds A to Z only, whatever the locale; other bytes, such as those of UTF-8 letters
        // beyond ASCII, must match exactly. The size test comes first because std::equal would
        // otherwise run past a shorter iB.
        bool equalNoCase(const std::string& iA, const std::string& iB)
        {
            return iA.size() == iB.size() && std::equal(iA.begin(), iA.end(), iB.begin(), [](char iX, char iY) {
                       auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
                       return lower(iX) == lower(iY);
                   });
        }

        // Empty elements are dropped, so leading, trailing and doubled backslashes make no
        // difference, and an empty path gives an empty list.
        std::vector<std::string> splitPath(const std::string& iPath)
        {
            std::vector<std::string> parts;
            std::string part;
            for (char c : iPath)
            {
                if (c == '\\')
                {
                    if (!part.empty())
                        parts.push_back(part);
                    part.clear();
                }
                else
                    part.push_back(c);
            }
            if (!part.empty())
                parts.push_back(part);
            return parts;
        }

        std::string joinPathRange(std::vector<std::string>::const_iterator iBegin, std::vector<std::string>::const_iterator iEnd)
        {
            std::string joined;
            for (auto it = iBegin; it != iEnd; ++it)
                joined += (joined.empty() ? "" : "\\") + *it;
            return joined;
        }

        // The hive's canonical name, or empty when the first element is not a hive.
        std::string hiveOf(const std::vector<std::string>& iParts)
        {
            if (iParts.empty())
                return {};
            for (const char* hive : kHives)
                if (equalNoCase(iParts[0], hive))
                    return hive;
            return {};
        }

        struct tValuePath
        {
            std::string fHive, fKey, fValueName;
        };

        // A key path: its hive and the key below it ("" for the whole hive).
        bool parseKeyPath(const std::string& iPath, std::string& oHive, std::string& oTree)
        {
            auto parts = splitPath(iPath);
            oHive = hiveOf(parts);
            if (oHive.empty())
                return false;
            oTree = joinPathRange(parts.begin() + 1, parts.end());
            return true;
        }

        // Needs a hive and at least one more element. "HKEY_CURRENT_USER\Software\App\Level" gives
        // the key "Software\App" and the name "Level"; "HKEY_CURRENT_USER\Level" gives the key "",
        // a value directly below the hive.
        bool parseValuePath(const std::string& iPath, tValuePath& oPath)
        {
            auto parts = splitPath(iPath);
            oPath.fHive = hiveOf(parts);
            if (oPath.fHive.empty() || parts.size() < 2)
                return false;
            oPath.fKey = joinPathRange(parts.begin() + 1, parts.end() - 1);
            oPath.fValueName = parts.back();
            return true;
        }

        // True when iKey is iTree or lies below it.
        bool isInTree(const std::string& iKey, const std::string& iTree)
        {
            // An empty tree stands for the whole hive.
            if (iTree.empty())
                return true;
            if (iKey.size() < iTree.size() || !equalNoCase(iKey.substr(0, iTree.size()), iTree))
                return false;
            // A longer key must go on with a backslash: the tree "Software\App" holds
            // "Software\App\Recent" but not "Software\Apple".
            return iKey.size() == iTree.size() || iKey[iTree.size()] == '\\';
        }

        // Walks the entries one by one because the JSON object's own lookup is case-sensitive.
        // Gives end() when nothing matches.
        nlohmann::json::iterator findNoCase(nlohmann::json& iObject, const std::string& iName)
        {
            for (auto it = iObject.begin(); it != iObject.end(); ++it)
                if (equalNoCase(it.key(), iName))
                    return it;
            return iObject.end();
        }

        std::string defaultRoot()
        {
            std::string root = environmentValue("QVR_REGISTRY_ROOT");
            if (!root.empty())
                return root;
            std::string config;
            int error = 0;
            if (!getKnownFolders().getFolder(eKnownFolder_Config, config, error))
                config = "/tmp";
            return config + "/QVR Audio/registry";
        }

        bool makeFolders(const std::string& iPath)
        {
            // Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". The search starts at 1
            // to step over the leading slash, and the pass without a further slash takes the whole
            // path.
            for (size_t end = iPath.find('/', 1);; end = iPath.find('/', end + 1))
            {
                std::string partial = iPath.substr(0, end);
                if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
                    return false;
                if (end == std::string::npos)
                    break;
            }
            // EEXIST is also the answer when a plain file has the name, so the end result is
            // checked to be a folder.
            struct stat info{};
            return ::stat(iPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }

        // An flock held on "<hive>.json.lock" for one read-modify-write across processes.
        class cHiveFileLock
        {
        public:
            explicit cHiveFileLock(const std::string& iPath)
            {
                // The lock has a file of its own because saveHive replaces the hive file: a lock
                // on that would stay with the old inode while others lock the new one. O_CLOEXEC
                // keeps a program started meanwhile from inheriting the descriptor and prolonging
                // the lock.
                fDescriptor = ::open(iPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
                if (fDescriptor >= 0)
                    while (::flock(fDescriptor, LOCK_EX) != 0 && errno == EINTR)
                    {
                    }
            }
            ~cHiveFileLock()
            {
                if (fDescriptor >= 0)
                    ::close(fDescriptor);  // closing releases the flock
            }
            bool isHeld() const { return fDescriptor >= 0; }

        private:
            int fDescriptor = -1;
        };

        // A missing file is an empty hive to writeString and nothing left to delete to
        // deleteKeyTree; an unreadable one makes both give up.
        enum eLoad
        {
            eLoad_Missing,
            eLoad_Ok,
            eLoad_Unreadable,
        };

        // Leaves oHive a JSON object on every return, an empty one unless the load succeeded, so
        // callers can search or fill it directly.
        eLoad loadHive(const std::string& iFile, nlohmann::json& oHive)
        {
            oHive = nlohmann::json::object();
            struct stat info{};
            if (::stat(iFile.c_str(), &info) != 0)
                return errno == ENOENT ? eLoad_Missing : eLoad_Unreadable;
            std::ifstream in(iFile, std::ios::binary);
            if (!in)
                return eLoad_Unreadable;
            std::stringstream text;
            text << in.rdbuf();
            // The false turns parse exceptions off: bad text, an empty file included, gives a
            // discarded value, which is tested next.
            oHive = nlohmann::json::parse(text.str(), nullptr, false);
            if (oHive.is_discarded() || !oHive.is_object())
            {
                oHive = nlohmann::json::object();
                return eLoad_Unreadable;
            }
            return eLoad_Ok;
        }

        // A write may take only part of the bytes, so the loop goes on from where it stopped. A
        // result of 0 counts as failure, which avoids looping forever.
        bool writeAll(int iDescriptor, const std::string& iText)
        {
            size_t done = 0;
            while (done < iText.size())
            {
                ssize_t written = ::write(iDescriptor, iText.data() + done, iText.size() - done);
                if (written < 0 && errno == EINTR)
                    continue;
                if (written <= 0)
                    return false;
                done += static_cast<size_t>(written);
            }
            return true;
        }

        // Temporary file beside the target, flushed, then renamed over it: readers see the old or the new file.
        bool saveHive(const std::string& iFile, const nlohmann::json& iHive)
        {
            std::string text = iHive.dump(2) + "\n";
            // The temporary file must lie in the target's folder, since rename cannot cross file
            // systems.
            std::string temporary = iFile + ".XXXXXX";
            std::vector<char> name(temporary.begin(), temporary.end());
            // mkostemp writes the chosen name over the X letters, so it needs a writable,
            // null-terminated buffer.
            name.push_back('\0');
            int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
            if (descriptor < 0)
                return false;
            // Flushed before the rename, so that the hive's name is not moved to contents that
            // have yet to reach the disk.
            bool ok = writeAll(descriptor, text) && ::fsync(descriptor) == 0;
            // close stands first in the condition so that it runs even after a failed write; its
            // own failure counts too.
            ok = ::close(descriptor) == 0 && ok;
            if (ok)
                ok = ::rename(name.data(), iFile.c_str()) == 0;
            if (!ok)
                ::unlink(name.data());
            return ok;
        }

        // Built on first use and kept until the program ends; C++ makes the initialisation of a
        // local static thread-safe.
        cFileRegistry* defaultRegistry()
        {
            static cFileRegistry registry;
            return &registry;
        }
        // Null means that no registry was set and getRegistry falls back to the default one.
        std::atomic<iRegistry*> gRegistry{nullptr};
    }

    cFileRegistry::cFileRegistry(std::string iRootFolder) : fRootFolder(std::move(iRootFolder)) {}

    // Without a folder of its own the object works out the default root at each access, not once
    // at construction.
    std::string cFileRegistry::getRootFolder() const { return fRootFolder.empty() ? defaultRoot() : fRootFolder; }

    // False covers a bad path, a hive that is missing or unreadable, an absent key or value, and a
    // value that is not a string; oValue is then unchanged.
    bool cFileRegistry::readString(const std::string& iValuePath, std::string& oValue)
    {
        tValuePath path;
        if (!parseValuePath(iValuePath, path))
            return false;
        std::lock_guard<std::mutex> lock(fMutex);
        nlohmann::json hive;
        if (loadHive(getRootFolder() + "/" + path.fHive + ".json", hive) != eLoad_Ok)
            return false;
        auto key = findNoCase(hive, path.fKey);
        if (key == hive.end() || !key->is_object())
            return false;
        auto value = findNoCase(*key, path.fValueName);
        if (value == key->end() || !value->is_string())
            return false;
        oValue = value->get<std::string>();
        return true;
    }

    bool cFileRegistry::writeString(const std::string& iValuePath, const std::string& iValue)
    {
        tValuePath path;
        if (!parseValuePath(iValuePath, path))
            return false;
        std::lock_guard<std::mutex> lock(fMutex);
        std::string root = getRootFolder();
        if (!makeFolders(root))
            return false;
        std::string file = root + "/" + path.fHive + ".json";
        // Held from before the load until after the rename. If it were taken later, a change
        // another process saved in between would be overwritten.
        cHiveFileLock fileLock(file + ".lock");
        nlohmann::json hive;
        // A hive file that cannot be read is left alone rather than replaced by one holding only this value.
        if (!fileLock.isHeld() || loadHive(file, hive) == eLoad_Unreadable)
            return false;
        auto key = findNoCase(hive, path.fKey);
        if (key == hive.end() || !key->is_object())
        {
            hive[path.fKey] = nlohmann::json::object();
            key = hive.find(path.fKey);
        }
        // An existing value keeps its spelling: writing "level" where "Level" is stored changes
        // the text alone.
        auto value = findNoCase(*key, path.fValueName);
        if (value != key->end())
            *value = iValue;
        else
            (*key)[path.fValueName] = iValue;
        return saveHive(file, hive);
    }

    bool cFileRegistry::deleteKeyTree(const std::string& iKeyPath)
    {
        std::string hiveName, tree;
        if (!parseKeyPath(iKeyPath, hiveName, tree))
            return false;
        std::lock_guard<std::mutex> lock(fMutex);
        std::string root = getRootFolder();
        std::string file = root + "/" + hiveName + ".json";
        struct stat info{};
        // Asked before locking, because the lock file cannot be created in a root folder that does
        // not exist yet, and a missing hive would then count as a failure.
        if (::stat(file.c_str(), &info) != 0)
            return errno == ENOENT;
        cHiveFileLock fileLock(file + ".lock");
        nlohmann::json hive;
        eLoad loaded = fileLock.isHeld() ? loadHive(file, hive) : eLoad_Unreadable;
        // The file may have gone between the stat above and the lock.
        if (loaded == eLoad_Missing)
            return true;
        if (loaded != eLoad_Ok)
            return false;
        bool changed = false;
        for (auto it = hive.begin(); it != hive.end();)
        {
            // Keys are stored flat with their full paths, so removing a tree means testing each
            // one. A path of just the hive clears them all but keeps the file.
            if (isInTree(it.key(), tree))
            {
                it = hive.erase(it);
                changed = true;
            }
            else
                ++it;
        }
        // Nothing matched means nothing to write, and the file stays as it was.
        return !changed || saveHive(file, hive);
    }

    bool cFakeRegistry::readString(const std::string& iValuePath, std::string& oValue)
    {
        tValuePath path;
        if (!parseValuePath(iValuePath, path))
            return false;
        std::lock_guard<std::mutex> lock(fMutex);
        // The map holds paths as they were first written, so each is split again and compared part
        // by part.
        for (const auto& [storedPath, text] : fValues)
        {
            tValuePath stored;
            parseValuePath(storedPath, stored);
            if (stored.fHive == path.fHive && equalNoCase(stored.fKey, path.fKey) &&
                equalNoCase(stored.fValueName, path.fValueName))
            {
                oValue = text;
                return true;
            }
        }
        return false;
    }

    bool cFakeRegistry::writeString(const std::string& iValuePath, const std::string& iValue)
    {
        tValuePath path;
        // Only paths that parse get into the map, which is why the other methods can split stored
        // ones without testing the result.
        if (!parseValuePath(iValuePath, path))
            return false;
        std::lock_guard<std::mutex> lock(fMutex);
        for (auto& [storedPath, text] : fValues)
            if (equalNoCase(storedPath, iValuePath))
            {
                text = iValue;
                return true;
            }
        fValues[iValuePath] = iValue;
        return true;
    }

    bool cFakeRegistry::deleteKeyTree(const std::string& iKeyPath)
    {
        std::string hiveName, tree;
        if (!parseKeyPath(iKeyPath, hiveName, tree))
            return false;
        std::lock_guard<std::mutex> lock(fMutex);
        for (auto it = fValues.begin(); it != fValues.end();)
        {
            tValuePath stored;
            parseValuePath(it->first, stored);
            if (stored.fHive == hiveName && isInTree(stored.fKey, tree))
                it = fValues.erase(it);
            else
                ++it;
        }
        return true;
    }

    // Returns a copy made under the lock, so later writes do not disturb the caller's map.
    std::map<std::string, std::string> cFakeRegistry::getAllValues()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fValues;
    }

    // The reference points to the object given to setRegistry, which is not owned here and must
    // outlive its use.
    iRegistry& getRegistry()
    {
        iRegistry* registry = gRegistry.load();
        return registry != nullptr ? *registry : *defaultRegistry();
    }

    // Swaps in one atomic step. The result can be passed back later to restore the earlier state,
    // null included.
    iRegistry* setRegistry(iRegistry* iRegistry) { return gRegistry.exchange(iRegistry); }
}
