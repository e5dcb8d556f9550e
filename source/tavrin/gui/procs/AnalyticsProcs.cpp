// Usage reporting of the scripts: the window's one analytics client, made with a context of user,
// screen, host and product data unless the user opted out, and the GUI sessions and parameter
// changes reported through it. Without a client every call but the first does nothing.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/DisplayScaling.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "tavrin/analytics/Analytics.h"
#include "tavrin/analytics/AnalyticsSettings.h"

#include <cmath>
#include <limits>
#include <stdexcept>

using QVR::GUI::procArg;

namespace
{
    // Truncated toward zero and held within the field's range (NaN gives 0).
    template <typename tInteger> tInteger integerOf(double iNumber)
    {
        if (std::isnan(iNumber))
            return 0;
        const double low = static_cast<double>(std::numeric_limits<tInteger>::min());
        const double high = static_cast<double>(std::numeric_limits<tInteger>::max());
        if (iNumber <= low)
            return std::numeric_limits<tInteger>::min();
        if (iNumber >= high)
            return std::numeric_limits<tInteger>::max();
        return static_cast<tInteger>(iNumber);
    }

    cAnalyticsContext readContext(const Lua::LuaValueMap& iTable)
    {
        cAnalyticsContext context;
        // The client keeps user ids of 64 bits; a 32-bit field would wrap the larger ones.
        context.fUserId = integerOf<int64_t>(getLuaTableNumber(iTable, "userId", 0.0));
        context.fScreenWidth = integerOf<int32_t>(getLuaTableNumber(iTable, "screenWidth", 0.0));
        context.fScreenHeight = integerOf<int32_t>(getLuaTableNumber(iTable, "screenHeight", 0.0));
        context.fSpliceId = getLuaTableString(iTable, "spliceId", "");
        context.fComputerId = getLuaTableString(iTable, "computerId", "");
        context.fTimezone = getLuaTableString(iTable, "timezone", getTimeZoneName());
        context.fHost = getLuaTableString(iTable, "host", "");
        context.fHostVersion = getLuaTableString(iTable, "hostVersion", "");
        context.fProductName = getLuaTableString(iTable, "productName", "");
        context.fProductVersion = getLuaTableString(iTable, "productVersion", "");
        return context;
    }

    void procAnalyticsInitialize(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        // A second call keeps the first client and its context.
        if (ioWindow.getAnalytics())
            return;
        const std::shared_ptr<iTavrinGlobals> services = QVR::GUI::requireServices();
        if (services->resourceExists("user", "no_collect_usage.txt", false))
            return;
        static const Lua::LuaValueMap kNoContext;
        const Lua::LuaValue& given = procArg(iArguments, 1);
        const cAnalyticsContext context =
            readContext(given.type() == Lua::eLuaType_table ? given.asTable() : kNoContext);
        context.print();
        // Where the application names no collector there is nothing to report to.
        if (QVR::getAnalyticsSettings().fCollectorHost.empty())
        {
            LOG_INFO("analyticsInitialize: no analytics collector is configured, usage is not reported");
            return;
        }
        const std::string store = services->getFullPath("user", "Data/events.db", false);
        ioWindow.getAnalytics() = createAnalytics(store, context);
    }

    void procAnalyticsShutDown(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList&, Lua::LuaValueList&)
    {
        // The client's destructor records the end of the usage session.
        ioWindow.getAnalytics().reset();
    }

    void procAnalyticsGuiStart(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList&, Lua::LuaValueList&)
    {
        if (ioWindow.getAnalytics())
            ioWindow.getAnalytics()->guiSessionStart();
    }

    void procAnalyticsGuiEnd(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList&, Lua::LuaValueList&)
    {
        if (ioWindow.getAnalytics())
            ioWindow.getAnalytics()->guiSessionEnd();
    }

    void procAnalyticsParameterChanged(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments,
                                       Lua::LuaValueList&)
    {
        iAnalytics* analytics = ioWindow.getAnalytics().get();
        if (!analytics)
            return;
        // Position 0 is the procedure's name.
        if (iArguments.size() < 3)
            THROW(std::runtime_error("incorrect number of arguments to analyticsParameterChanged"));
        if (iArguments[1].type() != Lua::eLuaType_string)
            THROW(std::runtime_error("first argument to analyticsParamterChanged should be a string"));
        const std::string& name = iArguments[1].asString();
        const Lua::LuaValue& value = iArguments[2];
        switch (value.type())
        {
            case Lua::eLuaType_boolean: analytics->trackParameterChanged(name, value.asBoolean()); break;
            case Lua::eLuaType_number: analytics->trackParameterChanged(name, value.asNumber()); break;
            case Lua::eLuaType_string: analytics->trackParameterChanged(name, value.asString()); break;
            default: THROW(std::runtime_error("invalid value type to analyticsParameterChanged"));
        }
    }
}

namespace QVR::GUI::ProcGroups
{
    void addAnalyticsProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        auto bound = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        ioHandlers.add("analyticsInitialize", bound(&procAnalyticsInitialize));
        ioHandlers.add("analyticsShutDown", bound(&procAnalyticsShutDown));
        ioHandlers.add("analyticsGuiStart", bound(&procAnalyticsGuiStart));
        ioHandlers.add("analyticsGuiEnd", bound(&procAnalyticsGuiEnd));
        ioHandlers.add("analyticsParameterChanged", bound(&procAnalyticsParameterChanged));
    }
}
