/*
 * Each tick first compares the host's position and time stamp with earlier samples to judge
 * whether it still runs, then follows the recording flag kept in the same store. While that flag
 * is on, events popped from the scratch pad are trimmed at the front and kept twice: with delta
 * times in the file's single track, and with absolute times in the shared event list. The order
 * inside a tick matters, because a transport stop may clear the flag just before its edge is
 * tested.
 */
#include "MidiRecording.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "tavrin/TavrinMIDIUtils/MidiStreams.h"
#include "tavrin/TavrinMIDIUtils/SequencerData.h"

#include <cmath>

namespace
{
    // 2^24, the limit up to which a float holds every whole number exactly; time stamps are taken
    // to wrap to 0 there.
    constexpr float kTimeStampWrap = 16777216.0f;
    constexpr int32_t kTicksPerQuarter = 1920;
}

cMidiRecordingWatch::cMidiRecordingWatch(const Model::tStore& iStore,
                                         std::vector<PlugWrap::cMidiEvent>& ioRecordedEvents)
    : fStore(iStore), fRecordedEvents(ioRecordedEvents)
{
    // The window declares these with the same defaults; a store without the window gets them here.
    auto number = [&](const char* iName, float iDefault) {
        return Model::findOrCreateFloat(fStore, iName, iDefault, false);
    };
    fTimeStampId = number("TimeStamp", 0.0f);
    fSampleRateId = number("SampleRate", 44100.0f);
    fHostTempoId = number("HostTempo", 120.0f);
    fHostPositionId = number("HostPosition", 0.0f);
    fHostIsPlayingId = number("HostIsPlaying", 0.0f);
    fHostIsDrivingId = number("HostIsDriving", 1.0f);
    fTimeSignRatioId = number("HostTimeSignRatio", 1.0f);
    fRecordingMidiId = number("RecordingMidi", 0.0f);
    fStopOnRewindId = number("RecordingMidiStopOnRewind", 1.0f);
    fStopOnHostStopId = number("RecordingMidiStopOnHostStop", 0.0f);
    fTrimBegSecsId = number("RecordedMidiTrimBegSecs", -1.0f);
    fTrimEndId = number("RecordedMidiTrimEnd", 1.0f);
    fPositionId = number("RecordedMidiPosition", 0.0f);
    fBeatLengthId = number("RecordedMidiBeatLength", 1.0f);
    fEventsId = Model::findOrCreateString(fStore, "RecordedMidiEvents", "", false);
    fTextId = Model::findOrCreateString(fStore, "RecordedMidiText", "", false);
    fMidiRecording.fTracks.resize(1);
}

void cMidiRecordingWatch::publishEvents() { setModelEvents(fStore, fEventsId, fRecordedEvents); }

void cMidiRecordingWatch::tick()
{
    // Transport: the position is sampled on the fourth tick and then every 16 ticks.
    const float position = get(fHostPositionId);
    // A countdown of 1 means this tick takes the next sample, so the comparison must come before
    // the old one is overwritten below. An unmoved position clears the flag; tick() never sets it
    // to 1.
    if (fTransportCountdown == 1 && position == fLastHostPosition)
        set(fHostIsPlayingId, 0.0f);
    if (--fTransportCountdown == 0)
    {
        fLastHostPosition = get(fHostPositionId);
        const float timeStamp = get(fTimeStampId);
        set(fHostIsDrivingId, timeStamp == fLastTimeStamp ? 0.0f : 1.0f);
        fLastTimeStamp = timeStamp;
        fTransportCountdown = 16;
    }
    const bool playing = get(fHostIsPlayingId) > 0.5f;
    if (playing != fHostPlayingSeen)
    {
        fHostPlayingSeen = playing;
        // Only the change from playing to stopped counts, so a recording begun while the host
        // stands still goes on. Clearing the flag before it is read below lets this same tick
        // finish the recording.
        if (!playing && get(fStopOnHostStopId) > 0.5f)
            set(fRecordingMidiId, 0.0f);
    }

    const bool recording = get(fRecordingMidiId) > 0.5f;
    bool started = false, stopped = false;
    if (recording != fRecordingOn)
    {
        fRecordingOn = recording;
        started = recording;
        stopped = !recording;
    }
    bool noteOffSeen = false;
    if (recording)
    {
        const float hostTempo = get(fHostTempoId);
        if (started)
        {
            fMidiRecording.fDivision = kTicksPerQuarter;
            // A tempo of 0 would be an infinite tempo: 120 stands in.
            fMidiRecording.fTempo = hostTempo > 0.0f ? truncToInt32(60000000.0f / hostTempo) : 500000;
            fMidiRecording.fTracks[0].fEvents.clear();
            fRecordedEvents.clear();
            set(fPositionId, 0.0f);
            fRecordedTicks = 0;
            fAwaitFirstEvent = true;
            fStore->setString(fTextId, "", -1);
        }
        if (!fAwaitFirstEvent)
        {
            // Frames since the first recorded event. After a wrap the difference is negative: from
            // 16777000 to 200 it is -16776800, and adding 16777216 gives the 416 frames that
            // passed.
            float frames = get(fTimeStampId) - fStartTimeStamp;
            if (frames < 0.0f)
                frames += kTimeStampWrap;
            const float sampleRate = get(fSampleRateId);
            // At 120 beats a minute, 44100 frames at 44100 Hz are one second, so the position is
            // 120 * 1 * 1920 / 60 = 3840 ticks, or two quarters.
            if (sampleRate > 0.0f)
                set(fPositionId, hostTempo * (frames / sampleRate) * 1920.0f * (1.0f / 60.0f));
            // The host went back to before the first event's position. The recording edge was
            // already tested in this tick, so the pad is still drained now and the stop is handled
            // by the next tick.
            if (get(fStopOnRewindId) > 0.5f && fStartHostPosition > get(fHostPositionId))
            {
                set(fRecordingMidiId, 0.0f);
                fRecordedEvents.clear();
            }
        }
        const std::shared_ptr<Model::iMidiScratchPad> pad = fStore->getMidiScratchPad();
        PlugWrap::cMidiEvent event;
        while (pad && pad->pop(event))
        {
            const int kind = event.fStatus & 0xF0;
            int32_t ticks = event.fPosition;
            if (fAwaitFirstEvent)
            {
                // A note-off ahead of everything else has no recorded start, so it is dropped and
                // the wait goes on.
                if (kind == 0x80)
                    continue;
                fAwaitFirstEvent = false;
                fStartTimeStamp = get(fTimeStampId);
                fStartHostPosition = get(fHostPositionId);
                const float trim = get(fTrimBegSecsId);
                if (trim == 0.0f)
                    fTrimTicks = 0;
                else if (trim < 0.0f)
                {
                    // With a negative trim, -1 stays in force until the first note-on, and every
                    // event up to and including that one lands on tick 0.
                    ticks = 0;
                    fTrimTicks = -1;
                }
                else
                    fTrimTicks = truncToInt32(trim * 1920.0f * (hostTempo / 60.0f) + 0.5f);
                if (isTraceEnabled())
                    logPrintf(eLogLevel_Debug, "midi scratch pad trim: %d, %f, %d", fTrimTicks, trim, ticks);
            }
            else if (kind == 0x80)
                noteOffSeen = true;
            if (fTrimTicks < 0)
            {
                ticks = 0;
                if (kind == 0x90)
                    fTrimTicks = 0;
            }
            // Successive deltas use up the trim, while note-offs keep theirs and use up nothing.
            // With 1920 ticks to trim, a delta of 1000 becomes 0 and leaves 920; the next 1000
            // becomes 80 and ends the trim.
            if (fTrimTicks > 0 && kind != 0x80)
            {
                if (static_cast<uint32_t>(ticks) >= static_cast<uint32_t>(fTrimTicks))
                {
                    ticks -= fTrimTicks;
                    fTrimTicks = 0;
                }
                else
                {
                    fTrimTicks -= ticks;
                    ticks = 0;
                }
            }
            event.fPosition = ticks;
            fMidiRecording.fTracks[0].fEvents.push_back(event);
            fRecordedTicks += ticks;
            PlugWrap::cMidiEvent absolute = event;
            absolute.fPosition = fRecordedTicks;
            fRecordedEvents.push_back(absolute);
            const int beats = truncToInt32(static_cast<float>(fRecordedTicks) / kTicksPerQuarter + 1.0f);
            const float bar = get(fTimeSignRatioId) * 4.0f;
            const int bars = bar > 0.0f ? truncToInt32(beats / bar + 1.0f) : 1;
            set(fBeatLengthId, bars * bar);
            publishEvents();
        }
    }
    if (stopped || noteOffSeen)
        writeMidiText(stopped);
}

void cMidiRecordingWatch::writeMidiText(bool iStopped)
{
    std::vector<char> text;
    cMidiTrack& track = fMidiRecording.fTracks[0];
    if (!(iStopped && !fMidiRecording.hasNoteOn()))
    {
        if (get(fTrimBegSecsId) < 0.0f && !track.fEvents.empty())
            track.fEvents.front().fPosition = 0;
        if (iStopped && !(get(fTrimEndId) > 0.5f))
        {
            // A quarter of the position value, as recordings have always been padded.
            const int32_t quarter = truncToInt32(get(fPositionId) * 0.25f);
            // Rounds to the nearest 480, or up if that falls before the last event. A quarter of
            // 500 gives 480; with 490 ticks recorded it becomes 960, so the padding is 470.
            int32_t end = ((quarter + 240) / 480) * 480;
            if (end < fRecordedTicks)
                end = ((quarter + 479) / 480) * 480;
            if (end > fRecordedTicks)
                track.fEndPadding = static_cast<uint32_t>(end - fRecordedTicks);
        }
        cMidiParserWriteTextMem stream(text);
        fMidiRecording.write(&stream, 0, nullptr);
    }
    text.push_back('\0');
    // The store gets a different value first, so that a text equal to the previous one still
    // arrives as a change.
    fStore->setString(fTextId, "force notification", -1);
    fStore->setString(fTextId, text.data(), static_cast<int>(text.size()));
}
