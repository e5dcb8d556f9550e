// The engine instance towards the host's parameter list: sizes and rates, the host-exposed
// parameters with their readouts, host writes, edit gestures, the automation mirror and latency.

#include "TavrinInstance.h"
#include "TavrinInstanceConstants.h"

#include "platform/PlugWrap/JUCE/iHost.h"
#include "platform/common/CountedLogContext.h"
#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{
    using namespace QVR::InstanceConstants;
    // The largest int32_t, reported as the step count of a parameter without discrete steps.
    constexpr int32_t kContinuousSteps = 2147483647;
    // getLatencySamples looks for PluginLatency2 up to PluginLatency9.
    constexpr int kLastNumberedLatency = 9;

    std::string formatFloat(const char* iFormat, float iValue)
    {
        // Longer text is cut to 63 characters by snprintf, which also terminates it.
        char text[64];
        std::snprintf(text, sizeof(text), iFormat, static_cast<double>(iValue));
        return text;
    }

    // A case-sensitive match anywhere in the name: "Snare Solo" counts, "solo" does not.
    bool isSoloOrMute(const std::string& iName)
    {
        return iName.find("Solo") != std::string::npos || iName.find("Mute") != std::string::npos;
    }

    // The readout of a value by the host style key.
    std::string hostStyleText(const std::string& iStyle, float v)
    {
        if (iStyle == "%")
            return formatFloat("%.0f%%", v * 100.0f);
        // Centred on 0.5: 0 reads -100%, 0.75 reads 50%.
        if (iStyle == "+-%")
            return formatFloat("%.0f%%", (v - 0.5f) * 200.0f);
        // The 1/v term pulls the curve down steeply near zero, and the test for v <= 0 keeps it
        // from dividing by zero. 0.5 reads -11.00 dB and 1 reads 10.00 dB.
        if (iStyle == "sdb")
            return v <= 0.0f ? "-inf" : formatFloat("%.2f dB", 40.0f * v - 29.0f - 1.0f / v);
        // The same shape as sdb with a flatter slope: 0.5 reads 0.00 dB and 1 reads 10.00 dB.
        if (iStyle == "kdb")
            return v <= 0.0f ? "-inf" : formatFloat("%.2f dB", 18.0f * v - 7.0f - 1.0f / v);
        // Exponential, 20 * 1000^v: 0 reads 20 Hz, 0.5 reads 632 Hz and 1 reads 20000 Hz.
        if (iStyle == "lhz")
            return formatFloat("%.0f Hz", 20.0f * std::exp(v * std::log(1000.0f)));
        if (iStyle == "swi")
            return v >= 0.5f ? "on" : "off";
        // The sign is replaced by a direction mark: 0.25 reads <50, 0.75 reads >50, and exactly
        // 0.5 reads 0.
        if (iStyle == "pan")
        {
            if (v < 0.5f)
                return formatFloat("<%.0f", (0.5f - v) * 200.0f);
            if (v > 0.5f)
                return formatFloat(">%.0f", (v - 0.5f) * 200.0f);
            return "0";
        }
        // Falls as the value rises: 0 reads 12.00 st and 1 reads -12.00 st.
        if (iStyle == "st")
            return formatFloat("%.2f st", (0.5f - v) * 24.0f);
        // Also falling, from 24.00 dB at 0 to -24.00 dB at 1.
        if (iStyle == "eqg")
            return formatFloat("%.2f dB", (0.5f - v) * 48.0f);
        // Exponential, 0.1 * 100^v: 0 reads 0.10, 0.5 reads 1.00 and 1 reads 10.00.
        if (iStyle == "eqq")
            return formatFloat("%.2f", 0.1f * std::exp(v * std::log(100.0f)));
        // The next four are linear: idb spans -12 to 12 dB, rdb -18 to 18 dB, tdb -50 to 0 dB and
        // hms 10 to 100 ms.
        if (iStyle == "idb")
            return formatFloat("%.1f dB", (v - 0.5f) * 24.0f);
        if (iStyle == "rdb")
            return formatFloat("%.2f dB", (v - 0.5f) * 36.0f);
        if (iStyle == "tdb")
            return formatFloat("%.0f dB", (v - 1.0f) * 50.0f);
        if (iStyle == "hms")
            return formatFloat("%.0f ms", 90.0f * v + 10.0f);
        // An unknown or empty key ends here and shows the plain value; getParamAsText relies on
        // this when there are no parameters.
        return formatFloat("%.2f", v);
    }

    // Samples of one latency contribution: seconds when c >= 0; for c < 0, seconds below 1 and
    // 64-frame batches from 1 on, raised to a whole batch.
    int32_t latencyContribution(float iContribution, float iSampleRate)
    {
        // The cast truncates, so 0.5 is added to round: 0.01 s at 48000 Hz gives 480 samples.
        if (iContribution >= 0.0f)
            return static_cast<int32_t>(iContribution * iSampleRate + 0.5f);
        const float m = -iContribution;
        // A magnitude of 1 or more does not depend on the sample rate: -3 gives 3 * 64 = 192
        // samples.
        const float product = m < 1.0f ? m * iSampleRate : m * static_cast<float>(kBatchFrames);
        const int32_t samples = static_cast<int32_t>(product + 0.5f);
        // Integer division after adding 63 rounds up to a whole batch: -0.01 at 48000 Hz gives 480
        // samples, which becomes (480 + 63) / 64 * 64 = 512.
        return (samples + kBatchFrames - 1) / kBatchFrames * kBatchFrames;
    }

    // A name the model does not know reads as 0, so optional settings such as the BigDebug ones
    // count as switched off when they are absent.
    float floatOf(const Model::tStore& iStore, const char* iName)
    {
        const int id = iStore->find(iName);
        return id >= 0 ? iStore->getFloat(id) : 0.0f;
    }
}

// A parameter is logged when tracing is on in general or when the model monitors this one id.
bool cTavrinInstance::isParamLogged(int iModelId)
{
    return isTraceEnabled() || (fModel && fModel->isMonitored(iModelId));
}

// Gives -1 only when no parameters are exposed, so callers need to test only for a negative
// result. With 10 parameters, index 12 or -3 becomes 0, the first one, and not the nearest end.
int32_t cTavrinInstance::clampIndex(int32_t iIndex) const
{
    const int32_t count = static_cast<int32_t>(fHostExposedParamIdToModelId.size());
    if (count == 0)
        return -1;
    return (iIndex >= 0 && iIndex < count) ? iIndex : 0;
}

// A linear search from model id back to host index. It gives -1 for an id the host does not see,
// which makes the three edit gesture methods ignore that parameter.
int32_t cTavrinInstance::hostIndexOf(uint32_t iModelId) const
{
    const auto found = std::find(fHostExposedParamIdToModelId.begin(), fHostExposedParamIdToModelId.end(), iModelId);
    return found == fHostExposedParamIdToModelId.end()
               ? -1
               : static_cast<int32_t>(found - fHostExposedParamIdToModelId.begin());
}

int32_t cTavrinInstance::getWidth()
{
    TRACE_SCOPE_DEBUG("cTavrinInstance::getWidth");
    if (!fModel)
        return 0;
    const int32_t width = static_cast<int32_t>(floatOf(fModel, "PlugWidth"));
    if (static_cast<int32_t>(floatOf(fModel, "BigDebug_Enable")) == 0)
        return width;
    // The extra width is added first and the minimum applied afterwards: 800 with an extra 400 and
    // a minimum of 1000 gives 1200, while an extra 100 gives 1000.
    return std::max(static_cast<int32_t>(floatOf(fModel, "BigDebug_MinWidth")),
                    width + static_cast<int32_t>(floatOf(fModel, "BigDebug_ExtraWidth")));
}

int32_t cTavrinInstance::getHeight()
{
    TRACE_SCOPE_DEBUG("cTavrinInstance::getHeight");
    if (!fModel)
        return 0;
    const int32_t height = static_cast<int32_t>(floatOf(fModel, "PlugHeight"));
    if (static_cast<int32_t>(floatOf(fModel, "BigDebug_Enable")) == 0)
        return height;
    // Same rule as in getWidth: plug height plus extra, but at least the minimum.
    return std::max(static_cast<int32_t>(floatOf(fModel, "BigDebug_MinHeight")),
                    height + static_cast<int32_t>(floatOf(fModel, "BigDebug_ExtraHeight")));
}

float cTavrinInstance::getZoom()
{
    TRACE_SCOPE_DEBUG("cTavrinInstance::getZoom");
    return fModel ? fZoom.get() : 1.0f;
}

float cTavrinInstance::getIdleRate()
{
    TRACE_SCOPE_DEBUG("cTavrinInstance::getIdleRate");
    // 60 applies only without a model; a model that lacks the variable gives 0 through floatOf.
    return fModel ? floatOf(fModel, "TavrinIdleRate") : 60.0f;
}

bool cTavrinInstance::isUsingLegacyAutomationParamIds()
{
    TRACE_SCOPE_DEBUG("cTavrinInstance::isUsingLegacyAutomationParamIds");
    return fModel && floatOf(fModel, "UseLegacyAutomationParamIds") == 1.0f;
}

int32_t cTavrinInstance::getParamCount()
{
    TRACE_SCOPE_DEBUG("cTavrinInstance::getParamCount");
    return static_cast<int32_t>(fHostExposedParamIdToModelId.size());
}

const char* cTavrinInstance::getParamName(int32_t iIndex)
{
    TRACE_SCOPE_DEBUG("cTavrinInstance::getParamName");
    const int32_t index = clampIndex(iIndex);
    // The pointer refers to the stored name, so it stays valid only as long as that entry of the
    // name list is unchanged. The caller must not free it.
    return index < 0 ? "" : fHostExposedParamNames[index].c_str();
}

float cTavrinInstance::getParamDefault(int32_t iIndex)
{
    const int32_t index = clampIndex(iIndex);
    if (index < 0)
        return 0.0f;
    const int modelId = static_cast<int>(fHostExposedParamIdToModelId[index]);
    if (isParamLogged(modelId))
        logPrintf(eLogLevel_Debug, "getParamDefault %d: %s", index, fHostExposedParamNames[index].c_str());
    // This is the value the model holds at the moment of the call, from the same source as
    // getParam.
    return fModel->getFloat(modelId);
}

// The order decides: a solo or mute parameter in an AAX wrapper has two steps, otherwise a
// labelled parameter has one step per label, and all others are continuous.
int32_t cTavrinInstance::getParamNumSteps(int32_t iIndex)
{
    const int32_t index = clampIndex(iIndex);
    if (index < 0)
        return kContinuousSteps;
    // One byte more than the 32 passed on, and zero-filled, so the text stays terminated even when
    // all 32 bytes are used.
    char wrapperType[33] = {};
    fModel->getStringBytes(static_cast<int>(fBinaryTypeId), wrapperType, 32);
    if (std::string(wrapperType).find("AAX") != std::string::npos && isSoloOrMute(fHostExposedParamNames[index]))
        return 2;
    // Four labels give four steps; a missing or an empty label list counts as continuous.
    const auto& labels = fHostExposedParamTextStyles[index]->fMetaData.fLabels;
    if (labels && !labels->empty())
        return static_cast<int32_t>(labels->size());
    return kContinuousSteps;
}

float cTavrinInstance::getParam(int32_t iIndex)
{
    TRACE_SCOPE_DEBUG("cTavrinInstance::getParam");
    LOG_CONTEXT_COUNTED(fModel, "getParam");
    const int32_t index = clampIndex(iIndex);
    if (index < 0)
        return 0.0f;
    const int modelId = static_cast<int>(fHostExposedParamIdToModelId[index]);
    const float value = fModel->getFloat(modelId);
    if (isParamLogged(modelId))
        logPrintf(eLogLevel_Debug, "getParam %d: %s (%f)", index, fHostExposedParamNames[index].c_str(),
                  static_cast<double>(value));
    return value;
}

// Three sources in order: On or Off for solo and mute in AAX, the metadata's own formatting, and
// the host style key. The text is made from iValue and not from the model, so a host can ask for
// the readout of a value it has not set.
std::string cTavrinInstance::getParamAsText(int32_t iIndex, float iValue)
{
    TRACE_SCOPE_DEBUG("cTavrinInstance::getParamAsText");
    const int32_t index = clampIndex(iIndex);
    if (index < 0)
        return hostStyleText("", iValue);
    // Exactly 0.5 reads Off here, whereas the swi style reads on from 0.5.
    if (getWrapperType() == "AAX" && isSoloOrMute(fHostExposedParamNames[index]))
        return iValue > 0.5f ? "On" : "Off";
    const cHostExposedParamTextStyle& style = *fHostExposedParamTextStyles[index];
    if (!style.fUsesHostTextStyle)
        return style.fMetaData.formatValue(iValue);
    return hostStyleText(style.fHostTextStyle, iValue);
}

void cTavrinInstance::setParam(int32_t iIndex, float iValue)
{
    TRACE_SCOPE_DEBUG("cTavrinInstance::setParam");
    // While this is set, hostParamChanged returns before it calls the host, so a value that came
    // from the host is not sent back to it as an edit.
    fSettingParamFromHost = true;
    try
    {
        const int32_t index = clampIndex(iIndex);
        if (index >= 0)
        {
            const int modelId = static_cast<int>(fHostExposedParamIdToModelId[index]);
            // A blocked write is still logged, with its BLOCKED mark, but the model keeps its
            // value.
            const bool blocked = fBlockAutomationFromHost.get() != 0.0f;
            if (isParamLogged(modelId))
                logPrintf(eLogLevel_Debug, "setParam %d: %s to %f (was %f) %s", index,
                          fHostExposedParamNames[index].c_str(), static_cast<double>(iValue),
                          static_cast<double>(fModel->getFloat(modelId)), blocked ? "BLOCKED" : "");
            if (!blocked)
                fModel->setFloat(modelId, iValue);
        }
    }
    catch (...)
    {
        // Catching everything here makes sure the flag below is reset; left set, it would keep
        // later changes from reaching the host.
        LOG_ERROR("cTavrinInstance::setParam unknown exception");
    }
    fSettingParamFromHost = false;
}

// Opens a gesture. The flag per parameter allows one open gesture at a time: a second begin is
// ignored, and a single end then closes it.
void cTavrinInstance::beginEditAutomationParam(uint32_t iModelId)
{
    const int32_t index = hostIndexOf(iModelId);
    if (index < 0 || fEditingHostParams[index])
        return;
    fEditingHostParams[index] = true;
    if (isParamLogged(static_cast<int>(iModelId)))
        logPrintf(eLogLevel_Debug, "beginEditAutomationParam %d %s", index, fHostExposedParamNames[index].c_str());
    if (fHost)
        fHost->beginEditParam(index);
}

void cTavrinInstance::setEditAutomationParam(uint32_t iModelId, float iValue)
{
    const int32_t index = hostIndexOf(iModelId);
    // Values pass only inside an open gesture, so the host gets no set without a begin before it.
    if (index < 0 || !fEditingHostParams[index])
        return;
    if (isParamLogged(static_cast<int>(iModelId)))
        logPrintf(eLogLevel_Debug, "setEditAutomationParam %d %s to %f", index,
                  fHostExposedParamNames[index].c_str(), static_cast<double>(iValue));
    if (fHost)
        fHost->setEditParam(index, iValue);
}

void cTavrinInstance::endEditAutomationParam(uint32_t iModelId)
{
    const int32_t index = hostIndexOf(iModelId);
    if (index < 0 || !fEditingHostParams[index])
        return;
    if (isParamLogged(static_cast<int>(iModelId)))
        logPrintf(eLogLevel_Debug, "endEditAutomationParam %d %s", index, fHostExposedParamNames[index].c_str());
    if (fHost)
        fHost->endEditParam(index);
    // Cleared after the host call, so a begin for the same parameter that arrives during
    // endEditParam is still ignored.
    fEditingHostParams[index] = false;
}

// Writes the mirrored values into the model and reports each to the host as a complete gesture of
// its own. The mirror must hold at least one value per exposed parameter, in host order, as
// refillAutomationMirror leaves it.
void cTavrinInstance::pushAutomationToHost()
{
    for (size_t i = 0; i < fHostExposedParamIdToModelId.size(); ++i)
    {
        const int32_t index = static_cast<int32_t>(i);
        const int modelId = static_cast<int>(fHostExposedParamIdToModelId[i]);
        fModel->setFloat(modelId, fAutomationMirror[i]);
        if (isParamLogged(modelId))
            logPrintf(eLogLevel_Debug, "pushAutomationToHost: (%3d) %s = %f", index, fHostExposedParamNames[i].c_str(),
                      static_cast<double>(fAutomationMirror[i]));
        if (fHost)
        {
            fHost->beginEditParam(index);
            // Read back from the model, so the host is told what the model holds after the write
            // and not what was asked for.
            fHost->setEditParam(index, fModel->getFloat(modelId));
            fHost->endEditParam(index);
        }
    }
}

// Passes a model change on to the host unless the host caused it. iIndex is the host index and
// must not be negative; an index past the end of the names is ignored.
void cTavrinInstance::hostParamChanged(int32_t iIndex, int iModelId)
{
    if (iIndex >= static_cast<int32_t>(fHostExposedParamNames.size()))
        return;
    const float value = fModel->getFloat(iModelId);
    const bool logged = isParamLogged(iModelId);
    if (logged)
        logPrintf(eLogLevel_Debug, "cTavrinInstance::objectChanged %d %s to %f", iIndex,
                  fHostExposedParamNames[iIndex].c_str(), static_cast<double>(value));
    // Placed after the first log line, so changes made by the host are still traced.
    if (fSettingParamFromHost)
        return;
    const bool editing = fEditingHostParams[iIndex];
    if (logged)
        logPrintf(eLogLevel_Debug, "setEditParam %d %s to %f (is editing: %s)", iIndex,
                  fHostExposedParamNames[iIndex].c_str(), static_cast<double>(value), editing ? "Yes" : "No");
    if (!fHost)
        return;
    // Inside an open gesture only the value is sent, because begin and end belong to whoever
    // opened it. Without one, the change reaches the host only when fAlwaysPushAutomationToHost is
    // set, and then needs a begin and end of its own.
    if (editing)
        fHost->setEditParam(iIndex, value);
    else if (fAlwaysPushAutomationToHost.get() != 0.0f)
    {
        fHost->beginEditParam(iIndex);
        fHost->setEditParam(iIndex, value);
        fHost->endEditParam(iIndex);
    }
}

void cTavrinInstance::refillAutomationMirror()
{
    const int listId = fModel->find("Set_AutomationMirror");
    if (listId < 0)
        return;
    std::vector<int32_t> params;
    Model::readIntArray(fModel, listId, params);
    // A list of a different length leaves the old mirror untouched.
    if (params.size() != fHostExposedParamIdToModelId.size())
    {
        LOG_INFO("WARNING Set_AutomationMirror: params.size() != fHostExposedParamIdToModelId.size()");
        return;
    }
    fAutomationMirror.clear();
    for (size_t i = 0; i < fHostExposedParamIdToModelId.size(); ++i)
    {
        const int modelId = static_cast<int>(fHostExposedParamIdToModelId[i]);
        const float value = fModel->getFloat(modelId);
        // The values are taken in host order, the order in which pushAutomationToHost reads them
        // by index.
        fAutomationMirror.push_back(value);
        if (isParamLogged(modelId))
            logPrintf(eLogLevel_Debug, "Set_AutomationMirror: backup (%3d) %s = %f", static_cast<int>(i),
                      fHostExposedParamNames[i].c_str(), static_cast<double>(value));
    }
}

// Adds up the latency contributions and one batch for the instance itself. The call also writes
// the total to PluginLatencySamples in the model, so it is not a pure query.
int32_t cTavrinInstance::getLatencySamples(float iSampleRate)
{
    if (!fModel)
        return kBatchFrames;
    const int latencyId = Model::findOrCreateFloat(fModel, "PluginLatency", 0.0f, false);
    int32_t total = latencyContribution(fModel->getFloat(latencyId), iSampleRate);
    for (int n = 2; n <= kLastNumberedLatency; ++n)
    {
        const int id = fModel->find(("PluginLatency" + std::to_string(n)).c_str());
        // The numbering must have no gaps: with PluginLatency2 and PluginLatency4 but no
        // PluginLatency3, the fourth is not counted.
        if (id < 0)
            break;
        total += latencyContribution(fModel->getFloat(id), iSampleRate);
    }
    // Added in every case: a PluginLatency of 0.01 at 48000 Hz gives 480 + 64 = 544 samples, and
    // no contributions at all give 64.
    total += kBatchFrames;
    fModel->setFloat(Model::findOrCreateFloat(fModel, "PluginLatencySamples", 0.0f, false),
                     static_cast<float>(total));
    LOG_INFO("PluginLatencySamples %d", total);
    return total;
}
