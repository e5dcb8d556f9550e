/*
 * The block is a filter that only reads its batches and an observer of two Model values, the
 * interval and the reset trigger. fPeak and fFramesSincePoint collect the point in progress across
 * batches, and fHistory holds the finished ones.
 */
#pragma once
// "cAudioWaveViz": passes its audio unchanged and feeds the GUI a scrolling waveform: the peak
// magnitude of every "AudioVizHistoryMsPP" milliseconds goes into the float array
// "<prefix>AudioVizHistory"; "NonSilenceTick" counts the batches analysed.

#include "platform/audio/BlockBases.h"
#include "platform/common/ModelHandles.h"
#include "platform/common/ModelUtils.h"

#include <memory>

namespace Block
{
    class cAudioWaveVizBlock : public abcFilter, public Model::iObserver
    {
    public:
        static constexpr int32_t kDefaultPoints = 300;

        explicit cAudioWaveVizBlock(const cBlockConstructArgs& iArgs);
        // The listeners hold a pointer to this object, so they go before its members do.
        ~cAudioWaveVizBlock() override { fListeners.clear(); }

        void prepare(float iSampleRate) override;
        void render(cAudioBatchBuffer& ioBatch) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        int32_t getPointCount() const { return fPointCount; }
        int32_t getFramesPerPoint() const { return fFramesPerPoint; }
        const cParamArray& getHistory() const { return fHistory; }

    private:
        void computeFramesPerPoint();

        Model::cFloatWrap fEnable;
        Model::cFloatWrap fLimitEnable;
        Model::cFloatWrap fGainOutput;
        Model::cFloatWrap fNonSilenceTick;
        int fMsPerPointId = -1;
        int fResetId = -1;
        cParamArray fHistory;

        int32_t fTick = 0;
        float fPeak = 0.0f;
        // Counts up to fFramesPerPoint and returns to 0 with each point, and also when the
        // interval changes.
        int32_t fFramesSincePoint = 0;
        // Stays 0 until prepare supplies the sample rate.
        int32_t fFramesPerPoint = 0;
        int32_t fPointCount = kDefaultPoints;
    };

    std::shared_ptr<iBlock>& createAudioWaveVizBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
