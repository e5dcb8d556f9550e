#pragma once
// The resource service: the one object through which the engine reaches the file system by domain
// and resource name. Domains and resource names are UTF-8 (a name may use "/" or "\" and may be null where
// noted); full paths come back as wide strings; sizes and times are 64-bit.
//
// Declaration order is part of the interface: other subsystems call through it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Model
{
    class iCheckStop;
}

class cResourceLock;

class iIOResourceInstance
{
public:
    virtual ~iIOResourceInstance() = default;

    // The full path of a resource; a null resource name gives the domain's folder (ending with "/").
    virtual std::wstring getResourcePath(const char* iDomain, const char* iResourceSpec) = 0;
    // Pins a domain ("<app>/<domain>" or "<domain>") to a folder for the rest of the process
    // (and records plug-in folders).
    virtual void setDomainPath(const std::string& iDomainSpec, const std::wstring& iFolder) = 0;
    virtual const char* getExecutableFileName() = 0;
    virtual bool exists(const char* iDomain, const char* iResourceSpec) = 0;
    virtual bool isResourceLocked(const char* iDomain, const char* iResourceSpec) = 0;
    // A taken lock, or empty when it could not be taken in time (0 = one try, negative = wait).
    virtual std::shared_ptr<cResourceLock> lockResource(const char* iDomain, const char* iResourceSpec,
                                                        int iTimeOutMs) = 0;
    virtual int64_t getFileSize(const char* iDomain, const char* iResourceSpec) = 0;
    virtual std::string getModifiedTimeString(const char* iDomain, const char* iResourceSpec) = 0;
    virtual bool isFolder(const char* iDomain, const char* iResourceSpec) = 0;
    // Appends the file's bytes and one zero byte.
    virtual void loadTextFile(const char* iDomain, const char* iResourceSpec, std::vector<char>& oBytes) = 0;
    virtual void saveFile(const char* iDomain, const char* iResourceSpec, const void* iData, int iSize,
                          bool iAppend) = 0;
    virtual void checkPermissionsRecursive(const char* iDomain, const char* iResourceSpec, bool iFullAccess,
                                           bool iUnused) = 0;
    virtual void setPermissionsRecursive(const char* iDomain, const char* iResourceSpec, bool iFullAccess) = 0;
    virtual void copyFile(const char* iSourceDomain, const char* iSourceResourceSpec, const char* iDestinationDomain,
                          const char* iDestinationResourceSpec, bool iAllowRecursive) = 0;
    // Both destination arguments null: deletes the source tree.
    virtual bool moveRenameFile(const char* iSourceDomain, const char* iSourceResourceSpec,
                                const char* iDestinationDomain, const char* iDestinationResourceSpec,
                                bool iNoThrow) = 0;
    virtual void extractFile(const char* iSourceDomain, const char* iSourceResourceSpec,
                             const char* iDestinationDomain, const char* iDestinationResourceSpec) = 0;
    // Actions "exe", "exe_bg", "file", "web" and "showfile"; the further text has no effect.
    virtual bool execute(const char* iAction, const char* iDomain, const char* iPath, const char* iArguments,
                         bool iElevate, const char* iFurtherText = nullptr) = 0;
    virtual void restartAsAdmin(const char* iExtraArguments) = 0;
    // Bytes available to this user on the folder's file system, -1 on failure.
    virtual int64_t getFreeDiskSpace(const char* iFolder) = 0;
    virtual void createFolder(const char* iDomain, const char* iResourceSpec, bool iParentOnly) = 0;
    virtual bool isFolderEmpty(const char* iDomain, const char* iResourceSpec) = 0;
    // The folder names resource scans of the domain skip (from "config.txt").
    virtual std::vector<std::wstring>& getScanExclusions(const char* iDomain) = 0;
    // Runs the program elevated and waits for its end, within the time limit of ProgramExecution.h:
    // true when it started and ended with 0, false when its elevation was refused; any other end
    // throws, as does a stop that iCheckStop reports (the program is ended first, with all it
    // started) and the time limit (the program still runs, and is left to finish).
    virtual bool executeElevatedToItsEnd(const char* iDomain, const char* iPath, const char* iArguments,
                                         Model::iCheckStop* iCheckStop) = 0;
};
