#pragma once
// Views over other suppliers of the sample manager: an endless loop over a frame range, and a
// splice that plays one supplier up to a position and continues in another. The suppliers a view
// refers to belong to the manager and outlive it; a view keeps no state that changes.

#include "platform/audio/dsp/SampleDataSupplier.h"

class cAELoopedSample : public iAESampleDataSupplier
{
public:
    static constexpr int32_t kLoopedFrames = 536870912;

    // Name "<source>|<start>..<end>". The loop is [iLoopStart, iLoopEnd); the caller keeps it non-empty.
    cAELoopedSample(iAESampleDataSupplier* iSource, int32_t iLoopStart, int32_t iLoopEnd);

    const std::string& GetName() const override { return fName; }
    bool IsMono() const override { return fSource->IsMono(); }
    int32_t GetNumFrames() const override { return kLoopedFrames; }
    float GetSampleRate() const override { return fSource->GetSampleRate(); }
    int32_t AlignReadPosition(int32_t iPosition) const override { return fSource->AlignReadPosition(iPosition); }
    bool IsDataReady(int32_t iPosition, int32_t iCount) override;
    bool RequestData(int32_t iPriority, int32_t iPosition, int32_t iCount) override;
    int32_t ReadStereo(int32_t iPosition, int32_t iCount, float* oLeft, float* oRight) override;
    float GetLevelAt(int32_t iPosition) const override;
    int32_t GetLoudestPosition() const override { return fSource->GetLoudestPosition(); }
    void AddUse(int32_t iDelta) override { fSource->AddUse(iDelta); }
    int32_t ProcessLoadJob(const cAESampleJob& iJob, int32_t) override { return iJob.fNumClusters; }
    void Unload(int32_t) override {}

    int32_t wrap(int32_t iPosition) const;

private:
    iAESampleDataSupplier* fSource;
    int32_t fLoopStart;
    int32_t fLoopEnd;
    int32_t fLoopLength;
    std::string fName;
};

class cAESplicedSample : public iAESampleDataSupplier
{
public:
    // Name "<first>-><second>". Frame iOffset of the second plays at iSplicePosition.
    cAESplicedSample(iAESampleDataSupplier* iFirst, int32_t iSplicePosition, iAESampleDataSupplier* iSecond,
                     int32_t iOffset);

    const std::string& GetName() const override { return fName; }
    bool IsMono() const override { return fFirst->IsMono() && fSecond->IsMono(); }
    int32_t GetNumFrames() const override;
    float GetSampleRate() const override { return fFirst->GetSampleRate(); }
    int32_t AlignReadPosition(int32_t iPosition) const override;
    bool IsDataReady(int32_t iPosition, int32_t iCount) override;
    bool RequestData(int32_t iPriority, int32_t iPosition, int32_t iCount) override;
    int32_t ReadStereo(int32_t iPosition, int32_t iCount, float* oLeft, float* oRight) override;
    float GetLevelAt(int32_t iPosition) const override;
    int32_t GetLoudestPosition() const override;
    void AddUse(int32_t iDelta) override;
    int32_t ProcessLoadJob(const cAESampleJob& iJob, int32_t) override { return iJob.fNumClusters; }
    void Unload(int32_t) override {}

private:
    iAESampleDataSupplier* fFirst;
    int32_t fSplicePosition;
    iAESampleDataSupplier* fSecond;
    int32_t fOffset;
    std::string fName;
};
