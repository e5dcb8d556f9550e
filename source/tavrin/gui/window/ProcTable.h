#pragma once
// The procedure table of the GUI window: every name a script can call through cpp:proc, with its
// handler and its job flag (whether runProc may start it on the window's thread pool). Names are
// compared byte by byte. The table is filled once, in a fixed order, while the window is made.

#include "tavrin/lua/LuaValue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// Reads the argument list (element 0: the procedure's name or the runProc table) and appends results.
typedef std::function<void(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)> tProcHandler;

struct cProcEntry
{
    tProcHandler fHandler;
    int32_t fAsync = 0;
};
typedef std::map<std::string, cProcEntry> tProcMap;

struct cProcTableRow
{
    const char* fName;
    int32_t fAsync;
};

namespace QVR::GUI
{
    // All 231 procedures in registration order, with their job flags.
    const std::vector<cProcTableRow>& procTableRows();

    // What a procedure answers until its handler is built: "<name>: not implemented".
    class xProcNotBuilt : public std::runtime_error
    {
    public:
        explicit xProcNotBuilt(const std::string& iName) : std::runtime_error(iName + ": not implemented") {}
    };
    tProcHandler makeNotBuiltHandler(const std::string& iName);

    // The handlers a group of procedures offers, by name; the table takes each under its row.
    class cProcHandlerSet
    {
    public:
        // A second handler for the same name is a programming error (std::logic_error).
        void add(const std::string& iName, tProcHandler iHandler);
        const std::map<std::string, tProcHandler>& getHandlers() const { return fHandlers; }

    private:
        std::map<std::string, tProcHandler> fHandlers;
    };
}
