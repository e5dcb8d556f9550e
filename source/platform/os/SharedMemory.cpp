/*
 * Opens, sizes and maps a POSIX shared-memory object through one descriptor and at most one
 * mapping. open() must succeed before the other members are of use, and a new object needs
 * resize() before map(), since an empty one cannot be mapped. Names are checked as the caller
 * gives them and only then turned into system names with the prefix from the environment, so
 * processes meet on a block only when their prefixes agree.
 */
#include "SharedMemory.h"

#include "SystemError.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QVR::OS
{
    namespace
    {
        std::string failure(const char* iWhat, const std::string& iName, int iError)
        {
            return std::string(iWhat) + " " + iName + ": " + errorText(iError);
        }

        // With the prefix "t1-" the name "frames" becomes "/t1-frames"; without one it is
        // "/frames". The environment is read on each call, so changing the variable in between
        // makes remove() and pathOf() name another object than open() did.
        std::string systemNameOf(const std::string& iName)
        {
            const char* prefix = std::getenv("QVR_SHARED_MEMORY_PREFIX");
            return "/" + std::string(prefix != nullptr ? prefix : "") + iName;
        }

        bool validName(const std::string& iName)
        {
            // A NUL inside the name would cut it short at c_str(), so that two different names
            // could reach the same object.
            return !iName.empty() && iName.size() <= 255 && iName.find('/') == std::string::npos &&
                   iName.find('\0') == std::string::npos && iName != "." && iName != "..";
        }
    }

    cSharedMemoryObject::~cSharedMemoryObject() { close(); }

    bool cSharedMemoryObject::open(const std::string& iName, bool iWritable, std::string& oError)
    {
        close();
        if (!validName(iName))
        {
            oError = "invalid shared memory name: \"" + iName + "\"";
            return false;
        }
        const std::string systemName = systemNameOf(iName);
        const int mode = (iWritable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
        int descriptor = -1;
        // Create-or-open in a loop so that only the creator sets the mode, and a block removed
        // between the two calls is made again.
        for (int attempt = 0; attempt < 100 && descriptor < 0; ++attempt)
        {
            // O_EXCL makes this succeed only for the process that creates the object; the others
            // get EEXIST and open the existing one below.
            descriptor = ::shm_open(systemName.c_str(), mode | O_CREAT | O_EXCL, 0600);
            if (descriptor >= 0)
            {
                // The umask can take bits away from the mode given to shm_open, so the creator
                // sets it again explicitly.
                if (::fchmod(descriptor, 0600) != 0)
                {
                    oError = failure("cannot set the mode of shared memory", iName, errno);
                    ::close(descriptor);
                    ::shm_unlink(systemName.c_str());
                    return false;
                }
                break;
            }
            if (errno != EEXIST)
            {
                oError = failure("cannot create shared memory", iName, errno);
                return false;
            }
            descriptor = ::shm_open(systemName.c_str(), mode, 0600);
            // ENOENT means that the object was removed after the create call found it, so the loop
            // tries to create it again. Other errors are final.
            if (descriptor < 0 && errno != ENOENT)
            {
                oError = failure("cannot open shared memory", iName, errno);
                return false;
            }
        }
        // Reached only when the object vanished between the two calls in all 100 rounds.
        if (descriptor < 0)
        {
            oError = "cannot open shared memory " + iName;
            return false;
        }
        struct stat info{};
        if (::fstat(descriptor, &info) != 0 || info.st_uid != ::geteuid())
        {
            oError = "shared memory " + iName + " belongs to another user";
            ::close(descriptor);
            return false;
        }
        // The members are set only after every check has passed, so a failed open() leaves the
        // object closed.
        fDescriptor = descriptor;
        fWritable = iWritable;
        fName = iName;
        return true;
    }

    // May be called repeatedly. fName is kept, so a later error message can still name the object.
    void cSharedMemoryObject::close()
    {
        unmap();
        if (fDescriptor >= 0)
            ::close(fDescriptor);
        fDescriptor = -1;
        fWritable = false;
    }

    // Pointers handed out by map() are invalid after this, and close(), open() and a new map() all
    // come through here.
    void cSharedMemoryObject::unmap()
    {
        if (fMapped != nullptr)
            ::munmap(fMapped, fMappedSize);
        fMapped = nullptr;
        fMappedSize = 0;
    }

    int64_t cSharedMemoryObject::getSize(std::string& oError) const
    {
        struct stat info{};
        if (fDescriptor < 0 || ::fstat(fDescriptor, &info) != 0)
        {
            oError = failure("cannot read the size of shared memory", fName, fDescriptor < 0 ? EBADF : errno);
            return -1;
        }
        return static_cast<int64_t>(info.st_size);
    }

    // An existing mapping keeps its old length, so call map() again after growing. After
    // shrinking, touching mapped pages wholly beyond the new end raises SIGBUS.
    bool cSharedMemoryObject::resize(int64_t iSize, std::string& oError)
    {
        if (fDescriptor < 0 || iSize < 0 || ::ftruncate(fDescriptor, static_cast<off_t>(iSize)) != 0)
        {
            oError = failure("cannot resize shared memory", fName, fDescriptor < 0 ? EBADF : iSize < 0 ? EINVAL : errno);
            return false;
        }
        return true;
    }

    uint8_t* cSharedMemoryObject::map(std::string& oError)
    {
        // Done first, so the earlier mapping is gone even when this call then fails.
        unmap();
        const int64_t size = getSize(oError);
        if (size <= 0)
        {
            if (size == 0)
                oError = "shared memory " + fName + " is empty";
            return nullptr;
        }
        // MAP_SHARED lets other processes see the writes. The protection has to match the open
        // mode: a shared writable mapping of a read-only descriptor is refused.
        void* address = ::mmap(nullptr, static_cast<size_t>(size), fWritable ? PROT_READ | PROT_WRITE : PROT_READ,
                               MAP_SHARED, fDescriptor, 0);
        if (address == MAP_FAILED)
        {
            oError = failure("cannot map shared memory", fName, errno);
            return nullptr;
        }
        fMapped = static_cast<uint8_t*>(address);
        fMappedSize = static_cast<size_t>(size);
        return fMapped;
    }

    // Takes away only the name. Processes that have the object open or mapped keep using it, while
    // a later open() of the name creates a new one.
    bool cSharedMemoryObject::remove(const std::string& iName)
    {
        return validName(iName) && ::shm_unlink(systemNameOf(iName).c_str()) == 0;
    }

    std::string cSharedMemoryObject::pathOf(const std::string& iName) { return "/dev/shm" + systemNameOf(iName); }
}
