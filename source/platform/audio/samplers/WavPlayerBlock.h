#pragma once
// "cWavPlayer": plays a region ("StartPos" .. "EndPos", fractions of the buffer) of the published
// sample source, mono or stereo, at its "SampleRate" converted to the engine's rate: copied when
// the rates are equal, else through one 5-point Lagrange interpolator per channel. Once, or looping
// when "Loop" is exactly 1; "Play" is written 0 at the end of a region played once.

#include "SampleSource.h"

#include "platform/audio/BlockBases.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cWavPlayerBlock : public abcBlock, public Model::iObserver
    {
    public:
        explicit cWavPlayerBlock(const cBlockConstructArgs& iArgs);
        ~cWavPlayerBlock() override;

        void prepare(float iSampleRate) override;
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t iStamp) override { activateConnection(fOutput, iStamp); }

        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        int32_t getPosition() const { return fPosition; }
        int32_t getStartFrame() const { return fStartFrame; }
        int32_t getEndFrame() const { return fEndFrame; }

    private:
        struct cInterpolators;

        float value(int iId) const { return fArgs.fModel->getFloat(iId); }
        // Region bounds in frames of the current buffer, within 0 .. frames.
        int32_t regionFrame(float iFraction) const;
        void resetInterpolators();

        Model::cFloatParam fPlay;
        Model::cFloatParam fStartPos;
        Model::cFloatParam fEndPos;
        Model::cFloatWrap fPlayPos;
        Model::cFloatWrap fSampleRate;
        Model::cFloatWrap fLoop;
        int fTimeStampId = -1;
        cSampleSourceReader fSource;
        std::unique_ptr<cInterpolators> fInterpolators;

        int32_t fFrames = 0;
        int32_t fPosition = 0;
        int32_t fChannels = 0;
        int32_t fStartFrame = 0;
        int32_t fEndFrame = -1;
        double fEngineRate = 44100.0;

        cConnection* fOutput = nullptr;
    };

    std::shared_ptr<iBlock>& createWavPlayerBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
