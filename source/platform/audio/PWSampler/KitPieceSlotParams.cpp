/*
 * Turns the Model parameters of one kit-piece slot into gains, rates, ratios and filter
 * coefficients, and keeps the use counts and data requests of the sample stacks the slot has
 * chosen. The constructor finds or declares each parameter, listens to it and applies its value;
 * later objectChanged leads a change through applyCurrentValue to applyParam, or to
 * UpdateChannelMixer for the one text parameter. Choosing a kit piece only stores the wish;
 * UpdateStacksPointer or UpdateChannelMixer then moves the uses and records what is loaded.
 * countLoadedStacks reports on the stacks that resetLoadingStats last collected.
 */
#include "KitPieceSlotParams.h"
#include "platform/common/MathConstants.h"

#include "platform/audio/BlockInterfaces.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Block
{
    namespace
    {
        using QVR::Math::kTwoPi;
        // The same number as cQZAudioEngine::kReadyFrames, so the first request of a stack covers
        // exactly the frames a note waits for before it sounds. Change both together.
        constexpr int kStackPreloadFrames = 32768;

        // A row's position in the table is the parameter's index. The case numbers of applyParam
        // count on it, so a row cannot be inserted or moved without renumbering them.
        struct cFixedParam
        {
            const char* fName;
            float fDefault;
        };

        // Indices 0..85; the EQ bands (86..121) and the EQ envelope (122..126) follow.
        const cFixedParam kFixedTable[] = {
            {"KPSelection", 0.0f},
            {"ReleaseKPSelection", 0.0f},
            {"ReleaseKPGain", 0.5f},
            {"PedalDownKPSelection", 0.0f},
            {"PedalDownKPGain", 0.5f},
            {"NoisesKPSelection", 0.0f},
            {"NoisesKPGain", 0.5f},
            {"Solo", 0.0f},
            {"Mute", 0.0f},
            {"Level", 0.7579823f},
            {"MicBalance", 0.5f},
            {"EnvFiltersEnable", 0.0f},
            {"ResponseEnable", 0.0f},
            {"Pitch_Enable", 0.0f},
            {"Pitch_Semitones", 0.0f},
            {"Pitch_Course", 0.5f},
            {"Pitch_OHRoomOffset", 0.5f},
            {"PitchEnv_Enable", 1.0f},
            {"PitchEnv_OffsetLevel", 0.5f},
            {"PitchEnv_Hold", 0.0f},
            {"PitchEnv_Release", 0.0f},
            {"PitchEnv_VelSens", 0.0f},
            {"PitchEnv_Curve", 0.0311228f},
            {"AmpEnv_Enable", 0.0f},
            {"AmpEnv_Attack", 0.0f},
            {"AmpEnv_AttackCurve", 0.5f},
            {"AmpEnv_AttackLevel", 1.0f},
            {"AmpEnv_Decay", 0.0f},
            {"AmpEnv_DecayCurve", 0.0311228f},
            {"AmpEnv_DecayLevel", 1.0f},
            {"AmpEnv_SustainHold", 1.0f},
            {"AmpEnv_SustainCurve", 0.5f},
            {"AmpEnv_SustainLevel", 1.0f},
            {"AmpEnv_Release", 1.0f},
            {"AmpEnv_ReleaseCurve", 0.0311228f},
            {"AmpEnv_ReleaseLevel", 0.0f},
            {"AmpEnv_Vel2Attack", 0.0f},
            {"Key2Volume", 0.5f},
            {"Filter_Enable", 0.0f},
            {"Filter_Type", 0.0f},
            {"Filter_Cutoff", 0.5f},
            {"Filter_XMod2Cutoff", 0.5f},
            {"Filter_Key2Cutoff", 0.5f},
            {"Filter_Vel2Cutoff", 0.5f},
            {"Filter_Resonance", 0.0f},
            {"Filter_Drive", 0.0f},
            {"FilterEnv_Enable", 1.0f},
            {"FilterEnv_Amount", 0.5f},
            {"FilterEnv_StartLevel", 0.5f},
            {"FilterEnv_Attack", 0.0f},
            {"FilterEnv_AttackCurve", 0.5f},
            {"FilterEnv_AttackLevel", 1.0f},
            {"FilterEnv_Decay", 0.5f},
            {"FilterEnv_DecayCurve", 0.0311228f},
            {"FilterEnv_DecayLevel", 0.5f},
            {"FilterEnv_SustainHold", 1.0f},
            {"FilterEnv_SustainCurve", 0.5f},
            {"FilterEnv_SustainLevel", 0.5f},
            {"FilterEnv_Release", 1.0f},
            {"FilterEnv_ReleaseCurve", 0.0311228f},
            {"FilterEnv_ReleaseLevel", 0.0f},
            {"FilterEnv_Vel2Amount", 0.0f},
            {"FilterEnv_Vel2Attack", 0.0f},
            {"FilterHiLo_Enable", 0.0f},
            {"FilterHiLo_LoFreq", 0.0f},
            {"FilterHiLo_HiFreq", 1.0f},
            {"NoteOffMode", 0.0f},
            {"MuteTime", 0.06f},
            {"HalfMuteTime", 0.24f},
            {"LongerCrossFadeForStrongLowKeys", 0.0f},
            {"AmpByVelMin", 0.0f},
            {"AmpByVelMax", 1.0f},
            {"AmpByVelCurve", 0.5f},
            {"LayerByVelMin", 0.0f},
            {"LayerByVelMax", 1.0f},
            {"LayerByVelCurve", 0.5f},
            {"ChannelMixer", 0.0f},
            {"RateShift", 0.5f},
            {"NoteTranspose", 0.0f},
            {"DisableReleaseFromKey", 128.0f},
            {"NoteRangeLow", 0.0f},
            {"NoteRangeHigh", 127.0f},
            {"SoftPedalAmount", 0.5f},
            {"TrigStyle", 0.0f},
            {"UseAlts", 1.0f},
            {"EQ_Enable", 0.0f},
        };
        // Catches a row added or lost, but not two rows exchanged, which would swap what two
        // parameters do.
        static_assert(sizeof(kFixedTable) / sizeof(kFixedTable[0]) == cAEKPSlotParams::kFirstEQBandIndex,
                      "the fixed table ends where the EQ bands begin");

        // The level default 0.6666667 is the neutral one: applyParam maps 2/3 to 0.
        const cFixedParam kEQEnvParams[] = {
            {"EQ_Env_Enable", 0.0f},
            {"EQ_Env_InitialLevel", 0.6666667f},
            {"EQ_Env_ReleaseTime", 0.0f},
            {"EQ_Env_ReleaseLevel", 0.6666667f},
            {"EQ_Env_Curve", 0.5f},
        };
        constexpr int kFirstEQEnvIndex = cAEKPSlotParams::kFirstEQBandIndex + 3 * cAEKPSlotParams::kEQBands;
        static_assert(kFirstEQEnvIndex + 5 == cAEKPSlotParams::kFixedParams, "127 fixed parameters");

        // The order is that of iWhich in applyPairParam.
        const char* const kPairSuffixes[cAEKPSlotParams::kParamsPerPair] = {"_Level", "_Pan", "_Width", "_Invert"};
        const float kPairDefaults[cAEKPSlotParams::kParamsPerPair] = {0.5f, 0.5f, 1.0f, 0.0f};

        // Exactly 0.5 counts as on.
        bool flag(float iValue) { return iValue >= 0.5f; }
        // The same limits as velocityCurve has. At the very ends its divisor can become 0, for
        // example with c = 1 and v = 0.
        float curve(float iValue) { return std::min(std::max(iValue, 0.00001f), 0.99999f); }
        // 20 Hz at 0, 20 kHz at 1.
        float knobToFrequency(float iValue) { return float(20.0 * std::pow(1000.0, double(iValue))); }
        // The step c of y += c (x - y) for a corner frequency. The ratio is held just below half
        // the sample rate, which also covers a rate of 0. For example 40 Hz at 48000 gives about
        // 0.0052.
        float onePoleCoefficient(double iFrequency, double iRate)
        {
            return float(1.0 - std::exp(-kTwoPi * std::min(iFrequency / iRate, 0.49999)));
        }

        // The decimal number a mixer entry begins with, as the C library reads it; 0 without digits.
        int32_t mixerNumber(const std::string& iText)
        {
            errno = 0;
            const long value = std::strtol(iText.c_str(), nullptr, 10);
            // A long may be wider than int32_t. A plain cast would turn 4294967296 into 0, a valid
            // source; clamped, it fails the range check in UpdateChannelMixer.
            if (value > INT32_MAX)
                return INT32_MAX;
            if (value < INT32_MIN)
                return INT32_MIN;
            return int32_t(value);
        }

        // The previous value is dropped; the exchange is used for its ordering, so that a reader
        // with an acquire load sees what was written before the store.
        void storeAtomic(int32_t& oPlace, int32_t iValue) { __atomic_exchange_n(&oPlace, iValue, __ATOMIC_ACQ_REL); }
    }

    // Three index ranges: the table, three parameters for each EQ band, then the EQ envelope.
    // Index 90 is 4 past the first band index, so band 4 / 3 = 1 and part 4 % 3 = 1 give
    // "EQ_Band2_Gain". The index must be below kFixedParams, as nothing checks it here.
    std::string cAEKPSlotParams::fixedParamName(int iIndex)
    {
        if (iIndex < kFirstEQBandIndex)
            return kFixedTable[iIndex].fName;
        if (iIndex < kFirstEQEnvIndex)
        {
            static const char* const kParts[3] = {"_Freq", "_Gain", "_Q"};
            const int band = (iIndex - kFirstEQBandIndex) / 3;
            return "EQ_Band" + std::to_string(band + 1) + kParts[(iIndex - kFirstEQBandIndex) % 3];
        }
        return kEQEnvParams[iIndex - kFirstEQEnvIndex].fName;
    }

    // Splits the index just as fixedParamName does; the two must stay in step or a parameter gets
    // another one's default.
    float cAEKPSlotParams::fixedParamDefault(int iIndex)
    {
        if (iIndex < kFirstEQBandIndex)
            return kFixedTable[iIndex].fDefault;
        if (iIndex < kFirstEQEnvIndex)
        {
            static const float kDefaults[3] = {0.0f, 0.5f, 0.7f};
            return kDefaults[(iIndex - kFirstEQBandIndex) % 3];
        }
        return kEQEnvParams[iIndex - kFirstEQEnvIndex].fDefault;
    }

    // The 1 / iValue term pulls the level down steeply near 0, and the cut below 0.005 keeps the
    // division away from 0. A value of 0.5 gives 9 - 7 - 2 = 0 dB, a gain of 1; a value of 1 gives
    // 10 dB, about 3.16.
    float cAEKPSlotParams::levelToGain(float iValue)
    {
        if (iValue < 0.005f)
            return 0.0f;
        return float(std::pow(10.0, (18.0 * iValue - 7.0 - 1.0 / iValue) / 20.0));
    }

    // Maps a knob to a time between iLow and iHigh and returns the share of a segment that one
    // update covers. The curve is 0 at 0 and 0.35 / 0.35 = 1 at 1, and stays low in between: 0.5
    // gives 0.0875 / 0.575, about 0.152, so a range of 0 to 7 seconds yields about 1.07 seconds.
    float cAEKPSlotParams::envelopeRate(float iValue, float iLow, float iHigh, float iUpdatesPerSecond)
    {
        const double square = double(iValue) * double(iValue);
        const double seconds = square * 0.35 / (1.0 - 0.3 * square - 0.35) * (double(iHigh) - iLow) + iLow;
        const double updates = seconds * double(iUpdatesPerSecond);
        // The limit meets the formula, since 1 / 0.01 is 100, and keeps a time of 0 from dividing
        // by 0. Written with the negation, the test catches NaN as well.
        if (!(updates >= 0.01))
            return 100.0f;
        return float(1.0 / updates);
    }

    // Order matters here: resets first, then the sample rate, then the parameters in index order.
    // Binding applies each value at once, so the owner is already called back (updateActivity,
    // notifyLoadStart) before this constructor returns and must cope with that.
    cAEKPSlotParams::cAEKPSlotParams(cAEKPSlot& iSlot, const cBlockConstructArgs& iArgs, iOwnerCallbacks* iOwner,
                                     const std::vector<std::string>& iMixerPairs)
        : fModel(iArgs.fModel),
          fPrefix(iArgs.fParamPrefix),
          fSlot(&iSlot),
          fServices(iArgs.fServices),
          fOwner(iOwner)
    {
        // Pairs beyond kMaxPairs get no parameters, which keeps the pair index within fPairMixers.
        fPairCount = int32_t(std::min<size_t>(iMixerPairs.size(), kMaxPairs));
        fParamCount = kFixedParams + kParamsPerPair * fPairCount;

        // The routing, groups and EQ bands start at their resets, so the values bound below stand
        // (a restored state is applied at once instead of waiting for its next change).
        for (int column = 0; column < kKitMixerColumns; ++column)
        {
            fMixerMap[column] = column;
            fOutChannel[column] = iSlot.fChannelMap[size_t(column)];
            // -1 marks a free place; UpdateChannelMixer searches for the first one.
            std::fill(std::begin(fExtraChannels[column]), std::end(fExtraChannels[column]), -1);
        }
        // Every group counts as used until the ChannelMixer parameter is bound and works out the
        // real ones; if its text is invalid, this stands.
        std::fill(std::begin(fUsedGroups), std::end(fUsedGroups), 1);
        fAnyGroupUsed = 1;

        // An envelope of n points has n - 1 rates: two for the pitch, one for the EQ and four each
        // for the other two, as filled in by updateEnvelopeRates.
        fPitchEnvDef.fPointCount = 3;
        fPitchEnvDef.fLoopStart = fPitchEnvDef.fLoopEnd = 2;
        fEQEnvDef.fPointCount = 2;
        fEQEnvDef.fLoopStart = fEQEnvDef.fLoopEnd = 1;
        fAmpEnvDef.fPointCount = 5;
        fFilterEnvDef.fPointCount = 5;
        for (cAEEnvelopeDef* def : {&fPitchEnvDef, &fEQEnvDef, &fAmpEnvDef, &fFilterEnvDef})
            std::fill(std::begin(def->fCurves), std::end(def->fCurves), 0.5f);
        // The loop points depend on the note-off mode, so they are set once from the member's
        // initial value and again when parameter 66 is applied.
        updateNoteOffLoops();

        // Bound ahead of the parameters, so the rates and coefficients worked out while binding
        // already use the Model's sample rate. Without such an object the member's initial value
        // is used.
        fSampleRateId = fModel->find("SampleRate");
        if (fSampleRateId >= 0)
        {
            fListeners.add(fModel, iArgs.fObserverHandle, fSampleRateId, 0, this);
            applySampleRate(fModel->getFloat(fSampleRateId));
        }
        else
            applySampleRate(fSampleRate);

        fParamIds.reserve(size_t(fParamCount));
        const std::string slotSet = fPrefix + iSlot.fName;
        // bindParam appends to fParamIds, so the calls must go through the indices in ascending
        // order without a gap, the fixed parameters first and then four for each pair.
        for (int index = 0; index < kFixedParams; ++index)
            bindParam(index, fixedParamName(index), slotSet, fixedParamDefault(index), iArgs);
        for (int pair = 0; pair < fPairCount; ++pair)
        {
            const std::string& pairName = iMixerPairs[size_t(pair)];
            for (int which = 0; which < kParamsPerPair; ++which)
                bindParam(kFixedParams + kParamsPerPair * pair + which, pairName + kPairSuffixes[which],
                          slotSet + "_" + pairName, kPairDefaults[which], iArgs);
        }
    }

    // Gives back the stack uses this slot still holds. UpdateStacksPointer calls the owner for
    // each kit piece released, so the owner must still be alive here.
    cAEKPSlotParams::~cAEKPSlotParams()
    {
        // First of all, so that no Model change can choose a kit piece again while the roles are
        // being released.
        fListeners.clear();
        for (int32_t role = 0; role < kRoles; ++role)
        {
            const int32_t asked = askedKitPiece(role);
            if (asked == 0 && loadedKitPiece(role) == 0)
                continue;
            LOG_DEBUG("UpdateKitPieceId from %d to %d", asked, 0);
            // With 0 asked for, UpdateStacksPointer sees a difference from the loaded kit piece
            // and only removes uses. If nothing had been loaded yet, it finds no difference and
            // does nothing.
            storeAtomic(fKitPieceIds[role], 0);
            UpdateStacksPointer(role, nullptr);
        }
    }

    // Finds or declares one parameter, describes it to the Model, then listens and applies the
    // current value. The full name is the prefix, the slot name, an underscore and iName.
    void cAEKPSlotParams::bindParam(int32_t iIndex, const std::string& iName, const std::string& iSetName,
                                    float iDefault, const cBlockConstructArgs& iArgs)
    {
        const bool isText = iIndex == kChannelMixerIndex;
        const std::string fullName = fPrefix + fSlot->fName + "_" + iName;
        int32_t id = fModel->find(fullName.c_str());
        // The default is written only to a newly declared parameter; one that exists keeps its
        // value, which is how a restored state survives.
        if (id == -1)
        {
            id = fModel->declare(fullName.c_str(), isText ? Model::kKindString : Model::kKindFloat);
            if (isText)
                fModel->setString(id, "", 0);
            else
                fModel->setFloat(id, iDefault);
        }
        if (isText)
            Model::declareParamDefMeta(fModel, iArgs.fDeclareInSet, iSetName, fullName, "", iArgs.fDeclareInState);
        else
            Model::declareParamMeta(fModel, iArgs.fDeclareInSet, iSetName, fullName, iDefault, iArgs.fDeclareInState);
        // Must come before applyCurrentValue, which looks the id up at position iIndex.
        fParamIds.push_back(id);
        fListeners.add(fModel, iArgs.fObserverHandle, id, iIndex, this);
        applyCurrentValue(iIndex);
    }

    void cAEKPSlotParams::applyCurrentValue(int32_t iIndex)
    {
        const int32_t id = fParamIds[size_t(iIndex)];
        if (iIndex != kChannelMixerIndex)
        {
            applyParam(iIndex, fModel->getFloat(id));
            return;
        }
        try
        {
            UpdateChannelMixer(id);
        }
        catch (const std::exception& error)
        {
            // Thrown into the Model's delivery, it would stop the other listeners; the routing stays cleared.
            LOG_ERROR("%s%s_ChannelMixer: %s", fPrefix.c_str(), fSlot->fName.c_str(), error.what());
        }
    }

    // Tells the sample rate from the parameters by id, because it is registered with user id 0,
    // which is also the index of the first parameter.
    void cAEKPSlotParams::objectChanged(int iId, int iUserId, Model::cNotificationItem*)
    {
        if (iId == fSampleRateId)
        {
            applySampleRate(fModel->getFloat(iId));
            return;
        }
        // Index and id must agree; a notification of some other object with a matching user id is
        // ignored.
        if (iUserId < 0 || iUserId >= int(fParamIds.size()) || fParamIds[size_t(iUserId)] != iId)
            return;
        applyCurrentValue(iUserId);
    }

    // Converts one raw value and refreshes what is derived from it. The case numbers are positions
    // in kFixedTable; 76, the ChannelMixer text, has no case because applyCurrentValue sends it
    // elsewhere.
    void cAEKPSlotParams::applyParam(int32_t iIndex, float F)
    {
        if (iIndex >= kFixedParams)
        {
            const int32_t offset = iIndex - kFixedParams;
            applyPairParam(offset / kParamsPerPair, offset % kParamsPerPair, F);
            return;
        }
        if (iIndex >= kFirstEQBandIndex && iIndex < kFirstEQEnvIndex)
        {
            const int band = (iIndex - kFirstEQBandIndex) / 3;
            switch ((iIndex - kFirstEQBandIndex) % 3)
            {
            case 0:
                // 0 stays exactly 0 instead of becoming 20 Hz, so the bottom of the knob can be
                // told from the lowest frequency.
                fEQFreq[band] = F <= 0.0f ? 0.0f : knobToFrequency(F);
                break;
            case 1:
                fEQGain[band] = F;
                break;
            default:
                fEQQ[band] = F;
                break;
            }
            return;
        }
        switch (iIndex)
        {
        case 0:
            // The second argument is the role: parameters 0, 1, 3 and 5 choose the kit pieces of
            // roles 0 to 3. Only the wish is stored here, no stack is touched.
            UpdateKitPieceId(truncToInt32(F), 0);
            break;
        case 1:
            UpdateKitPieceId(truncToInt32(F), 1);
            break;
        case 3:
            UpdateKitPieceId(truncToInt32(F), 2);
            break;
        case 5:
            UpdateKitPieceId(truncToInt32(F), 3);
            break;
        case 2:
            fReleaseKPGain = levelToGain(F);
            break;
        case 4:
            fPedalDownKPGain = levelToGain(F);
            break;
        case 6:
            fNoisesKPGain = levelToGain(F);
            break;
        case 7:
            fSolo = flag(F);
            if (fOwner != nullptr)
                fOwner->updateActivity();
            break;
        case 8:
            fMute = flag(F);
            break;
        case 9:
            // A different curve from levelToGain. The default 0.7579823 gives 30.32 - 29 - 1.32,
            // which is 0 dB, and 1 gives 10 dB.
            fLevelGain = F < 0.01f ? 0.0f : float(std::pow(10.0, (40.0 * F - 29.0 - 1.0 / F) / 20.0));
            break;
        case 10:
            fMicBalance = F;
            break;
        case 11:
            fEnvFiltersEnable = flag(F);
            updatePitchRatios();
            updateHiLoCoefficients();
            break;
        case 12:
            fResponseEnable = flag(F);
            break;
        case 13:
            fPitchEnable = flag(F);
            updatePitchRatios();
            break;
        case 14:
            fPitchSemitones = F;
            updatePitchRatios();
            break;
        case 15:
            fPitchCourse = 2.0f * F - 1.0f;
            updatePitchRatios();
            break;
        case 16:
            fPitchOHRoomOffset = 2.0f * F - 1.0f;
            updatePitchRatios();
            break;
        case 17:
            fPitchEnvEnable = flag(F);
            break;
        case 18:
            fPitchEnvOffset = 4.0f * F - 2.0f;
            // Both ends of the first segment get the same level, so the envelope stays flat for
            // the hold time and moves only in the second. 0.5 means no offset, 0.75 gives 1.
            fPitchEnvDef.fLevels[0] = fPitchEnvDef.fLevels[1] = fPitchEnvOffset;
            break;
        case 19:
            fPitchEnvHold = F;
            updateEnvelopeRates();
            break;
        case 20:
            fPitchEnvRelease = F;
            updateEnvelopeRates();
            break;
        case 21:
            fPitchEnvVelSens = F;
            break;
        case 22:
            fPitchEnvDef.fCurves[1] = curve(F);
            break;
        case 23:
            fAmpEnvEnable = flag(F);
            break;
        case 24:
            fAmpEnvAttack = F;
            updateEnvelopeRates();
            break;
        case 27:
            fAmpEnvDecay = F;
            updateEnvelopeRates();
            break;
        case 30:
            fAmpEnvSustainHold = F;
            updateEnvelopeRates();
            break;
        case 33:
            fAmpEnvRelease = F;
            updateEnvelopeRates();
            break;
        case 25:
        case 28:
        case 31:
        case 34:
            // Attack, decay, sustain and release repeat every three indices: 25, 28, 31 and 34
            // become curves 0 to 3.
            fAmpEnvDef.fCurves[(iIndex - 25) / 3] = curve(F);
            break;
        case 26:
        case 29:
        case 32:
            // 26, 29 and 32 become points 1 to 3. The last point, parameter 35, is stored as it
            // is, without faderToGain.
            fAmpEnvDef.fLevels[(iIndex - 26) / 3 + 1] = faderToGain(F);
            fAmpEnvDirty = -1;
            break;
        case 35:
            fAmpEnvDef.fLevels[4] = F;
            fAmpEnvDirty = -1;
            break;
        case 36:
            fAmpEnvVel2Attack = F;
            break;
        case 37:
            fKey2Volume = F;
            break;
        case 38:
            fFilterEnable = flag(F);
            break;
        case 39:
            fFilterType = F;
            break;
        case 40:
            fFilterCutoff = F;
            break;
        case 41:
            fFilterXMod2Cutoff = F;
            break;
        case 42:
            fFilterKey2Cutoff = F;
            break;
        case 43:
            fFilterVel2Cutoff = F;
            break;
        case 44:
            fFilterResonance = F;
            break;
        case 45:
            fFilterDrive = F;
            break;
        case 46:
            fFilterEnvEnable = flag(F);
            break;
        case 47:
            fFilterEnvAmount = F;
            break;
        case 48:
        case 51:
        case 54:
        case 57:
        case 60:
            // Unlike the amplitude envelope, this one has a parameter for its starting point too,
            // so 48 to 60 fill points 0 to 4, all unconverted.
            fFilterEnvDef.fLevels[(iIndex - 48) / 3] = F;
            break;
        case 49:
            fFilterEnvAttack = F;
            updateEnvelopeRates();
            break;
        case 52:
            fFilterEnvDecay = F;
            updateEnvelopeRates();
            break;
        case 55:
            fFilterEnvSustainHold = F;
            updateEnvelopeRates();
            break;
        case 58:
            fFilterEnvRelease = F;
            updateEnvelopeRates();
            break;
        case 50:
        case 53:
        case 56:
        case 59:
            fFilterEnvDef.fCurves[(iIndex - 50) / 3] = curve(F);
            break;
        case 61:
            fFilterEnvVel2Amount = F;
            break;
        case 62:
            fFilterEnvVel2Attack = F;
            break;
        case 63:
            fFilterHiLoEnable = flag(F);
            updateHiLoCoefficients();
            break;
        case 64:
            fFilterLoFreq = knobToFrequency(F);
            updateHiLoCoefficients();
            break;
        case 65:
            fFilterHiFreq = knobToFrequency(F);
            updateHiLoCoefficients();
            break;
        case 66:
            fNoteOffMode = flag(F);
            updateNoteOffLoops();
            break;
        case 67:
            // The lower limit keeps updateMuteRates from dividing by 0.
            fMuteTime = std::max(F, 0.000001f);
            updateMuteRates();
            break;
        case 68:
            fHalfMuteTime = std::max(F, 0.000001f);
            updateMuteRates();
            break;
        case 69:
            fLongerCrossFadeForStrongLowKeys = F;
            break;
        case 70:
            fAmpByVelMin = F;
            break;
        case 71:
            fAmpByVelMax = F;
            break;
        case 72:
            fAmpByVelCurve = F;
            break;
        case 73:
            fLayerByVelMin = F;
            break;
        case 74:
            fLayerByVelMax = F;
            break;
        case 75:
            fLayerByVelCurve = F;
            break;
        case 77:
            // Spreads the knob over -12 to 12 semitones: 0.5 gives 0, and 1 gives 12.5, stored as
            // 12 with a ratio of 2. The clamp also holds values from outside 0 to 1.
            fRateShift = std::min(std::max(truncToInt32(25.0f * F - 12.5f), -12), 12);
            fRateShiftRatio = float(std::pow(2.0, fRateShift / 12.0));
            break;
        case 78:
            fNoteTranspose = truncToInt32(F);
            break;
        case 79:
            fDisableReleaseFromKey = truncToInt32(F);
            break;
        case 80:
            fNoteRangeLow = truncToInt32(F);
            break;
        case 81:
            fNoteRangeHigh = truncToInt32(F);
            break;
        case 82:
            fSoftPedalAmount = F;
            break;
        case 83:
            fTrigStyle = truncToInt32(F);
            break;
        case 84:
            // Here exactly 0.5 is off, unlike with flag.
            fUseAlts = F > 0.5f;
            break;
        case 85:
            fEQEnable = flag(F);
            break;
        case kFirstEQEnvIndex:
            fEQEnvEnable = F >= 0.5f ? 1.0f : 0.0f;
            break;
        case kFirstEQEnvIndex + 1:
            // 2/3 is the zero point: a value of 0 gives -1 and a value of 1 gives 0.5.
            fEQEnvInitialLevel = (F - 2.0f / 3.0f) / (2.0f / 3.0f);
            fEQEnvDef.fLevels[0] = fEQEnvInitialLevel;
            break;
        case kFirstEQEnvIndex + 2:
            fEQEnvReleaseTime = F;
            updateEnvelopeRates();
            break;
        case kFirstEQEnvIndex + 3:
            fEQEnvReleaseLevel = (F - 2.0f / 3.0f) / (2.0f / 3.0f);
            fEQEnvDef.fLevels[1] = fEQEnvReleaseLevel;
            break;
        case kFirstEQEnvIndex + 4:
            fEQEnvDef.fCurves[0] = curve(F);
            break;
        default:
            break;
        }
    }

    // Applies one of the four parameters of a channel pair and rebuilds its matrix, as each of
    // them can change the result.
    void cAEKPSlotParams::applyPairParam(int32_t iPair, int32_t iWhich, float F)
    {
        // Even pairs take places 0 to 3 and odd pairs the places from 4 on: pair 2 goes to 1, pair
        // 3 to 5.
        cAEPairMixer& mixer = fPairMixers[4 * (iPair % 2) + iPair / 2];
        switch (iWhich)
        {
        case 0:
            mixer.fGain = levelToGain(F) * mixer.fInvertSign;
            break;
        case 1:
            mixer.fPan = 2.0f * F - 1.0f;
            break;
        case 2:
            mixer.fWidth = 2.0f * F - 1.0f;
            break;
        default:
            mixer.fInvertSign = F > 0.5f ? -1.0f : 1.0f;
            // The sign is put on the bare magnitude, so a repeated notification does not flip it
            // back, and level and invert may arrive in either order.
            mixer.fGain = std::fabs(mixer.fGain) * mixer.fInvertSign;
            break;
        }
        updatePairMatrix(mixer);
    }

    // Places the left and right input at two positions between -1 and 1 and derives the four gains
    // from them. Pan 0 with width 1 puts them at -1 and 1, which passes the pair straight through;
    // width -1 swaps the sides. An input at 0 goes to both sides with 0.75.
    void cAEKPSlotParams::updatePairMatrix(cAEPairMixer& ioMixer)
    {
        const float pan = ioMixer.fPan;
        const float width = ioMixer.fWidth;
        const float sign = width > 0.0f ? 1.0f : (width < 0.0f ? -1.0f : 0.0f);
        // The spread gives way to the pan so that neither position leaves -1 to 1. With pan 0.5
        // and width 1 it shrinks to 0.5, placing the inputs at 0 and 1.
        const float spread = sign * std::min(std::fabs(width), 1.0f - std::fabs(pan));
        const float left = pan - spread;
        const float right = pan + spread;
        const float gain = ioMixer.fGain;
        ioMixer.fLeftFromLeft = (1.0f - left) * (left + 3.0f) / 4.0f * gain;
        ioMixer.fRightFromLeft = (1.0f + left) * (3.0f - left) / 4.0f * gain;
        ioMixer.fLeftFromRight = (1.0f - right) * (right + 3.0f) / 4.0f * gain;
        ioMixer.fRightFromRight = (1.0f + right) * (3.0f - right) / 4.0f * gain;
    }

    // Recomputes everything here that depends on the rate. A new value derived from fSampleRate
    // has to be refreshed from this method too.
    void cAEKPSlotParams::applySampleRate(float iValue)
    {
        fSampleRate = iValue;
        updateMuteRates();
        fSmoothCoef40Hz = onePoleCoefficient(40.0, double(fSampleRate));
        updateEnvelopeRates();
        updateHiLoCoefficients();
    }

    // Each envelope has its own update rhythm: pitch and EQ every 8 frames, amplitude every 2, and
    // the filter as often as the owner says. At 48000 the pitch envelope gets 6000 updates a
    // second, so a full hold of 0.5 seconds takes 3000 updates and its rate is 1/3000.
    void cAEKPSlotParams::updateEnvelopeRates()
    {
        const float rate = fSampleRate;
        const float eighth = rate / 8.0f;
        const float half = rate / 2.0f;
        int32_t filterStep = fOwner != nullptr ? fOwner->getFilterEnvUpdateRate() : 2;
        // Keeps the division below from a zero or negative step.
        if (filterStep < 1)
            filterStep = 1;
        const float filter = rate / float(filterStep);

        fPitchEnvDef.fRates[0] = envelopeRate(fPitchEnvHold, 0.0f, 0.5f, eighth);
        fPitchEnvDef.fRates[1] = envelopeRate(fPitchEnvRelease, 0.0f, 10.0f, eighth);
        fEQEnvDef.fRates[0] = envelopeRate(fEQEnvReleaseTime, 0.0f, 5.0f, eighth);

        fAmpEnvDef.fRates[0] = envelopeRate(fAmpEnvAttack, 0.0f, 7.0f, half);
        fAmpEnvDef.fRates[1] = envelopeRate(fAmpEnvDecay, 0.005f, 7.0f, half);
        fAmpEnvDef.fRates[2] = envelopeRate(fAmpEnvSustainHold, 0.005f, 7.0f, half);
        fAmpEnvDef.fRates[3] = envelopeRate(fAmpEnvRelease, 0.005f, 15.0f, half);

        fFilterEnvDef.fRates[0] = envelopeRate(fFilterEnvAttack, 0.0f, 7.0f, filter);
        fFilterEnvDef.fRates[1] = envelopeRate(fFilterEnvDecay, 0.005f, 7.0f, filter);
        fFilterEnvDef.fRates[2] = envelopeRate(fFilterEnvSustainHold, 0.005f, 7.0f, filter);
        fFilterEnvDef.fRates[3] = envelopeRate(fFilterEnvRelease, 0.005f, 15.0f, filter);
    }

    // The semitones count in both branches; the course and the room offset, each -1 to 1 in
    // octaves, count only with both switches on. A course knob at 0.75 is half an octave, a ratio
    // of about 1.414.
    void cAEKPSlotParams::updatePitchRatios()
    {
        if (fEnvFiltersEnable && fPitchEnable)
        {
            fPitchRatioClose = float(std::pow(2.0, double(fPitchCourse) + fPitchSemitones / 12.0));
            fPitchRatioAmbient =
                float(std::pow(2.0, double(fPitchCourse) + double(fPitchOHRoomOffset) + fPitchSemitones / 12.0));
        }
        else
            fPitchRatioClose = fPitchRatioAmbient = float(std::pow(2.0, fPitchSemitones / 12.0));
    }

    void cAEKPSlotParams::updateHiLoCoefficients()
    {
        if (fEnvFiltersEnable && fFilterHiLoEnable)
        {
            const double rate = fSampleRate == 0.0f ? 44100.0 : double(fSampleRate);
            // The upper corner is never below the lower one, even when the two knobs are crossed.
            fUpperCornerCoef = onePoleCoefficient(std::max(fFilterLoFreq, fFilterHiFreq), rate);
            fLowerCornerCoef = onePoleCoefficient(fFilterLoFreq, rate);
        }
        else
        {
            // Neutral values for a one-pole y += c (x - y): with 1 it copies its input, with 0 it
            // does not move.
            fUpperCornerCoef = 1.0f;
            fLowerCornerCoef = 0.0f;
        }
    }

    // The 2 makes this the step for every second frame: 0.06 seconds at 48000 are 2880 frames, so
    // the rate is 1/1440 and a fall from 1 to 0 takes 1440 steps. A sample rate of 0 is replaced
    // by 44100 to avoid dividing by it.
    void cAEKPSlotParams::updateMuteRates()
    {
        const float rate = fSampleRate == 0.0f ? 44100.0f : fSampleRate;
        fMuteRate = 2.0f / (fMuteTime * rate);
        fHalfMuteRate = 2.0f / (fHalfMuteTime * rate);
    }

    // Start and end of the loop are the same point: 3, the one that holds the sustain level, in
    // note-off mode, and otherwise the last point, 4.
    void cAEKPSlotParams::updateNoteOffLoops()
    {
        const int32_t loop = fNoteOffMode ? 3 : 4;
        fAmpEnvDef.fLoopStart = fAmpEnvDef.fLoopEnd = loop;
        fFilterEnvDef.fLoopStart = fFilterEnvDef.fLoopEnd = loop;
    }

    // Records the wanted kit piece without loading it, so it needs no lock. It returns early only
    // if the value is both asked for and loaded.
    void cAEKPSlotParams::UpdateKitPieceId(int32_t iValue, int32_t iRole)
    {
        const int32_t old = askedKitPiece(iRole);
        if (iValue == old && iValue == loadedKitPiece(iRole))
            return;
        LOG_DEBUG("UpdateKitPieceId from %d to %d", old, iValue);
        storeAtomic(fKitPieceIds[iRole], iValue);
    }

    // Brings the loaded kit piece of a role in line with the one asked for. A null mask means the
    // groups now in use and does nothing if the two already agree; a given mask forces the move.
    void cAEKPSlotParams::UpdateStacksPointer(int32_t iRole, const int32_t* iGroupMask)
    {
        bool changed;
        int32_t kitPiece;
        {
            std::lock_guard<std::mutex> lock(fStacksLock);
            kitPiece = askedKitPiece(iRole);
            changed = iGroupMask != nullptr || kitPiece != loadedKitPiece(iRole);
            if (changed)
                updateStacksLocked(iRole, iGroupMask);
        }
        // Outside the lock: the owner writes Model values, whose listeners may come back here.
        if (changed && fOwner != nullptr)
            fOwner->notifyLoadStart(kitPiece);
    }

    // The caller must hold fStacksLock. New uses are added with the given mask, but old ones are
    // removed with fUsedGroups, the mask they were added with; the counts balance only if
    // fUsedGroups is stored after this has run for every role.
    void cAEKPSlotParams::updateStacksLocked(int32_t iRole, const int32_t* iGroupMask)
    {
        const int32_t asked = askedKitPiece(iRole);
        const int32_t loaded = loadedKitPiece(iRole);
        int32_t used[kGroups];
        for (int group = 0; group < kGroups; ++group)
            used[group] = __atomic_load_n(&fUsedGroups[group], __ATOMIC_ACQUIRE);
        const int32_t* mask = iGroupMask != nullptr ? iGroupMask : used;

        cTraceScope traceScope(isTraceEnabled(), eLogLevel_Debug);
        traceScope.begin("UpdateStacksPointer from %d to %d", loaded, asked);
        if (fServices)
        {
            // Kit piece 0 is no kit piece.
            for (const int32_t strokeType : fSlot->fStrokeTypeIds)
            {
                if (strokeType < 0)
                    continue;
                // The new use is added before the old one is removed. When only the groups change,
                // both are the same stack, and its count does not drop to nothing in between.
                if (asked != 0)
                    if (const std::shared_ptr<iMultiSample> stack = fServices->getStack(asked, strokeType))
                    {
                        stack->AddUse(1, mask);
                        // The opening frames are requested apart from the rest, which the second
                        // call asks for from that frame on.
                        stack->RequestData(3, 0, kStackPreloadFrames, mask);
                        stack->RequestData(4, kStackPreloadFrames, -1, mask);
                    }
                if (loaded != 0)
                    if (const std::shared_ptr<iMultiSample> stack = fServices->getStack(loaded, strokeType))
                        stack->AddUse(-1, used);
            }
        }
        // Recorded even if a stack was not found or there are no services, so the same change is
        // not tried again on the next call.
        storeAtomic(fLoadedKitPieceIds[iRole], asked);
    }

    // Reads the routing text and rebuilds the output channels and used groups from it. The
    // position of an entry is the output column, its number the source: "2 0 " sends source 2 to
    // column 0 and source 0 to column 1, and leaves the other sources without an output. Empty
    // text maps each source to its own column.
    void cAEKPSlotParams::UpdateChannelMixer(int32_t iId)
    {
        std::string text;
        fModel->getString(iId, text);
        // A number cut in two here has no space after it, so the loop below leaves it out.
        if (text.size() > 255)
            text.resize(255);
        text.resize(std::strlen(text.c_str()));

        int32_t map[kKitMixerColumns];
        if (text.empty())
            for (int column = 0; column < kKitMixerColumns; ++column)
                map[column] = column;
        else
        {
            // Each entry is ended by a space, and columns without one stay at -1, meaning no
            // source.
            std::fill(std::begin(map), std::end(map), -1);
            size_t start = 0;
            for (int count = 0; count < kKitMixerColumns; ++count)
            {
                const size_t space = text.find(' ', start);
                if (space == std::string::npos)
                    break;
                map[count] = mixerNumber(text.substr(start, space - start));
                start = space + 1;
            }
        }

        int32_t marks[kGroups] = {};
        bool changedAny = false;
        int32_t kitPieces[kRoles];
        {
            // Held from clearing the routing until the groups are stored, so UpdateStacksPointer
            // cannot move uses with a half-changed mask.
            std::lock_guard<std::mutex> lock(fStacksLock);
            std::copy(std::begin(map), std::end(map), fMixerMap);
            for (int column = 0; column < kKitMixerColumns; ++column)
            {
                fOutChannel[column] = -1;
                std::fill(std::begin(fExtraChannels[column]), std::end(fExtraChannels[column]), -1);
            }
            // Checked before any number serves as an index. The throw leaves the routing cleared,
            // but the groups and use counts as they were, and applyCurrentValue catches it.
            for (const int32_t source : map)
                if (source != -1 && (source < 0 || source >= kKitMixerColumns))
                    THROW(xQZFormatException("Invalid Channel-Mixer"));
            for (int column = 0; column < kKitMixerColumns; ++column)
            {
                const int32_t source = map[column];
                if (source == -1)
                    continue;
                // A source named more than once feeds several outputs. The latest column becomes
                // the main one and earlier ones move to the extras: "0 0 0 " leaves column 2 as
                // main and columns 0 and 1 as extras.
                if (fOutChannel[source] != -1)
                {
                    int32_t* extra = fExtraChannels[source];
                    int place = 0;
                    while (place < kKitMixerColumns && extra[place] != -1)
                        ++place;
                    if (place < kKitMixerColumns)
                        extra[place] = fOutChannel[source];
                }
                fOutChannel[source] = fSlot->fChannelMap[size_t(column)];
                // Source 0 is a group of its own, the others go in twos: 1 and 2 are group 1, 3
                // and 4 group 2.
                marks[source == 0 ? 0 : (source - 1) / 2 + 1] = 1;
            }

            TRACE_SCOPE_DEBUG("Block::cAEKPSlotParams::UpdateChannelMixer");
            // Moves all roles to the new mask and takes up waiting kit-piece changes on the way.
            // As the selections are bound before this parameter, the constructor already requests
            // their stacks here.
            for (int32_t role = 0; role < kRoles; ++role)
            {
                kitPieces[role] = askedKitPiece(role);
                updateStacksLocked(role, marks);
            }
            for (int group = 0; group < kGroups; ++group)
            {
                // Only now, since the loop above still needed the old mask to remove the old uses.
                storeAtomic(fUsedGroups[group], marks[group]);
                changedAny = changedAny || marks[group] != 0;
            }
            fAnyGroupUsed = changedAny ? 1 : 0;
        }
        // Called after the lock is released, for the same reason as in UpdateStacksPointer.
        if (fOwner != nullptr)
            for (int32_t role = 0; role < kRoles; ++role)
                fOwner->notifyLoadStart(kitPieces[role]);
    }

    // Starts a new progress count over the stacks of the kit pieces asked for, whether loaded yet
    // or not. The list shares ownership, so a stack stays alive while it is watched.
    void cAEKPSlotParams::resetLoadingStats()
    {
        fWatchedStacks.clear();
        if (fServices)
            for (int32_t role = 0; role < kRoles; ++role)
            {
                const int32_t asked = askedKitPiece(role);
                if (asked == 0)
                    continue;
                for (const int32_t strokeType : fSlot->fStrokeTypeIds)
                {
                    // Stacks beyond the limit are left out of the progress.
                    if (strokeType < 0 || fWatchedStacks.size() >= size_t(kMaxWatchedStacks))
                        continue;
                    if (std::shared_ptr<iMultiSample> stack = fServices->getStack(asked, strokeType))
                        fWatchedStacks.push_back(std::move(stack));
                }
            }
        fStackCount = int32_t(fWatchedStacks.size());
        std::fill(std::begin(fStackDoneFlags), std::end(fStackDoneFlags), uint8_t(0));
        fStacksDone = 0;
        fScanCursor = 0;
    }

    // Spreads the checking over several calls: each one queries at most iBudget unfinished stacks
    // and the next goes on from there. With 5 stacks and a budget of 2, the first call looks at 0
    // and 1, the second at 2 and 3. The results cover all calls since the reset; with no stacks
    // both are 0.
    void cAEKPSlotParams::countLoadedStacks(int32_t& oDone, int32_t& oTotal, int32_t iBudget)
    {
        const int32_t count = fStackCount;
        int32_t used[kGroups];
        for (int group = 0; group < kGroups; ++group)
            used[group] = __atomic_load_n(&fUsedGroups[group], __ATOMIC_ACQUIRE);
        int32_t position = count > 0 ? fScanCursor % count : 0;
        int32_t examined = 0;
        for (int32_t visited = 0; visited < count && examined < iBudget; ++visited)
        {
            // Finished stacks are passed over without using up the budget and are not asked again
            // until the reset.
            if (!fStackDoneFlags[position])
            {
                ++examined;
                int32_t startsReady = 0, whollyReady = 0, total = 0;
                fWatchedStacks[size_t(position)]->GetLoadState(&startsReady, &whollyReady, &total, used, false);
                // The starts are enough; whollyReady is not considered. A stack with nothing to
                // load in the used groups has a total of 0 and counts as done.
                if (startsReady >= total)
                {
                    fStackDoneFlags[position] = 1;
                    ++fStacksDone;
                }
            }
            position = (position + 1) % count;
        }
        fScanCursor = position;
        oDone = fStacksDone;
        oTotal = fStackCount;
    }
}
