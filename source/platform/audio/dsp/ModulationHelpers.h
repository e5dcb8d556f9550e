#pragma once
// State objects that blocks embed to move parameters over time: a phase in bars that follows the
// host transport, a multi-segment envelope with an optional loop, and a linear parameter ramp.
// All run on the audio path and allocate nothing.

#include "platform/common/Model.h"

#include <cstdint>

// A phase in bars of four quarter notes that runs on by itself and snaps to the host position
// only when that moved by 0.025 bars or more from the running phase.
class cHostSyncedPhase
{
public:
    explicit cHostSyncedPhase(const Model::tStore& iModel);

    // The phase valid at the start of the frames; the phase then moves past them.
    double advance(int32_t iFrames);

    Model::tStore fModel;
    // -1 when the engine has not published them: the tempo reads as 120, the position as 0.
    int32_t fTempoId = -1;
    int32_t fBeatId = -1;
    int32_t fFracId = -1;
    double fSampleTime = 1.0 / 44100.0;
    double fLastHostPosition = -1.0;
    double fPhase = 0.0;
    double fRate = 2.0;
};

// The running state of an envelope of up to eight points (level, rate, curve shape). Owners start
// it with fPhase 0, fSegment 0, fStartLevel = fOutput = the first level, fCurve 1, and stop it with
// a negative fSegment.
class cMultiSegmentEnvelope
{
public:
    static constexpr float kMaxStep = 16.0f;

    // Once per frame. Shapes lie strictly between 0 and 1 (0.5 is a straight line).
    void advance(int32_t iCount, int32_t iLoopStart, int32_t iLoopEnd, float iScale, const float* iLevels,
                 const float* iRates, const float* iShapes, float& oLevel, float& oPhase, int32_t& oSegment);
    // iSteps advances, each step's level into oLevels: the same as one advance per step.
    void advanceSteps(int32_t iSteps, int32_t iCount, int32_t iLoopStart, int32_t iLoopEnd, float iScale,
                      const float* iLevels, const float* iRates, const float* iShapes, float* oLevels);
    // Refreshes the curve cache when the step or the shape changed. Shapes outside (0, 1) are
    // pulled just inside, where the curve is defined.
    void setCurveShape(float iStep, float iShape)
    {
        if (iStep != fStep || iShape != fShape)
        {
            fStep = iStep;
            fShape = iShape;
            const cCurve curve = curveOf(iStep, iShape);
            fRatio = curve.fRatio;
            fOffset = curve.fOffset;
        }
    }

    float fPhase = 0.0f;
    int32_t fSegment = -1;
    float fStartLevel = 0.0f;
    float fOutput = 0.0f;
    float fShape = -1.0f;
    float fStep = -1.0f;
    double fRatio = 1.0;
    double fOffset = 0.0;
    double fCurve = 1.0;
    bool fLoop = false;

private:
    struct cCurve
    {
        double fRatio;
        double fOffset;
    };
    // By value, so the state of advanceSteps never leaves its registers.
    static cCurve curveOf(float iStep, float iShape);
    void stepOnce(int32_t iCount, int32_t iLoopStart, int32_t iLoopEnd, float iScale, const float* iLevels,
                  const float* iRates, const float* iShapes);
};

// Carries a value linearly to a new target over fSteps intermediate steps, no step larger than
// fMaxStep; a ramp whose step would be below fJumpThreshold jumps. A negative fStepIndex restarts.
class cParamRamp
{
public:
    // True when the output changed; the first step of a new ramp is taken in the same call.
    bool next(float iTarget, float& oValue);

    float fStart = 0.0f;
    float fTarget = 0.0f;
    float fValue = 0.0f;
    float fIncrement = 0.0f;
    float fMaxStep = 1e30f;
    float fJumpThreshold = 0.0f;
    int32_t fSteps = 0;
    int32_t fRampLength = 0;
    int32_t fStepIndex = -1;
};
