// Small services of the engine and the application to the scripts: the command line, the version,
// clocks and time stamps, text utilities, quitting, messages to other applications, the fatal-error
// text, the trace-text ring and the saved waveform data.

#include "tavrin/gui/draw/CompositeDrawState.h"
#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/trace/TraceTextRing.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/os/LocalBroadcast.h"
#include "tavrin/resources/ApplicationShell.h"
#include "tavrin/resources/ResourceIdentity.h"
#include "tavrin/services/AppCommandLine.h"

#include <juce_events/juce_events.h>

#include <cstring>

using QVR::GUI::procArg;

namespace
{
    // Procedures of this type need no window and go into the handler set as they are, without
    // bindWindowProc.
    typedef void (*tFreeProc)(const Lua::LuaValueList&, Lua::LuaValueList&);

    void procCreateLuaThread(const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        procArg(iArguments, 1).asString();
    }

    void procBroadcastMessage(const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        // The toolkit's desktop-wide broadcast reaches nobody here: the user's own channel carries it.
        std::string error;
        // A negative return means failure. It is only logged, so the script gets no result either
        // way.
        if (QVR::OS::broadcastToOtherProcesses(procArg(iArguments, 1).asString(), &error) < 0)
            LOG_ERROR("broadcastMessage: %s", error.c_str());
    }

    void procGetCommandLineArgs(const Lua::LuaValueList&, Lua::LuaValueList& oResults)
    {
        Lua::LuaValueMap table;
        const std::vector<std::string> arguments = getCommandLineArgs();
        // Lua lists count from 1, so arguments[0] is stored under key 1. The keys are doubles
        // because the scripts index with Lua numbers. Without arguments the script gets an empty
        // table, not nil.
        for (size_t i = 0; i < arguments.size(); ++i)
            table[Lua::LuaValue(static_cast<double>(i + 1))] = Lua::LuaValue(arguments[i]);
        oResults.push_back(Lua::LuaValue(std::move(table)));
    }

    void procGetCommandLineArgsAsString(const Lua::LuaValueList&, Lua::LuaValueList& oResults)
    {
        oResults.push_back(Lua::LuaValue(getCommandLineArgsAsString()));
    }

    void procQuit(const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        // Position 0 holds the procedure's name, so a size of 2 means one argument was given. A
        // plain quit() ends with code 0.
        const int32_t code = iArguments.size() >= 2 ? static_cast<int32_t>(iArguments[1].asInteger()) : 0;
        LOG_INFO("lua quit!!!: %d", code);
        quitApplication(code);
    }

    void procGetVersion(const Lua::LuaValueList&, Lua::LuaValueList& oResults)
    {
        oResults.push_back(Lua::LuaValue(getBinaryVersion()));
    }

    void procGetMSTime(const Lua::LuaValueList&, Lua::LuaValueList& oResults)
    {
        // Fractional milliseconds counted from an arbitrary start, not from a calendar date. The
        // value is good for measuring intervals within a run, not for telling the time of day.
        oResults.push_back(Lua::LuaValue(juce::Time::getMillisecondCounterHiRes()));
    }

    void procGetTimeString(const Lua::LuaValueList&, Lua::LuaValueList& oResults)
    {
        // Local time down to the seconds, ending in the dot that the milliseconds are appended to.
        std::string text = juce::Time::getCurrentTime().formatted("%H:%M:%S.").toStdString();
        // Adding 1000 keeps the leading zeros: 7 ms becomes 1007, whose last three digits are
        // "007". Without it the text would end in ".7", and time strings would differ in length.
        const std::string millis = std::to_string(juce::Time::currentTimeMillis() % 1000 + 1000);
        oResults.push_back(Lua::LuaValue(text + millis.substr(millis.size() - 3)));
    }

    void procGetDateString(const Lua::LuaValueList&, Lua::LuaValueList& oResults)
    {
        oResults.push_back(Lua::LuaValue(formatTimestamp(0)));
    }

    void procUnicodeNormalized(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        // NFC joins a base letter and its combining mark where a single code point exists: "e"
        // followed by U+0301 becomes U+00E9. Names spelled in the two ways then compare equal byte
        // for byte.
        oResults.push_back(Lua::LuaValue(normalizeUtf8Nfc(procArg(iArguments, 1).asString())));
    }

    void procMakeValidUTF8(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string& text = procArg(iArguments, 1).asString();
        // The size goes along with the pointer, so the text's length does not depend on a
        // terminating zero.
        oResults.push_back(Lua::LuaValue(percentEncodeUtf8(text.data(), text.size())));
    }

    void procGetUTF8Length(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        // Only a zero-terminated pointer is passed here, so the count can reach no further than
        // the first zero byte.
        oResults.push_back(Lua::LuaValue(utf8Length(procArg(iArguments, 1).asString().c_str())));
    }

    void procSetGeneralErrorMessage(const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        setCrashMessage(procArg(iArguments, 1).asString());
    }

    void procStartBigDebugTracing(const Lua::LuaValueList&, Lua::LuaValueList&)
    {
        // From here on storeTraceLine is the log callback. No procedure in this group takes it out
        // again, so the tracing lasts beyond the call that started it.
        setLogCallback(&storeTraceLine, nullptr);
    }

    // Tells whether the window's composite state holds a saved wave under the given id. It is the
    // one procedure of this group that needs the window.
    void procSavedWaveformDataExists(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments,
                                     Lua::LuaValueList& oResults)
    {
        // The fraction is dropped before the lookup, so 3.9 asks for id 3.
        const int id = static_cast<int>(static_cast<int32_t>(procArg(iArguments, 1).asNumber()));
        // count only looks, whereas indexing the map would add an empty wave for an unknown id and
        // make the next query answer true.
        oResults.push_back(Lua::LuaValue(iWindow.getCompositeState().fSavedWaves.count(id) > 0));
    }
}

namespace QVR::GUI::ProcGroups
{
    void addApplicationProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        // The strings are the names the scripts call, so they must stay as they are even when a
        // C++ function is renamed. A new procedure without a window only needs a row here.
        const std::pair<const char*, tFreeProc> procs[] = {
            {"CreateLuaThread", &procCreateLuaThread},
            {"broadcastMessage", &procBroadcastMessage},
            {"getCommandLineArgs", &procGetCommandLineArgs},
            {"getCommandLineArgsAsString", &procGetCommandLineArgsAsString},
            {"quit", &procQuit},
            {"getVersion", &procGetVersion},
            {"getMSTime", &procGetMSTime},
            {"getTimeString", &procGetTimeString},
            {"getDateString", &procGetDateString},
            {"unicodeNormalized", &procUnicodeNormalized},
            {"makeValidUTF8", &procMakeValidUTF8},
            {"getUTF8Length", &procGetUTF8Length},
            {"setGeneralErrorMessage", &procSetGeneralErrorMessage},
            {"startBigDebugTracing", &procStartBigDebugTracing},
        };
        for (const auto& entry : procs)
            ioHandlers.add(entry.first, entry.second);
        // Added apart from the table because its signature takes the window, which bindWindowProc
        // supplies at each call.
        ioHandlers.add("savedWaveformDataExists", bindWindowProc(iWindow, &procSavedWaveformDataExists));
    }
}
