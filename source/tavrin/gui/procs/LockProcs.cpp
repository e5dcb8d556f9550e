// Named mutexes of the process and inter-process locks on resources. The window keeps what its
// scripts took, so a lock stays held between procedure calls until it is given back, the event
// ends (mutexes taken for the event) or the window goes.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/LogUtils.h"
#include "platform/common/TeqThreads.h"
#include "tavrin/resources/ResourceLock.h"
#include "tavrin/storage/TavrinDatabases.h"

#include <algorithm>
#include <climits>
#include <cstdint>

using QVR::GUI::procArg;

namespace
{
    const char* boolText(bool iValue) { return iValue ? "true" : "false"; }

    // Two underscores join the parts, so domain "user" and path "kit" give "user__kit". Locking
    // and unlocking both build the key here, so an unlock finds the entry its lock made.
    std::string resourceKey(const std::string& iDomain, const std::string& iPath) { return iDomain + "__" + iPath; }

    void keepGlobalLock(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, const std::string& iName,
                        std::shared_ptr<TeqThreads::MutexLock> iLock)
    {
        // Assigning replaces (and so releases) an earlier lock of the name only once the new one is held.
        ioWindow.getGlobalLocks()[iName] = std::move(iLock);
        // Element 0 is the procedure's name, so the optional flag after the mutex name is element
        // 2. The mark is set after the lock is stored, so a lock call that throws leaves no mark
        // behind.
        if (iArguments.size() > 2 && iArguments[2].asBoolean())
            ioWindow.getEventLocks().insert(iName);
    }

    void procLockMutex(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const std::string name = procArg(iArguments, 1).asString();
        // The lock is taken before the window's map is touched: if this call throws, an earlier
        // lock of the same name stays filed as it was.
        std::shared_ptr<TeqThreads::MutexLock> lock = QVR::GUI::requireServices()->getDatabases().lockMutex(name, false);
        keepGlobalLock(ioWindow, iArguments, name, std::move(lock));
    }

    void procTryLockMutex(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string name = procArg(iArguments, 1).asString();
        // A name this window already holds is refused without asking for the mutex, so the stored
        // lock is not replaced and its event mark stays as it is.
        if (ioWindow.getGlobalLocks().count(name) != 0)
        {
            oResults.push_back(Lua::LuaValue(false));
            return;
        }
        std::shared_ptr<TeqThreads::MutexLock> lock = QVR::GUI::requireServices()->getDatabases().lockMutex(name, true);
        // Return before anything is stored: an empty entry in the map would make the check above
        // count the name as held from then on.
        if (!lock)
        {
            oResults.push_back(Lua::LuaValue(false));
            return;
        }
        keepGlobalLock(ioWindow, iArguments, name, std::move(lock));
        oResults.push_back(Lua::LuaValue(true));
    }

    void procUnlockMutex(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const std::string name = procArg(iArguments, 1).asString();
        ioWindow.getGlobalLocks().erase(name);
        // The mark goes with the lock. Left behind, it would tie a later lock of the same name to
        // the event even if that one was taken without the flag.
        ioWindow.getEventLocks().erase(name);
    }

    void procLockResource(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string domain = procArg(iArguments, 1).asString();
        const std::string path = procArg(iArguments, 2).asString();
        const int64_t timeOut = iArguments.size() >= 4 ? iArguments[3].asInteger() : 0;
        const std::string key = resourceKey(domain, path);
        auto& held = ioWindow.getResourceLocks();
        // Holds are not counted: a second call for a key already held answers true and adds
        // nothing, so a single unlockResource ends them all.
        if (held.count(key) != 0)
        {
            oResults.push_back(Lua::LuaValue(true));
            return;
        }
        // Narrowing alone would wrap: 3000000000 would turn into -1294967296, while the clamp
        // makes it 2147483647.
        const int32_t clampedTimeOut =
            static_cast<int32_t>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, timeOut)));
        std::shared_ptr<cResourceLock> lock =
            QVR::GUI::requireServices()->lockResource(domain.c_str(), path.c_str(), false, clampedTimeOut);
        if (isTraceEnabled())
            LOG_DEBUG("procLockResource lock: %s: %s", key.c_str(), boolText(lock != nullptr));
        // Noted before the move below, which empties the pointer; testing it afterwards would
        // report a failure for a lock that was taken.
        const bool taken = lock != nullptr;
        if (taken)
            held[key] = std::move(lock);
        oResults.push_back(Lua::LuaValue(taken));
        if (isTraceEnabled())
            LOG_DEBUG("procLockResource: %s: %s", key.c_str(), boolText(taken));
    }

    void procUnlockResource(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const std::string key = resourceKey(procArg(iArguments, 1).asString(), procArg(iArguments, 2).asString());
        // Drops the window's share of the lock; a key that is not held is simply ignored, so
        // unlocking twice does no harm.
        ioWindow.getResourceLocks().erase(key);
        if (isTraceEnabled())
            LOG_DEBUG("procUnlockResource: %s", key.c_str());
    }

    void procIsResourceLocked(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string domain = procArg(iArguments, 1).asString();
        const std::string path = procArg(iArguments, 2).asString();
        // The question goes to the services and not to the window's own map, and nothing is
        // stored, so asking does not change what the window holds.
        const bool locked = QVR::GUI::requireServices()->isResourceLocked(domain.c_str(), path.c_str(), false);
        oResults.push_back(Lua::LuaValue(locked));
        if (isTraceEnabled())
            LOG_DEBUG("procIsResourceLocked: %s__%s: %s", domain.c_str(), path.c_str(), boolText(locked));
    }
}

namespace QVR::GUI::ProcGroups
{
    void addLockProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        auto bound = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        ioHandlers.add("lockMutex", bound(&procLockMutex));
        ioHandlers.add("tryLockMutex", bound(&procTryLockMutex));
        ioHandlers.add("unlockMutex", bound(&procUnlockMutex));
        ioHandlers.add("lockResource", bound(&procLockResource));
        ioHandlers.add("unlockResource", bound(&procUnlockResource));
        ioHandlers.add("isResourceLocked", bound(&procIsResourceLocked));
    }
}
