/*
 * Declares the chorus block with its parameter handles, derived control values and audio memory.
 * Each fLast member remembers the parameter value behind a derived result, so render can tell when
 * to recompute. LFOs, gains and filter coefficients are shared by the channels, whereas sample
 * memory and filter histories live in one cRing per channel.
 */
#pragma once
// "cChorus": up to eight modulated taps per channel, read with four-point interpolation from a
// filtered copy of the input and mixed with the dry signal by an equal-power law; optional stereo
// spreading of the voices, octave-related voice rates ("Alternate") and a push of the mix by the
// global "XMod".

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/FilterCoefficients.h"
#include "platform/audio/dsp/Lfo.h"
#include "platform/audio/dsp/SilenceTail.h"
#include "platform/audio/dsp/SlewLimiter.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    // Owns the ring storage through raw pointers, which prepare replaces and the destructor
    // releases.
    class cChorusBlock : public abcFilter, public Model::iObserver
    {
    public:
        static constexpr int32_t kMaxVoices = 8;

        explicit cChorusBlock(const cBlockConstructArgs& iArgs);
        ~cChorusBlock() override;

        void prepare(float iSampleRate) override;
        void reset() override;
        void render(cAudioBatchBuffer& ioBatch) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        int32_t getVoiceCount() const { return fVoiceCount; }
        // Gives 0 before prepare, because the mask starts at -1.
        int32_t getRingSize() const { return fRing[0].fMask + 1; }
        const cLfo& getLfo(int iVoice) const { return fLfos[iVoice]; }
        float getDryTarget() const { return fDryTarget; }
        float getWetTarget() const { return fWetTarget; }
        float getSpreadLeft(int iVoice) const { return fSpreadLeft[iVoice]; }
        float getSpreadRight(int iVoice) const { return fSpreadRight[iVoice]; }
        bool isSpread() const { return fSpread; }

    private:
        // Sample memory and filter history of one channel. The size is a power of two and fMask is
        // that size minus one, so (index & fMask) stays inside the array. fWrite points at the
        // newest sample.
        struct cRing
        {
            float* fSamples = nullptr;
            int32_t fMask = -1;
            int32_t fWrite = 0;
            float fHighCut = 0.0f;
            float fLowCutIn = 0.0f;
            float fLowCutOut = 0.0f;
        };

        float filterInput(cRing& ioRing, float iInput);
        float readCubic(const cRing& iRing, float iDelay) const;

        Model::cFloatWrap fEnable;
        Model::cFloatWrap fVoices;
        Model::cFloatWrap fRate;
        Model::cFloatWrap fDepth;
        Model::cFloatWrap fMix;
        Model::cFloatWrap fXMod2Mix;
        Model::cFloatWrap fFilterLo;
        Model::cFloatWrap fFilterHi;
        Model::cFloatWrap fAlternate;
        Model::cFloatWrap fStereoWidth;
        int fXModId = -1;
        int fResetCounterId = -1;
        // These three hold values for 44.1 kHz until prepare sets the real rate.
        float fSamplePeriod = 1.0f / 44100.0f;
        float fBaseDelay = 0.013f * 44100.0f;
        float fDepthRange = 0.01f * 44100.0f;
        cSlewLimiter fDepthGlide;
        float fPreviousDepth = 0.0f;
        // The value -1 marks a result as stale; it lies outside the 0..1 knob range and below any
        // real voice count.
        float fLastVoices = -1.0f;
        float fLastRate = -1.0f;
        float fLastDepth = -1.0f;
        float fLastMix = -1.0f;
        float fLastFilterLo = -1.0f;
        float fLastFilterHi = -1.0f;
        float fLastStereoWidth = -1.0f;
        bool fAlternateOn = false;
        // False while disabled, so that render rebuilds the voices when the block comes back.
        bool fPrimed = false;
        bool fSpread = false;
        bool fHighCutActive = false;
        bool fLowCutActive = false;
        int32_t fVoiceCount = 1;
        float fDepthTarget = 0.0f;
        float fDryTarget = 0.0f;
        float fWetTarget = 0.0f;
        float fDry = 0.0f;
        float fWet = 0.0f;
        // One set of coefficients serves both gains, whose running values are fDry and fWet.
        cOnePoleFilter fDryWetSmoother;
        cOnePoleFilter fHighCut;
        cOnePoleFilter fLowCut;
        // Refreshed only while fSpread is being switched on or stays on; otherwise they may hold
        // old gains.
        float fSpreadLeft[kMaxVoices] = {};
        float fSpreadRight[kMaxVoices] = {};
        // All eight are set up whatever the voice count, but only the first fVoiceCount are
        // advanced.
        cLfo fLfos[kMaxVoices];
        cRing fRing[2];
        cSilenceTail fTail;
    };

    std::shared_ptr<iBlock>& createChorusBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
