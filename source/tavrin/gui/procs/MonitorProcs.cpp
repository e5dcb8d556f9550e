// Resource monitors by name: the domains they watch, watching on and off, their notifications as
// Lua source text, and the modification time of a resource.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/web/ResourceNotificationText.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "tavrin/globals/ResourceMonitorInterface.h"

#include <boost/filesystem.hpp>

#include <ctime>
#include <set>
#include <stdexcept>

using QVR::GUI::procArg;

namespace
{
    // Never inserts: an unknown name is the script's error and leaves nothing behind.
    iResourceMonitor& findMonitor(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments)
    {
        const std::string name = procArg(iArguments, 1).asString();
        const auto& monitors = ioWindow.getResourceMonitors();
        const auto found = monitors.find(name);
        // An entry holding a null pointer counts as missing, so the dereference below always has
        // an object.
        if (found == monitors.end() || !found->second)
            THROW(std::runtime_error("No such resource monitor: " + name));
        // The map keeps the ownership and the caller gets a bare reference, so the entry must not
        // be erased or replaced while that reference is in use.
        return *found->second;
    }

    // The arguments are read and the monitor is obtained before the map is touched, so a failure
    // in either step leaves an existing monitor of that name in place. On success the new one
    // replaces it.
    void procCreateResourceMonitor(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const std::string name = procArg(iArguments, 1).asString();
        const std::string prefix = procArg(iArguments, 2).asString();
        std::vector<std::string> extensions;
        // A dot is put before each extension: txt becomes .txt, while .txt would become ..txt. The
        // table's keys are ignored.
        for (const auto& entry : procArg(iArguments, 3).asTable())
            extensions.push_back("." + entry.second.asString());
        std::shared_ptr<iResourceMonitor> monitor =
            QVR::GUI::requireServices()->getResourceMonitor(name, ioWindow.getStore(), prefix, std::move(extensions));
        ioWindow.getResourceMonitors()[name] = std::move(monitor);
    }

    // Erasing an unknown name does nothing, whereas the procedures that use findMonitor throw for
    // it. Only the window's shared pointer is released here; the monitor lives on while another
    // owner holds it.
    void procKillResourceMonitor(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        ioWindow.getResourceMonitors().erase(procArg(iArguments, 1).asString());
    }

    enum eDomainSetPart
    {
        eDomainSetPart_values,
        eDomainSetPart_keys,
    };

    // Collects argument 2 into a set, so a domain given twice reaches the monitor once. With the
    // values part, {"docs", "pics"} yields docs and pics; with the keys part, {docs = true, pics =
    // false} yields the same two, since the other side of an entry is not looked at.
    std::set<std::string> domainSet(const Lua::LuaValueList& iArguments, eDomainSetPart iPart, const char* iProcName)
    {
        std::set<std::string> domains;
        for (const auto& entry : procArg(iArguments, 2).asTable())
        {
            const std::string& domain = (iPart == eDomainSetPart_keys ? entry.first : entry.second).asString();
            LOG_INFO("[%s] %s", iProcName, domain.c_str());
            domains.insert(domain);
        }
        return domains;
    }

    void procAddMonitoredResources(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        iResourceMonitor& monitor = findMonitor(ioWindow, iArguments);
        monitor.addMonitoredResources(domainSet(iArguments, eDomainSetPart_values, "procAddMonitoredResources"));
    }

    void procRemoveMonitoredResources(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments,
                                      Lua::LuaValueList&)
    {
        iResourceMonitor& monitor = findMonitor(ioWindow, iArguments);
        monitor.removeMonitoredResources(domainSet(iArguments, eDomainSetPart_values, "procRemoveMonitoredResources"));
    }

    // Takes the domains from the table's keys, where add and remove take them from the values. A
    // plain list passed here would offer its numeric indexes and fail the string read.
    void procUpdateMonitoredResources(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments,
                                      Lua::LuaValueList&)
    {
        iResourceMonitor& monitor = findMonitor(ioWindow, iArguments);
        monitor.updateMonitoredResources(domainSet(iArguments, eDomainSetPart_keys, "procUpdateMonitoredResources"));
    }

    void procGetResourceMonitorNotifications(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments,
                                             Lua::LuaValueList& oResults)
    {
        // Argument 0 is the option table of the call. A modelPrefix that is absent or not a string
        // gives an empty prefix instead of an error.
        const Lua::LuaValue& prefixValue = procArg(iArguments, 0)[Lua::LuaValue("modelPrefix")];
        const std::string prefix = prefixValue.type() == Lua::eLuaType_string ? prefixValue.asString() : std::string();
        Model::cProgressHandler progress(ioWindow.getStore(), prefix, ioWindow.getObserverHandle(),
                                         &ioWindow.getCheckStop());
        iResourceMonitor& monitor = findMonitor(ioWindow, iArguments);

        std::vector<cResourceNotification> lastState;
        const bool haveState = procArg(iArguments, 2).type() == Lua::eLuaType_table;
        if (haveState)
        {
            const Lua::LuaValueMap& entries = iArguments[2].asTable();
            LOG_INFO("lastDbStateMap.size %d", static_cast<int>(entries.size()));
            for (const auto& entry : entries)
            {
                // The key domain fills the resource field and isDir fills isDirectory: {domain =
                // "docs", name = "a.txt", time = 100, size = 5, isDir = false} becomes a record
                // with resource docs and size 5.
                const Lua::LuaValue& value = entry.second;
                cResourceNotification record;
                record.resource = value[Lua::LuaValue("domain")].asString();
                record.name = value[Lua::LuaValue("name")].asString();
                record.time = value[Lua::LuaValue("time")].asInteger();
                record.size = value[Lua::LuaValue("size")].asInteger();
                record.isDirectory = value[Lua::LuaValue("isDir")].asBoolean();
                record.action = 0;
                lastState.push_back(std::move(record));
            }
        }
        std::vector<std::string> domains;
        if (procArg(iArguments, 3).type() == Lua::eLuaType_table)
            for (const auto& entry : iArguments[3].asTable())
                domains.push_back(entry.second.asString());

        // A non-empty domain list selects a scan of those domains, and the earlier state is then
        // not used. Otherwise the monitor gets a pointer to that state, or null if argument 2 was
        // no table; an empty table still gives a non-null pointer to an empty list. The pointer
        // refers to a local vector, so it is good only during this call.
        const std::vector<cResourceNotification> notifications =
            domains.empty() ? monitor.getNotifications(haveState ? &lastState : nullptr, progress)
                            : monitor.scanResources(domains, progress);
        std::string text = QVR::GUI::resourceNotificationsAsLua(notifications);
        if (isTraceEnabled())
            LOG_DEBUG("%s", text.c_str());
        oResults.push_back(Lua::LuaValue(std::move(text)));
    }

    // Returns the last write time in whole seconds, not the status change time that ctime means on
    // Unix. This form of last_write_time throws on failure, so a missing file ends in an error and
    // not in a zero.
    void procGetResourceModifiedCTime(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string domain = procArg(iArguments, 1).asString();
        const std::string path = procArg(iArguments, 2).asString();
        const bool flat = procArg(iArguments, 3).asBoolean();
        const std::string fullPath = QVR::GUI::requireServices()->getFullPath(domain.c_str(), path.c_str(), flat);
        const std::time_t seconds = boost::filesystem::last_write_time(boost::filesystem::path(fullPath));
        oResults.push_back(Lua::LuaValue(static_cast<double>(seconds)));
    }
}

namespace QVR::GUI::ProcGroups
{
    void addMonitorProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        auto bound = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        // Builds handlers for monitor operations that have no arguments and no result. The lookup
        // runs on every call, so a handler follows a monitor that has been recreated under the
        // same name.
        auto onMonitor = [&iWindow](void (iResourceMonitor::*iOperation)()) {
            // Capturing iWindow by reference binds the window itself, not this function's
            // parameter, so the handler works after the function returns but must not outlive the
            // window.
            return [&iWindow, iOperation](const Lua::LuaValueList& iArguments, Lua::LuaValueList&) {
                (findMonitor(iWindow, iArguments).*iOperation)();
            };
        };
        ioHandlers.add("createResourceMonitor", bound(&procCreateResourceMonitor));
        ioHandlers.add("killResourceMonitor", bound(&procKillResourceMonitor));
        ioHandlers.add("addMonitoredResources", bound(&procAddMonitoredResources));
        ioHandlers.add("removeMonitoredResources", bound(&procRemoveMonitoredResources));
        ioHandlers.add("updateMonitoredResources", bound(&procUpdateMonitoredResources));
        ioHandlers.add("startResourceMonitoring", onMonitor(&iResourceMonitor::startMonitoring));
        ioHandlers.add("stopResourceMonitoring", onMonitor(&iResourceMonitor::stopMonitoring));
        ioHandlers.add("isResourceMonitorOnline", [&iWindow](const Lua::LuaValueList& iArguments,
                                                             Lua::LuaValueList& oResults) {
            oResults.push_back(Lua::LuaValue(findMonitor(iWindow, iArguments).isOnline()));
        });
        ioHandlers.add("getResourceMonitorNotifications", bound(&procGetResourceMonitorNotifications));
        ioHandlers.add("getResourceModifiedCTime", bound(&procGetResourceModifiedCTime));
    }
}
