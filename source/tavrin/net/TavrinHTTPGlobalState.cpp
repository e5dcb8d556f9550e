// The process-wide libcurl state: global initialisation, the handle pool, the CA bundle and the
// curl trace.

#include "TavrinHTTP.h"

#include "CurlBridge.h"
#include "SecretMasking.h"
#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>

namespace
{
    // libcurl's text and header traces, prefixed per line, with every secret masked.
    int curlDebugFunction(CURL*, curl_infotype iType, char* iData, size_t iSize, void* iState);

    class cTavrinHTTPGlobalState : public iTavrinHTTPGlobalState,
                                   public std::enable_shared_from_this<cTavrinHTTPGlobalState>
    {
    public:
        cTavrinHTTPGlobalState(const std::string& iCurlLogPath, const std::string& iCADomain,
                               const std::string& iCAFile)
            : fCADomain(iCADomain), fCAFile(iCAFile)
        {
            if (!iCurlLogPath.empty())
                fLogFile = std::fopen(iCurlLogPath.c_str(), "w");
            curl_global_init(CURL_GLOBAL_ALL);
        }

        ~cTavrinHTTPGlobalState() override
        {
            {
                std::lock_guard<std::mutex> lock(fPoolMutex);
                while (!fPool.empty())
                {
                    curl_easy_cleanup(fPool.back());
                    fPool.pop_back();
                }
            }
            curl_global_cleanup();
            if (fLogFile)
                std::fclose(fLogFile);
        }

        void setCACertificate(const std::string& iDomain, const std::string& iFile) override
        {
            std::lock_guard<std::mutex> lock(fPoolMutex);
            fCADomain = iDomain;
            fCAFile = iFile;
            fResolvedCAPath.clear();
            fCAResolved = false;
        }

        void setLogFile(const std::string& iPath) override
        {
            std::lock_guard<std::mutex> lock(fPoolMutex);
            if (fLogFile)
                std::fclose(fLogFile);
            fLogFile = std::fopen(iPath.c_str(), "a");
        }

        CURL* acquireHandle() override
        {
            std::lock_guard<std::mutex> lock(fPoolMutex);
            CURL* handle = nullptr;
            if (!fPool.empty())
            {
                handle = fPool.back();
                fPool.pop_back();
                curl_easy_reset(handle);
            }
            else
            {
                handle = curl_easy_init();
            }
            if (!handle)
                return nullptr;
            if (fLogFile)
                curl_easy_setopt(handle, CURLOPT_STDERR, fLogFile);
            curl_easy_setopt(handle, CURLOPT_VERBOSE, isTraceEnabled() ? 1L : 0L);
            curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, curlDebugFunction);
            curl_easy_setopt(handle, CURLOPT_DEBUGDATA, static_cast<iTavrinHTTPGlobalState*>(this));
            if (!fCADomain.empty() && !fCAFile.empty())
            {
                if (!fCAResolved)
                    resolveCAPath();
                if (!fResolvedCAPath.empty())
                    curl_easy_setopt(handle, CURLOPT_CAINFO, fResolvedCAPath.c_str());
            }
            return handle;
        }

        void releaseHandle(CURL* iHandle) override
        {
            if (!iHandle)
                return;
            std::lock_guard<std::mutex> lock(fPoolMutex);
            fPool.push_back(iHandle);
        }

        std::shared_ptr<iCurlBridge> createCurlBridge() override { return ::createCurlBridge(shared_from_this()); }

        FILE* getLogFile() override { return fLogFile; }

    private:
        // Without the bundle file libcurl keeps the system's CA store rather than failing every https request.
        void resolveCAPath()
        {
            std::shared_ptr<iTavrinGlobals> globals = getTavrinGlobals();
            if (!globals)
                return;  // tried again with the next handle
            try
            {
                const std::string path = globals->getFullPath(fCADomain.c_str(), fCAFile.c_str(), true);
                std::error_code error;
                if (std::filesystem::is_regular_file(path, error))
                    fResolvedCAPath = path;
                else
                    LOG_INFO("CA bundle not found, using the system's: %s", path.c_str());
                fCAResolved = true;
            }
            catch (const std::exception& e)
            {
                LOG_ERROR("CA bundle could not be resolved (%s:%s): %s", fCADomain.c_str(), fCAFile.c_str(),
                          e.what());
            }
        }

        std::string fCADomain;
        std::string fCAFile;
        std::string fResolvedCAPath;
        bool fCAResolved = false;
        FILE* fLogFile = nullptr;
        std::mutex fPoolMutex;
        std::deque<CURL*> fPool;
    };

    std::string prefixLines(const char* iPrefix, const char* iData, size_t iSize)
    {
        std::string line;
        line.reserve(iSize + 8);
        bool atLineStart = true;
        for (size_t i = 0; i < iSize; ++i)
        {
            if (atLineStart)
                line += iPrefix;
            line += iData[i];
            atLineStart = iData[i] == '\n';
        }
        return line;
    }

    int curlDebugFunction(CURL*, curl_infotype iType, char* iData, size_t iSize, void* iState)
    {
        if (!isTraceEnabled())
            return 0;
        const char* prefix = nullptr;
        switch (iType)
        {
        case CURLINFO_TEXT: prefix = "* "; break;
        case CURLINFO_HEADER_IN: prefix = "< "; break;
        case CURLINFO_HEADER_OUT: prefix = "> "; break;
        default: return 0;
        }
        cLogContext context("cURL");
        const std::string line = QVR::maskSecrets(prefixLines(prefix, iData, iSize));
        if (FILE* logFile = static_cast<iTavrinHTTPGlobalState*>(iState)->getLogFile())
        {
            std::fwrite(line.data(), 1, line.size(), logFile);
            std::fflush(logFile);
        }
        LOG_DEBUG("%s", line.c_str());
        return 0;
    }
}

std::shared_ptr<iTavrinHTTPGlobalState> createHTTPGlobalState(const std::string& iCurlLogPath,
                                                              const std::string& iCADomain,
                                                              const std::string& iCAFile)
{
    return std::make_shared<cTavrinHTTPGlobalState>(iCurlLogPath, iCADomain, iCAFile);
}
