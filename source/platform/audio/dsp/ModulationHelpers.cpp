/*
 * Moves parameters over time in three independent ways: a bar phase that follows the host, a
 * segment envelope and a linear ramp. Each object carries its state from call to call, so the
 * number of calls sets the speed of the envelope and the ramp, while the host phase moves by the
 * frames it is given. The envelope's single-step and multi-step entries share stepOnce and
 * therefore give the same levels.
 */
#include "ModulationHelpers.h"

#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>

cHostSyncedPhase::cHostSyncedPhase(const Model::tStore& iModel) : fModel(iModel)
{
    if (fModel)
    {
        // The ids are looked up only here. Without a store they stay at -1, and advance then never
        // touches fModel.
        fTempoId = fModel->find("HostTempo");
        fBeatId = fModel->find("HostPositionBeat");
        fFracId = fModel->find("HostPositionFrac");
    }
}

double cHostSyncedPhase::advance(int32_t iFrames)
{
    const double frac = fFracId >= 0 ? fModel->getFloat(fFracId) : 0.0;
    const double beat = fBeatId >= 0 ? fModel->getFloat(fBeatId) : 0.0;
    // Beat 6 with a fraction of 0.5 is 1.625 bars.
    const double host = (beat + frac) * 0.25;
    // An unchanged host position is no news: the phase then runs on by itself instead of being
    // pulled back to an old reading. Differences below 0.025 bars, a tenth of a beat, are also
    // ignored, which keeps the phase smooth.
    if (host != fLastHostPosition)
    {
        if (std::fabs(host - fPhase) >= 0.025)
            fPhase = host;
        fLastHostPosition = host;
    }
    const double result = fPhase;
    const double tempo = fTempoId >= 0 ? fModel->getFloat(fTempoId) : 120.0;
    // The factor is 1 / 240: beats per minute over 60 seconds and 4 beats per bar. A tempo of 120
    // gives 0.5 bars per second.
    fRate = tempo * 0.004166666666666667;
    fPhase += iFrames * fSampleTime * fRate;
    return result;
}

cMultiSegmentEnvelope::cCurve cMultiSegmentEnvelope::curveOf(float iStep, float iShape)
{
    // 0 and 1 divide by zero or raise zero to a negative power.
    const double m = std::min(std::max(static_cast<double>(iShape), 1e-5), 1.0 - 1e-5);
    const double s = iStep;
    cCurve curve;
    // Repeating fCurve = fRatio * fCurve + fOffset carries the curve from 1 at the start of a
    // segment to 0 at its end, passing through m halfway. With m = 0.75 and steps of 0.25 the
    // ratio is about 1.732 and the offset -0.824, giving 1, 0.908, 0.75, 0.475 and 0.
    curve.fRatio = std::pow(1.0 / m - 1.0, -2.0 * s);
    // Near 0.5 the general offset would divide by almost 0; the ratio is about 1 there, so
    // subtracting the step each time draws the straight line.
    if (std::fabs(iShape - 0.5f) < 0.0001f)
        curve.fOffset = -s;
    else
        curve.fOffset = (1.0 - curve.fRatio) * m * m / (2.0 * m - 1.0);
    return curve;
}

inline __attribute__((always_inline)) void cMultiSegmentEnvelope::stepOnce(int32_t iCount, int32_t iLoopStart,
                                                                          int32_t iLoopEnd, float iScale,
                                                                          const float* iLevels, const float* iRates,
                                                                          const float* iShapes)
{
    // A negative segment means stopped: fOutput keeps its last level.
    if (fSegment >= 0)
    {
        const int32_t last = iCount - 1;
        float step = 1.0f;
        if (fSegment < last)
        {
            float rate = iRates[fSegment];
            step = std::min(kMaxStep, rate * iScale);
            fPhase += step;
            // One large step may cross several segments. The leftover phase is rescaled at each
            // crossing: 0.2 left over at rate 1 becomes 0.4 at rate 2.
            while (fPhase >= 1.0f)
            {
                fSegment += 1;
                fPhase -= 1.0f;
                if (fSegment > last)
                {
                    fSegment = last;
                    fPhase = 0.0f;
                    fCurve = 1.0;
                    break;
                }
                if (fLoop && fSegment >= iLoopEnd)
                    fSegment = iLoopStart;
                // From here on the segment starts at its own point; a different starting level set
                // by the owner serves only until the first crossing.
                fStartLevel = iLevels[fSegment];
                // The overshoot runs on at the new segment's rate.
                fPhase = fPhase * iRates[fSegment] / rate;
                rate = iRates[fSegment];
                step = std::min(kMaxStep, rate * iScale);
                if (fSegment >= last || std::fabs(iShapes[fSegment] - 0.5f) < 0.0001f)
                    fCurve = 1.0 - fPhase;
                else
                {
                    setCurveShape(step, iShapes[fSegment]);
                    const double r = fRatio;
                    const double o = fOffset;
                    fCurve = (std::pow(r, static_cast<double>(fPhase)) * (o + r - 1.0) - o) / (r - 1.0);
                }
            }
        }
        // Checked again outside the crossing loop, because the loop may have been switched on or
        // its end moved while a later segment was running.
        if (fLoop && fSegment >= iLoopEnd)
        {
            fSegment = iLoopStart;
            fStartLevel = iLevels[iLoopStart];
        }
        // Equal loop start and end hold that point's level. Phase 0 and curve 1 are restored on
        // every held step, so once fLoop is cleared the next segment begins from its start.
        if (fSegment >= last || (fLoop && fSegment == iLoopStart && iLoopStart == iLoopEnd))
        {
            fPhase = 0.0f;
            fCurve = 1.0;
            fOutput = iLevels[std::min(fSegment, last)];
        }
        else
        {
            setCurveShape(step, iShapes[fSegment]);
            fCurve = fRatio * fCurve + fOffset;
            // The last step can overshoot the end of the segment; without this floor the output
            // would pass the next level.
            if (fCurve < 0.0)
                fCurve = 0.0;
            // fCurve is the share of the way still to go: from 0.2 towards 1.0 with fCurve at
            // 0.75, the output is 0.4.
            fOutput = (iLevels[fSegment + 1] - fStartLevel) * (1.0f - static_cast<float>(fCurve)) + fStartLevel;
        }
    }
}

void cMultiSegmentEnvelope::advance(int32_t iCount, int32_t iLoopStart, int32_t iLoopEnd, float iScale,
                                    const float* iLevels, const float* iRates, const float* iShapes, float& oLevel,
                                    float& oPhase, int32_t& oSegment)
{
    stepOnce(iCount, iLoopStart, iLoopEnd, iScale, iLevels, iRates, iShapes);
    oLevel = fOutput;
    oPhase = fPhase;
    oSegment = fSegment;
}

// Without the straight-line vectorizer, which would pack the state's fields into vectors and
// shuffle them on every step.
__attribute__((optimize("no-tree-slp-vectorize"))) void cMultiSegmentEnvelope::advanceSteps(int32_t iSteps, int32_t iCount, int32_t iLoopStart, int32_t iLoopEnd,
                                         float iScale, const float* iLevels, const float* iRates,
                                         const float* iShapes, float* oLevels)
{
    // A copy the steps can keep in registers: oLevels cannot alias it.
    cMultiSegmentEnvelope state = *this;
    for (int32_t i = 0; i < iSteps; ++i)
    {
        state.stepOnce(iCount, iLoopStart, iLoopEnd, iScale, iLevels, iRates, iShapes);
        oLevels[i] = state.fOutput;
    }
    *this = state;
}

bool cParamRamp::next(float iTarget, float& oValue)
{
    if (fStepIndex < 0)
    {
        // A restart takes the target at once and returns false even if the value differs from the
        // last one, so the caller must read oValue.
        fValue = fTarget = fStart = iTarget;
        fRampLength = fStepIndex = 0;
        oValue = iTarget;
        return false;
    }
    float output = iTarget;
    bool stepping = false;
    if (iTarget == fTarget)
        stepping = true;
    else
    {
        // A new target during a ramp starts from the last output, not from the old target, so the
        // value does not jump back.
        fStart = fValue;
        fTarget = iTarget;
        const float delta = iTarget - fStart;
        if (delta == 0.0f)
            fRampLength = fStepIndex = 0;
        else
        {
            fRampLength = fSteps;
            // The extra 1 leaves the final step to the target itself: 0 to 1 with fSteps = 3 gives
            // 0.25, 0.5, 0.75 and then exactly 1.
            fIncrement = delta / static_cast<float>(fSteps + 1);
            if (std::fabs(fIncrement) > fMaxStep)
            {
                fIncrement = delta < 0.0f ? -fMaxStep : fMaxStep;
                // The capped step lengthens the ramp: a delta of 1 with fMaxStep 0.3 takes three
                // steps, to 0.9, and the next call lands on the target.
                fRampLength = truncToInt32(std::floor(delta / fIncrement));
            }
            fStepIndex = 0;
            if (fJumpThreshold > std::fabs(fIncrement))
                fRampLength = 0;
            else
                stepping = true;
        }
    }
    if (stepping)
    {
        if (fStepIndex < fRampLength)
        {
            fStepIndex += 1;
            output = fStart + static_cast<float>(fStepIndex) * fIncrement;
        }
        else
            output = iTarget;
    }
    // Compared with the previous output, so a settled ramp reports no change.
    const bool changed = output != fValue;
    fValue = output;
    oValue = output;
    return changed;
}
