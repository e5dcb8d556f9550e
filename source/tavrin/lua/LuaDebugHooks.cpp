/*
 * Lua calls one of three hook functions on calls, returns, lines or counted instructions, and each
 * updates the tables kept for the running lua_State. A state is first entered with addState, which
 * also writes its address into the registry, so that a coroutine's tables, made on its first event
 * or query, can be tied to it. The call stack hook and the profiler share one tracked stack; the
 * profiler also hangs a record on each call it pushes. The report and snapshot functions read the
 * same tables under the same lock, and removeState drops them.
 */
#include "LuaDebugHooks.h"

#include "platform/common/LogUtils.h"

#include <lua.hpp>

#include <cstdio>
#include <map>
#include <mutex>
#include <unordered_map>

namespace LuaDebugHooks
{
    namespace
    {
        // The registry key under which a connection's state names itself, so that the tables of
        // its coroutines can be found and dropped with it.
        const char* const kOwnerKey = "tavrin.hookOwner";

        // What the hooks remember for one lua_State. A coroutine has its own lua_State pointer and
        // so its own entry, apart from that of the state that made it.
        struct cStateTables
        {
            // The connection's state this entry belongs to, or the entry's own state when the
            // registry names none. removeState finds coroutine entries by it.
            lua_State* fOwner = nullptr;
            // One space for each traced call that is still open.
            std::string fIndentation;
            // Innermost call last. Filled by both callStackHook and profilerHook through
            // trackCallStack.
            std::vector<cCallEntry> fCallStack;
            // The key is the function name, "_" and the line, as in "update_12". The map is
            // ordered, so the report lists its rows sorted by key.
            std::map<std::string, std::shared_ptr<cProfileRecord>> fProfile;
            // Count events seen since addState. A report does not reset it, nor fGlobalScope.
            uint32_t fTotal = 0;
            uint32_t fGlobalScope = 0;
        };

        std::mutex& tablesLock()
        {
            static std::mutex sLock;
            return sLock;
        }
        std::unordered_map<lua_State*, cStateTables>& tables()
        {
            // Allocated once and never freed, so the map is not torn down with the other statics
            // at exit. References to its elements survive a rehash, which lets tablesOf hand them
            // out.
            static auto* sTables = new std::unordered_map<lua_State*, cStateTables>();
            return *sTables;
        }

        // Under the lock. The registry read happens only when a coroutine shows up first.
        cStateTables& tablesOf(lua_State* iState)
        {
            auto found = tables().find(iState);
            if (found != tables().end())
                return found->second;
            cStateTables& made = tables()[iState];
            // Coroutines share the registry of their main state, so this read gives the main
            // state's address from inside any of them. If addState never ran, the field is nil,
            // lua_touserdata gives null and the state becomes its own owner.
            lua_getfield(iState, LUA_REGISTRYINDEX, kOwnerKey);
            made.fOwner = static_cast<lua_State*>(lua_touserdata(iState, -1));
            lua_pop(iState, 1);
            if (made.fOwner == nullptr)
                made.fOwner = iState;
            return made;
        }

        std::string nameOf(const lua_Debug& iInfo) { return iInfo.name != nullptr ? iInfo.name : "(null)"; }

        // The hooks run inside the Lua VM: nothing may leave them as an exception.
        void trackCallStack(cStateTables& ioTables, int iEvent, const lua_Debug& iInfo)
        {
            // Lua 5.1 reports the frame lost to a tail call as LUA_HOOKTAILRET, so that event pops
            // an entry just as an ordinary return does.
            std::vector<cCallEntry>& stack = ioTables.fCallStack;
            switch (iEvent)
            {
            case LUA_HOOKCALL:
                stack.push_back(cCallEntry{iInfo.currentline, nameOf(iInfo), iInfo.currentline, nullptr});
                break;
            case LUA_HOOKRET:
            case LUA_HOOKTAILRET:
                // A hook can be installed in the middle of running code, and then returns arrive
                // for calls that were never pushed.
                if (!stack.empty())
                    stack.pop_back();
                break;
            // Only callStackHook asks for line events. Under the profiler fCurrentLine therefore
            // keeps the line recorded at the call.
            case LUA_HOOKLINE:
                if (!stack.empty())
                    stack.back().fCurrentLine = iInfo.currentline;
                break;
            default:
                break;
            }
        }

        void callStackHook(lua_State* iState, lua_Debug* ioInfo)
        {
            try
            {
                // "n" fills the name and "l" the current line; the event is already set by Lua. It
                // is done before taking the lock, which then covers just the table update.
                lua_getinfo(iState, "nl", ioInfo);
                std::lock_guard<std::mutex> hold(tablesLock());
                trackCallStack(tablesOf(iState), ioInfo->event, *ioInfo);
            }
            catch (...)
            {
            }
        }

        void callTraceHook(lua_State* iState, lua_Debug* ioInfo)
        {
            try
            {
                lua_getinfo(iState, "nl", ioInfo);
                const std::string name = nameOf(*ioInfo);
                std::lock_guard<std::mutex> hold(tablesLock());
                std::string& indentation = tablesOf(iState).fIndentation;
                // A call is logged before the indentation grows and a return after it shrinks, so
                // both braces of one call line up. With two spaces open, the call prints after
                // two, its lines after three and its return after two again.
                switch (ioInfo->event)
                {
                case LUA_HOOKCALL:
                    LOG_INFO("%sLuaDebugCall %d { %s", indentation.c_str(), ioInfo->currentline, name.c_str());
                    indentation += ' ';
                    break;
                case LUA_HOOKRET:
                case LUA_HOOKTAILRET:
                    if (!indentation.empty())
                        indentation.pop_back();
                    LOG_INFO(ioInfo->event == LUA_HOOKRET ? "%sLuaDebugCalR %d } %s" : "%sLuaDebugCalT %d } %s",
                             indentation.c_str(), ioInfo->currentline, name.c_str());
                    break;
                case LUA_HOOKLINE:
                    LOG_INFO("%sLuaDebugLine %d", indentation.c_str(), ioInfo->currentline);
                    break;
                default:
                    break;
                }
            }
            catch (...)
            {
            }
        }

        // Counts calls and instructions per function. It keeps the same stack as callStackHook,
        // but each entry pushed here also carries its profile record.
        void profilerHook(lua_State* iState, lua_Debug* ioInfo)
        {
            try
            {
                lua_getinfo(iState, "nl", ioInfo);
                std::lock_guard<std::mutex> hold(tablesLock());
                cStateTables& state = tablesOf(iState);
                std::vector<cCallEntry>& stack = state.fCallStack;
                const int event = ioInfo->event;
                // This must come before trackCallStack, which pops the entry through which the
                // record is reached.
                if ((event == LUA_HOOKRET || event == LUA_HOOKTAILRET) && !stack.empty() && stack.back().fRecord)
                    --stack.back().fRecord->fInside;
                trackCallStack(state, event, *ioInfo);
                if (event == LUA_HOOKCALL)
                {
                    char key[64];
                    const std::string name = ioInfo->name != nullptr ? ioInfo->name : "<unnamed>";
                    std::snprintf(key, sizeof key, "_%d", ioInfo->currentline);
                    // Functions with the same name and line share one record. The lookup adds an
                    // empty pointer for a new key, which is filled just below.
                    std::shared_ptr<cProfileRecord>& record = state.fProfile[name + key];
                    if (!record)
                        record = std::make_shared<cProfileRecord>();
                    ++record->fCalls;
                    // Recursion raises this above 1; each matching return takes one off.
                    ++record->fInside;
                    // The stack cannot be empty here, as trackCallStack has just pushed this call.
                    stack.back().fRecord = record;
                }
                else if (event == LUA_HOOKCOUNT)
                {
                    ++state.fTotal;
                    // No tracked call is open, so the instruction belongs to the chunk itself or
                    // to code entered before the hook was installed.
                    if (stack.empty())
                        ++state.fGlobalScope;
                    else
                    {
                        // The record is null for entries that callStackHook pushed before the
                        // profiler took over.
                        if (stack.back().fRecord)
                            ++stack.back().fRecord->fMyClocks;
                        // Several entries of a recursive function point to one record, and adding
                        // for each would count an instruction more than once. With A, B, B on the
                        // stack, one instruction adds 1 to B's fMyClocks and 1 to A's fAllClocks,
                        // and nothing to B's fAllClocks, since B's fInside is 2.
                        for (const cCallEntry& entry : stack)
                            if (entry.fRecord && entry.fRecord->fInside == 1)
                                ++entry.fRecord->fAllClocks;
                    }
                }
            }
            catch (...)
            {
            }
        }

        std::string formatRow(const char* iName, int32_t iCalls, double iMyPercent, int32_t iMyClocks,
                              double iAllPercent, int32_t iAllClocks)
        {
            // The first call only measures. The buffer gets one byte more for the terminator,
            // which the resize then cuts off. The row starts with its newline, so the caller can
            // still append the INSIDE column to it.
            const int needed = std::snprintf(nullptr, 0, "\n%s\t%d\t%f\t%d\t%f\t%d", iName, iCalls, iMyPercent,
                                             iMyClocks, iAllPercent, iAllClocks);
            std::string row(static_cast<size_t>(needed) + 1, '\0');
            std::snprintf(&row[0], row.size(), "\n%s\t%d\t%f\t%d\t%f\t%d", iName, iCalls, iMyPercent, iMyClocks,
                          iAllPercent, iAllClocks);
            row.resize(static_cast<size_t>(needed));
            return row;
        }

        // Single precision as the report always had it; a total of 0 prints 0.000000.
        double percentOf(uint32_t iCount, uint32_t iTotal)
        {
            if (iTotal == 0)
                return 0.0;
            // For example 1 of 3 prints as 33.333332.
            return static_cast<double>(static_cast<float>(iCount) * 100.0f / static_cast<float>(iTotal));
        }
    }

    void addState(lua_State* iMainState)
    {
        lua_pushlightuserdata(iMainState, iMainState);
        lua_setfield(iMainState, LUA_REGISTRYINDEX, kOwnerKey);
        std::lock_guard<std::mutex> hold(tablesLock());
        cStateTables& made = tables()[iMainState];
        // Replaces whatever was kept under this address, so a state that joins again starts from
        // nothing.
        made = cStateTables();
        made.fOwner = iMainState;
    }

    void removeState(lua_State* iMainState)
    {
        std::lock_guard<std::mutex> hold(tablesLock());
        for (auto entry = tables().begin(); entry != tables().end();)
        {
            // The key catches the state itself, the owner its coroutines.
            if (entry->first == iMainState || entry->second.fOwner == iMainState)
                entry = tables().erase(entry);
            else
                ++entry;
        }
    }

    void installHook(lua_State* iState, bool iCallTrace, bool iCallStack, bool iProfiler)
    {
        // A Lua state holds a single hook, so the switches exclude each other and the first one
        // set in this order wins. The count of 1 makes the profiler run after every instruction.
        if (iProfiler)
            lua_sethook(iState, profilerHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
        else if (iCallStack)
            lua_sethook(iState, callStackHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE, 0);
        else if (iCallTrace)
            lua_sethook(iState, callTraceHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE, 0);
        else
            lua_sethook(iState, nullptr, 0, 0);
    }

    void printLuaCallStack(lua_State* iState)
    {
        // Works on a copy, so the lock is not held while logging.
        const std::vector<cCallEntry> stack = getCallStack(iState);
        LOG_ERROR("Lua Callstack");
        for (auto entry = stack.rbegin(); entry != stack.rend(); ++entry)
            LOG_ERROR("  Lua Callstack %d: %s:%d", entry->fCurrentLine, entry->fName.c_str(), entry->fLineAtCall);
    }

    std::string makeLuaProfileReport(lua_State* iState)
    {
        std::lock_guard<std::mutex> hold(tablesLock());
        cStateTables& state = tablesOf(iState);
        // The header ends in a newline and each row begins with one, which leaves an empty line
        // between them.
        std::string report = "NAME\tCALLS\tMYCLOCKS%\tMYCLOCKS\tALLCLOCKS%\tALLCLOCKS\tINSIDE\n";
        const int32_t total = static_cast<int32_t>(state.fTotal);
        const int32_t globalScope = static_cast<int32_t>(state.fGlobalScope);
        report += formatRow("TOTAL", 0, 100.0, total, 100.0, total);
        const double globalPercent = percentOf(state.fGlobalScope, state.fTotal);
        report += formatRow("GlobalScope", 0, globalPercent, globalScope, globalPercent, globalScope);
        for (const auto& entry : state.fProfile)
        {
            const cProfileRecord& record = *entry.second;
            report += formatRow(entry.first.c_str(), record.fCalls,
                                percentOf(static_cast<uint32_t>(record.fMyClocks), state.fTotal), record.fMyClocks,
                                percentOf(static_cast<uint32_t>(record.fAllClocks), state.fTotal),
                                record.fAllClocks);
            report += "\t" + std::to_string(record.fInside);
        }
        // Calls still open keep their old records, which no later report shows; the next call of
        // the same function starts a new one. As the totals go on, later percentages are shares of
        // everything since addState: after a report at 1000 instructions, a function that uses all
        // of the next 1000 shows 50 percent.
        state.fProfile.clear();
        return report;
    }

    std::vector<cCallEntry> getCallStack(lua_State* iState)
    {
        std::lock_guard<std::mutex> hold(tablesLock());
        return tablesOf(iState).fCallStack;
    }

    std::string getIndentation(lua_State* iState)
    {
        std::lock_guard<std::mutex> hold(tablesLock());
        return tablesOf(iState).fIndentation;
    }
}
