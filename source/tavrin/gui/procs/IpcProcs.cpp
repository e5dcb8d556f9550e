// The procedures with which the scripts of the main process and of its helper talk: texts over
// named pipes, and text blocks in shared memory guarded by an inter-process lock per block.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "tavrin/gui/ipc/PipeSendRetry.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/ipc/WindowIpcData.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "tavrin/lua/LuaErrors.h"
#include "tavrin/lua/LuaState.h"
#include "tavrin/resources/ResourceLock.h"
#include "tavrin/services/AppCommandLine.h"

#include <juce_core/juce_core.h>

#include <lua.hpp>

#include <cstring>
#include <stdexcept>

using QVR::GUI::procArg;
using QVR::GUI::requireServices;

namespace
{
    typedef Lua::LuaValueList tArgs;

    // Size of each block. A text written by setSharedMemory must be shorter, so at most 19999
    // bytes fit.
    constexpr int32_t kBlockBytes = 20000;
    // Domain in which a block's lock is taken, under the block's own name. Processes sharing a
    // block must use the same domain, or their locks do not exclude each other.
    const char* const kBlockLockDomain = "Haloshare/app";

    void procCreateNamedPipe(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs&)
    {
        const std::string name = procArg(iArguments, 1).asString();
        // Checked before the table is touched, so a refused call changes nothing.
        if (isHelperProcess())
            THROW(std::runtime_error("Helper process is not allowed to create named pipes"));
        cWindowIpcData& ipc = ioWindow.getIpc();
        std::lock_guard<std::recursive_mutex> hold(ipc.getConnectionsMutex());
        auto& connections = ipc.getConnections();
        // Creating a pipe twice is not an error: the existing connection stays as it is. Assigning
        // a new one would destroy it while it may be in use by the scripts.
        if (connections.count(name) != 0)
        {
            LOG_INFO("procCreateNamedPipe: pipe already exists: %s", name.c_str());
            return;
        }
        LOG_INFO("Creating named pipe %s", name.c_str());
        // Built before the table is indexed, so a constructor that throws leaves no empty entry
        // under the name.
        auto connection = std::make_unique<cTavrinInterprocessConnection>(ioWindow.getStore(), true, name);
        connections[name] = std::move(connection);
    }

    void procDisconnectNamedPipe(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs&)
    {
        const std::string name = procArg(iArguments, 1).asString();
        cWindowIpcData& ipc = ioWindow.getIpc();
        std::lock_guard<std::recursive_mutex> hold(ipc.getConnectionsMutex());
        auto found = ipc.getConnections().find(name);
        // An unknown name is accepted silently, so a script may disconnect more than once.
        if (found == ipc.getConnections().end())
            return;
        LOG_INFO("Disconnecting named pipe %s", name.c_str());
        // Disconnecting and erasing happen under one hold of the table, so a send attempt sees
        // either the connection in place or none at all.
        found->second->disconnect();
        ipc.getConnections().erase(found);
    }

    // Supplies the single steps of a send and leaves their order and the retries to
    // sendWithRetries. The steps capture locals of this function by reference and so must not be
    // used after it returns.
    void procSendToNamedPipe(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs&)
    {
        const std::string name = procArg(iArguments, 1).asString();
        const std::string text = procArg(iArguments, 2).asString();
        cWindowIpcData& ipc = ioWindow.getIpc();
        QVR::GUI::PipeSend::cSteps steps;
        // The table is held for each attempt only, never across a wait, so the message thread's
        // pipe procedures go on while a send job waits.
        steps.fAttempt = [&] {
            std::lock_guard<std::recursive_mutex> hold(ipc.getConnectionsMutex());
            // The connection is looked up anew for each attempt, because it may have been dropped
            // since the last one. The reference is used only while the table is held.
            return ipc.getOrCreateConnection(name).sendText(text);
        };
        steps.fDropConnection = [&] {
            std::lock_guard<std::recursive_mutex> hold(ipc.getConnectionsMutex());
            // With the entry gone, the next attempt's getOrCreateConnection has to make a fresh
            // connection. Erasing a name that is already absent does nothing.
            ipc.getConnections().erase(name);
        };
        steps.fWaitStep = &QVR::GUI::PipeSend::waitOneStep;
        steps.fShouldStop = [] {
            // Covers a pool job asked to exit as well as a plain juce::Thread. On a thread that is
            // neither, both tests are false and nothing stops the send early.
            juce::ThreadPoolJob* job = juce::ThreadPoolJob::getCurrentThreadPoolJob();
            return (job != nullptr && job->shouldExit()) || juce::Thread::currentThreadShouldExit();
        };
        steps.fLogRetry = [](int iRetry) { LOG_INFO("procSendToNamedPipe sendMessage failed, retry %d", iRetry); };
        // Only a failed send raises an error. A stopped one returns like a sent one, with no
        // result for the script, and leaves just the log line.
        switch (QVR::GUI::PipeSend::sendWithRetries(steps))
        {
            case QVR::GUI::PipeSend::eOutcome::sent:
                return;
            case QVR::GUI::PipeSend::eOutcome::stopped:
                LOG_INFO("procSendToNamedPipe: Aborting send due to exiting thread pool job.");
                return;
            case QVR::GUI::PipeSend::eOutcome::failed:
                THROW(std::runtime_error("sendToNamedPipe failed"));
        }
    }

    // Takes one text from the pipe's queue, making the connection if there is none yet. The script
    // gets no result when nothing is waiting.
    void procReceiveMessage(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const std::string name = procArg(iArguments, 1).asString();
        cWindowIpcData& ipc = ioWindow.getIpc();
        // The table stays held while the queue is read: a send job's retry may drop the connection.
        std::lock_guard<std::recursive_mutex> hold(ipc.getConnectionsMutex());
        std::optional<std::string> text = ipc.getOrCreateConnection(name).takeText();
        if (!text)
            return;
        // Texts between the processes may carry what others must not read: the log gets the length.
        LOG_INFO("TavrinInterprocessConnection receiveMessage: %zu bytes", text->size());
        // An empty text has been taken from the queue but is not passed on, so to the script it
        // looks the same as no message.
        if (!text->empty())
            oResults.push_back(Lua::LuaValue(*text));
    }

    // The lock lasts as long as the returned pointer, so callers keep it in a local until they are
    // done with the block. They must test for null: readers then return nothing, writers throw.
    std::shared_ptr<cResourceLock> lockBlock(const std::string& iName, int32_t iTimeOut)
    {
        return requireServices()->lockResource(kBlockLockDomain, iName.c_str(), false, iTimeOut);
    }

    // The block mapped read-write with its full size.
    cSharedMemoryData& writableBlock(cLuaGGUIWindow& ioWindow, const std::string& iName)
    {
        cSharedMemoryData* block = nullptr;
        ioWindow.getIpc().getOrCreateSharedMemoryData(iName, kBlockBytes, &block);
        return *block;
    }

    // Shared by the two reading procedures, which differ only in the size they pass. The script
    // gets no result when the lock is not obtained or no block comes back, else the text, which
    // may be empty.
    void readBlock(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs& oResults, int32_t iSize)
    {
        const std::string name = procArg(iArguments, 1).asString();
        // Taken before the block is mapped and held until the return, so the text is not read
        // while a writer that holds this lock is changing it.
        std::shared_ptr<cResourceLock> lock = lockBlock(name, 0);
        if (!lock)
            return;
        cSharedMemoryData* block = nullptr;
        if (ioWindow.getIpc().getOrCreateSharedMemoryData(name, iSize, &block) == nullptr)
            return;
        oResults.push_back(Lua::LuaValue(block->readText()));
    }

    void procGetOrCreateSharedMemory(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs& oResults)
    {
        // Passes the full block size, the same one the writing procedures use.
        readBlock(ioWindow, iArguments, oResults, kBlockBytes);
    }

    void procGetSharedMemory(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs& oResults)
    {
        // Passes size 0 in place of the block size; if that yields no block, the script gets no
        // result.
        readBlock(ioWindow, iArguments, oResults, 0);
    }

    void procClearSharedMemory(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs&)
    {
        const std::string name = procArg(iArguments, 1).asString();
        std::shared_ptr<cResourceLock> lock = lockBlock(name, -1);
        if (!lock)
            THROW(std::runtime_error("clearSharedMemory: could not lock " + name));
        cSharedMemoryData& block = writableBlock(ioWindow, name);
        // Clears the whole block, not just the current text, so that nothing of earlier contents
        // remains behind it.
        std::memset(block.getData(kBlockBytes), 0, size_t(kBlockBytes));
    }

    // Calls the function the expression names with the text; its first result, if any.
    std::optional<Lua::LuaValue> callWithText(cLuaGGUIWindow& ioWindow, const std::string& iExpression,
                                              const std::string& iText)
    {
        cLuaWithModelConnection* lua = ioWindow.getLua();
        if (lua == nullptr)
            THROW(std::runtime_error("setSharedMemory: no Lua state"));
        cLuaEntryScope entry(*lua->getCallDepth());
        // The stack height on entry. The error path and the normal path both return to it, so the
        // caller's stack is left as it was.
        lua_State* state = lua->getRawState();
        const int top = lua_gettop(state);
        lua_getglobal(state, "luaErrorFunc");
        // An absolute index, since one counted from the top would shift with every push. With top
        // 3 the handler sits at 4 and whatever the calls leave starts at 5.
        const int handler = top + 1;
        // Turns the expression into a chunk that yields its value: "a.b" becomes "return a.b", and
        // running it leaves the function on the stack. The code also serves as chunk name.
        const std::string code = "return " + iExpression;
        int status = luaL_loadbuffer(state, code.data(), code.size(), code.c_str());
        if (status == 0)
            status = lua_pcall(state, 0, 1, handler);
        if (status == 0)
        {
            // The function is already on the stack, so pushing the text makes it the sole
            // argument. The explicit length keeps zero bytes.
            lua_pushlstring(state, iText.data(), iText.size());
            status = lua_pcall(state, 1, LUA_MULTRET, handler);
        }
        if (status != 0)
        {
            // lua_tostring gives null for an error value that is neither string nor number. The
            // text is copied before the stack is reset, because the pointer belongs to the value
            // on it.
            const char* message = lua_tostring(state, -1);
            const std::string text = message != nullptr ? message : "";
            lua_settop(state, top);
            Lua::throwLuaStatusError(status, text);
        }
        std::optional<Lua::LuaValue> result;
        // Anything above the handler is a result, and only the first is used. A returned nil
        // counts as a result; returning nothing leaves the optional empty.
        if (lua_gettop(state) > handler)
            result = Lua::toLuaValue(state, handler + 1);
        lua_settop(state, top);
        return result;
    }

    // Reads the block, passes its text to a script function and writes back what that returns. The
    // block's name is at position 2 here, not 1 as in the other block procedures. The script gets
    // true only when the block was written.
    void procSetSharedMemory(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const std::string name = procArg(iArguments, 2).asString();
        const std::string expression = procArg(iArguments, 3).asString();
        // One lock spans reading, the Lua call and writing, so no other process using the lock can
        // change the text in between and have its change overwritten.
        std::shared_ptr<cResourceLock> lock = lockBlock(name, -1);
        if (!lock)
            THROW(std::runtime_error("setSharedMemory: could not lock " + name));
        cSharedMemoryData& block = writableBlock(ioWindow, name);
        const std::optional<Lua::LuaValue> result = callWithText(ioWindow, expression, block.readText());
        // A function that returns nothing leaves the block unchanged.
        if (!result)
            return;
        const std::string& text = result->asString();
        // A text of 20000 bytes is not written and the block keeps its old contents; 19999 bytes
        // is the longest accepted and leaves one zero byte at the end.
        if (text.size() >= size_t(kBlockBytes))
            return;
        // The function may have reached the block itself: ask for the mapping again.
        uint8_t* data = block.getData(kBlockBytes);
        std::memcpy(data, text.data(), text.size());
        // Zeroes the rest, so a shorter text leaves no tail of the longer one before it: after 5
        // bytes of text, 19995 zero bytes follow.
        std::memset(data + text.size(), 0, size_t(kBlockBytes) - text.size());
        oResults.push_back(Lua::LuaValue(true));
    }
}

namespace QVR::GUI::ProcGroups
{
    void addIpcProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        // Scripts reach these functions only by the names listed here, so a new procedure needs
        // its own row.
        const std::pair<const char*, tWindowProc> procs[] = {
            {"createNamedPipe", &procCreateNamedPipe},
            {"disconnectNamedPipe", &procDisconnectNamedPipe},
            {"sendToNamedPipe", &procSendToNamedPipe},
            {"receiveMessage", &procReceiveMessage},
            {"getOrCreateSharedMemory", &procGetOrCreateSharedMemory},
            {"getSharedMemory", &procGetSharedMemory},
            {"setSharedMemory", &procSetSharedMemory},
            {"clearSharedMemory", &procClearSharedMemory},
        };
        for (const auto& entry : procs)
            ioHandlers.add(entry.first, bindWindowProc(iWindow, entry.second));
    }
}
