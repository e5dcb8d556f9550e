#pragma once
// The GUI tick's watch of the host transport and its MIDI recording: whether the host position
// still moves and time stamps still arrive, and, while the scripts set "RecordingMidi", the events
// the audio side leaves in the store's MIDI scratch pad, recorded at 1920 ticks per quarter note
// into an event list ("RecordedMidiEvents") and a MIDI file as hex text ("RecordedMidiText").

#include "platform/common/MidiEvent.h"
#include "platform/common/Model.h"
#include "tavrin/TavrinMIDIUtils/MidiFile.h"

#include <vector>

class cMidiRecordingWatch
{
public:
    // The recorded events are the window's buffer, shared with the procedures.
    cMidiRecordingWatch(const Model::tStore& iStore, std::vector<PlugWrap::cMidiEvent>& ioRecordedEvents);

    // One tick: transport watch, recording edge, scratch-pad events, and the MIDI text when a
    // recording stops or a note-off was recorded.
    void tick();

    const cMidiFile& getRecording() const { return fMidiRecording; }

private:
    float get(int iId) const { return fStore->getFloat(iId); }
    void set(int iId, float iValue) { fStore->setFloat(iId, iValue); }
    void publishEvents();
    void writeMidiText(bool iStopped);

    Model::tStore fStore;
    std::vector<PlugWrap::cMidiEvent>& fRecordedEvents;
    int fTimeStampId, fSampleRateId, fHostTempoId, fHostPositionId, fHostIsPlayingId, fHostIsDrivingId;
    int fTimeSignRatioId, fRecordingMidiId, fStopOnRewindId, fStopOnHostStopId, fTrimBegSecsId, fTrimEndId;
    int fPositionId, fBeatLengthId, fEventsId, fTextId;

    float fLastHostPosition = -1.0f;
    float fLastTimeStamp = 0.0f;
    int fTransportCountdown = 4;
    bool fHostPlayingSeen = false;
    bool fRecordingOn = false;
    bool fAwaitFirstEvent = true;
    float fStartTimeStamp = 0.0f;
    float fStartHostPosition = 0.0f;
    int32_t fTrimTicks = 0;
    int32_t fRecordedTicks = 0;
    cMidiFile fMidiRecording;
};
