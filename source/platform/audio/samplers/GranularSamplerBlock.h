#pragma once
// "cGranularSampler": plays the published sample source directly along a smoothed play position
// (mode 0) or as a cloud of up to 50 grains taken around it (modes 1 to 3: at an interval, back to
// back, whenever a grain is idle), with random variation of start, source position, length and
// rate. MIDI restarts the position (note-on) and moves the parameters (controllers).

#include "SampleSource.h"

#include "platform/audio/BlockBases.h"
#include "platform/common/ModelHandles.h"

#include <array>
#include <memory>

namespace Block
{
    struct cGrain
    {
        static constexpr int32_t kIdle = 999999999;

        int32_t fSourceIndex = 0;
        float fSourceFraction = 0.0f;
        float fRate = 1.0f;
        int32_t fLength = 0;
        int32_t fAge = kIdle;  // below 1: waiting to start
        bool fInterpolate = true;
        int32_t fFadeLength = 0;

        bool isIdle() const { return fAge == kIdle; }
    };

    class cGranularSamplerBlock : public abcBlock
    {
    public:
        static constexpr int kMaxGrains = 50;

        explicit cGranularSamplerBlock(const cBlockConstructArgs& iArgs);

        void prepare(float iSampleRate) override;
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t iStamp) override { activateConnection(fOutput, iStamp); }

        int32_t getSoundingGrains() const;
        const std::array<cGrain, kMaxGrains>& getGrains() const { return fGrains; }
        float getGain() const { return fGain; }

        // 0 below 0.01, else 10^((40a - 29 - 1/a) / 20).
        static float amplitudeGain(float iAmplitude);

    private:
        bool handleMidi(int32_t iStamp);
        void render(cAudioBatchBuffer& ioBatch, bool iNoteOff);
        void renderDirect(cAudioBatchBuffer& ioBatch, bool iSelfAdvance, float iLength, int32_t iOffset);
        void emitGrains(int32_t iMode, float iOldPos, float iLength);
        void renderGrain(cGrain& ioGrain, cAudioBatchBuffer& ioBatch, int32_t iOffset, int32_t iLimit);
        void stopGrains();
        float sourceFrame(int32_t iChannel, int32_t iFrame) const;

        cSampleSourceReader fSource;
        std::array<cGrain, kMaxGrains> fGrains;
        int32_t fEmitCountdown = 0;
        float fSamplesPerMs = 1.0f;
        float fGain = 0.0f;

        int fSampleStartId = -1;
        int fSampleLengthId = -1;
        Model::cFloatWrap fAmplitude;
        Model::cFloatWrap fEmitInterval;
        Model::cFloatWrap fPlayMode;
        Model::cFloatWrap fPlayPos;
        Model::cFloatWrap fPlayPosFiltered;
        Model::cFloatWrap fPlayRate;
        Model::cFloatWrap fDestPosJitter;
        Model::cFloatParam fSourcePosJitter;
        Model::cFloatParam fGrainLength;
        Model::cFloatWrap fGrainLengthJitter;
        Model::cFloatWrap fGrainPlayRate;
        Model::cFloatWrap fGrainPlayRateJitter;
        Model::cFloatParam fGrainFade;
        Model::cFloatWrap fInterpolate;
        Model::cFloatWrap fPitchSmoothness;

        cConnection fMidiInput;
        cConnection* fMidiInputSlot = &fMidiInput;
        cConnection* fOutput = nullptr;
    };

    std::shared_ptr<iBlock>& createGranularSamplerBlock(std::shared_ptr<iBlock>& oBlock,
                                                        const cBlockConstructArgs& iArgs);
}
