#pragma once
// The app domain's "WebServices.txt": where the preset upload, the cloud texts and the analytics
// events go. One setting per line, "name,value" like "config.txt"; lines that are empty or begin
// with '#' say nothing. Names: "presetUploadServer", "cloudTextServer" (an http:// or https://
// address or a bare host[:port], with an optional path), "analyticsCollector" (a host[:port],
// reached over https only; "https://" in front is allowed) and "analyticsSchemaVendor". An address
// holds no user, password, query or fragment: whatever secret a service needs is no setting.

#include "WebServices.h"
#include "tavrin/analytics/AnalyticsSettings.h"

#include <string>
#include <vector>

class iTavrinGlobals;

namespace QVR::GUI
{
    extern const char* const kWebServiceSettingsFile;

    struct tServiceSettingsFile
    {
        tWebServiceSettings fWebServices;
        tAnalyticsSettings fAnalytics;
        // One text per refused line, "WebServices.txt line N: ..."; the line is left out.
        std::vector<std::string> fProblems;
    };

    // The settings the text gives; what it does not name stays empty. The analytics retry delays come
    // from iAnalyticsBase.
    tServiceSettingsFile parseServiceSettings(const std::string& iText, const tAnalyticsSettings& iAnalyticsBase);

    // When the app domain holds the file, its settings replace the process's web-service and
    // analytics settings (each refused line logged as an ERROR); without it, or when it cannot be
    // read (logged), they stay as they are.
    void loadServiceSettings(iTavrinGlobals& iServices);
}
