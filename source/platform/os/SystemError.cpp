#include "SystemError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace QVR::OS
{
    std::string errorText(int iErrorCode)
    {
        char buffer[4096] = {0};
        // GNU strerror_r may return a static text instead of filling the buffer.
        const char* text = ::strerror_r(iErrorCode, buffer, sizeof(buffer) - 1);
        return text ? std::string(text) : std::string();
    }

    std::string signalText(int iSignal)
    {
        // Unlike strsignal, safe beside other threads.
        const char* text = ::sigdescr_np(iSignal);
        return text ? std::string(text) : "signal " + std::to_string(iSignal);
    }

    int lastErrorCode() { return errno; }

    std::string environmentValue(const char* iName)
    {
        const char* value = std::getenv(iName);
        return value ? std::string(value) : std::string();
    }
}
