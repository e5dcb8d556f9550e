#pragma once
// The two web services the scripts' state and shared texts go to: the preset upload endpoint and
// the cloud-text server. Their addresses are process-wide settings with nothing built in; while one
// is empty its procedures send nothing.

#include "tavrin/net/TavrinHTTP.h"

#include <string>

namespace QVR::GUI
{
    struct tWebServiceSettings
    {
        // "host[:port]" (spoken to over http) or a URL beginning "http://" or "https://".
        std::string fPresetUploadServer;
        std::string fCloudTextServer;
    };

    void setWebServiceSettings(const tWebServiceSettings& iSettings);
    tWebServiceSettings getWebServiceSettings();

    // The server as a URL without a trailing "/": a bare host gets "http://"; empty stays empty.
    std::string webServiceBase(const std::string& iServer);

    enum eAnswerFrom
    {
        eAnswerFrom_sameServer,  // a configured service: an answer from elsewhere after a redirect is not taken
        eAnswerFrom_anyServer,   // a location the scripts name: redirects may lead anywhere
    };

    // POSTs the fields as an encoded form and returns the whole answer; "" when no 2xx answer came, or
    // with eAnswerFrom_sameServer when it came from another origin (scheme, host, port) than iUrl's.
    std::string postFormForText(const std::string& iUrl, const cHTTPRequest::tFields& iFields,
                                eAnswerFrom iAnswerFrom);
}
