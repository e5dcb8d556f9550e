#pragma once
// "cPeakMeasure": passes its audio through and, while the GUI window is open, publishes the peak
// of each channel as "<prefix>MeasuredPeakL" / "R" every 27 ms (silent batches publish 0 at once).
// With the configuration "chaverage" both sides get (left + right) * 0.67.

#include "BlockBases.h"

#include "platform/common/ModelHandles.h"

namespace Block
{
    class cPeakMeasureBlock : public abcFilter
    {
    public:
        explicit cPeakMeasureBlock(const cBlockConstructArgs& iArgs);

        void prepare(float iSampleRate) override;
        void render(cAudioBatchBuffer& ioBatch) override;

        float getPeakL() const { return fPeakL; }
        float getPeakR() const { return fPeakR; }
        int32_t getIntervalSamples() const { return fIntervalSamples; }

    private:
        void publish();

        float fPeakL = 0.0f;
        float fPeakR = 0.0f;
        int32_t fPeakLId = -1;
        int32_t fPeakRId = -1;
        bool fChannelAverage = false;
        float fRunningPeak[2] = {0.0f, 0.0f};
        int32_t fSampleCount = 0;
        float fIntervalMs = 27.0f;
        int32_t fIntervalSamples = -1;
        Model::cFloatWrap fGuiWindowIsOpen;
    };

    std::shared_ptr<iBlock>& createPeakMeasureBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
