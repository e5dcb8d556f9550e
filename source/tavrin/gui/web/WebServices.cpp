/*
 * Holds the process's web-service settings and sends the form requests of the services. The
 * settings are copied in and out under one mutex, so a caller works on its own snapshot and no
 * lock is held during a request. webServiceBase turns a configured server into the start of a URL,
 * to which callers append a path before postFormForText sends the fields.
 */
#include "WebServices.h"

#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "tavrin/net/SecretMasking.h"

#include <mutex>

namespace
{
    // Generous for a small text; the request blocks the message thread only while data flows.
    const int32_t kTimeoutSeconds = 30;

    std::mutex gSettingsMutex;
    QVR::GUI::tWebServiceSettings gSettings;
}

namespace QVR::GUI
{
    void setWebServiceSettings(const tWebServiceSettings& iSettings)
    {
        std::lock_guard<std::mutex> hold(gSettingsMutex);
        gSettings = iSettings;
    }

    tWebServiceSettings getWebServiceSettings()
    {
        std::lock_guard<std::mutex> hold(gSettingsMutex);
        return gSettings;
    }

    std::string webServiceBase(const std::string& iServer)
    {
        std::string base = iServer;
        trimSpaces(base);
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        if (base.empty())
            return base;
        const std::string lower = toLowerAscii(base);
        if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
            base = "http://" + base;
        return base;
    }

    // Failure, a refused origin and a truly empty answer all return "", so callers cannot tell
    // them apart.
    std::string postFormForText(const std::string& iUrl, const cHTTPRequest::tFields& iFields,
                                eAnswerFrom iAnswerFrom)
    {
        std::string answer;
        tavrinHTTPImpl executor;
        const int32_t code = executor.makeRequestString(
            answer, cHTTPRequest(iUrl, iFields, eHTTPMethod_postUrlEncoded), kTimeoutSeconds);
        if (code < 200 || code > 299)
        {
            LOG_INFO("request answered %d, taken as empty", static_cast<int>(code));
            return std::string();
        }
        // Only the configured server speaks for it: a list or text that a redirect fetched elsewhere
        // is not taken.
        const std::string endedAt = executor.getEffectiveUrl();
        if (iAnswerFrom == eAnswerFrom_sameServer && QVR::originOfUrl(endedAt) != QVR::originOfUrl(iUrl))
        {
            LOG_ERROR("the answer to %s came from %s, another server; it is not used", QVR::maskSecrets(iUrl).c_str(),
                      QVR::maskSecrets(endedAt).c_str());
            return std::string();
        }
        return answer;
    }
}
