// Starting programs, documents and web pages, running a command to its end with its output, the
// calling thread's priority, and keeping the computer awake.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/TeqThreads.h"
#include "platform/os/ProcessInfo.h"
#include "platform/os/Subprocess.h"
#include "platform/os/SystemError.h"
#include "platform/os/ThreadSystem.h"
#include "tavrin/resources/ProgramExecution.h"

#include <boost/process/exception.hpp>

#include <cerrno>
#include <stdexcept>

using QVR::GUI::procArg;

namespace
{
    void procExecute(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string kind = procArg(iArguments, 1).asString();
        const std::string domain = procArg(iArguments, 2).asString();
        const std::string path = procArg(iArguments, 3).asString();
        const std::string parameters = iArguments.size() > 4 ? iArguments[4].asString() : std::string();
        const bool elevate = iArguments.size() >= 6 && iArguments[5].asBoolean();
        const bool flat = iArguments.size() >= 7 && iArguments[6].asBoolean();
        oResults.push_back(Lua::LuaValue(QVR::GUI::requireServices()->execute(
            kind.c_str(), domain.c_str(), path.c_str(), flat, parameters.c_str(), elevate, "")));
    }

    void procRunSubprocess(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const Lua::LuaValueMap& options = procArg(iArguments, 1).asTable();
        // Without a command there is nothing meaningful to run (a default name would start some
        // unrelated program of that name).
        const Lua::LuaValue command = getLuaTableValue(options, "command", Lua::LuaValue());
        if (command.isNil())
            THROW(std::runtime_error("runSubprocess: missing command"));
        const std::string commandText = command.asString();
        const bool searchPath = getLuaTableValue(options, "searchPath", Lua::LuaValue(true)).asBoolean();
        const bool checkExitCode = getLuaTableValue(options, "checkExitCode", Lua::LuaValue(true)).asBoolean();
        const Lua::LuaValue argumentTable = getLuaTableValue(options, "args", Lua::LuaValue::newTable());
        const std::string input = getLuaTableValue(options, "stdin", Lua::LuaValue(std::string())).asString();

        std::vector<std::string> arguments;
        for (int key = 1;; ++key)
        {
            const Lua::LuaValue& value = argumentTable[Lua::LuaValue(key)];
            if (value.isNil())
                break;
            arguments.push_back(value.asString());
        }

        std::string program = commandText;
        if (searchPath)
        {
            program = QVR::OS::searchPath(commandText);
            if (program.empty())
                throw boost::process::process_error(std::error_code(ENOENT, std::system_category()),
                                                    "runSubprocess: " + commandText + " is not in any folder of PATH");
        }
        const QVR::OS::tSubprocessResult result = QVR::OS::runSubprocess(program, arguments, input);
        if (checkExitCode && result.fExitCode != 0)
            THROW(std::runtime_error("Subprocess returned exit code " + std::to_string(result.fExitCode) +
                                     ", with stderr: " + result.fError));
        oResults.push_back(Lua::LuaValue(result.fOutput));
        oResults.push_back(Lua::LuaValue(result.fError));
    }

    void procSetPriority(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const std::string name = procArg(iArguments, 1).asString();
        // The toolkit's levels 3, 5, 6 and 7, as the desktop system maps them onto thread priorities.
        TeqThreads::ePriority priority;
        if (name == "low")
            priority = TeqThreads::ePriority_belowNormal;
        else if (name == "normal" || name == "high")
            priority = TeqThreads::ePriority_normal;
        else if (name == "realtime")
            priority = TeqThreads::ePriority_aboveNormal;
        else
            THROW(std::runtime_error("setPriority() No such priority " + name));
        const int nice = TeqThreads::niceValueForPriority(priority, QVR::OS::processNiceValue());
        const int error = QVR::OS::setThreadNiceValue(QVR::OS::currentThreadId(), nice);
        // Raising a priority needs a privilege ordinary users lack: the thread keeps its priority.
        if (error != 0)
            LOG_INFO("setPriority(%s): the thread keeps its priority: %s", name.c_str(),
                     QVR::OS::errorText(error).c_str());
    }

    void procSetPreventSleep(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        setPreventSleep(procArg(iArguments, 1).asBoolean());
    }
}

namespace QVR::GUI::ProcGroups
{
    void addProcessProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        auto bound = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        ioHandlers.add("execute", bound(&procExecute));
        ioHandlers.add("runSubprocess", bound(&procRunSubprocess));
        ioHandlers.add("setPriority", bound(&procSetPriority));
        ioHandlers.add("setPreventSleep", bound(&procSetPreventSleep));
    }
}
