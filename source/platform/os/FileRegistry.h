#pragma once
// A small emulation of the system registry: text values under backslash-separated key paths that
// begin with a hive name ("HKEY_LOCAL_MACHINE\SOFTWARE\...\ValueName").
//
// The file-backed store keeps one JSON file per hive ("<hive>.json") in its root folder
// ($QVR_REGISTRY_ROOT, else <config>/QVR Audio/registry), a JSON object from key path (below the
// hive) to an object of value names and texts. Key and value names compare without ASCII case,
// as in the system registry; "Wow6432Node" is an ordinary key element, so the 32-bit and 64-bit
// views stay apart. Every change is a locked read-modify-write with an atomic replace of the file.

#include <map>
#include <mutex>
#include <string>

namespace QVR::OS
{
    class iRegistry
    {
    public:
        virtual ~iRegistry() = default;
        // The text of the value named by the last element of the path.
        virtual bool readString(const std::string& iValuePath, std::string& oValue) = 0;
        virtual bool writeString(const std::string& iValuePath, const std::string& iValue) = 0;
        // Removes the key and every key below it; a missing key is no error.
        virtual bool deleteKeyTree(const std::string& iKeyPath) = 0;
    };

    class cFileRegistry : public iRegistry
    {
    public:
        // An empty root takes $QVR_REGISTRY_ROOT, else <config>/QVR Audio/registry.
        explicit cFileRegistry(std::string iRootFolder = "");
        bool readString(const std::string& iValuePath, std::string& oValue) override;
        bool writeString(const std::string& iValuePath, const std::string& iValue) override;
        bool deleteKeyTree(const std::string& iKeyPath) override;

        std::string getRootFolder() const;

    private:
        std::string fRootFolder;
        std::mutex fMutex;
    };

    // In memory, keyed like the file-backed store.
    class cFakeRegistry : public iRegistry
    {
    public:
        bool readString(const std::string& iValuePath, std::string& oValue) override;
        bool writeString(const std::string& iValuePath, const std::string& iValue) override;
        bool deleteKeyTree(const std::string& iKeyPath) override;
        // Every value as "<value path>" -> text, with the spelling of its first write.
        std::map<std::string, std::string> getAllValues();

    private:
        std::mutex fMutex;
        std::map<std::string, std::string> fValues;
    };

    // The process-wide registry; a null argument restores the file-backed one. Returns the previous one set.
    iRegistry& getRegistry();
    iRegistry* setRegistry(iRegistry* iRegistry);
}
