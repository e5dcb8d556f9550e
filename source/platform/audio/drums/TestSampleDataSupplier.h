#pragma once
// The white-noise sample "test" that the drum sampler engine keeps for testing its voices.

#include "platform/audio/dsp/SampleDataSupplier.h"

namespace Block
{
    class cTestSampleDataSupplier : public iAESampleDataSupplier
    {
    public:
        const std::string& GetName() const override;
        bool IsMono() const override { return false; }
        int32_t GetNumFrames() const override { return 44100; }
        float GetSampleRate() const override { return 44100.0f; }
        int32_t AlignReadPosition(int32_t iPosition) const override { return iPosition; }
        bool IsDataReady(int32_t, int32_t) override { return true; }
        bool RequestData(int32_t, int32_t, int32_t) override { return false; }
        // The same noise on both channels, from the 0..32767 generator; answers iCount.
        int32_t ReadStereo(int32_t iPosition, int32_t iCount, float* oLeft, float* oRight) override;
        float GetLevelAt(int32_t) const override { return 0.1f; }
        int32_t GetLoudestPosition() const override { return 66; }
        void AddUse(int32_t) override {}
        int32_t ProcessLoadJob(const cAESampleJob&, int32_t) override { return 66; }
        void Unload(int32_t) override {}
    };
}
