#pragma once
// "cPitchShifter": shifts the pitch of each channel with a short-time Fourier engine (frames of
// 1024, hop 128), as a phase vocoder ("Type" 1) or a plain bin shift with a phase rotation
// ("Type" 0), the ratio optionally swept by an LFO. The dry signal runs through a delay line and is
// mixed with the shifted one; the latency goes to "<prefix>Latency" in seconds.

#include "PitchShiftEngine.h"

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/FixedDelayLine.h"
#include "platform/audio/dsp/Lfo.h"
#include "platform/audio/dsp/SilenceTail.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cPitchShifterBlock : public abcFilter
    {
    public:
        explicit cPitchShifterBlock(const cBlockConstructArgs& iArgs);

        void prepare(float iSampleRate) override;
        void render(cAudioBatchBuffer& ioBatch) override;

        float getShift() const { return fShift; }

    private:
        Model::cFloatWrap fEnable;
        Model::cFloatWrap fPitch;
        Model::cFloatWrap fType;
        Model::cFloatWrap fPhase;
        Model::cFloatWrap fPhaseStereo;
        Model::cFloatWrap fLfoDepth;
        Model::cFloatWrap fLfoEnable;
        Model::cFloatWrap fLfoRate;
        Model::cFloatWrap fMix;
        Model::cFloatWrap fLatency;
        int32_t fFrameSize = 1024;
        int32_t fOversampling = 8;
        float fShifted[2][kBatchFrames] = {};
        cLfo fLfo;
        float fLastLfoRate = 0.0f;
        float fLastPitch = 1.0f;
        float fShift = 1.0f;
        cPitchShiftEngine fEngines[2];
        cFixedDelayLine fDryLines[2];
        // Silent input still renders until the engines and the dry lines have let out what they hold.
        cSilenceTail fTail;
    };

    std::shared_ptr<iBlock>& createPitchShifterBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
