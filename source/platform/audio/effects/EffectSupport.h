#pragma once
// Small pieces the effect blocks share: the denormal flush of filter memories, finding or
// declaring the global values they read, and the knob-to-cutoff mapping.

#include "platform/audio/BlockInterfaces.h"
#include "platform/audio/dsp/FilterCoefficients.h"
#include "platform/common/Model.h"
#include "platform/common/ModelHandles.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Block
{
    // iValue limited to [iLow, iHigh] (iHigh when the bounds cross).
    inline float clampTo(float iValue, float iLow, float iHigh) { return std::min(std::max(iValue, iLow), iHigh); }

    // (v + 0.0001) - 0.0001 in single precision: tiny filter memories become 0.
    inline float flushDenormal(float iValue)
    {
        const float raised = iValue + 0.0001f;
        return raised - 0.0001f;
    }

    // The id of a global float, declared with iValue when absent.
    inline int findOrDeclareFloat(const Model::tStore& iStore, const char* iName, float iValue)
    {
        int id = iStore->find(iName);
        if (id == -1)
        {
            id = iStore->declare(iName, Model::kKindFloat);
            iStore->setFloat(id, iValue);
        }
        return id;
    }

    // bindSmoothedParam for a parameter whose meta spec gives its default in the scaled unit (a
    // frequency, a time): an absent parameter is created at the raw position that scales to it, so
    // that the default means what it says.
    void bindScaledDefaultParam(Model::cFloatParam& oParam, const cBlockConstructArgs& iArgs, const char* iName,
                                const std::string& iMetaSpec);

    // A one-pole record in the state the blocks construct it in (no cutoff yet, identity gains).
    inline cOnePoleFilter makeOnePole()
    {
        cOnePoleFilter filter;
        filter.fCutoff = -1.0f;
        filter.fMaxCutoff = 0.5f;
        filter.fLowGain = 1.0f;
        filter.fHighGain = 1.0f;
        filter.fPole = 0.0f;
        return filter;
    }

    // Filter knobs: 0..1 to 20 Hz .. 20 kHz, exponentially, as a share of the sample rate.
    inline float knobCutoff(float iKnob, float iSampleRate)
    {
        return 20.0f * std::exp(std::log(1000.0f) * iKnob) / iSampleRate;
    }

    // The one-pole steps of the effect blocks: low-pass y = (1-d) x + d y, high-pass
    // y = (1+d)/2 (x - x1) + d y; each result passes the denormal flush.
    inline float onePoleLow(const cOnePoleFilter& iFilter, float iInput, float& ioOutput)
    {
        ioOutput = flushDenormal(iFilter.fLowGain * iInput + iFilter.fPole * ioOutput);
        return ioOutput;
    }
    inline float onePoleHigh(const cOnePoleFilter& iFilter, float iInput, float& ioInput, float& ioOutput)
    {
        ioOutput = flushDenormal(iFilter.fHighGain * (iInput - ioInput) + iFilter.fPole * ioOutput);
        ioInput = iInput;
        return ioOutput;
    }
}
