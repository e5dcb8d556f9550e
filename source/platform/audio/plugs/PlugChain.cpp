/*
 * Builds a chain of audio plugs from a tab-separated table and links their parameters and
 * feedbacks to values in a model store. Create reads the rows in order, applies constants at once
 * and turns the other cells into bindings keyed by model id. A later change of a model value
 * arrives in objectChanged and goes through UpdateParam, which either maps it to the plug's range
 * or changes the plug's count of disabling votes. Process runs the plugs in table order on the
 * same buffers and bypasses those with a count above zero. Plug, right-hand plug and count share
 * one index throughout.
 */
#include "PlugChain.h"

#include "PlugFactory.h"

#include "platform/common/Exceptions.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TsvTable.h"

#include <algorithm>
#include <cmath>

namespace
{
    enum eColumn
    {
        eColumn_Plug = 0,
        eColumn_Param = 1,
        eColumn_Value = 2,
        eColumn_Min = 3,
        eColumn_Max = 4,
        eColumn_Scale = 5,
        eColumn_Curve = 6,
    };

    [[noreturn]] void fail(const std::string& iMessage) { THROW(xQZFormatException(iMessage)); }

    // Takes the root of the magnitude and restores the sign, since a logarithm needs a positive
    // argument.
    float cubeRoot(float iValue)
    {
        if (iValue > 0.0f)
            return std::exp(std::log(iValue) * 0.33333334f);
        if (iValue < 0.0f)
            return -std::exp(std::log(-iValue) * 0.33333334f);
        return 0.0f;
    }
}

scAEPlugChain::scAEPlugChain(const Model::tStore& iStore, const Model::tObserverHandle& iHandle)
    : fBindingHandle(iHandle), fStore(iStore)
{
}

scAEPlugChain::~scAEPlugChain()
{
    // Before the plugs and bindings go: no notification may reach a chain that is being destroyed.
    fListeners.clear();
}

// A whole-number maximum is inclusive, another one exclusive. The range 0 to 1 accepts 1, while 0
// to 0.5 rejects 0.5, so it can sit next to a range starting at 0.5 without overlap. A NaN value
// fails the first test and votes against.
bool scAEPlugChain::EnableVote(float iValue, float iMin, float iMax)
{
    if (!(iValue >= iMin))
        return false;
    return std::floor(iMax) == iMax ? iValue <= iMax : iValue < iMax;
}

std::shared_ptr<scAEPlugChain> scAEPlugChain::Create(const std::wstring& iName, const std::string& iText,
                                                     bool iStereo, const std::string& iPrefix,
                                                     const Model::tStore& iStore,
                                                     const Model::tObserverHandle& iHandle, bool iDeclareInSet,
                                                     bool iDeclareInState)
{
    std::shared_ptr<scAEPlugChain> chain = std::make_shared<scAEPlugChain>(iStore, iHandle);
    cTsvTable table;
    cTsvTable::Parse(iText, table);
    const std::string p = "Invalid plug-chain file: " + wideToUtf8(iName) + " ";
    // The set name is the prefix without its last character.
    const std::string setName = iPrefix.empty() ? std::string() : iPrefix.substr(0, iPrefix.size() - 1);

    std::shared_ptr<iAEPlug> plug;
    std::shared_ptr<iAEPlug> rightPlug;
    int plugIndex = -1;
    // Row 0 is skipped and never read as a plug row.
    for (int row = 1; row < table.GetNumRows(); ++row)
    {
        if (table.isEmptyRow(row))
            continue;
        const std::string rowText = " (row " + std::to_string(row + 1) + ")";
        const std::string plugCell = table.GetRequiredString(row, eColumn_Plug, p + "(missing plug column)");
        const std::string paramCell = table.GetRequiredString(row, eColumn_Param, p + "(missing param column)");
        const std::string valueCell = table.GetRequiredString(row, eColumn_Value, p + "(missing value column)");

        const bool minGiven = !table.GetString(row, eColumn_Min, "").empty();
        const bool maxGiven = !table.GetString(row, eColumn_Max, "").empty();
        double minValue = minGiven ? table.GetRequiredDouble(row, eColumn_Min, p + "(invalid min value)") : 0.0;
        double maxValue = maxGiven ? table.GetRequiredDouble(row, eColumn_Max, p + "(invalid max value)") : 1.0;

        const std::string scaleCell = table.GetString(row, eColumn_Scale, "");
        int scale = eScale_lin;
        float curve = 0.0f;
        const bool zeroEnd = minValue == 0.0 || maxValue == 0.0;
        const bool signsDiffer = (minValue < 0.0) != (maxValue < 0.0);
        if (scaleCell.empty() || scaleCell == "-" || scaleCell == "lin")
            scale = eScale_lin;
        else if (scaleCell == "log" || scaleCell == "logcut")
        {
            scale = scaleCell == "log" ? eScale_log : eScale_logcut;
            if (zeroEnd)
                fail(p + "(log scale min or max cannot be 0)" + rowText);
            if (signsDiffer)
                fail(p + "(log scale min and max must have same sign)" + rowText);
        }
        else if (scaleCell == "plog")
        {
            scale = eScale_plog;
            if (zeroEnd)
                fail(p + "(plog scale min or max cannot be 0)" + rowText);
            if (signsDiffer)
                fail(p + "(plog scale min and max must have same sign)" + rowText);
        }
        else if (scaleCell == "sqr")
            scale = eScale_sqr;
        else if (scaleCell == "cube")
            scale = eScale_cube;
        else if (scaleCell == "sym")
        {
            scale = eScale_sym;
            curve = static_cast<float>(table.GetRequiredDouble(row, eColumn_Curve, p + "(expected curve value)"));
        }
        else
            fail(p + "(unknown scale)" + CalcRowColumnString(row, eColumn_Scale));

        // A "-" continues the plug of an earlier row; another name starts a new plug, even if the
        // same name was used before.
        if (plugCell != "-")
        {
            ++plugIndex;
            plug = createAEPlug(plugCell);
            if (!plug)
                fail(p + "(cannot find plug: " + plugCell + ")" + CalcRowColumnString(row, eColumn_Plug));
            // A plug that handles one channel gets a second instance in a stereo chain, because
            // each side needs its own filter state. Otherwise both lists hold the same pointer,
            // and comparing the two pointers is how the other methods tell the cases apart.
            rightPlug = iStereo && !plug->IsStereo() ? createAEPlug(plugCell) : plug;
            chain->fPlugs.push_back(plug);
            chain->fRightPlugs.push_back(rightPlug);
            chain->fDisableCounts.push_back(0);
        }
        else if (!plug)
            fail(p + "(missing first plug-name)" + CalcRowColumnString(row, eColumn_Plug));
        const bool twin = rightPlug != plug;

        // A cell such as "<0" reads feedback 0 of the current plug and publishes it to the model
        // instead of setting a parameter.
        if (paramCell[0] == '<')
        {
            if (scale != eScale_lin)
                fail(p + "(scale on feedback not supported)" + CalcRowColumnString(row, eColumn_Scale));
            int feedback = -1;
            if (!parseInt(paramCell.substr(1), feedback) || feedback < 0 || feedback >= plug->GetNumFeedbacks())
                fail(p + "(invalid feedback number: " + paramCell + ")" + CalcRowColumnString(row, eColumn_Param));
            std::string name;
            if (valueCell[0] == '^')
            {
                // A "^" name is used without the prefix and must already be in the store, whereas
                // a plain name is prefixed and created if needed.
                name = valueCell.substr(1);
                if (iStore->find(name.c_str()) == -1)
                    fail(p + "('^' feedback not a global feedback: " + name + ")" +
                         CalcRowColumnString(row, eColumn_Param));
            }
            else
                name = iPrefix + valueCell;
            cFeedbackBinding binding;
            binding.fModelId = Model::findOrCreateFloat(iStore, name, 0.0f, true);
            binding.fPlugIndex = plugIndex;
            binding.fFeedbackIndex = feedback;
            binding.fMin = static_cast<float>(minValue);
            binding.fMax = static_cast<float>(maxValue);
            chain->fFeedbacks.push_back(binding);
            continue;
        }

        cParamBinding binding;
        binding.fPlugIndex = plugIndex;
        binding.fScale = scale;
        binding.fCurve = curve;
        if (paramCell == "[enabled]")
        {
            // Index -1 marks a binding that votes on enabling the plug. Without limits in the row
            // the range is 0.5 to 1, with 1 included.
            binding.fParamIndex = -1;
            binding.fPlugMin = 0.0f;
            binding.fPlugMax = 1.0f;
            if (!minGiven)
                minValue = 0.5;
            if (!maxGiven)
                maxValue = 1.0;
        }
        else
        {
            int index = -1;
            // Numbers are tried first, so a parameter can be given by index or by name.
            if (!parseInt(paramCell, index))
                index = plug->GetParamIndex(paramCell);
            if (index < 0 || index >= plug->GetNumParams())
                fail(p + "(unknown param: " + paramCell + ")" + CalcRowColumnString(row, eColumn_Param));
            binding.fParamIndex = index;
            // A plug may leave these untouched for parameters it gives no range, so 0 to 1 is set
            // beforehand.
            float plugMin = 0.0f;
            float plugMax = 1.0f;
            plug->GetParamRange(index, &plugMin, &plugMax);
            binding.fPlugMin = plugMin;
            binding.fPlugMax = plugMax;
            if (!minGiven)
                minValue = plugMin;
            if (!maxGiven)
                maxValue = plugMax;
        }
        binding.fMin = static_cast<float>(minValue);
        binding.fMax = static_cast<float>(maxValue);

        double constant = 0.0;
        // A number in the value cell is a constant in the plug's own units: it is range-checked
        // but does not pass through MapValue, and no binding is kept.
        if (parseDouble(valueCell, constant))
        {
            if (binding.fParamIndex < 0)
            {
                // A constant vote switches the plug off for the life of the chain.
                if (!EnableVote(static_cast<float>(constant), binding.fMin, binding.fMax))
                    chain->fDisableCounts[static_cast<size_t>(plugIndex)] += 1;
                continue;
            }
            // The limits are sorted for the test because a row may run from high to low.
            if (constant < std::min(minValue, maxValue) || constant > std::max(minValue, maxValue))
                fail(p + "(constant value out of range: " + std::to_string(constant) + ")" +
                     CalcRowColumnString(row, eColumn_Value));
            plug->SetParam(binding.fParamIndex, static_cast<float>(constant));
            if (twin)
                rightPlug->SetParam(binding.fParamIndex, static_cast<float>(constant));
            continue;
        }

        std::string name = valueCell;
        if (name.size() >= 2 && name.front() == '(' && name.back() == ')')
            name = name.substr(1, name.size() - 2);
        int id = -1;
        const bool global = !name.empty() && name[0] == '^';
        if (global)
        {
            name = name.substr(1);
            id = iStore->find(name.c_str());
            if (id == -1)
                fail(p + "('^' parameter not a global parameter: " + name + ")" +
                     CalcRowColumnString(row, eColumn_Min));
        }
        else
        {
            name = iPrefix + name;
            id = iStore->find(name.c_str());
            if (id == -1)
                id = iStore->declare(name.c_str(), Model::kKindFloat);
        }
        // Several rows may use the same model value, but it needs only one listener. The test has
        // to come before the insertion, which would make the id look already known.
        if (chain->fBindings.find(id) == chain->fBindings.end())
            chain->fListeners.add(iStore, iHandle, id, 0, chain.get(), false);
        chain->fBindings.emplace(id, binding);
        // Gives the plug the present value at once, as the listener reports only changes. Earlier
        // bindings of the same id are set again, which does not count their votes twice.
        chain->UpdateParam(id, iStore->getFloat(id));
        if (!global)
            Model::declareParamMeta(iStore, iDeclareInSet, setName, name, 0.0f, iDeclareInState);
    }
    return chain;
}

void scAEPlugChain::Prepare(float iSampleRate, int iMaxFrames, bool iStereo)
{
    for (size_t i = 0; i < fPlugs.size(); ++i)
    {
        fPlugs[i]->Prepare(iSampleRate, iMaxFrames, iStereo);
        // A shared plug is prepared once; only a separate right-hand instance needs its own call.
        if (fRightPlugs[i] != fPlugs[i])
            fRightPlugs[i]->Prepare(iSampleRate, iMaxFrames, iStereo);
    }
}

void scAEPlugChain::Reset()
{
    for (size_t i = 0; i < fPlugs.size(); ++i)
    {
        fPlugs[i]->Reset();
        if (fRightPlugs[i] != fPlugs[i])
            fRightPlugs[i]->Reset();
    }
}

void scAEPlugChain::Process(int iNumFrames, bool iBypassAll, bool* ioSilent, float* ioLeft, float* ioRight)
{
    // Equal pointers mean a mono signal. Right-hand instances are then not run, and each plug gets
    // the same buffer for both sides.
    const bool mono = ioLeft == ioRight;
    for (size_t i = 0; i < fPlugs.size(); ++i)
    {
        const bool bypass = iBypassAll || fDisableCounts[i] > 0;
        iAEPlug& plug = *fPlugs[i];
        if (mono)
            plug.Process(iNumFrames, bypass, ioSilent, ioLeft, ioLeft);
        else if (fRightPlugs[i] == fPlugs[i])
            plug.Process(iNumFrames, bypass, ioSilent, ioLeft, ioRight);
        else
        {
            // The left side works on a copy of the flag, so the right side still sees the incoming
            // state and not the left's result.
            bool leftSilent = *ioSilent;
            plug.Process(iNumFrames, bypass, &leftSilent, ioLeft, ioLeft);
            fRightPlugs[i]->Process(iNumFrames, bypass, ioSilent, ioRight, ioRight);
            if (!leftSilent && *ioSilent)
            {
                // One flag covers both channels. If only the left has sound, the right is zeroed
                // before the flag is cleared, so old buffer contents are not heard.
                std::fill(ioRight, ioRight + iNumFrames, 0.0f);
                *ioSilent = false;
            }
        }
    }
}

void scAEPlugChain::UpdateParam(int iModelId, float iValue)
{
    // One model value can drive several parameters, on the same plug or on different ones.
    const auto range = fBindings.equal_range(iModelId);
    for (auto entry = range.first; entry != range.second; ++entry)
    {
        cParamBinding& binding = entry->second;
        const size_t plug = static_cast<size_t>(binding.fPlugIndex);
        if (binding.fParamIndex < 0)
        {
            const bool disabled = !EnableVote(iValue, binding.fMin, binding.fMax);
            // The count moves only when this binding's vote flips, so repeated values cannot add
            // up. The plug runs only while no binding votes against it.
            if (disabled != binding.fDisabled)
            {
                binding.fDisabled = disabled;
                fDisableCounts[plug] += disabled ? 1 : -1;
            }
            continue;
        }
        const float mapped = MapValue(binding, iValue);
        fPlugs[plug]->SetParam(binding.fParamIndex, mapped);
        if (fRightPlugs[plug] != fPlugs[plug])
            fRightPlugs[plug]->SetParam(binding.fParamIndex, mapped);
    }
}

float scAEPlugChain::MapValue(const cParamBinding& iBinding, float iValue)
{
    const float lo = iBinding.fMin;
    const float hi = iBinding.fMax;
    const float c = iBinding.fCurve;
    const float t = iValue;
    float y = 0.0f;
    switch (iBinding.fScale)
    {
    case eScale_log:
        // Equal steps of t multiply by equal factors: 20 to 20000 at t = 0.5 gives about 632.
        y = lo * std::exp(std::log(hi / lo) * t);
        break;
    case eScale_plog:
    {
        // The extra weight pulls the end with the smaller magnitude down to zero: 1 to 100 gives 0
        // at t = 0 and 10 * 0.5 = 5 at t = 0.5. The case returns early because the common clamp
        // below would lift that 0 back to the row's minimum.
        const float w = std::fabs(hi) > std::fabs(lo) ? t : 1.0f - t;
        y = std::exp(std::log(hi / lo) * t) * lo * w;
        if (hi < 0.0f)
        {
            const float r = std::max(y, std::min(lo, hi));
            return r < 0.0f ? r : 0.0f;
        }
        return std::min(std::max(y, 0.0f), std::max(lo, hi));
    }
    case eScale_sqr:
    {
        // Interpolates between signed roots and squares with the sign kept, so 0 to 100 at t = 0.5
        // gives 25.
        const float a = signedSqrt(lo);
        const float b = signedSqrt(hi);
        const float u = a + (b - a) * t;
        y = std::fabs(u) * u;
        break;
    }
    case eScale_cube:
    {
        // The same idea with cube roots: 0 to 1000 at t = 0.5 gives 125.
        const float a = cubeRoot(lo);
        const float b = cubeRoot(hi);
        const float u = a + (b - a) * t;
        y = u * u * u;
        break;
    }
    case eScale_sym:
        // At t = 0.5 the fraction equals c, so the curve cell says how far between the limits the
        // midpoint lies; 0.5 gives a straight line.
        y = lo + (hi - lo) * (t * c) / ((2.0f * c - 1.0f) * t + 1.0f - c);
        break;
    case eScale_logcut:
    {
        float shaped = t;
        // The outer 4% at each end is steepened so that the value runs past the row's limits. For
        // 20 to 20000, t = 0 is shaped to -0.184 and gives about 5.6, and t = 1 is shaped to
        // 1.092. The result is returned unclamped to allow this.
        if (t <= 0.04f)
            shaped = (t - 0.04f) * 5.6f + 0.04f;
        else if (t >= 0.96f)
            shaped = ((t - 1.0f) + 0.04f) * 3.3f + 1.0f - 0.04f;
        return std::exp(std::log(hi / lo) * shaped) * lo;
    }
    default:
        y = lo + (hi - lo) * t;
        break;
    }
    // The result must satisfy both the row's limits and the plug's. Sorting lo and hi lets a row
    // run downwards.
    const float lower = std::max(iBinding.fPlugMin, std::min(lo, hi));
    const float upper = std::min(iBinding.fPlugMax, std::max(lo, hi));
    return std::min(std::max(y, lower), upper);
}

void scAEPlugChain::GetFeedback(int iIndex, int* oModelId, float* oValue)
{
    const cFeedbackBinding& binding = fFeedbacks[static_cast<size_t>(iIndex)];
    *oModelId = binding.fModelId;
    // Only the first instance is asked, so with separate left and right plugs the feedback
    // describes the left channel.
    const float level = fPlugs[static_cast<size_t>(binding.fPlugIndex)]->GetFeedback(binding.fFeedbackIndex);
    // A row whose min equals its max has no meaningful position; it reads 0 instead of dividing by zero.
    if (binding.fMax == binding.fMin)
    {
        *oValue = 0.0f;
        return;
    }
    // Works for falling ranges too: a level of -5 between 0 and -20 gives 0.25.
    float v = (level - binding.fMin) / (binding.fMax - binding.fMin);
    // Written as a negated test so that NaN also becomes 0.
    if (!(v > 0.0f))
        v = 0.0f;
    else if (v >= 1.0f)
        v = 1.0f;
    *oValue = v;
}

void scAEPlugChain::objectChanged(int iId, int, Model::cNotificationItem*)
{
    // The value is read back from the store, so the binding follows what the store holds now and
    // not the notification item.
    UpdateParam(iId, fStore->getFloat(iId));
}
