#pragma once
// The audio-rate half of a drum sampler voice: the reading kernels that interpolate a supplier at
// a variable rate through the Catmull-Rom table, and the units that process a voice's nine sample
// channels: the mono unit (sample channel 0, the mono mix) and the quad units (two stereo channels
// each, four lanes: stream 1 left, stream 1 right, stream 2 left, stream 2 right). Each batch
// ends in additions into output buffers. Nothing here allocates.

#include "VoiceSignal.h"
#include "VoiceStream.h"

#include <cstdint>

namespace Block
{
    constexpr int kVoiceBatchFrames = 64;
    constexpr int kVoiceFilterPoints = 32;
    // The voices whose signal chains may run side by side in one wide vector.
    constexpr int kAEVoiceGroupSize = 3;
    // The 32-byte form of the signal chain fuses its multiply-adds (VoiceFusedArithmetic.h): each
    // value of a batch, and each filter and EQ memory after it, lies within this many times
    // (1 + the largest value of the batch's input and results) of the 16- and 64-byte forms'
    // (which are equal), for filters damped at least as the tuned ones at full resonance.
    constexpr float kAEFusedChainBound = 1e-4f;

    // The control values of one batch, from the voice's envelopes and parameters.
    struct cAEVoiceUnitControls
    {
        double fRate = 1.0;
        const float* fPitch = nullptr;  // 8, one per 8-frame block
        float fUpperCorner = 1.0f;
        float fLowerCorner = 0.0f;
        bool fAlive = true;
        bool fAmpFlat = true;
        const float* fAmp = nullptr;  // 32, one per 2 frames
        bool fFilterOn = false;
        int32_t fFilterType = 0;
        float fDrive = 0.0f;
        const cStateVariableFilter* fSvfPoints = nullptr;  // kVoiceFilterPoints
        const cOnePoleFilter* fOnePolePoints = nullptr;    // kVoiceFilterPoints
        int32_t fFramesPerPoint = 2;
        bool fEQOn = false;
        cAEVoiceEQSet* fEQ = nullptr;
        const float* fEQEnvelope = nullptr;  // 8, one per 8-frame block
    };

    // Left-from-left, left-from-right, right-from-left, right-from-right.
    struct cAEGainMatrix
    {
        float fLL = 0.0f;
        float fLR = 0.0f;
        float fRL = 0.0f;
        float fRR = 0.0f;

        bool isDiagonal() const { return fLR == 0.0f && fRL == 0.0f; }
        bool operator==(const cAEGainMatrix& iOther) const
        {
            return fLL == iOther.fLL && fLR == iOther.fLR && fRL == iOther.fRL && fRR == iOther.fRR;
        }
    };

    // Reading kernels: 64 frames from the stream's position at rate iRate (times the pitch
    // multiplier of each 8-frame block), at most 16 frames per output frame; the position moves on.
    // Mono: gain x ((1 - balance) x left + balance x right), gain and balance smoothed per 4 frames.
    void readMono(cAEVoiceStream& ioStream, double iRate, const float* iPitch, float& ioGain, float& ioBalance,
                  float iTargetGain, float iTargetBalance, float iSmoothing, float* oValues);
    // Left and right into lanes iFirstLane and iFirstLane + 1.
    void readPair(cAEVoiceStream& ioStream, double iRate, const float* iPitch, tAEFloat4* oLanes, int iFirstLane);
    // Both streams at stream 1's position and step; both end at stream 1's new position.
    void readQuad(cAEVoiceStream& ioStream1, cAEVoiceStream& ioStream2, double iRate, const float* iPitch,
                  tAEFloat4* oLanes);

    // Mixing kernels of a quad unit: the lanes (times the amplitude) into four output columns.
    // Band-limited: E += (x + eps - E) x upper; D += (E - D) x lower; the lane value is E - D.
    void mixBandLimitedRamped(const tAEFloat4* iLanes, const float* iAmp, float iUpper, float iLower,
                              tAEFloat4& ioUpperState, tAEFloat4& ioLowerState, cAEGainMatrix& ioM1,
                              cAEGainMatrix& ioM2, const cAEGainMatrix& iTarget1, const cAEGainMatrix& iTarget2,
                              float iSmoothing, float* const* oColumns);
    void mixBandLimited(const tAEFloat4* iLanes, const float* iAmp, float iUpper, float iLower,
                        tAEFloat4& ioUpperState, tAEFloat4& ioLowerState, const cAEGainMatrix& iM1,
                        const cAEGainMatrix& iM2, float* const* oColumns);
    void mixRamped(const tAEFloat4* iLanes, const float* iAmp, cAEGainMatrix& ioM1, cAEGainMatrix& ioM2,
                   const cAEGainMatrix& iTarget1, const cAEGainMatrix& iTarget2, float iSmoothing,
                   float* const* oColumns);
    void mixPlain(const tAEFloat4* iLanes, const float* iAmp, const cAEGainMatrix& iM1, const cAEGainMatrix& iM2,
                  float* const* oColumns);

    // What a unit's reading left for the rest of its batch.
    enum eAEUnitLanes : int32_t
    {
        eAEUnitLanes_Ended = 0,  // nothing to play: the mix must not run
        eAEUnitLanes_Tail = 1,   // no data, the band limit's tail plays on
        eAEUnitLanes_Data = 2,
    };

    class cAEVoiceMonoUnit
    {
    public:
        void start(iAESampleDataSupplier* iSupplier, double iRate, int32_t iOffset, float iGain, float iBalance);
        // True when it added into oOutput.
        bool process(const cAEVoiceUnitControls& iControls, float iTargetGain, float iTargetBalance,
                     float* oOutput);

        // process in three stages, so a voice can run its signal chain beside the quads': the
        // reading (a tail reads zeros), the EQ, drive and filter, which run on a tail too, and the mix.
        eAEUnitLanes readValues(const cAEVoiceUnitControls& iControls, float iTargetGain, float iTargetBalance,
                                float* oValues);
        void runSignal(float* ioValues, const cAEVoiceUnitControls& iControls);
        void mixValues(const cAEVoiceUnitControls& iControls, const float* iValues, float* oOutput);
        void reset(float iSampleRate);
        // Frames left, or a band-limit tail still above 1e-6.
        bool isSounding() const { return fStream.hasFramesLeft() || std::fabs(fLowerState) >= 1e-6f; }

        cAEVoiceStream fStream;
        float fUpperState = 0.0f;
        float fLowerState = 0.0f;
        float fGain = 0.0f;
        float fBalance = 0.0f;
        float fSmoothing = 0.0056828f;
        cAEFilterState<float> fFilter;
    };

    class cAEVoiceQuadUnit
    {
    public:
        void start(iAESampleDataSupplier* iSupplier1, iAESampleDataSupplier* iSupplier2, double iRate,
                   int32_t iOffset, const cAEGainMatrix& iM1, const cAEGainMatrix& iM2);
        // oColumns: the four output buffers (stream 1 left, right, stream 2 left, right).
        bool process(const cAEVoiceUnitControls& iControls, const cAEGainMatrix& iTarget1,
                     const cAEGainMatrix& iTarget2, float iSmoothing, float* const* oColumns);

        // process in three stages, so a voice can run the signal chain of its units side by side:
        // the reading, the EQ, drive and filter of the units that read data, and the mix.
        typedef eAEUnitLanes eLanes;
        static constexpr eLanes eLanes_Ended = eAEUnitLanes_Ended;
        static constexpr eLanes eLanes_Tail = eAEUnitLanes_Tail;
        static constexpr eLanes eLanes_Data = eAEUnitLanes_Data;
        eLanes readLanes(const cAEVoiceUnitControls& iControls, tAEFloat4* oLanes);

        // The mono unit's values that join the quads' signal chain, with the EQ set they follow.
        struct cMonoSignal
        {
            cAEVoiceMonoUnit* fUnit = nullptr;
            float* fValues = nullptr;
            cAEVoiceEQSet* fEQ = nullptr;
        };
        // Up to 4 units with their lanes, and optionally the mono unit; the same results as one
        // unit at a time. iCount may be 0 when iMono is given.
        static void runSignals(cAEVoiceQuadUnit* const* ioUnits, tAEFloat4* const* ioLanes, int iCount,
                               const cAEVoiceUnitControls& iControls, const cMonoSignal* iMono = nullptr);

        // One voice's runSignals arguments.
        struct cVoiceSignals
        {
            cAEVoiceQuadUnit* const* fUnits = nullptr;
            tAEFloat4* const* fLanes = nullptr;
            int fCount = 0;
            const cAEVoiceUnitControls* fControls = nullptr;
            const cMonoSignal* fMono = nullptr;
        };
        // True when two voices' chains can run side by side: the same filter type, point spacing
        // and drive, and the same EQ bands.
        static bool shareSignalSettings(const cAEVoiceUnitControls& iA, const cAEVoiceUnitControls& iB);
        // The chains of up to kAEVoiceGroupSize voices that share their settings, side by side
        // where the processor has 32- or 64-byte vectors; the same results as runSignals voice by voice.
        static void runVoiceSignals(const cVoiceSignals* iVoices, int iCount);

        bool mixLanes(const cAEVoiceUnitControls& iControls, const tAEFloat4* iLanes, const cAEGainMatrix& iTarget1,
                      const cAEGainMatrix& iTarget2, float iSmoothing, float* const* oColumns);
        void reset(float iSampleRate);
        bool isSounding() const;

        tAEFloat4 fUpperState{};
        tAEFloat4 fLowerState{};
        cAEGainMatrix fM1;
        cAEGainMatrix fM2;
        cAEVoiceStream fStream1;
        cAEVoiceStream fStream2;
        cAEFilterState<tAEFloat4> fFilter;
    };

    // readQuad, mixPlain and runSignals use the widest vectors the processor has (64, 32 or 16 bytes); tests
    // check each width by asking for at most iBytes. Returns the width now used.
    int useVoiceVectorBytes(int iBytes);
    // How many consecutive voices the pool hands runVoiceSignals at most: with 32-byte vectors two
    // voices' ten units fill five vectors (three voices would need eight for fifteen units, and more
    // registers than the processor has), with 64-byte ones kAEVoiceGroupSize.
    int voiceGroupSize();
    // Whether runVoiceSignals may run several voices side by side (on by default).
    void useVoiceGroups(bool iOn);
    // How many voice batches have run side by side with others in this process (tests).
    uint64_t voicesRunSideBySide();

    // 1 - e^(-2 pi min(iHertz / rate, 0.49999)); 44100 when the rate is 0.
    float onePoleSmoothingCoefficient(float iHertz, float iSampleRate);
}
