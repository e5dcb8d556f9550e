#pragma once
// A services object for the network tests: the real HTTP state, the "app" domain as a folder of the
// test's own, and nothing else (any other operation fails loudly).

#include "TavrinGlobalsTestBase.h"
#include "TestCertificates.h"
#include "tavrin/net/TavrinHTTP.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace QVR::Test
{
    class cFakeTavrinGlobals : public cTavrinGlobalsTestBase
    {
    public:
        // iAppFolder holds the "app" domain; "cacert.pem" there is the CA bundle when it exists.
        explicit cFakeTavrinGlobals(std::string iAppFolder, const std::string& iCurlLogPath = "")
            : fAppFolder(std::move(iAppFolder)), fState(createHTTPGlobalState(iCurlLogPath, "app", "cacert.pem"))
        {
        }

        // One whose "app" folder holds the test CA's bundle, so the test servers' TLS is trusted.
        static std::shared_ptr<cFakeTavrinGlobals> trustingTestCa(const std::string& iAppFolder,
                                                                  const std::string& iCurlLogPath = "")
        {
            std::filesystem::create_directories(iAppFolder);
            std::ofstream(iAppFolder + "/cacert.pem", std::ios::binary) << testCertificates().fCaCertificatePem;
            return std::make_shared<cFakeTavrinGlobals>(iAppFolder, iCurlLogPath);
        }

        std::shared_ptr<iTavrinHTTPGlobalState> getHTTPGlobalState() override { return fState; }

        bool resourceExists(const char* iDomain, const char* iPath, bool iFlat) override
        {
            std::error_code error;
            return std::filesystem::exists(getFullPath(iDomain, iPath, iFlat), error);
        }

        std::string getFullPath(const char* iDomain, const char* iPath, bool) override
        {
            ++fFullPathCalls;
            if (std::string(iDomain) != "app")
                throw std::runtime_error(std::string("test services object has no domain ") + iDomain);
            return fAppFolder + "/" + iPath;
        }

        int fullPathCalls() const { return fFullPathCalls.load(); }

    private:
        std::string fAppFolder;
        std::shared_ptr<iTavrinHTTPGlobalState> fState;
        std::atomic<int> fFullPathCalls{0};
    };

    // Makes iGlobals the process's services object while it lives.
    class cScopedTavrinGlobals
    {
    public:
        explicit cScopedTavrinGlobals(std::shared_ptr<iTavrinGlobals> iGlobals) : fGlobals(std::move(iGlobals))
        {
            std::shared_ptr<iTavrinGlobals> globals = fGlobals;
            fPrevious = setTavrinGlobalsFactory([globals] { return globals; });
        }
        ~cScopedTavrinGlobals() { setTavrinGlobalsFactory(fPrevious); }
        cScopedTavrinGlobals(const cScopedTavrinGlobals&) = delete;
        cScopedTavrinGlobals& operator=(const cScopedTavrinGlobals&) = delete;

    private:
        std::shared_ptr<iTavrinGlobals> fGlobals;
        tTavrinGlobalsFactory fPrevious;
    };
}
