#pragma once
// The live parameters of one kit-piece slot of a drum sampler: 127 Model parameters plus four per
// mixer channel pair, named <prefix><slot>_<name>, kept converted into the units the voices use
// (gains, ratios, envelope rates and definitions, filter settings, the slot mixer's routing), and
// the stacks of the kit pieces selected for the slot, held with use counts and loaded ahead.
//
// Threads: parameter updates run where the args' first observer handle delivers; the voices read
// the fields on the render thread without locks (kit-piece ids, loaded ids and used groups are
// written atomically, the rest are plain 32-bit values). Stack changes (UpdateStacksPointer, the
// mixer's group changes, the destructor) may come from the idle step and from a mixer change on
// another thread, so they take the slot's stack lock; the voice path never takes it.

#include "OwnerCallbacks.h"

#include "platform/audio/drums/KitDescription.h"
#include "platform/audio/dsp/MultiSample.h"
#include "platform/audio/ListenerRegistration.h"
#include "platform/common/Model.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class iTavrinGlobals;

namespace Block
{
    struct cBlockConstructArgs;

    // Points, the loop, a scale and per point a level, the rate of the segment that starts there
    // and its curve shape.
    struct cAEEnvelopeDef
    {
        static constexpr int kMaxPoints = 8;

        int32_t fFlags = 0;
        int32_t fPointCount = 0;
        int32_t fLoopStart = 0;
        int32_t fLoopEnd = 0;
        float fScale = 1.0f;
        float fLevels[kMaxPoints] = {};
        float fRates[kMaxPoints] = {};
        float fCurves[kMaxPoints] = {};
    };

    // {gain, pan, width, invert sign, left-from-left, left-from-right, right-from-left, right-from-right}
    struct cAEPairMixer
    {
        float fGain = 1.0f;
        float fPan = 0.0f;
        float fWidth = 1.0f;
        float fInvertSign = 1.0f;
        float fLeftFromLeft = 1.0f;
        float fLeftFromRight = 0.0f;
        float fRightFromLeft = 0.0f;
        float fRightFromRight = 1.0f;
    };

    class cAEKPSlotParams : public Model::iObserver
    {
    public:
        static constexpr int kRoles = 4;  // 0 main, 1 release, 2 pedal down, 3 noises
        static constexpr int kFixedParams = 127;
        static constexpr int kParamsPerPair = 4;
        static constexpr int kMaxPairs = 8;
        static constexpr int kEQBands = 12;
        static constexpr int kGroups = kMultiSampleGroups;
        static constexpr int kMaxWatchedStacks = 1024;
        static constexpr int kChannelMixerIndex = 76;
        static constexpr int kFirstEQBandIndex = 86;

        // The slot must outlive the object; iOwner may be null (then the filter envelope steps every
        // 2 frames). Binding applies every current Model value; a stored "ChannelMixer" that is
        // invalid leaves the routing cleared and is logged.
        cAEKPSlotParams(cAEKPSlot& iSlot, const cBlockConstructArgs& iArgs, iOwnerCallbacks* iOwner,
                        const std::vector<std::string>& iMixerPairs);
        ~cAEKPSlotParams() override;
        cAEKPSlotParams(const cAEKPSlotParams&) = delete;
        cAEKPSlotParams& operator=(const cAEKPSlotParams&) = delete;

        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        void UpdateKitPieceId(int32_t iValue, int32_t iRole);
        // With a null mask nothing happens while the role's asked and loaded kit pieces agree; the
        // new kit piece's stacks take a use of the mask's groups and are asked for their data, the
        // old one's give back the uses of the groups used so far.
        void UpdateStacksPointer(int32_t iRole, const int32_t* iGroupMask);
        // Throws xQZFormatException "Invalid Channel-Mixer" for an entry above 16 or below -1; the
        // routing is then left cleared.
        void UpdateChannelMixer(int32_t iId);

        void resetLoadingStats();
        // Looks at up to iBudget stacks not yet done, going round once from where the last call
        // stopped.
        void countLoadedStacks(int32_t& oDone, int32_t& oTotal, int32_t iBudget);

        int32_t getParamCount() const { return fParamCount; }
        // The Model id of parameter iIndex (fixed ones, then 4 per mixer pair).
        int32_t getParamId(int32_t iIndex) const { return fParamIds[size_t(iIndex)]; }
        // Atomic reads for the render thread.
        int32_t askedKitPiece(int32_t iRole) const { return __atomic_load_n(&fKitPieceIds[iRole], __ATOMIC_ACQUIRE); }
        int32_t loadedKitPiece(int32_t iRole) const
        {
            return __atomic_load_n(&fLoadedKitPieceIds[iRole], __ATOMIC_ACQUIRE);
        }
        bool isGroupUsed(int32_t iGroup) const { return __atomic_load_n(&fUsedGroups[iGroup], __ATOMIC_ACQUIRE) != 0; }

        // 0 below 0.005, else 10^((18 F - 7 - 1/F) / 20): 0.5 is 0 dB.
        static float levelToGain(float iValue);
        // The time (seconds) of a time knob F between lo and hi, as a rate per update at iUpdates
        // updates per second; 100 when one update would already pass the time.
        static float envelopeRate(float iValue, float iLow, float iHigh, float iUpdatesPerSecond);
        // The name of fixed parameter iIndex (0..126) after "<prefix><slot>_", and its default.
        static std::string fixedParamName(int iIndex);
        static float fixedParamDefault(int iIndex);

        Model::tStore fModel;
        std::string fPrefix;
        int32_t fParamCount = kFixedParams;
        int32_t fSampleRateId = -1;

        cAEKPSlot* fSlot;
        int32_t fKitPieceIds[kRoles] = {};
        int32_t fLoadedKitPieceIds[kRoles] = {};

        std::shared_ptr<iTavrinGlobals> fServices;
        iOwnerCallbacks* fOwner;

        float fReleaseKPGain = 1.0f;
        float fPedalDownKPGain = 1.0f;
        float fNoisesKPGain = 1.0f;
        uint8_t fSolo = 0;
        uint8_t fMute = 0;
        float fLevelGain = 1.0f;
        float fMicBalance = 0.5f;

        uint8_t fEnvFiltersEnable = 0;
        uint8_t fResponseEnable = 0;
        uint8_t fPitchEnable = 0;
        uint8_t fPitchEnvEnable = 1;
        float fPitchCourse = 0.0f;
        float fPitchSemitones = 0.0f;
        float fPitchOHRoomOffset = 0.0f;
        float fPitchEnvOffset = 0.0f;
        float fPitchEnvHold = 0.0f;
        float fPitchEnvRelease = 0.0f;
        float fPitchEnvVelSens = 0.0f;

        uint8_t fAmpEnvEnable = 0;
        float fAmpEnvAttack = 0.0f;
        float fAmpEnvVel2Attack = 0.0f;
        float fAmpEnvDecay = 0.0f;
        float fAmpEnvSustainHold = 1.0f;
        float fAmpEnvRelease = 1.0f;
        float fKey2Volume = 0.5f;

        float fPitchRatioClose = 1.0f;
        float fPitchRatioAmbient = 1.0f;

        uint8_t fFilterHiLoEnable = 0;
        float fFilterHiFreq = 20000.0f;
        float fFilterLoFreq = 20.0f;
        uint8_t fFilterEnable = 0;
        float fFilterType = 0.0f;
        float fFilterCutoff = 0.5f;
        float fFilterXMod2Cutoff = 0.5f;
        float fFilterKey2Cutoff = 0.5f;
        float fFilterVel2Cutoff = 0.5f;
        float fFilterResonance = 0.0f;
        float fFilterDrive = 0.0f;

        uint8_t fFilterEnvEnable = 1;
        float fFilterEnvAmount = 0.5f;
        float fFilterEnvVel2Amount = 0.0f;
        float fFilterEnvVel2Attack = 0.0f;
        float fFilterEnvAttack = 0.0f;
        float fFilterEnvDecay = 0.5f;
        float fFilterEnvSustainHold = 1.0f;
        float fFilterEnvRelease = 1.0f;

        uint8_t fEQEnable = 0;
        float fEQFreq[kEQBands] = {};
        float fEQGain[kEQBands] = {};
        float fEQQ[kEQBands] = {0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f};
        float fEQEnvEnable = 0.0f;
        float fEQEnvInitialLevel = 0.0f;
        float fEQEnvReleaseTime = 0.0f;
        float fEQEnvReleaseLevel = 0.0f;

        // Pair q of the mixer pair list lives at 4 (q mod 2) + q / 2.
        cAEPairMixer fPairMixers[kMaxPairs];

        float fSmoothCoef40Hz = 0.0f;
        float fUpperCornerCoef = 1.0f;
        float fLowerCornerCoef = 0.0f;

        uint8_t fNoteOffMode = 0;
        float fMuteTime = 0.06f;
        float fHalfMuteTime = 0.24f;
        float fAmpByVelMin = 0.0f;
        float fAmpByVelMax = 1.0f;
        float fAmpByVelCurve = 0.5f;
        float fLayerByVelMin = 0.0f;
        float fLayerByVelMax = 1.0f;
        float fLayerByVelCurve = 0.5f;
        int32_t fRateShift = 0;
        float fRateShiftRatio = 1.0f;
        int32_t fNoteTranspose = 0;
        int32_t fDisableReleaseFromKey = 128;
        int32_t fNoteRangeLow = 0;
        int32_t fNoteRangeHigh = 127;
        float fSoftPedalAmount = 0.5f;
        int32_t fTrigStyle = 0;
        uint8_t fUseAlts = 1;

        float fMuteRate = 0.0f;
        float fHalfMuteRate = 0.0f;
        float fLongerCrossFadeForStrongLowKeys = 0.0f;
        float fSampleRate = 44100.0f;

        // Per output mixer column the sample column feeding it (-1 none); per sample column the
        // first engine channel it feeds (-1 none) and the further ones, each list ended by -1.
        int32_t fMixerMap[kKitMixerColumns];
        int32_t fOutChannel[kKitMixerColumns];
        int32_t fExtraChannels[kKitMixerColumns][kKitMixerColumns + 1];

        int32_t fUsedGroups[kGroups];
        uint8_t fAnyGroupUsed = 1;

        cAEEnvelopeDef fPitchEnvDef;
        cAEEnvelopeDef fEQEnvDef;
        cAEEnvelopeDef fAmpEnvDef;
        cAEEnvelopeDef fFilterEnvDef;
        // -1 whenever an amplitude level changes.
        int32_t fAmpEnvDirty = 0;

        int32_t fStacksDone = 0;
        int32_t fStackCount = 0;
        uint8_t fStackDoneFlags[kMaxWatchedStacks] = {};
        // Where countLoadedStacks goes on.
        int32_t fScanCursor = 0;

    private:
        void bindParam(int32_t iIndex, const std::string& iName, const std::string& iSetName, float iDefault,
                       const cBlockConstructArgs& iArgs);
        void applyParam(int32_t iIndex, float iValue);
        void applyPairParam(int32_t iPair, int32_t iWhich, float iValue);
        void applySampleRate(float iValue);
        void updatePairMatrix(cAEPairMixer& ioMixer);
        void updateEnvelopeRates();
        void updatePitchRatios();
        void updateHiLoCoefficients();
        void updateMuteRates();
        void updateNoteOffLoops();
        void updateStacksLocked(int32_t iRole, const int32_t* iGroupMask);
        // The Model's current value of parameter iIndex, as a notification would apply it.
        void applyCurrentValue(int32_t iIndex);

        std::vector<int32_t> fParamIds;
        int32_t fPairCount = 0;
        // The stacks resetLoadingStats watches, in the order countLoadedStacks visits them.
        std::vector<std::shared_ptr<iMultiSample>> fWatchedStacks;
        std::mutex fStacksLock;
        cListenerRegistrations fListeners;
    };
}
