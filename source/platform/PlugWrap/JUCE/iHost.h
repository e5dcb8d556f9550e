#pragma once
// The host adapter as the engine instance sees it; called on the message thread.

#include "PlugWrapTypes.h"

namespace PlugWrap
{
    struct iHost
    {
        // True when the host opened the automation gesture.
        virtual bool beginEditParam(int32_t iIndex) = 0;
        virtual void setEditParam(int32_t iIndex, float iValue) = 0;
        virtual void endEditParam(int32_t iIndex) = 0;
        // "Undefined", "VST", "VST3", "AU", "RTAS", "AAX" or "Standalone".
        virtual std::string getWrapperType() = 0;
        virtual std::string getHostName() = 0;
        // Rebuild at the next idle: mode 2 only the GUI, any other mode the whole instance.
        virtual void requestReboot(int32_t iMode) = 0;
        // The adapter's own host behind any proxies.
        virtual iHost* getRealHost() = 0;
        virtual ~iHost() = default;
    };
}
