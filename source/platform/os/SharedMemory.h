#pragma once
// Named shared memory of the user's processes: POSIX shared-memory objects ("/dev/shm/<name>").
// A new object is empty and readable and writable by its owner only (0600, whatever the umask); an
// existing object that belongs to another user is refused, so nobody else can read or plant what
// our processes exchange.
//
// $QVR_SHARED_MEMORY_PREFIX, when set, goes in front of every name the system sees, so that tests
// keep their blocks (even fixed names) apart from other runs on the machine.

#include <cstddef>
#include <cstdint>
#include <string>

namespace QVR::OS
{
    class cSharedMemoryObject
    {
    public:
        cSharedMemoryObject() = default;
        // Unmaps and closes.
        ~cSharedMemoryObject();
        cSharedMemoryObject(const cSharedMemoryObject&) = delete;
        cSharedMemoryObject& operator=(const cSharedMemoryObject&) = delete;

        // Opens the object of the name, creating an empty one when there is none; read-only or
        // read-write. Closes what was open before. False with the reason on failure. A name must be
        // non-empty, at most 255 bytes and without "/".
        bool open(const std::string& iName, bool iWritable, std::string& oError);
        void close();
        bool isOpen() const { return fDescriptor >= 0; }
        bool isWritable() const { return fWritable; }
        // The object's current size in bytes; -1 with the reason on failure.
        int64_t getSize(std::string& oError) const;
        // Sets the object's size (new bytes read as zero); needs a read-write object.
        bool resize(int64_t iSize, std::string& oError);
        // Maps the whole object (read-only or read-write as opened), replacing an earlier mapping;
        // null with the reason on failure or for an empty object.
        uint8_t* map(std::string& oError);
        uint8_t* getMapped() const { return fMapped; }
        size_t getMappedSize() const { return fMappedSize; }

        // Removes the object of the name; false when there was none or it could not be removed.
        static bool remove(const std::string& iName);
        // The file through which the system shows the object.
        static std::string pathOf(const std::string& iName);

    private:
        void unmap();

        int fDescriptor = -1;
        bool fWritable = false;
        std::string fName;
        uint8_t* fMapped = nullptr;
        size_t fMappedSize = 0;
    };
}
