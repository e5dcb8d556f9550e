/*
 * Turns the input into two interleaved echo trains, mixes them per channel and replaces the batch
 * with the result. Each render passes the enable check, then the tail check, then recomputes the
 * delays, gains and filters whose knobs moved, and last runs the sample loop. The fLast fields and
 * fSpacing remember the values in use, with -1 forcing a recalculation. prepare has to size the
 * lines before render runs, and objectChanged merely lowers fPrimed, leaving the clearing to the
 * next enabled render.
 */
#include "DelayBlock.h"

#include "EffectSupport.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    namespace
    {
        // Feedback shrinks a dying echo towards zero without reaching it; cutting it off below
        // 1e-9 lets the loop fall fully silent.
        inline float flushTiny(float iValue) { return std::fabs(iValue) < 1e-9f ? 0.0f : iValue; }
    }

    cDelayBlock::cDelayBlock(const cBlockConstructArgs& iArgs)
        : abcFilter(iArgs), fHighCut(makeOnePole()), fLowCut(makeOnePole())
    {
        bindParam(fEnable, fArgs, "Enable", 0.0f);
        bindParam(fTime, fArgs, "Time", 0.43f);
        bindParam(fLevel, fArgs, "Level", 0.67f);
        bindParam(fSwing, fArgs, "Swing", 0.5f);
        bindParam(fPingPong, fArgs, "PingPong", 0.5f);
        bindParam(fTempoSync, fArgs, "TempoSync", 0.0f);
        bindParam(fFilterHi, fArgs, "Filter_Hi", 1.0f);
        bindParam(fFilterLo, fArgs, "Filter_Lo", 0.0f);
        const Model::tStore& store = fArgs.fModel;
        // May be -1 here, since this id is looked up without being declared; readTempo searches
        // again when it needs it.
        fHostTempoId = store->find("HostTempo");
        fMidiPlayerTempoId = findOrDeclareFloat(store, "MidiPlayerTempoRead", 120.0f);
        fUseHostTempoId = findOrDeclareFloat(store, "UseHostTempoRead", 0.0f);
        fResetCounterId = findOrDeclareFloat(store, "FX_ResetCounter", 0.0f);
        fListeners.add(store, fArgs.fObserverHandle, fResetCounterId, 0, this, false);
    }

    cDelayBlock::~cDelayBlock() { fListeners.clear(); }

    void cDelayBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        // Four seconds of samples, limited to kMaxLineLength: 176400 at 44100 Hz, while 192000 Hz
        // would need 768000 and gets 524288. The echo lines take twice that because they are set
        // to two spacings.
        const int32_t length = std::clamp(truncToInt32(std::ceil(iSampleRate * 4.0f)), 1, kMaxLineLength);
        fSamplePeriod = 1.0f / iSampleRate;
        // A computed spacing is at least 0.00005, so -1 is sure to differ and makes the next
        // render set the delays for the new rate. The filter values below are reset because
        // cutoffs are shares of the sample rate.
        fSpacing = -1.0f;
        fLastFilterHi = fLastFilterLo = -1.0f;
        for (cChannel& channel : fChannels)
        {
            channel.fPreDelay.setCapacity(length);
            channel.fEcho[0].setCapacity(2 * length);
            channel.fEcho[1].setCapacity(2 * length);
        }
    }

    void cDelayBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId == fResetCounterId)
            fPrimed = false;
    }

    float cDelayBlock::readTempo()
    {
        const Model::tStore& store = fArgs.fModel;
        float tempo;
        if (truncToInt32(store->getFloat(fUseHostTempoId)) == 1)
        {
            // The engine declares it; a graph built before the engine looks it up again.
            if (fHostTempoId == -1)
                fHostTempoId = store->find("HostTempo");
            tempo = fHostTempoId != -1 ? store->getFloat(fHostTempoId) : 120.0f;
        }
        else
            tempo = store->getFloat(fMidiPlayerTempoId);
        // A tempo of 0 or one that is not a number would make the spacing infinite.
        return std::isfinite(tempo) && tempo > 0.0f ? tempo : 120.0f;
    }

    void cDelayBlock::render(cAudioBatchBuffer& ioBatch)
    {
        // Lowering fPrimed makes the lines start empty when the block is enabled again, so old
        // echoes do not return.
        if (fEnable.get() < 0.5f)
        {
            fPrimed = false;
            return;
        }
        if (!fPrimed)
        {
            for (cChannel& channel : fChannels)
            {
                channel.fPreDelay.clear();
                channel.fEcho[0].clear();
                channel.fEcho[1].clear();
            }
            fPrimed = true;
        }
        const float sampleRate = fSampleRate;
        // Echoes that never decay keep the tail from running out.
        if (fLastLevel >= 0.999f)
            fTail.restart();
        // Tail length in samples, from the values of the last computed batch. The level drops by
        // fLastLevel per spacing, so it reaches 0.000001 after ln(0.000001) / ln(level) spacings:
        // about 34.5 at level 0.67. The pre-delay is added on top. Before the first computed batch
        // fSpacing is -1, which the max turns into 0.
        if (!fTail.keepsSounding(ioBatch, [this, sampleRate] {
                const float spacing = std::max(0.0f, std::ceil(fSpacing * sampleRate));
                int64_t echoes = 0;
                if (fLastLevel > 0.0f && fLastLevel < 0.999f)
                    echoes = truncToInt32(std::log(0.000001f) * spacing / std::log(fLastLevel));
                const int64_t total = echoes + truncToInt32(2.0f * fSwingFactor * spacing);
                return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
            }))
            return;

        const float time = fTime.get();
        // Synced, the knob is a share of four beats: 0.25 at tempo 120 gives 0.5 s. Free, it is
        // squared for finer control of short times: 0.43 gives 0.1849 s.
        float spacing = fTempoSync.get() >= 0.5f ? time * 240.0f / readTempo() : time * time;
        spacing = std::max(0.00005f, spacing);
        const float swing = fSwing.get();
        if (spacing != fSpacing || swing != fLastSwing)
        {
            fSpacing = spacing;
            fLastSwing = swing;
            // Maps swing 0..1 to 0.25..0.75. The pre-delay is twice this factor times the spacing,
            // so the first odd echo falls at 0.5 spacings for swing 0, exactly one for 0.5 and 1.5
            // for 1.
            fSwingFactor = swing * 0.5f + 0.25f;
            const int32_t fade = truncToInt32(sampleRate) / 10;
            for (int c = 0; c < fNumChannels; ++c)
            {
                cChannel& channel = fChannels[c];
                channel.fPreDelay.setFractionalDelay(fSwingFactor * 2.0f * fSpacing * sampleRate, false, fade);
                channel.fEcho[0].setFractionalDelay(2.0f * fSpacing * sampleRate, false, fade);
                channel.fEcho[1].setFractionalDelay(2.0f * fSpacing * sampleRate, false, fade);
            }
            // The injection gain depends on the swing factor, so the gain section below has to run
            // again even with an unmoved level knob.
            fLastLevel = -1.0f;
        }

        const float level = fLevel.get();
        const float pingPong = fPingPong.get();
        if (level != fLastLevel || pingPong != fLastPingPong)
        {
            fLastPingPong = pingPong;
            fChannels[0].fW0 = pingPong;
            fChannels[0].fW1 = 1.0f - pingPong;
            fChannels[1].fW0 = 1.0f - pingPong;
            fChannels[1].fW1 = pingPong;
            fLastLevel = level;
            fFeedback = level;
            if (level > 0.0f)
            {
                // The echo loops span two spacings, hence the squared feedback. Dividing the
                // weights by the injection brings the first echo back to full strength: level 0.67
                // with swing and ping-pong at 0.5 gives feedback 0.4489, injection 0.67 and
                // weights of about 1.49, so the echoes come out at 1, 0.67, 0.4489. The floor of
                // 0.01 keeps that division bounded.
                const float v = std::max(level, 0.01f);
                fFeedback = v * v;
                const float injection = std::pow(v * v, fSwingFactor);
                for (cChannel& channel : fChannels)
                {
                    channel.fInjection = injection;
                    channel.fW0 *= 2.0f / injection;
                    channel.fW1 *= 2.0f / injection;
                }
            }
            else
                for (cChannel& channel : fChannels)
                    channel.fInjection = 2.0f;
        }

        const float filterHi = fFilterHi.get();
        if (filterHi != fLastFilterHi)
        {
            fLastFilterHi = filterHi;
            fHighCutActive = filterHi < 1.0f;
            if (fHighCutActive)
                fHighCut.setCutoff(knobCutoff(filterHi, sampleRate));
        }
        const float filterLo = fFilterLo.get();
        if (filterLo != fLastFilterLo)
        {
            fLastFilterLo = filterLo;
            fLowCutActive = filterLo > 0.0f;
            if (fLowCutActive)
                fLowCut.setCutoff(knobCutoff(filterLo, sampleRate));
        }

        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
        const float g = fFeedback;
        for (int k = 0; k < kBatchFrames; ++k)
            for (int c = 0; c < channels; ++c)
            {
                cChannel& channel = fChannels[c];
                float* samples = ioBatch.fChannels[c];
                const float x = samples[k];
                float a = channel.fEcho[0].read();
                if (fHighCutActive)
                    a = onePoleLow(fHighCut, onePoleLow(fHighCut, a, channel.fEcho0Low[0]), channel.fEcho0Low[1]);
                if (fLowCutActive)
                    a = onePoleHigh(fLowCut,
                                    onePoleHigh(fLowCut, a, channel.fEcho0High[0][0], channel.fEcho0High[0][1]),
                                    channel.fEcho0High[1][0], channel.fEcho0High[1][1]);
                a = flushTiny(a * g);
                // Written before it is read: the pre-delay is one sample shorter than its line.
                channel.fPreDelay.write(x);
                float q = flushTiny(channel.fInjection * channel.fPreDelay.read());
                float r = channel.fEcho[1].read();
                if (fHighCutActive)
                {
                    q = onePoleLow(fHighCut, q, channel.fInjectLow);
                    r = onePoleLow(fHighCut, onePoleLow(fHighCut, r, channel.fEcho1Low[0]), channel.fEcho1Low[1]);
                }
                if (fLowCutActive)
                {
                    q = onePoleHigh(fLowCut, q, channel.fInjectHigh[0], channel.fInjectHigh[1]);
                    r = onePoleHigh(fLowCut,
                                    onePoleHigh(fLowCut, r, channel.fEcho1High[0][0], channel.fEcho1High[0][1]),
                                    channel.fEcho1High[1][0], channel.fEcho1High[1][1]);
                }
                r = flushTiny(r * g);
                channel.fEcho[0].write(x + a);
                channel.fEcho[1].write(q + r);
                // The dry x is left out. The weights are mirrored between the channels: ping-pong
                // 1 puts the even echoes on channel 0 and the odd ones on channel 1, and 0 swaps
                // them.
                samples[k] = channel.fW1 * (q + r) + channel.fW0 * a;
            }
    }

    std::shared_ptr<iBlock>& createDelayBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createDelayBlock");
        oBlock = std::make_shared<cDelayBlock>(iArgs);
        return oBlock;
    }
}
