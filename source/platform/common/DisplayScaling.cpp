/*
 * Works out the display's scaling factor and cuts the Internet Explorer major version from a
 * registry text. getWindowsScalingFactor decides once, at the first call, between a fixed default
 * and live measuring: the switch-off file is checked first, then whether the scale source is
 * available. gScalingFixed and gScaleSourceLoaded remember the outcome. With live measuring, each
 * call goes through getCurrentWindowsScalingValue to the custom or the desktop source.
 */
#include "DisplayScaling.h"

#include "TraceScope.h"
#include "platform/os/FileRegistry.h"
#include "platform/os/SystemError.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cmath>

namespace
{
    float gDefaultScalingValue = 1.0f;
    bool gScalingFixed = false;
    bool gScaleSourceLoaded = false;
    std::atomic<QVR::iDisplayScaleSource*> gCustomSource{nullptr};

    class cDesktopScaleSource : public QVR::iDisplayScaleSource
    {
    public:
        bool isAvailable() override
        {
            return juce::MessageManager::getInstanceWithoutCreating() != nullptr &&
                   !QVR::OS::environmentValue("DISPLAY").empty();
        }
        int currentScalePercent() override
        {
            auto& desktop = juce::Desktop::getInstance();
            const juce::Displays::Display* display = nullptr;
            if (auto* active = juce::TopLevelWindow::getActiveTopLevelWindow())
                display = desktop.getDisplays().getDisplayForRect(active->getScreenBounds());
            if (!display)
                display = desktop.getDisplays().getPrimaryDisplay();
            // Rounded because the product can fall just short: 1.15 times 100 gives 114.999...,
            // which a plain cast would turn into 114.
            return display ? static_cast<int>(std::lround(display->scale * 100.0)) : 0;
        }
    };

    QVR::iDisplayScaleSource& scaleSource()
    {
        static cDesktopScaleSource sDesktop;
        QVR::iDisplayScaleSource* custom = gCustomSource.load();
        return custom ? *custom : sDesktop;
    }

    bool scalingSwitchedOff()
    {
        // Without globals the file cannot be looked up, and scaling counts as switched on.
        auto globals = getTavrinGlobals();
        return globals && globals->resourceExists("user", "Settings/disable_windows_scaling.txt", false);
    }
}

namespace QVR
{
    float getWindowsScalingFactor()
    {
        TRACE_SCOPE_DEBUG("QVR::getWindowsScalingFactor");
        // Once fixed, the default is returned without asking the source again, even if a display
        // turns up later.
        if (gScalingFixed)
        {
            LOG_DEBUG("getWindowsScalingFactor(): returning default value %f", gDefaultScalingValue);
            return gDefaultScalingValue;
        }
        if (!gScaleSourceLoaded)
        {
            if (scalingSwitchedOff())
            {
                LOG_INFO("getWindowsScalingFactor(): windows scaling has been disabled with text file");
                gScalingFixed = true;
                return gDefaultScalingValue;
            }
            LOG_DEBUG("getWindowsScalingFactor(): Loading windows API functions");
            if (!scaleSource().isAvailable())
            {
                LOG_INFO("getWindowsScalingFactor(): Loading Windows API functions failed, using default scaling value");
                gScalingFixed = true;
                return gDefaultScalingValue;
            }
            // From here on the file and the availability are not checked again; a scale that
            // cannot be read later falls back to the default for that call alone.
            gScaleSourceLoaded = true;
            // Every display has a scale of its own here, as for a per-monitor aware process.
            LOG_DEBUG("getWindowsScalingFactor(): Fetching DPI awareness");
            LOG_INFO("getWindowsScalingFactor(): Process is Per-Monitor DPI-aware");
        }
        return getCurrentWindowsScalingValue();
    }

    float getCurrentWindowsScalingValue()
    {
        TRACE_SCOPE_DEBUG("QVR::getCurrentWindowsScalingValue");
        // Called directly, this function skips the switch-off file and the availability check. A
        // scale of 125 gives 1.25; 0 or less gives the default.
        const int scale = scaleSource().currentScalePercent();
        if (scale > 0)
        {
            LOG_DEBUG("getCurrentWindowsScalingValue(): GetScaleFactorForMonitor returned scale value: %d", scale);
            return static_cast<float>(scale) * 0.01f;
        }
        LOG_DEBUG("getCurrentWindowsScalingValue(): GetScaleFactorForMonitor returned a non-positive value: %d", scale);
        return gDefaultScalingValue;
    }

    void setDisplayScaleSource(iDisplayScaleSource* iSource) { gCustomSource.store(iSource); }

    void resetScalingStateForTesting()
    {
        // The custom source stays installed; only the first call's decision is forgotten.
        gDefaultScalingValue = 1.0f;
        gScalingFixed = false;
        gScaleSourceLoaded = false;
    }

    std::string internetExplorerMajorVersion(const std::string& iVersionText)
    {
        // An empty text gives an empty result, and "9.0.1" ends here as "9".
        if (iVersionText.empty() || iVersionText[0] != '9' || iVersionText.compare(0, 3, "9.0") == 0)
            return iVersionText.substr(0, 1);
        // Versions 10 and later write "9." and then the real major version.
        return iVersionText.size() > 2 ? iVersionText.substr(2, 2) : std::string();
    }
}

std::string getInternetExplorerVersion()
{
    std::string text;
    // A failed read clears the text, so the version comes out empty instead of being cut from
    // whatever was left in it.
    if (!QVR::OS::getRegistry().readString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Internet Explorer\\Version", text))
        text.clear();
    return QVR::internetExplorerMajorVersion(text);
}

std::string getTimeZoneName() { return std::string(); }
