#include "RedirectGuard.h"

#include "SecretMasking.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"

#include <cstdlib>

namespace
{
    std::string urlPart(CURLU* iUrl, CURLUPart iPart, unsigned int iFlags = 0)
    {
        char* part = nullptr;
        if (curl_url_get(iUrl, iPart, &part, iFlags) != CURLUE_OK || part == nullptr)
            return {};
        std::string text(part);
        curl_free(part);
        return text;
    }

    // iLocation resolved against iBase ("" when either does not parse).
    std::string resolve(const std::string& iBase, const std::string& iLocation)
    {
        std::string resolved;
        if (CURLU* url = curl_url())
        {
            if (curl_url_set(url, CURLUPART_URL, iBase.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                curl_url_set(url, CURLUPART_URL, iLocation.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)
                resolved = urlPart(url, CURLUPART_URL);
            curl_url_cleanup(url);
        }
        return resolved;
    }

    std::string trimmed(const std::string& iText)
    {
        const size_t first = iText.find_first_not_of(" \t\r\n");
        if (first == std::string::npos)
            return {};
        return iText.substr(first, iText.find_last_not_of(" \t\r\n") - first + 1);
    }
}

namespace QVR
{
    std::string originOfUrl(const std::string& iUrl)
    {
        std::string origin;
        if (CURLU* url = curl_url())
        {
            if (curl_url_set(url, CURLUPART_URL, iUrl.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)
            {
                const std::string scheme = urlPart(url, CURLUPART_SCHEME);
                const std::string host = urlPart(url, CURLUPART_HOST);
                const std::string port = urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
                if (!scheme.empty() && !host.empty())
                    origin = toLowerAscii(scheme + "://" + host + ":" + port);
            }
            curl_url_cleanup(url);
        }
        return origin;
    }

    const char* redirectProtocolsFor(const std::string& iUrl)
    {
        return toLowerAscii(iUrl.substr(0, 8)) == "https://" ? "https" : "http,https";
    }

    void cRedirectGuard::attach(CURL* iHandle)
    {
        fHandle = iHandle;
        fStatus = 0;
        fLocation.clear();
        fRefused = false;
        fTarget.clear();
        curl_easy_setopt(iHandle, CURLOPT_HEADERFUNCTION, &cRedirectGuard::onHeader);
        curl_easy_setopt(iHandle, CURLOPT_HEADERDATA, static_cast<void*>(this));
    }

    size_t cRedirectGuard::onHeader(char* iData, size_t iSize, size_t iCount, void* iGuard)
    {
        auto& guard = *static_cast<cRedirectGuard*>(iGuard);
        const size_t bytes = iSize * iCount;
        const std::string line(iData, bytes);
        if (line.compare(0, 5, "HTTP/") == 0)
        {
            // A new answer begins (an interim one, or the next hop's).
            const size_t blank = line.find(' ');
            guard.fStatus = blank == std::string::npos ? 0 : std::strtol(line.c_str() + blank + 1, nullptr, 10);
            guard.fLocation.clear();
        }
        else if (toLowerAscii(line.substr(0, 9)) == "location:")
            guard.fLocation = trimmed(line.substr(9));
        else if (trimmed(line).empty() && !guard.endOfHeaders())
            return 0;
        return bytes;
    }

    bool cRedirectGuard::endOfHeaders()
    {
        // Only these two resend the body.
        if (fLocation.empty() || (fStatus != 307 && fStatus != 308))
            return true;
        char* current = nullptr;
        curl_easy_getinfo(fHandle, CURLINFO_EFFECTIVE_URL, &current);
        const std::string from = current != nullptr ? current : "";
        const std::string to = resolve(from, fLocation);
        const std::string origin = originOfUrl(from);
        if (!origin.empty() && origin == originOfUrl(to))
            return true;
        fRefused = true;
        fTarget = to.empty() ? fLocation : to;
        LOG_ERROR("redirect %ld to %s not followed: the request's body is not sent to another host",
                  fStatus, maskSecrets(fTarget).c_str());
        return false;
    }
}
