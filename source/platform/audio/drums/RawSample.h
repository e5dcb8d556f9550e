/*
 * Implements the supplier interface for data that needs no streaming: requests, uses and unloads
 * do nothing, and reads can start at any frame.
 */
#pragma once
// A sample held whole in memory (every WAV file): reads copy, with zeros outside the data.

#include "platform/audio/dsp/SampleDataSupplier.h"

#include <memory>
#include <vector>

class cAERawSample : public iAESampleDataSupplier
{
public:
    typedef std::shared_ptr<std::vector<float>> tChannel;

    // A mono sample passes the same vector twice.
    cAERawSample(float iSampleRate, tChannel iLeft, tChannel iRight);

    const std::string& GetName() const override { return fName; }
    // Compares the pointers, not the samples: two equal vectors held separately count as stereo.
    bool IsMono() const override { return fLeft == fRight; }
    int32_t GetNumFrames() const override { return static_cast<int32_t>(fLeft->size()); }
    float GetSampleRate() const override { return fSampleRate; }
    int32_t AlignReadPosition(int32_t iPosition) const override { return iPosition; }
    bool IsDataReady(int32_t, int32_t) override { return true; }
    // There is nothing to load, so no job is ever queued.
    bool RequestData(int32_t, int32_t, int32_t) override { return false; }
    int32_t ReadStereo(int32_t iPosition, int32_t iCount, float* oLeft, float* oRight) override;
    float GetLevelAt(int32_t) const override { return 1.0f; }
    int32_t GetLoudestPosition() const override { return 0; }
    void AddUse(int32_t) override {}
    // Returning the full cluster count tells the loader that the job is finished, so it drops it.
    int32_t ProcessLoadJob(const cAESampleJob& iJob, int32_t) override { return iJob.fNumClusters; }
    void Unload(int32_t) override {}

    const tChannel& getLeft() const { return fLeft; }
    const tChannel& getRight() const { return fRight; }

private:
    // The channels are shared, so copies of the pointers from getLeft and getRight stay valid
    // after this object is gone.
    float fSampleRate;
    tChannel fLeft;
    tChannel fRight;
    std::string fName;
};
