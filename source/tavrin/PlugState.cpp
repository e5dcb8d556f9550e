#include "PlugState.h"

#include "platform/common/Alert.h"
#include "platform/common/CsvTable.h"
#include "platform/common/Exceptions.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/ModelUtils.h"
#include "platform/os/ClassicLocale.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/lua/LuaState.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace
{
    const char* const kVersionRefusal =
        "The project's plug-in state version is no longer supported.\nPlug-in was loaded with default state parameters.";

    std::string textOf(const Model::tStore& iStore, int iId)
    {
        std::string text;
        iStore->getString(iId, text);
        return text;
    }

    void setText(const Model::tStore& iStore, int iId, const std::string& iText)
    {
        iStore->setString(iId, iText.data(), static_cast<int>(iText.size()));
    }

    std::string valueText(const Model::tStore& iStore, int iId)
    {
        if (iStore->getKind(iId) == Model::kKindString)
            return textOf(iStore, iId);
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(iStore->getFloat(iId)));
        return text;
    }

    std::vector<int32_t> memberIds(const Model::tStore& iStore, const std::string& iSetName)
    {
        std::vector<int32_t> ids;
        Model::readIntArray(iStore, Model::getParamId(iStore, iSetName), ids);
        return ids;
    }

    void logEntry(const Model::tStore& iStore, int iId, size_t iPosition, const std::string& iName,
                  const std::string& iText)
    {
        if (isTraceEnabled() || iStore->isMonitored(iId))
            logPrintf(eLogLevel_Debug, "%3d: %s = %s", static_cast<int>(iPosition), iName.c_str(), iText.c_str());
    }

    bool productIsCompatible(const Model::tStore& iStore, const PlugWrap::tPlugState& iState)
    {
        const auto product = iState.find("StateProductName");
        if (product == iState.end())
            return false;
        const int ownId = iStore->find("StateProductName");
        if (ownId >= 0 && textOf(iStore, ownId) == product->second)
            return true;
        const int compatibleId = iStore->find("StateCompatibleProducts");
        if (compatibleId < 0)
            return false;
        const std::string list = textOf(iStore, compatibleId);
        cCsvTable table;
        table.parse(list.c_str(), static_cast<int>(list.size()));
        if (table.getNumRows() == 0)
            return false;
        for (int column = 0; column < table.getNumColumns(); ++column)
            if (product->second == table.getCell(0, column))
                return true;
        return false;
    }

    // std::stof's rule (leading white space, the longest decimal prefix) in the "C" locale.
    float parseStateVersion(const std::string& iText)
    {
        const char* begin = iText.c_str();
        char* end = nullptr;
        const double value = QVR::OS::parseDoubleClassic(begin, &end);
        if (end == begin)
            throw std::invalid_argument("invalid stof argument");
        if (std::isfinite(value) && std::fabs(value) > FLT_MAX)
            throw std::out_of_range("stof argument out of range");
        return static_cast<float>(value);
    }

    // Empty when the version is accepted.
    bool versionIsSupported(const Model::tStore& iStore, iTavrinGlobals* iGlobals, const PlugWrap::tPlugState& iState)
    {
        if (iGlobals != nullptr && iGlobals->resourceExists("user", "Settings/dont_deprecate_state.txt", false))
            return true;
        const int minimumId = iStore->find("StateMinSupportedVersion");
        const auto version = iState.find("StateVersion");
        if (minimumId < 0 || version == iState.end())
            return true;
        const float minimum = iStore->getFloat(minimumId);
        if (minimum == -1.0f)
            return true;
        const float stateVersion = parseStateVersion(version->second);
        if (minimum <= stateVersion)
            return true;
        LOG_INFO("State with version %.2f is not supported. Minimum supported state version is %.2f",
                 static_cast<double>(stateVersion), static_cast<double>(minimum));
        return false;
    }

    void setToDefault(const Model::tStore& iStore, int iId, const std::string& iName)
    {
        LOG_INFO("not in state: %s (will be set to default)", iName.c_str());
        Model::cMetaData meta;
        const bool hasMeta = Model::readParamMeta(iStore, iId, meta);
        const int defaultId = Model::findSubParam(iStore, iId, "Default", false, Model::kKindFloat);
        if (iStore->getKind(iId) == Model::kKindString)
        {
            const std::string metaText = meta.fDefaultText ? *meta.fDefaultText : std::string();
            std::string text;
            if (defaultId >= 0)
            {
                text = textOf(iStore, defaultId);
                if (hasMeta && metaText != text)
                    alert("setPlugState: mismatching default: " + iName);
            }
            else if (hasMeta)
                text = metaText;
            else
                alert("setPlugState: no default: " + iName);
            setText(iStore, iId, text);
        }
        else
        {
            float value = 0.0f;
            if (defaultId >= 0)
            {
                value = iStore->getFloat(defaultId);
                if (hasMeta && meta.fDefault != value)
                    alert("setPlugState: mismatching default: " + iName);
            }
            else if (hasMeta)
                value = meta.fDefault;
            else
                alert("setPlugState: no default: " + iName);
            iStore->setFloat(iId, value);
        }
    }
}

void getPlugState(const Model::tStore& iStore, PlugWrap::tPlugState& ioState, const std::string& iSetName)
{
    TRACE_SCOPE_INFO("getPlugState");
    const std::vector<int32_t> ids = memberIds(iStore, iSetName);
    for (size_t position = 0; position < ids.size(); ++position)
    {
        const int id = ids[position];
        const std::string name = iStore->getName(id);
        std::string& text = ioState[name];
        text = valueText(iStore, id);
        logEntry(iStore, id, position, name, text);
    }
}

bool setPlugState(const Model::tStore& iStore, iTavrinGlobals* iGlobals, const PlugWrap::tPlugState& iState,
                  const std::string& iSetName)
{
    TRACE_SCOPE_INFO("setPlugState");
    const bool productAccepted = productIsCompatible(iStore, iState);
    if (iState.count("StateProductName") == 0)
        LOG_INFO("The state names no product (no StateProductName)");
    const bool versionAccepted = versionIsSupported(iStore, iGlobals, iState);
    if (!productAccepted || !versionAccepted)
    {
        LOG_INFO("Got incompatible state");
        const int reasonId = iStore->find("StateIncompatibleReason");
        if (reasonId >= 0)
            setText(iStore, reasonId, versionAccepted ? std::string() : std::string(kVersionRefusal));
        return false;
    }

    const std::vector<int32_t> ids = memberIds(iStore, iSetName);
    std::vector<std::string> memberNames;
    memberNames.reserve(ids.size());
    for (size_t position = 0; position < ids.size(); ++position)
    {
        const int id = ids[position];
        const std::string name = iStore->getName(id);
        memberNames.push_back(name);
        const auto entry = iState.find(name);
        if (entry == iState.end())
        {
            setToDefault(iStore, id, name);
            continue;
        }
        logEntry(iStore, id, position, name, entry->second);
        if (iStore->getKind(id) == Model::kKindString)
            setText(iStore, id, entry->second);
        else
            iStore->setFloat(id, static_cast<float>(QVR::OS::parseDoubleClassic(entry->second.c_str(), nullptr)));
    }

    // Read back as a Lua table constructor, so keys and values are quoted as Lua strings: a state
    // text must not be able to end the literal and add code of its own.
    std::string unrecognized = "{ ";
    for (const auto& entry : iState)
    {
        if (std::find(memberNames.begin(), memberNames.end(), entry.first) != memberNames.end())
            continue;
        LOG_INFO("Parameter found in state data but not in the current state spec: %s", entry.first.c_str());
        unrecognized += "[" + Lua::quoteLuaString(entry.first) + "] = " + Lua::quoteLuaString(entry.second) + ", ";
    }
    unrecognized += " }";
    setText(iStore, Model::getParamId(iStore, "UnrecognizedStateParams"), unrecognized);

    const int counterId = Model::getParamId(iStore, "SetStateCounter");
    iStore->setFloat(counterId, iStore->getFloat(counterId) + 1.0f);
    return true;
}
