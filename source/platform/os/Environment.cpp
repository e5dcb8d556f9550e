/*
 * Wraps setenv and unsetenv; an existing variable is overwritten, and a failed call gives false.
 */
#include "Environment.h"

#include <cstdlib>

namespace QVR::OS
{
    bool setEnvironmentVariable(const std::string& iName, const std::string& iValue)
    {
        return ::setenv(iName.c_str(), iValue.c_str(), 1) == 0;
    }

    bool unsetEnvironmentVariable(const std::string& iName) { return ::unsetenv(iName.c_str()) == 0; }
}
