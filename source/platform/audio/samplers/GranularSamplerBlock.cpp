/*
 * Renders one stereo batch at a time from a shared sample source, steered by parameters that live
 * in the model. process first pulls pending MIDI, which may move those parameters, then render
 * settles gain, source range and play position in that order before it reads any sample. Depending
 * on the mode, either renderDirect reads along the position, or emitGrains fills idle slots and
 * renderGrain mixes the occupied ones. Grain slots, emit countdown, last gain and both positions
 * carry over between batches, so sound continues across batch borders. prepare has to run before
 * process, because times in milliseconds are converted with the factor it stores.
 */
#include "GranularSamplerBlock.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/LogUtils.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Block
{
    namespace
    {
        constexpr float kRandScale = 3.0518509e-05f;  // 1/32767

        // Callers treat the result as 0 to 1 and use 2 * r - 1 where a variation may go either
        // way.
        float draw() { return static_cast<float>(teqRand()) * kRandScale; }
    }

    // The curve is in decibels: 0.758, the default amplitude, comes out at about 0 dB (gain 1),
    // and 1.0 gives 40 - 29 - 1 = 10 dB, a gain of about 3.16.
    float cGranularSamplerBlock::amplitudeGain(float iAmplitude)
    {
        // Written as a negated comparison so that NaN also yields 0; it also keeps 1 / iAmplitude
        // away from a division by zero.
        if (!(iAmplitude >= 0.01f))
            return 0.0f;
        return std::pow(10.0f, (40.0f * iAmplitude - 29.0f - 1.0f / iAmplitude) / 20.0f);
    }

    cGranularSamplerBlock::cGranularSamplerBlock(const cBlockConstructArgs& iArgs) : abcBlock(iArgs)
    {
        const Model::tStore& store = fArgs.fModel;
        const std::string& prefix = fArgs.fParamPrefix;
        fPortManager->registerPort(&fMidiInputSlot, "inMidi", 0, 0);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, 2);
        fSource.bind(store, prefix, fName);
        // Both start at 0, and render produces nothing for a length of 1 or less, so the block
        // stays silent until a source refresh writes the real length.
        fSampleStartId = Model::findOrCreateFloat(store, prefix + "SampleStart", 0.0f, false);
        fSampleLengthId = Model::findOrCreateFloat(store, prefix + "SampleLength", 0.0f, false);
        bindParam(fAmplitude, fArgs, "Amplitude", 0.758f);
        bindParam(fEmitInterval, fArgs, "EmitInterval", 5.0f);
        bindParam(fPlayMode, fArgs, "PlayMode", 0.0f);
        bindParam(fPlayPos, fArgs, "PlayPos", 0.0f);
        bindParam(fPlayPosFiltered, fArgs, "PlayPosFiltered", 0.0f);
        bindParam(fPlayRate, fArgs, "PlayRate", 1.0f);
        bindParam(fDestPosJitter, fArgs, "DestPosJitter", 0.0f);
        // The parameters bound with a meta spec are read through getScaled in the render code, the
        // others through get.
        bindSmoothedParam(fSourcePosJitter, fArgs, "SourcePosJitter",
                          Model::makeMetaSpec(0.5f, 0, 0.0f, 10.0f, 0.5f, nullptr), false);
        bindSmoothedParam(fGrainLength, fArgs, "GrainLength", Model::makeMetaSpec(0.5f, 0, 1.0f, 80.0f, 0.5f, nullptr),
                          false);
        bindParam(fGrainLengthJitter, fArgs, "GrainLengthJitter", 0.0f);
        bindParam(fGrainPlayRate, fArgs, "GrainPlayRate", 1.0f);
        bindParam(fGrainPlayRateJitter, fArgs, "GrainPlayRateJitter", 0.0f);
        bindSmoothedParam(fGrainFade, fArgs, "GrainFade", Model::makeMetaSpec(0.5f, 0, 0.0f, 0.5f, 0.5f, nullptr),
                          false);
        bindParam(fInterpolate, fArgs, "Interpolate", 1.0f);
        bindParam(fPitchSmoothness, fArgs, "PitchSmoothness", 0.005f);
        // Starting from the current gain instead of 0 keeps the first batch from fading in when
        // the amplitude is unchanged.
        fGain = amplitudeGain(fAmplitude.get());
    }

    void cGranularSamplerBlock::prepare(float iSampleRate)
    {
        // render and emitGrains multiply this by 1000 to get the sample rate back.
        fSamplesPerMs = iSampleRate / 1000.0f;
        fSource.reserve(4);
    }

    // Counts occupied slots, so a grain still waiting out its start delay is included.
    int32_t cGranularSamplerBlock::getSoundingGrains() const
    {
        return static_cast<int32_t>(
            std::count_if(fGrains.begin(), fGrains.end(), [](const cGrain& iGrain) { return !iGrain.isIdle(); }));
    }

    // Cuts grains off without a fade and frees their slots at once.
    void cGranularSamplerBlock::stopGrains()
    {
        for (cGrain& grain : fGrains)
            grain.fAge = cGrain::kIdle;
    }

    // Returns true if the batch held a note-off; every other event acts directly on the
    // parameters.
    bool cGranularSamplerBlock::handleMidi(int32_t iStamp)
    {
        bool noteOff = false;
        if (!fMidiInput.fActive || fMidiInput.fFrom == nullptr)
            return noteOff;
        cMidiBatch midi;
        midi.fStamp = iStamp;
        fMidiInput.fFrom->processMidi(fMidiInput.fFromPort, midi);
        // Cleared after the pull, so the events of one activation are handled once.
        fMidiInput.fActive = false;
        for (int32_t k = 0; k < midi.fCount && midi.fEvents != nullptr; ++k)
        {
            const PlugWrap::cMidiEvent& event = midi.fEvents[k];
            const int kind = event.fStatus & 0xF0;
            const float value = static_cast<float>(event.fData2 & 0x7F);
            // A note-on with velocity 0 falls through to the next branch and counts as a note-off,
            // as is usual in MIDI.
            if (kind == 0x90 && (event.fData2 & 0x7F) > 0)
            {
                fPlayPos.set(0.0f);
                // The filtered position is reset too; otherwise direct mode would glide back from
                // where the last note ended.
                fPlayPosFiltered.set(0.0f);
            }
            else if (kind == 0x90 || kind == 0x80)
                noteOff = true;
            else if (kind == 0xB0)
            {
                // Controllers 74 and 91 store a normalized 0 to 1, since those parameters are
                // scaled on reading. Others store the final unit: controller 5 at 10 gives an
                // interval of 5 ms, and controller 71 at 16 gives a rate of 1.
                switch (event.fData1 & 0x7F)
                {
                case 1: fPlayPos.set(value / 127.0f); break;
                case 2: fPlayPosFiltered.set(value / 127.0f); break;
                case 5: fEmitInterval.set(value * 0.5f); break;
                case 71: fPlayRate.set(value * 0.0625f); break;
                // The fourth power leaves fine control at the low end: 64 gives about 0.064, not
                // 0.5.
                case 72: fGrainPlayRateJitter.set(std::pow(value / 127.0f, 4.0f)); break;
                case 73: fDestPosJitter.set(value / 10.0f); break;
                case 74: fSourcePosJitter.set(value / 127.0f); break;
                case 75: fPlayMode.set(value); break;
                case 91: fGrainLength.set(value / 127.0f); break;
                case 92:
                case 93: fGrainLengthJitter.set(value / 126.0f); break;
                default: break;
                }
            }
        }
        return noteOff;
    }

    void cGranularSamplerBlock::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        // MIDI comes first so that a note-on or controller takes effect in this same batch.
        const bool noteOff = handleMidi(ioBatch.fStamp);
        render(ioBatch, noteOff);
    }

    // The modulo lets a mono source feed both outputs. The frame is not checked here: callers keep
    // it inside the selected range, and render returns on an empty source before any call.
    float cGranularSamplerBlock::sourceFrame(int32_t iChannel, int32_t iFrame) const
    {
        return fSource.getChannel(iChannel % fSource.getNumChannels())[iFrame];
    }

    void cGranularSamplerBlock::render(cAudioBatchBuffer& ioBatch, bool iNoteOff)
    {
        // Cleared up front so that every early return below leaves the batch marked with gain 0.
        ioBatch.fGain = 0.0f;
        if (ioBatch.fNumChannels < 2)
            return;
        for (int channel = 0; channel < 2; ++channel)
            std::memset(ioBatch.fChannels[channel], 0, kBatchFrames * sizeof(float));

        // Bit 0 of the mode value selects self-advance and the remaining bits the mode: 3 means
        // mode 1 with self-advance, 4 means mode 2 without it.
        const int32_t modeWord = truncToInt32(fPlayMode.get());
        const bool selfAdvance = (modeWord & 1) != 0;
        const int32_t mode = modeWord >> 1;
        const float sampleRate = fSamplesPerMs * 1000.0f;

        const float amp = amplitudeGain(fAmplitude.get());
        if (amp == 0.0f)
        {
            if (fGain != 0.0f)
                stopGrains();
            return;
        }
        float target = iNoteOff ? 0.0f : amp;
        if (mode == 1)
        {
            // Overlapping grains add up, so the level is scaled by interval over effective grain
            // length. With 5 ms, 40 ms grains and a fade of 0.25 this is 5 / 30, about 0.17.
            const float compensation =
                fEmitInterval.get() / (fGrainLength.getScaled() * (1.0f - fGrainFade.getScaled()));
            // A zero grain length or a fade of 1 makes the divisor 0; the gain is then left
            // uncompensated.
            if (std::isfinite(compensation))
                target *= compensation;
        }
        const float start = fGain;
        fGain = target;

        // A new source invalidates the old selection, so it is reset to the whole sample before
        // the range is read below.
        if (fSource.refresh())
        {
            fArgs.fModel->setFloat(fSampleStartId, 0.0f);
            fArgs.fModel->setFloat(fSampleLengthId, static_cast<float>(fSource.getNumFrames()));
            fSource.acknowledge();
        }
        if (fSource.isEmpty())
            return;

        // Start and length come from the Model: held to the frames the list has.
        const int32_t frames = fSource.getNumFrames();
        const int32_t offset = std::clamp(truncToInt32(fArgs.fModel->getFloat(fSampleStartId)), 0, frames);
        const float length = std::clamp(fArgs.fModel->getFloat(fSampleLengthId), 0.0f, static_cast<float>(frames - offset));
        // Interpolation needs a frame and its neighbour. The negated test also returns on a NaN
        // length.
        if (!(length > 1.0f))
            return;

        const float oldPos = fPlayPos.get();
        float newPos = oldPos;
        if (selfAdvance)
        {
            // A nonzero rate is in selections per second, whatever their length: 0.5 takes two
            // seconds. Rate 0 means natural speed for 44100 Hz material, so 88200 frames also take
            // two seconds.
            const float rate = fPlayRate.get();
            newPos += rate != 0.0f ? rate * 64.0f / sampleRate : (64.0f / length) * 44100.0f / sampleRate;
        }
        // Position 1 is the stopped state: it counts as not audible, and self-advance cannot leave
        // it with a rate of 0 or more. A note-on brings it back to 0.
        if (iNoteOff || newPos > 1.0f)
            newPos = 1.0f;
        if (newPos != oldPos)
            fPlayPos.set(newPos);

        bool audible = newPos > 0.0f && newPos < 1.0f;
        if (mode == 0)
            renderDirect(ioBatch, selfAdvance, length, offset);
        else if (audible)
        {
            // Runs after the new position is stored, as it reads that as the end point and oldPos
            // as the start, and before rendering, so new grains can sound in this batch.
            emitGrains(mode, oldPos, length);
            const int32_t limit = static_cast<int32_t>(length);
            for (cGrain& grain : fGrains)
                if (!grain.isIdle())
                    renderGrain(grain, ioBatch, offset, limit);
            // Keeps the filtered position in step, so a switch to direct mode continues from here
            // instead of gliding from a stale place.
            fPlayPosFiltered.set(newPos);
        }

        for (int channel = 0; channel < 2; ++channel)
        {
            float* samples = ioBatch.fChannels[channel];
            // Ramps from the last batch's gain to avoid a step. From 0.4 to 0.8, sample 32 gets
            // 0.6, and the next batch starts at 0.8.
            if (target == start)
                for (int j = 0; j < kBatchFrames; ++j)
                    samples[j] *= target;
            else
                for (int j = 0; j < kBatchFrames; ++j)
                    samples[j] *= start + (target - start) * static_cast<float>(j) * 0.015625f;
        }
        // Grains do not age while the position is outside the audible range, so any left here
        // would resume with the next note.
        if (iNoteOff)
            stopGrains();
        if (audible)
        {
            ioBatch.fFlag = false;
            ioBatch.fGain = 1.0f;
        }
    }

    // Moves the filtered position towards the play position and reads the source evenly between
    // its old and new value, so the speed of that movement sets the pitch.
    void cGranularSamplerBlock::renderDirect(cAudioBatchBuffer& ioBatch, bool iSelfAdvance, float iLength,
                                             int32_t iOffset)
    {
        const float position = fPlayPos.get();
        const float filtered = fPlayPosFiltered.get();
        float from = filtered;
        float k = 0.0f;
        // Self-advance follows exactly. Otherwise only a fraction of the gap is closed per batch:
        // from 0.1 towards 0.5 with 0.005 gives 0.102. At position 1 the glide still runs on until
        // the filtered position arrives.
        if (position < 1.0f)
            k = iSelfAdvance ? 1.0f : fPitchSmoothness.get();
        else if (filtered < 1.0f && !iSelfAdvance)
            k = fPitchSmoothness.get();
        else
            return;
        const float to = (position - from) * k + from;
        fPlayPosFiltered.set(to);

        const float step = (to - from) * iLength * 0.015625f;
        float p = iLength * from;
        int32_t frame = 0;
        const bool interpolate = fInterpolate.get() != 0.0f;
        for (int j = 0; j < kBatchFrames; ++j)
        {
            p += step;
            const float whole = std::floor(p);
            // Whole steps move into the integer frame and p keeps the fraction in 0 to 1. Because
            // floor rounds down, this also holds when reading backwards.
            frame += static_cast<int32_t>(whole);
            p -= whole;
            // Stops while frame + 1 is still inside the selection, since interpolation reads it;
            // the rest of the batch stays silent.
            if (static_cast<float>(frame) + 1.0f >= iLength || frame < 0)
                break;
            for (int channel = 0; channel < 2; ++channel)
            {
                float s = sourceFrame(channel, frame + iOffset);
                if (interpolate)
                    s += (sourceFrame(channel, frame + iOffset + 1) - s) * p;
                ioBatch.fChannels[channel][j] += s;
            }
        }
    }

    void cGranularSamplerBlock::emitGrains(int32_t iMode, float iOldPos, float iLength)
    {
        const float position = fPlayPos.get();
        const float sampleRate = fSamplesPerMs * 1000.0f;
        for (int j = 0; j < kBatchFrames; ++j)
        {
            // Counts output frames, not batches, so a grain can start anywhere within a batch. In
            // mode 3 nothing reloads the counter, so every frame tries to start a grain.
            if (--fEmitCountdown >= 1)
                continue;
            auto idle = std::find_if(fGrains.begin(), fGrains.end(), [](const cGrain& iGrain) { return iGrain.isIdle(); });
            if (idle != fGrains.end())
            {
                cGrain& grain = *idle;
                const float r1 = draw();
                const float r2 = draw();
                const float r3 = draw();
                const float r4 = draw();
                // renderGrain raises the age once per frame from the batch start and sounds from
                // age 1. A grain emitted at j = 10 gets -10 and so starts at frame 10, later still
                // with jitter.
                const int32_t age = -(j + truncToInt32(fDestPosJitter.get() * fSamplesPerMs * r1));
                int32_t length = truncToInt32(fGrainLength.getScaled() * fSamplesPerMs *
                                              (fGrainLengthJitter.get() * (2.0f * r2 - 1.0f) + 1.0f));
                // The source is taken as 44100 Hz material: at a 48000 Hz output, rate 1 becomes
                // 0.91875.
                const float rate =
                    fGrainPlayRate.get() * (fGrainPlayRateJitter.get() * (2.0f * r3 - 1.0f) + 1.0f) * 44100.0f / sampleRate;
                // The centre is interpolated between old and new position, so grains of one batch
                // do not all share a start point.
                float x = iLength * ((position - iOldPos) * static_cast<float>(j) * 0.015625f + iOldPos) +
                          fSourcePosJitter.getScaled() * fSamplesPerMs * (2.0f * r4 - 1.0f);
                // Positions outside the selection are mirrored back in: -30 becomes 30, and 1040
                // in a length of 1000 becomes 960.
                x = std::fabs(x);
                if (x > iLength)
                    x = iLength - (x - iLength);
                // Far beyond the range the mirror still lands outside it.
                x = std::clamp(x, 0.0f, iLength - 1.0f);
                const int32_t sourceIndex = static_cast<int32_t>(x);
                // A rate at or below 0 would never reach the end: such a grain does not start.
                if (rate > 0.0f && std::isfinite(rate))
                {
                    // Shortens the grain to the source left at its rate: from frame 900 of 1000 at
                    // rate 2, 50 output frames remain. The fade is derived afterwards, so it fits
                    // the shortened grain.
                    length = std::min(length, truncToInt32((iLength - static_cast<float>(sourceIndex)) / rate));
                    grain.fAge = age;
                    grain.fLength = length;
                    grain.fRate = rate;
                    grain.fSourceIndex = sourceIndex;
                    grain.fSourceFraction = x - static_cast<float>(sourceIndex);
                    grain.fInterpolate = fInterpolate.get() != 0.0f;
                    grain.fFadeLength = truncToInt32(fGrainFade.getScaled() * static_cast<float>(length));
                    if (iMode == 2)
                        fEmitCountdown = length - grain.fFadeLength;
                }
            }
            // Reloaded even if no slot was idle, so a full pool drops a grain without shifting the
            // rhythm; mode 2 retries on the next frame instead.
            if (iMode == 1)
                fEmitCountdown = truncToInt32(fEmitInterval.get() * fSamplesPerMs);
        }
    }

    // Mixes one grain into the batch and saves its progress in the slot, so it can span many
    // batches. iLimit counts from the selection start, while iOffset is added only on reading.
    void cGranularSamplerBlock::renderGrain(cGrain& ioGrain, cAudioBatchBuffer& ioBatch, int32_t iOffset,
                                            int32_t iLimit)
    {
        for (int j = 0; j < kBatchFrames; ++j)
        {
            ++ioGrain.fAge;
            if (ioGrain.fAge < 1)
                continue;
            if (ioGrain.fAge > ioGrain.fLength)
            {
                ioGrain.fAge = cGrain::kIdle;
                return;
            }
            const float advance = ioGrain.fSourceFraction + ioGrain.fRate;
            const float whole = std::floor(advance);
            ioGrain.fSourceIndex += static_cast<int32_t>(whole);
            ioGrain.fSourceFraction = advance - whole;
            // Ends the grain before a read could leave the selection, including the neighbour
            // frame used for interpolation.
            if (ioGrain.fSourceIndex + 1 >= iLimit || ioGrain.fSourceIndex < 0)
            {
                ioGrain.fAge = cGrain::kIdle;
                return;
            }
            const int32_t half = ioGrain.fLength / 2;
            // Distance to the nearer end of the grain, giving equal linear fades: with length 100
            // and fade 20, ages 5 and 95 both have distance 5 and level 0.25. A fade length of 0
            // skips the division.
            const int32_t distance = half - std::abs(ioGrain.fAge - half);
            const float envelope = ioGrain.fFadeLength != 0 && distance < ioGrain.fFadeLength
                                       ? static_cast<float>(distance) / static_cast<float>(ioGrain.fFadeLength)
                                       : 1.0f;
            for (int channel = 0; channel < 2; ++channel)
            {
                float s = sourceFrame(channel, ioGrain.fSourceIndex + iOffset);
                if (ioGrain.fInterpolate)
                    s += (sourceFrame(channel, ioGrain.fSourceIndex + iOffset + 1) - s) * ioGrain.fSourceFraction;
                ioBatch.fChannels[channel][j] += s * envelope;
            }
        }
    }

    std::shared_ptr<iBlock>& createGranularSamplerBlock(std::shared_ptr<iBlock>& oBlock,
                                                        const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createGranularSamplerBlock");
        // oBlock is assigned only once construction has succeeded, so an exception leaves its
        // former block in place.
        oBlock = std::make_shared<cGranularSamplerBlock>(iArgs);
        return oBlock;
    }
}
