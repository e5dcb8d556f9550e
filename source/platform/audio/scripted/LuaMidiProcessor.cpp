/*
 * Lets a Lua script filter MIDI: filterMidi calls the script's global function process once for
 * each input event, and the script answers with pushMidiEvent, which arrives in proc and appends
 * to fEvents. Input events are not copied there, so an event the script does not push is left out.
 * The constructor loads the script and turns a failure into an alert, so the block exists either
 * way. fEvents is emptied on each filterMidi call before the first event is run.
 */
#include "LuaMidiProcessor.h"

#include "platform/audio/BlockFactory.h"
#include "platform/common/Alert.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/lua/LuaErrors.h"
#include "tavrin/lua/LuaStackRestore.h"

#include <lua.hpp>

#include <cmath>
#include <new>

namespace Block
{
    namespace
    {
        // Gives a shared nil for an index past the end; it is static so that the returned
        // reference outlives the call.
        const Lua::LuaValue& argument(const Lua::LuaValueList& iArguments, size_t iIndex)
        {
            static const Lua::LuaValue sNil;
            return iIndex < iArguments.size() ? iArguments[iIndex] : sNil;
        }
    }

    cLuaMidiProcessor::cLuaMidiProcessor(const cBlockConstructArgs& iArgs) : abcMidiFilter(iArgs)
    {
        try
        {
            // Without a Lua state (no services object, or no base script) the block stays silent.
            if (!iArgs.fServices)
                throw std::runtime_error("no services object to run the script with");
            fLua = std::make_shared<cLuaWithModelConnection>(iArgs.fModel, iArgs.fServices, this, false, true);
            Lua::LuaValueList ignored;
            // fLua is already set here, so filterMidi still calls into a script that failed to
            // load; a failure before this point leaves fLua null.
            fLua->doString(ignored, iArgs.fConfig, std::string(), false, "luaErrorFunc");
        }
        catch (const std::bad_alloc& error)
        {
            alert(getCrashMessage(true) + "cLuaMidiProcessor script init exception: " + error.what());
        }
        catch (const std::exception& error)
        {
            alert(getCrashMessage(false) + "cLuaMidiProcessor script init exception: " + error.what());
        }
        catch (...)
        {
            alert(getCrashMessage(false) + "cLuaMidiProcessor script initunknown exception");
        }
        fTimeStampId = iArgs.fModel->find("TimeStamp");
        fListeners.add(iArgs.fModel, iArgs.fBindingHandle, fTimeStampId, 0, this, false);
    }

    cLuaMidiProcessor::~cLuaMidiProcessor() { fListeners.clear(); }

    void cLuaMidiProcessor::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        const float stamp = fArgs.fModel->getFloat(iId);
        // Converting a float outside the range of uint32_t is undefined, so negative values, NaN
        // and anything from 4.0e9, a little below 2^32, become 0; 1234.7 becomes 1234.
        activate(0, std::fabs(stamp) < 4.0e9f && stamp > 0.0f ? static_cast<uint32_t>(stamp) : 0);
    }

    void cLuaMidiProcessor::proc(const std::string& iName, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        if (iName != "pushMidiEvent")
            THROW(std::runtime_error("No such proc: " + iName));
        // All five are read before anything is pushed, so a bad value pushes nothing.
        const int64_t offset = argument(iArguments, 1).asInteger();
        const int64_t status = argument(iArguments, 2).asInteger();
        const int64_t data1 = argument(iArguments, 3).asInteger();
        const int64_t data2 = argument(iArguments, 4).asInteger();
        const int64_t zero = argument(iArguments, 5).asInteger();
        PlugWrap::cMidiEvent event;
        // The casts keep the low bits without a range check: 300 becomes 44 in a byte field and -1
        // becomes 255.
        event.fPosition = static_cast<int32_t>(static_cast<uint32_t>(offset));
        event.fStatus = static_cast<uint8_t>(status);
        event.fData1 = static_cast<uint8_t>(data1);
        event.fData2 = static_cast<uint8_t>(data2);
        event.fZero = static_cast<uint8_t>(zero);
        fEvents.push_back(event);
    }

    void cLuaMidiProcessor::reportProcessError(bool iOutOfMemory, const std::string& iText)
    {
        if (fProcessErrorShown)
        {
            LOG_ERROR("%s", iText.c_str());
            return;
        }
        // Set before the alert, so an error reported while alert is running goes to the log.
        fProcessErrorShown = true;
        alert(getCrashMessage(iOutOfMemory) + iText);
    }

    void cLuaMidiProcessor::filterMidi(cMidiBatch& ioInput)
    {
        if (!fLua)
        {
            fEvents.clear();
            return;
        }
        try
        {
            // Sent before the events are run; an exception here is reported and the batch still
            // goes on.
            fLua->sendNotifications(0.0f, true);
        }
        catch (const std::exception& error)
        {
            reportProcessError(false, "cLuaMidiProcessor process exception: " + fName + "  " +
                               error.what());
        }
        // Pushes outside this batch's process calls never leave the block.
        fEvents.clear();
        if (ioInput.fCount == 0)
            return;

        lua_State* state = fLua->getRawState();
        if (state == nullptr)
            return;
        cLuaEntryScope entry(*fLua->getCallDepth());
        try
        {
            // The try stands outside the loop, so the first failing event ends the batch: if the
            // second of three fails, the third is not run, but what was pushed until then stays in
            // fEvents.
            for (int32_t k = 0; k < ioInput.fCount; ++k)
            {
                const PlugWrap::cMidiEvent& event = ioInput.fEvents[k];
                // Results and error messages are both removed after each call: a script that fails
                // every batch must not grow the stack.
                Lua::cStackRestore top(state);
                // lua_pcall needs the function below its arguments, pushed in order. A script that
                // defines no process puts nil here, and the call then returns an error status.
                lua_getfield(state, LUA_GLOBALSINDEX, "process");
                lua_pushnumber(state, event.fPosition);
                lua_pushnumber(state, event.fStatus);
                lua_pushnumber(state, event.fData1);
                lua_pushnumber(state, event.fData2);
                lua_pushnumber(state, event.fZero);
                const int status = lua_pcall(state, 5, LUA_MULTRET, 0);
                if (status != 0)
                {
                    // The text belongs to the Lua stack, so it is used before top restores the
                    // stack; lua_tostring gives null for an error value that is neither string nor
                    // number.
                    const char* message = lua_tostring(state, -1);
                    Lua::throwLuaStatusError(status, message != nullptr ? message : "(no message)");
                }
            }
        }
        catch (const std::bad_alloc& error)
        {
            // Caught ahead of std::exception, its base class, so that the report is marked as out
            // of memory.
            reportProcessError(true, "cLuaMidiProcessor process exception: " + fName + "  " +
                               error.what());
        }
        catch (const std::exception& error)
        {
            reportProcessError(false, "cLuaMidiProcessor process exception: " + fName + "  " +
                               error.what());
        }
        catch (...)
        {
            reportProcessError(false, "cLuaMidiProcessor processunknown exception: " + fName);
        }
    }

    std::shared_ptr<iBlock>& createLuaMidiProcessorBlock(std::shared_ptr<iBlock>& oBlock,
                                                         const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createLuaMidiProcessorBlock");
        oBlock = std::make_shared<cLuaMidiProcessor>(iArgs);
        return oBlock;
    }

    // Adds to the same shared table as the sampler blocks.
    void registerLuaMidiProcessorBlockType()
    {
        registerSharedBlockType("cLuaMidiProcessor", &createLuaMidiProcessorBlock);
    }
}
