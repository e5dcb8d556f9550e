// Child program of the pipe and shared-memory tests, a helper process ("appMode=Helper"). Modes:
//   send <pipe> <text>...            connects to the pipe, sends the texts in order, then says
//                                    "got <text>" for the first text the main process sends back;
//   connect-twice <pipe> <go file>   says what a first connection gives ("connected" or the error),
//                                    waits for the go file, then says what a second one gives;
//   shm-read <block>                 says "text:" and the block's text (mapped read-only);
//   shm-write <block> <text>         writes the text into the block (20000 bytes), says "written";
//   lua <code>                       makes a GUI window over the folders of the environment, runs the
//                                    code on its Lua state and says its first result (a string).
// Answers are lines that begin with "> " (the log writes to standard output as well). Every wait
// gives up after 20 s.

#include "platform/common/Model.h"
#include "platform/common/ModelUtils.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "tavrin/gui/ipc/WindowIpcData.h"
#include "tavrin/services/AppCommandLine.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/services/TavrinLogInitializer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace
{
    void say(const std::string& iLine)
    {
        std::printf("> %s\n", iLine.c_str());
        std::fflush(stdout);
    }

    template <typename tPredicate>
    bool waitFor(tPredicate iPredicate)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!iPredicate())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    int send(const std::vector<std::string>& iArgs)
    {
        if (iArgs.size() < 2)
            return 2;
        cWindowIpcData ipc(Model::makeStore(100));
        cTavrinInterprocessConnection& connection = ipc.getOrCreateConnection(iArgs[0]);
        for (size_t i = 1; i < iArgs.size(); ++i)
            if (!waitFor([&] { return connection.sendText(iArgs[i]); }))
                return 3;
        std::string reply = "(nothing)";
        waitFor([&] {
            std::optional<std::string> text = connection.takeText();
            if (text)
                reply = *text;
            return text.has_value();
        });
        say("got " + reply);
        return 0;
    }

    std::string tryConnect(cWindowIpcData& ioIpc, const std::string& iName)
    {
        try
        {
            ioIpc.getOrCreateConnection(iName);
            return "connected";
        }
        catch (const std::exception& error)
        {
            return error.what();
        }
    }

    int connectTwice(const std::vector<std::string>& iArgs)
    {
        if (iArgs.size() != 2)
            return 2;
        cWindowIpcData ipc(Model::makeStore(100));
        say(tryConnect(ipc, iArgs[0]));
        waitFor([&] { return std::filesystem::exists(iArgs[1]); });
        say(tryConnect(ipc, iArgs[0]));
        return 0;
    }

    int shmRead(const std::vector<std::string>& iArgs)
    {
        if (iArgs.size() != 1)
            return 2;
        cWindowIpcData ipc(Model::makeStore(100));
        cSharedMemoryData* block = nullptr;
        ipc.getOrCreateSharedMemoryData(iArgs[0], 0, &block);
        say("text:" + block->readText());
        return 0;
    }

    int shmWrite(const std::vector<std::string>& iArgs)
    {
        if (iArgs.size() != 2)
            return 2;
        cWindowIpcData ipc(Model::makeStore(100));
        uint8_t* data = ipc.getOrCreateSharedMemoryData(iArgs[0], 20000);
        std::memset(data, 0, 20000);
        std::memcpy(data, iArgs[1].data(), std::min<size_t>(iArgs[1].size(), 19999));
        say("written");
        return 0;
    }

    int runLua(const std::vector<std::string>& iArgs)
    {
        if (iArgs.size() != 1)
            return 2;
        setTavrinGlobalsFactory([] { return std::make_shared<cTavrinGlobals>(getTavrinLogInitializer()); });
        Model::tStore store = Model::makeStore(4000);
        for (int i = 1; i <= 12; ++i)
            Model::findOrCreateString(store, "traceText" + std::to_string(i), "", false);
        std::string result;
        {
            auto window = std::make_shared<cLuaGGUIWindow>(nullptr, store, Model::tObserverHandle(),
                                                           Model::tObserverHandle(), nullptr);
            Lua::LuaValueList results;
            window->getLua()->doString(results, iArgs[0], "", true, "luaErrorFunc");
            result = results.empty() ? "(no result)" : results[0].type() == Lua::eLuaType_string ? results[0].asString() : "(not a string)";
        }
        setTavrinGlobalsFactory(nullptr);
        say(result);
        return 0;
    }
}

int main(int iArgc, char** iArgv)
{
    setProcessArguments({"appMode=Helper"});
    if (iArgc < 2 || !isHelperProcess())
        return 2;
    const std::string mode = iArgv[1];
    const std::vector<std::string> args(iArgv + 2, iArgv + iArgc);
    try
    {
        if (mode == "send")
            return send(args);
        if (mode == "connect-twice")
            return connectTwice(args);
        if (mode == "shm-read")
            return shmRead(args);
        if (mode == "shm-write")
            return shmWrite(args);
        if (mode == "lua")
            return runLua(args);
    }
    catch (const std::exception& error)
    {
        say(std::string("error: ") + error.what());
        return 1;
    }
    return 2;
}
