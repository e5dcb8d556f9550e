#pragma once
// The user-interface scaling factor of the current display, and two system information values.

#include <string>

namespace QVR
{
    // 1.0 is 100 %. Fixed at the first call when scaling is switched off or cannot be measured;
    // otherwise measured again on every call, following the window across displays.
    float getWindowsScalingFactor();
    float getCurrentWindowsScalingValue();

    // Where the display's scale comes from; the default asks JUCE's desktop (1.0 with no display).
    class iDisplayScaleSource
    {
    public:
        virtual ~iDisplayScaleSource() = default;
        virtual bool isAvailable() = 0;
        // The scale of the display showing the active window (else the primary one) in percent; <= 0 unknown.
        virtual int currentScalePercent() = 0;
    };
    void setDisplayScaleSource(iDisplayScaleSource* iSource);
    // For tests: forget what the first call decided.
    void resetScalingStateForTesting();

    // The major version from the registry's version text ("9.11.x" gives "11", "8.0" gives "8").
    std::string internetExplorerMajorVersion(const std::string& iVersionText);
}

std::string getInternetExplorerVersion();
std::string getTimeZoneName();
