#pragma once
// The process-wide services object as the networking, storage and core code sees it. The concrete
// object lives with the global services; this header only names what those callers rely on, and
// lets tests install a services object of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class iTavrinHTTPGlobalState;
class iIOBackend;
class iWebsocket;
namespace Model
{
    class iProgress;
}

class iTavrinGlobals
{
public:
    virtual ~iTavrinGlobals() = default;

    // The HTTP state made once by the services object's constructor and kept until its destructor.
    virtual std::shared_ptr<iTavrinHTTPGlobalState> getHTTPGlobalState() = 0;

    virtual bool resourceExists(const char* iDomain, const char* iPath, bool iFlat) = 0;
    virtual std::string getFullPath(const char* iDomain, const char* iPath, bool iFlat) = 0;
    virtual void getRawResource(const char* iDomain, const char* iPath, bool iFlat, std::vector<uint8_t>& oData) = 0;
    virtual void saveRawResource(const char* iDomain, const char* iPath, bool iFlat, const void* iData,
                                 uint32_t iByteCount, bool iAppend) = 0;

    // Downloads into the resource's file and returns the MD5 text of the whole file.
    virtual std::string downloadResource(Model::iProgress* iProgress, const char* iDomain, const char* iPath,
                                         const char* iUrl, bool iResume) = 0;
    // (body text, MD5 text)
    virtual std::pair<std::string, std::string> downloadResourceToText(Model::iProgress* iProgress,
                                                                       const char* iUrl) = 0;
    virtual std::string getResourceFileHash(const char* iDomain, const char* iPath) = 0;
    virtual void resetDownloadStats() = 0;
    virtual void getDownloadStats(uint64_t& oTotalBytes, uint32_t& oBytesPerSecond) = 0;

    virtual std::shared_ptr<iWebsocket> openWebsocket(const std::string& iHost, const std::string& iPort,
                                                      const std::string& iTarget) = 0;

    // Backend registry: one IO backend per domain name, registering a name replaces its entry.
    virtual void createSQLiteDomain(const std::string& iDomain, const std::string& iDatabasePath) = 0;
    virtual void makeDomainBuffered(const std::string& iDomain) = 0;
    virtual std::shared_ptr<iIOBackend> getIOBackend(const std::string& iDomain) = 0;
};

// Makes the services object when none is alive.
typedef std::function<std::shared_ptr<iTavrinGlobals>()> tTavrinGlobalsFactory;

// The living services object, or a new one from the installed factory (under a global mutex; the
// object is held only through a weak reference here). Empty when no factory is installed.
std::shared_ptr<iTavrinGlobals> getTavrinGlobals();

// Installs the factory getTavrinGlobals uses and forgets the object it handed out before, so the
// next call makes a fresh one. Returns the previous factory. An empty factory uninstalls.
tTavrinGlobalsFactory setTavrinGlobalsFactory(tTavrinGlobalsFactory iFactory);
