#include "EnvironmentLimits.h"

#include "LogUtils.h"
#include "StringUtils.h"
#include "platform/os/SystemError.h"

namespace QVR
{
    int32_t limitFromEnvironment(const char* iName, int32_t iDefault)
    {
        const std::string text = OS::environmentValue(iName);
        if (text.empty())
            return iDefault;
        int value = 0;
        if (!parseInt(text, value) || value <= 0)
        {
            LOG_ERROR("%s is not a whole number above 0; %d is used", iName, static_cast<int>(iDefault));
            return iDefault;
        }
        return value;
    }
}
