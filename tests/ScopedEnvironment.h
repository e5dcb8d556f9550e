/*
 * Both ways of changing a variable first save its old state in one map, and the destructor plays
 * that map back.
 */
#pragma once
// Sets environment variables for one test and restores the previous values.

#include "platform/os/Environment.h"

#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace QVR::Test
{
    class cScopedEnvironment
    {
    public:
        cScopedEnvironment() = default;
        // A copy would write the same saved values back a second time, at its own end.
        cScopedEnvironment(const cScopedEnvironment&) = delete;
        cScopedEnvironment& operator=(const cScopedEnvironment&) = delete;

        void set(const std::string& iName, const std::string& iValue)
        {
            remember(iName);
            QVR::OS::setEnvironmentVariable(iName, iValue);
        }
        void unset(const std::string& iName)
        {
            remember(iName);
            QVR::OS::unsetEnvironmentVariable(iName);
        }
        ~cScopedEnvironment()
        {
            for (const auto& [name, value] : fSaved)
                if (value.second)
                    QVR::OS::setEnvironmentVariable(name, value.first);
                else
                    QVR::OS::unsetEnvironmentVariable(name);
        }

    private:
        void remember(const std::string& iName)
        {
            // Only the first change saves: with A=1, set to 2 and then 3, the map keeps 1 and the
            // destructor restores 1.
            if (fSaved.count(iName) == 0)
            {
                const char* value = std::getenv(iName.c_str());
                fSaved[iName] = {value != nullptr ? value : "", value != nullptr};
            }
        }
        // The bool tells a variable that was empty from one that did not exist, which is unset
        // again.
        std::map<std::string, std::pair<std::string, bool>> fSaved;
    };
}
