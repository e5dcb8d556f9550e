#pragma once
// Changing the process environment, for start-up code and tests (reading: environmentValue of SystemError.h).

#include <string>

namespace QVR::OS
{
    bool setEnvironmentVariable(const std::string& iName, const std::string& iValue);
    bool unsetEnvironmentVariable(const std::string& iName);
}
