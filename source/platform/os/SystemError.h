#pragma once
#include <string>

namespace QVR::OS
{
    // The system's description of an errno value, or "" when there is none.
    std::string errorText(int iErrorCode);
    // The system's description of a signal ("Killed"), or "signal <n>" when it has none.
    std::string signalText(int iSignal);
    int lastErrorCode();
    // The environment variable's value, or "" when it is unset.
    std::string environmentValue(const char* iName);
}
