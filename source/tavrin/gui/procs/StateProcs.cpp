// The plug-in state for the scripts: a parameter set read and restored as a table of texts,
// presets read from a comma-separated text at a URL, the state posted to the preset upload
// endpoint, and a readable dump of it in the user domain.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/web/WebServices.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/CsvTable.h"
#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/StringUtils.h"
#include "tavrin/PlugState.h"

#include <juce_core/juce_core.h>

using QVR::GUI::procArg;

namespace
{
    const char* const kStateSet = "Set_State";
    const char* const kPresetUploadPath = "/sw-web-test/index.php";

    std::string setNameArg(const Lua::LuaValueList& iArguments, size_t iPosition)
    {
        return iArguments.size() > iPosition ? procArg(iArguments, iPosition).asString() : std::string(kStateSet);
    }


    // A "file:" URL is read from the disk; any other from its server with a POST. Unreadable: "".
    std::string readPresetText(const std::string& iLocation)
    {
        const juce::URL url(juce::String::fromUTF8(iLocation.c_str()));
        if (url.isLocalFile())
        {
            const juce::File file = url.getLocalFile();
            if (!file.existsAsFile())
            {
                LOG_INFO("loadPreset: no such file %s", file.getFullPathName().toRawUTF8());
                return std::string();
            }
            juce::MemoryBlock bytes;
            if (!file.loadFileAsData(bytes))
                return std::string();
            return bytes.toString().toStdString();
        }
        return QVR::GUI::postFormForText(iLocation, {}, QVR::GUI::eAnswerFrom_anyServer);
    }

    // One entry per line: the first cell names the object, the second is its value; later lines win.
    // A line with no name (a blank line) gives no entry.
    PlugWrap::tPlugState parsePresetText(const std::string& iText)
    {
        PlugWrap::tPlugState state;
        if (iText.empty())
            return state;
        const cCsvTable table(iText.data(), static_cast<int>(iText.size()), ',', '"', '\r', '\n');
        for (int row = 0; row < table.getNumRows(); ++row)
        {
            const std::string name = table.getCell(row, 0);
            if (!name.empty())
                state[name] = table.getCell(row, 1);
        }
        return state;
    }

    void procGetState(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string setName = setNameArg(iArguments, 1);
        PlugWrap::tPlugState state;
        getPlugState(ioWindow.getStore(), state, setName);
        Lua::LuaValueMap table;
        for (const auto& entry : state)
            table[Lua::LuaValue(entry.first)] = Lua::LuaValue(entry.second);
        oResults.push_back(Lua::LuaValue(std::move(table)));
    }

    void procSetState(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        PlugWrap::tPlugState state;
        for (const auto& entry : procArg(iArguments, 1).asTable())
            state[entry.first.asString()] = entry.second.asString();
        const std::string setName = setNameArg(iArguments, 2);
        setPlugState(ioWindow.getStore(), QVR::GUI::requireServices().get(), state, setName);
    }

    void procLoadPreset(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const std::string location = escapeSpacesAndPlus(procArg(iArguments, 1).asString());
        const PlugWrap::tPlugState state = parsePresetText(readPresetText(location));
        setPlugState(ioWindow.getStore(), QVR::GUI::requireServices().get(), state, kStateSet);
    }

    // Every field is form-encoded, so no value can add fields or lose a '+' or '%' on the way.
    void procSavePreset(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList&, Lua::LuaValueList&)
    {
        PlugWrap::tPlugState state;
        getPlugState(ioWindow.getStore(), state, kStateSet);
        const std::string base = QVR::GUI::webServiceBase(QVR::GUI::getWebServiceSettings().fPresetUploadServer);
        if (base.empty())
        {
            LOG_INFO("savePreset: no preset upload server is set, nothing sent");
            return;
        }
        std::string data;
        for (const auto& entry : state)
            data += entry.first + ",\"" + entry.second + "\"\n";
        // A product without "PresetTypeName" sends an empty type.
        const std::string type = Model::readTextByName(ioWindow.getStore(), "PresetTypeName");
        QVR::GUI::postFormForText(base + kPresetUploadPath, {{"resourcetype", type}, {"data", data}},
                                  QVR::GUI::eAnswerFrom_sameServer);
    }

    void procDumpState(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList&, Lua::LuaValueList&)
    {
        PlugWrap::tPlugState state;
        getPlugState(ioWindow.getStore(), state, kStateSet);
        std::string dump;
        for (const auto& entry : state)
            dump += entry.first + " = \"" + entry.second + "\"\n";
        QVR::GUI::requireServices()->saveTextResource("user", "Settings/StateDump.txt", false, dump, false);
    }
}

namespace QVR::GUI::ProcGroups
{
    void addStateProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        auto bind = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        ioHandlers.add("getState", bind(procGetState));
        ioHandlers.add("setState", bind(procSetState));
        ioHandlers.add("loadPreset", bind(procLoadPreset));
        ioHandlers.add("savePreset", bind(procSavePreset));
        ioHandlers.add("dumpState", bind(procDumpState));
    }
}
