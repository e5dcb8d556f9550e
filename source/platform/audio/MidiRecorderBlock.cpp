/*
 * Records the MIDI passing through into a scratch pad as events with delta times in ticks.
 * processMidi does the work once per stamp: it obeys the reset flag, follows the recording flag,
 * pulls the input, and then either returns, starts by itself or goes straight on to record. Two
 * values carry the timing from batch to batch: fOrigin, the stamp the next delta is measured from,
 * and fTickFraction, the rounding error still owed. Recording state lives both in the store and in
 * fRecording, and comparing the two reveals a start or stop made from outside.
 */
#include "MidiRecorderBlock.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/TraceScope.h"

#include <cmath>

namespace Block
{
    namespace
    {
        int32_t findOrDeclareFloat(const Model::tStore& iStore, const char* iName)
        {
            const int32_t id = iStore->find(iName);
            return id != -1 ? id : iStore->declare(iName, Model::kKindFloat);
        }

        // Used when the host reports no usable tempo: ticks still advance, at 120 BPM.
        constexpr double kFallbackTempo = 120.0;
    }

    cMidiRecorderBlock::cMidiRecorderBlock(const cBlockConstructArgs& iArgs)
        : abcBlock(iArgs), fStore(iArgs.fModel), fPad(iArgs.fModel->getMidiScratchPad())
    {
        fPortManager->registerPort(&fInputSlot, "inMidi", 0, 0);
        fPortManager->registerPort(&fOutput, "outMidi", kFirstOutputPort, 0);
        fHostOnly = iArgs.fConfig == "recOnlyOnHostIsPlaying";
        fRecordingId = findOrDeclareFloat(fStore, "RecordingMidi");
        fAutoRecordId = findOrDeclareFloat(fStore, "AutoRecordMidi");
        fResetId = findOrDeclareFloat(fStore, "ResetMidiRecording");
        fHostTempoId = fStore->find("HostTempo");
        fHostIsPlayingId = fStore->find("HostIsPlaying");
        fResyncStampId = fStore->find("HostResyncTimeStamp");
        fResyncBeatId = Model::findOrCreateFloat(fStore, "HostResyncBeatPosition", 0.0f, false);
        fTimeSignRatioId = Model::findOrCreateFloat(fStore, "HostTimeSignRatio", 1.0f, false);
    }

    // With fRecording cleared, a recording flag still set in the store counts as a new start in
    // the next batch, so timing begins afresh at the new rate.
    void cMidiRecorderBlock::prepare(float iSampleRate)
    {
        fSampleRate = iSampleRate;
        fRecording = false;
    }

    void cMidiRecorderBlock::activate(uint32_t, uint32_t iStamp) { activateConnection(fOutput, iStamp); }

    void cMidiRecorderBlock::processMidi(uint32_t, cMidiBatch& ioBatch)
    {
        const int32_t stamp = ioBatch.fStamp;
        // Emptied before the stamp check, so a repeated pull of the same stamp returns nothing
        // instead of what the caller left in the batch.
        ioBatch.fEvents = nullptr;
        ioBatch.fCount = 0;
        if (stamp == fLastStamp)
            return;
        fLastStamp = stamp;

        // Handled before the recording flag is read, so a reset also ends a running recording
        // within this batch.
        if (above(fResetId))
        {
            fPad->clear();
            fStore->setFloat(fResetId, 0.0f);
            fStore->setFloat(fRecordingId, 0.0f);
        }
        const bool rec = above(fRecordingId);
        const bool autoRecord = above(fAutoRecordId);
        const bool hostPlaying = above(fHostIsPlayingId);
        if (rec != fRecording)
        {
            // A start by hand measures the first delta from the beginning of this batch. An
            // automatic start sets both the stored flag and fRecording, so the next batch sees no
            // difference here and its bar-aligned origin survives.
            if (rec)
            {
                fOrigin = stamp;
                fTickFraction = 0.0;
                fAwaitingFirst = false;
            }
            fRecording = rec;
        }

        if (fInput.fActive && fInput.fFrom != nullptr)
        {
            fInput.fFrom->processMidi(fInput.fFromPort, ioBatch);
            fInput.fActive = false;
        }

        // The pulled events stay in ioBatch whichever way this goes, so they are passed on even
        // when nothing is recorded.
        if (autoRecord && !rec && (!fHostOnly || hostPlaying))
        {
            bool noteOn = false;
            for (int32_t k = 0; k < ioBatch.fCount && !noteOn; ++k)
                noteOn = (ioBatch.fEvents[k].fStatus & 0xF0) == 0x90;
            if (!noteOn)
            {
                fTickFraction = 0.0;
                return;
            }
            // Control falls through to record afterwards, so the note that triggered the start is
            // in the recording.
            startAutomatically(ioBatch, stamp);
        }
        else if (!rec)
        {
            fTickFraction = 0.0;
            return;
        }
        record(ioBatch, stamp);
    }

    // Places the origin on a bar line instead of on the first note, so the first delta holds the
    // note's distance from the start of the bar.
    void cMidiRecorderBlock::startAutomatically(const cMidiBatch& iBatch, int32_t iStamp)
    {
        fPad->clear();
        fRecording = true;
        fStore->setFloat(fRecordingId, 1.0f);

        const float resync = fStore->getFloat(fResyncStampId);
        // NaN or an absurdly large stamp counts as 0, which keeps the integer cast within range.
        int64_t origin = std::fabs(resync) < 1.0e9f ? static_cast<int64_t>(resync) : 0;
        // Stamps wrap at 2^24 = 16777216, so a resync far ahead of the present happened before the
        // wrap. A resync at 16777000 seen at stamp 500 becomes -216, which is correctly 716
        // samples back.
        if (origin > static_cast<int64_t>(iStamp) + kBatchFrames)
            origin -= kStampRange;

        const float tempo = fStore->getFloat(fHostTempoId);
        // Without a tempo (or a sample rate) there is no bar grid to align to.
        if (tempo > 0.0f && std::isfinite(tempo) && fSampleRate > 0.0f)
        {
            const double beat = fStore->getFloat(fResyncBeatId);
            const double barLength = static_cast<double>(fStore->getFloat(fTimeSignRatioId)) * 4.0;
            if (barLength > 0.0 && std::isfinite(beat) && std::isfinite(barLength))
            {
                // At beat 9.5 in bars of 4 beats the bar began at beat 8, so into is 1.5. At 48000
                // Hz and 120 BPM a beat has 24000 samples, and the origin moves back by 36000.
                const double barStart = std::floor(std::trunc(beat / barLength) * barLength);
                const double into = beat - barStart;
                const double samplesPerBeat = static_cast<float>((fSampleRate * 60.0f) / tempo);
                origin -= static_cast<int64_t>(std::trunc(samplesPerBeat * into));
                const int64_t barSamples = static_cast<int64_t>(std::trunc(samplesPerBeat * barLength));
                // Covers a resync in the last 0.2 beats of a bar when the batch's first event
                // already lies in the next bar. Without the shift the recording would open with a
                // whole empty bar.
                if (into > barLength - static_cast<double>(0.2f) && iBatch.fCount > 0 &&
                    static_cast<int64_t>(iBatch.fEvents[0].fPosition) - origin + iStamp >= barSamples)
                    origin += barSamples;
            }
        }
        fOrigin = static_cast<int32_t>(origin);
        fTickFraction = 0.0;
        // From here until the first recorded event, record drops what lies before the origin
        // instead of taking it for a wrapped stamp.
        fAwaitingFirst = true;
    }

    // Converts sample distances to ticks and carries the rounding error along, so that errors do
    // not add up. At 48000 Hz and 120 BPM a sample is 0.08 ticks; events 30 samples apart are 2.4
    // ticks apart and are recorded as 2, 3, 2.
    void cMidiRecorderBlock::record(const cMidiBatch& iBatch, int32_t iStamp)
    {
        if (fSampleRate <= 0.0f)
            return;
        float tempo = fStore->getFloat(fHostTempoId);
        const double bpm = tempo > 0.0f && std::isfinite(tempo) ? static_cast<double>(tempo) : kFallbackTempo;
        const double ticksPerSample = ((bpm / 60.0) * kTicksPerQuarter) / fSampleRate;
        for (int32_t k = 0; k < iBatch.fCount; ++k)
        {
            const PlugWrap::cMidiEvent& event = iBatch.fEvents[k];
            // Only channel messages are recorded. A skipped event leaves fOrigin alone, so the
            // next delta spans it.
            if (event.fStatus < 0x80 || event.fStatus > 0xEF)
                continue;
            int64_t t = static_cast<int64_t>(event.fPosition) + iStamp - fOrigin;
            if (t < 0)
            {
                if (fAwaitingFirst)
                    continue;
                // A negative distance means the stamp wrapped since the last event: from origin
                // 16777200 to 100 is 116 samples.
                t += kStampRange;
            }
            const double u = static_cast<double>(t) * ticksPerSample + fTickFraction;
            double d = std::trunc(u + 0.5);
            if (d < 0.0)
                d = 0.0;
            fTickFraction = u - d;
            PlugWrap::cMidiEvent recorded = event;
            recorded.fPosition = d > kMaxDeltaTicks ? kMaxDeltaTicks : static_cast<int32_t>(d);
            recorded.fZero = 0;
            fPad->push(recorded);
            fOrigin = event.fPosition + iStamp;
            fAwaitingFirst = false;
        }
    }

    std::shared_ptr<iBlock>& createMidiRecorderBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createMidiRecorderBlock");
        oBlock = std::make_shared<cMidiRecorderBlock>(iArgs);
        return oBlock;
    }
}
