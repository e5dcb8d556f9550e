/*
 * Gives operations of iTavrinGlobals a body that passes the operation's own name to one protected
 * helper, missing(), which throws std::logic_error. A fake derives from the class and overrides
 * the operations its test needs; a call to one left alone ends in that throw. The helper is
 * [[noreturn]], so bodies with a result type need no return statement. getSampleManager is the
 * exception: it returns an empty pointer, because having no manager is a valid answer. The class
 * holds no state and asks for no order of calls.
 */
#pragma once
// A base for test services objects: every operation fails loudly with its name, so a fake overrides
// only what its test uses and an unexpected call shows up as a clear failure.

#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <stdexcept>
#include <string>

namespace QVR::Test
{
    // The override on the methods ties them to the interface: when a signature there changes, this
    // class stops compiling instead of quietly adding an unrelated overload. A fake should mark
    // its own methods the same way, or a mismatched one leaves the throwing version in force.
    class cTavrinGlobalsTestBase : public iTavrinGlobals
    {
    public:
        // Parameters stay unnamed because no body reads them. missing() is declared further down,
        // which is fine: member function bodies are compiled as if after the complete class.
        std::shared_ptr<Model::iStore> createModelFromParams(int) override { missing("createModelFromParams"); }
        void setParamAttributeFloat(const std::shared_ptr<Model::iStore>&, int, const char*, float) override
        {
            missing("setParamAttributeFloat");
        }
        void setParamAttributeString(const std::shared_ptr<Model::iStore>&, int, const char*, const char*) override
        {
            missing("setParamAttributeString");
        }
        // The last float argument is not handed back as a fallback. Code that reads an attribute
        // therefore needs a fake that overrides this, even where a default would have done.
        float getParamAttributeFloat(const std::shared_ptr<Model::iStore>&, int, const char*, float) override
        {
            missing("getParamAttributeFloat");
        }
        // The result is a reference, so an override has to return an object that outlives the
        // call, not a local string. Throwing avoids having to supply such an object here.
        std::string& getParamAttributeString(const std::shared_ptr<Model::iStore>&, int, const char*, std::string&,
                                             const char*) override
        {
            missing("getParamAttributeString");
        }
        std::shared_ptr<iSharedUserResource> getSharedUserResourceByKey(const std::string&) override
        {
            missing("getSharedUserResourceByKey");
        }
        std::shared_ptr<iSharedUserResource> getSharedUserResource(int, const char*, const char*, bool,
                                                                   const char*) override
        {
            missing("getSharedUserResource");
        }
        std::string makeUserResourceKey(int, const char*, const char*, bool, const char*) override
        {
            missing("makeUserResourceKey");
        }
        std::string makeProcessedUserResourceKey(int, const std::string&, const std::string&) override
        {
            missing("makeProcessedUserResourceKey");
        }
        // Operations without a result throw too. An empty body would let an unexpected call pass
        // unnoticed.
        void setResourceCacheMax(int64_t) override { missing("setResourceCacheMax"); }
        void purgeResourceCache(int) override { missing("purgeResourceCache"); }
        // A returned 0 would look like a real, empty cache, so numeric queries throw as well.
        int64_t getResourceCacheUsage() override { missing("getResourceCacheUsage"); }
        int32_t nextResourceAccessTick() override { missing("nextResourceAccessTick"); }
        void scanAndManageSamples(const std::vector<std::string>&) override { missing("scanAndManageSamples"); }
        // No sample manager, as a process without one.
        std::shared_ptr<iAESampleManager> getSampleManager() override { return {}; }
        std::shared_ptr<iMultiSample> getStack(int32_t, int32_t) override { missing("getStack"); }
        int strokeTypeNameToId(const std::string&) override { missing("strokeTypeNameToId"); }
        std::shared_ptr<iResourceMonitor> getResourceMonitor(const std::string&, const std::shared_ptr<Model::iStore>&,
                                                             const std::string&, std::vector<std::string>) override
        {
            missing("getResourceMonitor");
        }
        void createSQLiteDomain(const std::string&, const std::string&) override { missing("createSQLiteDomain"); }
        void makeDomainBuffered(const std::string&) override { missing("makeDomainBuffered"); }
        std::shared_ptr<iIOBackend> getIOBackend(const std::string&) override { missing("getIOBackend"); }
        // The vector passed in is left untouched, since the throw comes before anything could fill
        // it.
        std::vector<uint8_t>& getRawResource(const char*, const char*, bool, std::vector<uint8_t>&) override
        {
            missing("getRawResource");
        }
        std::string& getTextResource(const char*, const char*, bool, std::string&) override
        {
            missing("getTextResource");
        }
        // Neither true nor false is neutral here: both are believable answers that would steer the
        // code under test down one branch without the test having chosen it.
        bool resourceExists(const char*, const char*, bool) override { missing("resourceExists"); }
        std::shared_ptr<cResourceLock> lockResource(const char*, const char*, bool, int32_t) override
        {
            missing("lockResource");
        }
        bool isResourceLocked(const char*, const char*, bool) override { missing("isResourceLocked"); }
        void saveTextResource(const char*, const char*, bool, const std::string&, bool) override
        {
            missing("saveTextResource");
        }
        void saveRawResource(const char*, const char*, bool, const void*, uint64_t, bool) override
        {
            missing("saveRawResource");
        }
        std::string getFullPath(const char*, const char*, bool) override { missing("getFullPath"); }
        void removeResource(const char*, const char*, bool) override { missing("removeResource"); }
        void checkPermissionsRecursive(const char*, const char*, bool, bool, bool) override
        {
            missing("checkPermissionsRecursive");
        }
        void setPermissionsRecursive(const char*, const char*, bool, bool) override
        {
            missing("setPermissionsRecursive");
        }
        int64_t getResourceSize(const char*, const char*, bool) override { missing("getResourceSize"); }
        std::string getResourceModifiedTime(const char*, const char*, bool) override
        {
            missing("getResourceModifiedTime");
        }
        std::string getResourceHash(const char*, const char*, bool) override { missing("getResourceHash"); }
        bool execute(const char*, const char*, const char*, bool, const char*, bool, const char*) override
        {
            missing("execute");
        }
        void copyResource(const char*, const char*, const char*, const char*, bool, bool) override
        {
            missing("copyResource");
        }
        void installResource(const char*, const char*, const char*, const char*, bool, bool, bool,
                             Model::iCheckStop*) override
        {
            missing("installResource");
        }
        bool isAnyInstallProductRunning() override { missing("isAnyInstallProductRunning"); }
        bool isInstallLockHeld(int32_t) override { missing("isInstallLockHeld"); }
        std::string downloadResource(Model::iProgress*, const char*, const char*, const char*, bool) override
        {
            missing("downloadResource");
        }
        std::pair<std::string, std::string> downloadResourceToText(Model::iProgress*, const char*) override
        {
            missing("downloadResourceToText");
        }
        std::string getResourceFileHash(const char*, const char*) override { missing("getResourceFileHash"); }
        void resetDownloadStats() override { missing("resetDownloadStats"); }
        // Both output references keep the caller's values, as the exception leaves before any
        // assignment.
        void getDownloadStats(uint64_t&, uint32_t&) override { missing("getDownloadStats"); }
        int64_t getRecentDownloadBytesPerSecond() override { missing("getRecentDownloadBytesPerSecond"); }
        int getInstallLockId() override { missing("getInstallLockId"); }
        std::shared_ptr<iQZResourceInputStream> openResource(const char*, const char*, bool) override
        {
            missing("openResource");
        }
        void scanDomain(const char*, bool, bool) override { missing("scanDomain"); }
        void getFlatFileList(const char*, const char*, bool, bool, bool, std::vector<std::string>&) override
        {
            missing("getFlatFileList");
        }
        std::shared_ptr<iWebsocket> openWebsocket(const std::string&, const std::string&, const std::string&) override
        {
            missing("openWebsocket");
        }
        const tDomainFileLists& getDomainFileLists() override { missing("getDomainFileLists"); }
        // A raw pointer could have been returned as nullptr, but that would move the failure to
        // wherever the caller first uses it; throwing names the operation at the call itself.
        iIOResourceInstance* getIOResourceInstance() override { missing("getIOResourceInstance"); }
        const std::string& getLogTimestamp() override { missing("getLogTimestamp"); }
        void setHasRestarted(bool) override { missing("setHasRestarted"); }
        bool hasRestarted() override { missing("hasRestarted"); }
        std::shared_ptr<iTavrinHTTPGlobalState> getHTTPGlobalState() override { missing("getHTTPGlobalState"); }
        cTavrinDatabases& getDatabases() override { missing("getDatabases"); }

    protected:
        // Protected so that a fake can use it too, for instance in an override that handles some
        // arguments and rejects the rest. Without [[noreturn]] the compiler would see the non-void
        // bodies above running off their end.
        [[noreturn]] static void missing(const char* iOperation)
        {
            // The literal is wrapped in std::string because two const char pointers cannot be
            // added; getStack gives "not part of the test services object: getStack". In a test
            // body, GoogleTest reports the escaping exception as a failure. Code under test that
            // catches std::exception catches this one as well and can hide it, and thrown out of a
            // noexcept function or a thread's entry function it ends the process.
            throw std::logic_error(std::string("not part of the test services object: ") + iOperation);
        }
    };
}
