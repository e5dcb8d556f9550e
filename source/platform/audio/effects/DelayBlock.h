#pragma once
// "cDelay": a stereo (or mono) echo with tempo sync, swing, ping-pong placement, feedback level
// and a low and a high cut inside the feedback loop. Enabled, its output is the echo alone;
// disabled, the batch passes untouched. Odd echoes run through a pre-delay line and echo line 1,
// even ones through echo line 0.

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/FilterCoefficients.h"
#include "platform/audio/dsp/FixedDelayLine.h"
#include "platform/audio/dsp/SilenceTail.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cDelayBlock : public abcFilter, public Model::iObserver
    {
    public:
        static constexpr int32_t kMaxLineLength = 524288;

        explicit cDelayBlock(const cBlockConstructArgs& iArgs);
        ~cDelayBlock() override;

        void prepare(float iSampleRate) override;
        void render(cAudioBatchBuffer& ioBatch) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        // The echo spacing in seconds, -1 before the first enabled batch.
        float getEchoSpacing() const { return fSpacing; }
        int32_t getTailCounter() const { return fTail.getCounter(); }

    private:
        struct cChannel
        {
            cFixedDelayLine fPreDelay;
            cFixedDelayLine fEcho[2];
            // Low-pass outputs and high-pass input/output pairs of the three paths.
            float fEcho0Low[2] = {0.0f, 0.0f};
            float fEcho0High[2][2] = {{0.0f, 0.0f}, {0.0f, 0.0f}};
            float fInjectLow = 0.0f;
            float fInjectHigh[2] = {0.0f, 0.0f};
            float fEcho1Low[2] = {0.0f, 0.0f};
            float fEcho1High[2][2] = {{0.0f, 0.0f}, {0.0f, 0.0f}};
            float fW0 = 0.5f;
            float fW1 = 0.5f;
            float fInjection = 1.0f;
        };

        float readTempo();

        Model::cFloatWrap fEnable;
        Model::cFloatWrap fTime;
        Model::cFloatWrap fLevel;
        Model::cFloatWrap fSwing;
        Model::cFloatWrap fPingPong;
        Model::cFloatWrap fTempoSync;
        Model::cFloatWrap fFilterHi;
        Model::cFloatWrap fFilterLo;
        int fHostTempoId = -1;
        int fMidiPlayerTempoId = -1;
        int fUseHostTempoId = -1;
        int fResetCounterId = -1;
        float fSamplePeriod = 1.0f / 44100.0f;
        float fSpacing = -1.0f;
        float fLastLevel = -1.0f;
        float fLastSwing = -1.0f;
        float fLastPingPong = -1.0f;
        float fLastFilterHi = -1.0f;
        float fLastFilterLo = -1.0f;
        bool fPrimed = false;
        bool fHighCutActive = false;
        bool fLowCutActive = false;
        float fSwingFactor = 0.5f;
        cOnePoleFilter fHighCut;
        cOnePoleFilter fLowCut;
        cSilenceTail fTail;
        float fFeedback = 0.0f;
        cChannel fChannels[2];
    };

    std::shared_ptr<iBlock>& createDelayBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
