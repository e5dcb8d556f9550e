#pragma once
// Where analytics events go and whose schemas they follow. Nothing is built in: until the
// application sets a host and a vendor, no analytics client can be made.

#include <chrono>
#include <string>

namespace QVR
{
    struct tAnalyticsSettings
    {
        std::string fCollectorHost;  // a bare host name, optionally with ":port"; sent to over https
        std::string fSchemaVendor;   // the reverse-domain name in every schema name
        std::chrono::milliseconds fRetryDelay{1000};  // the sender's first retry delay, doubled up to the maximum
        std::chrono::milliseconds fRetryDelayMax{300000};
    };

    void setAnalyticsSettings(const tAnalyticsSettings& iSettings);
    tAnalyticsSettings getAnalyticsSettings();
}
