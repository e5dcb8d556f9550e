#pragma once
#include <string>

namespace QVR::OS
{
    // The system's description of an errno value, or "" when there is none.
    std::string errorText(int iErrorCode);
    int lastErrorCode();
    // The environment variable's value, or "" when it is unset.
    std::string environmentValue(const char* iName);
}
