// Direct HTTP for the scripts: one request with a number of tries, and raw libcurl handles that a
// script configures by option name and performs once, with digest checks of what is sent and saved.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "tavrin/net/CurlBridge.h"
#include "tavrin/net/SecretMasking.h"
#include "tavrin/net/TavrinHTTP.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <stdexcept>
#include <thread>

using QVR::GUI::procArg;

namespace
{
    // Upper bound of one sleep, and so about the longest time a stop request goes unnoticed during
    // a delay.
    constexpr int64_t kSleepSliceMs = 50;

    // A position the script left out or filled with nil takes the default.
    const Lua::LuaValue* optionalArg(const Lua::LuaValueList& iArguments, size_t iPosition)
    {
        // The position is checked before the element is read. The returned pointer aims into the
        // caller's argument list and is valid only as long as that list.
        return iPosition < iArguments.size() && !iArguments[iPosition].isNil() ? &iArguments[iPosition] : nullptr;
    }

    // Clamps instead of cutting off high bits: 3000000000 becomes 2147483647, where a plain cast
    // would give a negative number.
    int32_t toInt32(int64_t iValue) { return static_cast<int32_t>(std::clamp<int64_t>(iValue, INT32_MIN, INT32_MAX)); }

    // Queries may carry tokens (GET fields end up there): the log shows the address without them.
    std::string urlForLog(const std::string& iUrl)
    {
        // Cuts at the first "?" or "#", so "a/b?c=1#d" becomes "a/b". With neither present the
        // search gives npos and the whole address is kept. What remains still goes through the
        // masking.
        return QVR::maskSecrets(iUrl.substr(0, iUrl.find_first_of("?#")));
    }

    // checkStop() reports a stop by throwing; this turns it into a bool so loops can end normally
    // and still return their results. Other exceptions pass through.
    bool stopRequested(cLuaGGUIWindow& ioWindow)
    {
        try
        {
            ioWindow.getCheckStop().checkStop();
            return false;
        }
        catch (const cCheckStopExecutor::xStopExecutor&)
        {
            return true;
        }
    }

    // Sleeps in slices, so that a stop request does not wait for the whole delay.
    void sleepUnlessWindowStops(cLuaGGUIWindow& ioWindow, int64_t iMilliseconds)
    {
        // The end time is fixed once, so late wake-ups do not add up. A delay of 120 ms sleeps at
        // most 50, 50 and 20 ms, with a stop check before each slice; zero or a negative delay
        // returns at once.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMilliseconds);
        for (auto now = std::chrono::steady_clock::now(); now < end && !stopRequested(ioWindow);
             now = std::chrono::steady_clock::now())
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                end - now, std::chrono::milliseconds(kSleepSliceMs)));
    }

    // The model prefix of a job's option table at position 0, else "".
    std::string jobPrefix(const Lua::LuaValueList& iArguments)
    {
        // Position 0 need not be a table, so its type is checked before it is indexed. A prefix
        // that is not a string counts as none.
        if (iArguments.empty() || iArguments[0].type() != Lua::eLuaType_table)
            return {};
        const Lua::LuaValue& prefix = iArguments[0][Lua::LuaValue("modelPrefix")];
        return prefix.type() == Lua::eLuaType_string ? prefix.asString() : std::string();
    }

    // Writes the count to the model variable of this name, declaring it as a float the first time.
    // Later calls find the existing id.
    void setReceived(cLuaGGUIWindow& ioWindow, const std::string& iName, int64_t iBytes)
    {
        const Model::tStore& store = ioWindow.getStore();
        int id = store->find(iName.c_str());
        if (id < 0)
            id = store->declare(iName.c_str(), Model::kKindFloat);
        store->setFloat(id, static_cast<float>(iBytes));
    }

    // Position 0 is the job's option table, 1 to 3 are address, method and fields, and 4 to 8 are
    // optional: bearer, accept JSON, tries, delay in milliseconds and timeout. The script gets two
    // results, the code and the response text, also when the tries fail or a stop ends them.
    void procHttpRequest(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string url = procArg(iArguments, 1).asString();
        const int32_t method = httpMethodFromString(procArg(iArguments, 2).asString());
        cHTTPRequest::tFields fields;
        for (const auto& field : procArg(iArguments, 3).asTable())
            fields.emplace_back(field.first.asString(), field.second.asString());
        const Lua::LuaValue* bearer = optionalArg(iArguments, 4);
        const Lua::LuaValue* acceptJson = optionalArg(iArguments, 5);
        const Lua::LuaValue* triesValue = optionalArg(iArguments, 6);
        const Lua::LuaValue* delayValue = optionalArg(iArguments, 7);
        const Lua::LuaValue* timeoutValue = optionalArg(iArguments, 8);
        const cHTTPRequest request(url, std::move(fields), method, bearer ? bearer->asString() : std::string(),
                                   acceptJson && acceptJson->asBoolean());
        // With zero or fewer tries the loop below does not run and the script gets code 0 and an
        // empty text.
        const int64_t tries = triesValue ? triesValue->asInteger() : 1;
        const int64_t delay = delayValue ? delayValue->asInteger() : 0;
        const int32_t timeout = timeoutValue ? toInt32(timeoutValue->asInteger()) : 30;

        // A job's answer as it comes: "<modelPrefix>BytesReceived", the bytes of this try so far.
        const std::string received = jobPrefix(iArguments).empty() ? std::string() : jobPrefix(iArguments) + "BytesReceived";
        // Reset before the first try, so that a count left by an earlier job with the same prefix
        // is not taken for this one's.
        if (!received.empty())
            setReceived(ioWindow, received, 0);
        int32_t code = 0;
        std::string response;
        for (int64_t attempt = 1; attempt <= tries; ++attempt)
        {
            // A stop ends the tries without an exception; the results pushed below are then those
            // of the last try made, or 0 and an empty text if there was none.
            if (stopRequested(ioWindow))
                break;
            LOG_DEBUG("procHttpRequest() %d %s", static_cast<int>(attempt), urlForLog(url).c_str());
            // Every try starts from the request as the script made it.
            const cHTTPRequest thisTry = request;
            // The progress callback is passed only when there is a variable to write to. It
            // captures locals by reference, so it must not be kept beyond this call.
            code = received.empty() ? doHttpRequest(response, thisTry, timeout)
                                    : doHttpRequest(response, thisTry, timeout, [&](int64_t iReceived) {
                                          setReceived(ioWindow, received, iReceived);
                                      });
            // Only code 0 counts as a failed try. Every other code, whatever it means, ends the
            // loop and goes to the script.
            if (code != 0)
                break;
            LOG_INFO("doHttpRequest failed: try (%d/%d), rc: %d, r: %s, url: %s", static_cast<int>(attempt),
                     static_cast<int>(tries), code, QVR::maskSecrets(response).c_str(), urlForLog(url).c_str());
            // There is no wait after the last try: 3 tries with a delay of 1000 wait at most
            // twice.
            if (attempt < tries && !stopRequested(ioWindow))
                sleepUnlessWindowStops(ioWindow, delay);
        }
        oResults.push_back(Lua::LuaValue(code));
        oResults.push_back(Lua::LuaValue(response));
    }

    // Creates a handle and gives the script its id. The id is the only link between this call and
    // the later curlSetOption and curlPerform calls.
    void procCurlCreateHandle(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList&, Lua::LuaValueList& oResults)
    {
        std::shared_ptr<iTavrinHTTPGlobalState> state = QVR::GUI::requireServices()->getHTTPGlobalState();
        if (!state)
            THROW(std::runtime_error("curlCreateHandle: the services object has no HTTP state"));
        std::shared_ptr<iCurlBridge> bridge = state->createCurlBridge();
        const int64_t id = ioWindow.takeNextHandleId();
        LOG_DEBUG("procCurlCreateHandle: curl is (%d, %p)", static_cast<int>(id), static_cast<void*>(bridge.get()));
        {
            // The bridge is made before the lock is taken, so the table is held only for the
            // insertion.
            std::lock_guard<std::mutex> hold(ioWindow.getCurlMutex());
            ioWindow.getCurlHandles()[id] = std::move(bridge);
        }
        // Ids go to the script as doubles, which hold whole numbers exactly up to 2^53.
        oResults.push_back(Lua::LuaValue(static_cast<double>(id)));
    }

    void procCurlSetOption(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        // The count is checked first because the positions are then indexed directly, without
        // procArg.
        QVR::GUI::requireProcArgs(iArguments, 4);
        const int64_t id = iArguments[1].asInteger();
        const std::string name = iArguments[2].asString();
        const Lua::LuaValue value = iArguments[3];
        // Held until the option is set, so that a curlPerform on another thread cannot take the
        // handle out of the table in between.
        std::lock_guard<std::mutex> hold(ioWindow.getCurlMutex());
        const auto found = ioWindow.getCurlHandles().find(id);
        // Reached for an id that was never given out and also for a handle already performed,
        // since performing removes it.
        if (found == ioWindow.getCurlHandles().end())
            throw std::out_of_range("invalid unordered_map<K, T> key");
        // The type of the Lua value picks the setter, not the option name: the string "1" goes to
        // setOptionString, the number 1 to setOptionLong. Numbers outside 32 bits are clamped.
        if (value.type() == Lua::eLuaType_string)
            found->second->setOptionString(name, value.asString());
        else
            found->second->setOptionLong(name, toInt32(value.asInteger()));
    }

    // Takes the handle out of the table, configures its save and send sides and its headers from
    // the option table, then runs it. The script gets the code and the body.
    void procCurlPerform(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        QVR::GUI::requireProcArgs(iArguments, 3);
        const int64_t id = iArguments[1].asInteger();
        Lua::LuaValueMap perform = iArguments[2].asTable();
        const std::string saveDomain = getLuaTableStringOrEmpty(perform, "saveDomain");
        const std::string savePath = getLuaTableStringOrEmpty(perform, "savePath");
        const std::string saveHash = getLuaTableStringOrEmpty(perform, "saveHash");
        const std::string sendDomain = getLuaTableStringOrEmpty(perform, "sendDomain");
        const std::string sendPath = getLuaTableStringOrEmpty(perform, "sendPath");
        const std::string sendHash = getLuaTableStringOrEmpty(perform, "sendHash");

        // A handle is performed at most once: it leaves the table before anything can fail.
        std::shared_ptr<iCurlBridge> bridge;
        {
            // Released before the transfer, so other handles can be created, configured and
            // performed meanwhile. The local pointer keeps this bridge alive, and a second call
            // with the same id finds nothing and throws.
            std::lock_guard<std::mutex> hold(ioWindow.getCurlMutex());
            auto& handles = ioWindow.getCurlHandles();
            const auto found = handles.find(id);
            if (found == handles.end())
                throw std::runtime_error("unknown curl handle");
            bridge = std::move(found->second);
            handles.erase(found);
        }
        bridge->setSaveTarget(saveDomain, savePath);
        bridge->setSaveHash(saveHash);
        bridge->setSendSource(sendDomain, sendPath);
        bridge->setSendHash(sendHash);
        const auto headers = perform.find(Lua::LuaValue("headers"));
        if (headers != perform.end())
        {
            const Lua::LuaValue& lines = headers->second;
            lines.asTable();
            // Lua arrays count from 1, and the list ends at the first nil: with values at keys 1
            // and 3 only, just the first is sent.
            for (int key = 1;; ++key)
            {
                const Lua::LuaValue& line = lines[Lua::LuaValue(key)];
                if (line.isNil())
                    break;
                bridge->appendHeader(line.asString());
            }
        }
        std::vector<uint8_t> body;
        const int32_t code = bridge->perform(body);
        oResults.push_back(Lua::LuaValue(code));
        // Built from the byte range, not from a C string, so zero bytes in the body are kept.
        oResults.push_back(Lua::LuaValue(std::string(body.begin(), body.end())));
    }
}

namespace QVR::GUI::ProcGroups
{
    void addHttpProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        // Ties a handler to this window: the functions above take the window as first parameter,
        // while the handler set calls with arguments and results only.
        auto bound = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        ioHandlers.add("httpRequest", bound(&procHttpRequest));
        ioHandlers.add("curlCreateHandle", bound(&procCurlCreateHandle));
        ioHandlers.add("curlSetOption", bound(&procCurlSetOption));
        ioHandlers.add("curlPerform", bound(&procCurlPerform));
    }
}
