/*
 * Keeps one process-wide settings value behind a mutex; both functions copy it whole, so a later
 * change does not reach copies already handed out.
 */
#include "AnalyticsSettings.h"

#include <mutex>

namespace QVR
{
    namespace
    {
        std::mutex gSettingsMutex;
        tAnalyticsSettings gSettings;
    }

    void setAnalyticsSettings(const tAnalyticsSettings& iSettings)
    {
        std::lock_guard<std::mutex> lock(gSettingsMutex);
        gSettings = iSettings;
    }

    tAnalyticsSettings getAnalyticsSettings()
    {
        std::lock_guard<std::mutex> lock(gSettingsMutex);
        return gSettings;
    }
}
