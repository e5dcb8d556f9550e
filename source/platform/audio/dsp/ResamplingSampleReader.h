#pragma once
// Plays one sample of the sample manager at the graph's rate: the supplier's data is fetched in
// 64-frame chunks into two 128-frame rings and interpolated (four-point Lagrange) at any ratio of
// source rate, pitch and output rate. Equal rates at pitch 1 copy 64-frame reads straight from the
// supplier. One owner on the audio thread; nothing is allocated after construction.

#include "SampleDataSupplier.h"

#include <cstdint>
#include <memory>
#include <string>

class cResamplingSampleReader
{
public:
    static constexpr int32_t kChunk = 64;
    static constexpr int32_t kRingSize = 128;
    // One ring refill per output frame must keep the frames ahead of the read point present.
    static constexpr double kMaxStep = 64.0;

    explicit cResamplingSampleReader(const std::shared_ptr<iAESampleManager>& iManager);
    ~cResamplingSampleReader();
    cResamplingSampleReader(const cResamplingSampleReader&) = delete;
    cResamplingSampleReader& operator=(const cResamplingSampleReader&) = delete;

    // The current sample's name only rewinds. An empty name leaves the reader without a sample.
    bool setSampleByName(const std::string& iName);
    // The supplier must stay alive while the reader holds it (the sample manager keeps its own).
    bool setSample(iAESampleDataSupplier* iSupplier);
    void releaseSample();

    // Frames produced (the rest of the request is zeroed); 0 without a sample, 1 for a request of 0.
    int32_t read(int32_t iCount, float* oLeft, float* oRight);
    int32_t readMono(int32_t iCount, float* oBuffer) { return read(iCount, oBuffer, nullptr); }

    int32_t getLength();
    bool isAtEnd() const { return fOutputPos >= fLength; }
    bool isSampleReady() const;

    void rewind();
    // Playback goes on from output frame iPosition; false at or past the end or without a sample.
    bool seek(int32_t iPosition);
    void setLooping(bool iLooping) { fLooping = iLooping; }
    void setOutputSampleRate(double iRate)
    {
        fOutputRate = iRate;
        fLengthValid = false;
    }
    void setPitchRatio(double iRatio)
    {
        fPitchRatio = iRatio;
        fLengthValid = false;
    }

    iAESampleDataSupplier* getSupplier() const { return fSupplier; }
    double getSourcePosition() const { return fSourcePos; }
    int32_t getOutputPosition() const { return fOutputPos; }

private:
    void computeLength();
    void takeSupplier(iAESampleDataSupplier* iSupplier);
    int32_t fillChunk(int32_t iPosition);

    std::shared_ptr<iAESampleManager> fManager;
    iAESampleDataSupplier* fSupplier = nullptr;
    double fOutputRate = 44100.0;
    double fSourceRate = 44100.0;
    double fPitchRatio = 1.0;
    double fStep = 1.0;
    bool fLengthValid = false;
    bool fDirect = false;
    bool fLooping = false;
    uint32_t fSourceFrames = 0;
    int32_t fLength = 0;
    int32_t fOutputPos = 0;
    int32_t fRingFill = 0;
    float fRingLeft[kRingSize] = {};
    float fRingRight[kRingSize] = {};
    // Suppliers always deliver two channels; a mono read takes the right one here.
    float fDiscard[kChunk] = {};
    double fSourcePos = 0.0;
};
