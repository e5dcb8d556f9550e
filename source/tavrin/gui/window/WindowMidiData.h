#pragma once
// What the window keeps for its MIDI and beat procedures: the beat database, the e-drum filter
// maps the scripts made, the recorded-events buffer and the MIDI recording of the tick.

#include "MidiRecording.h"
#include "platform/audio/MidiFilterMapWithModel.h"
#include "tavrin/beats/BeatsDB.h"

#include <memory>
#include <vector>

class cWindowMidiData
{
public:
    explicit cWindowMidiData(const Model::tStore& iStore) : fStore(iStore) {}

    cBeatsDB& getBeatsDB() { return fBeatsDB; }
    std::vector<std::shared_ptr<cMidiFilterMapWithModel>>& getFilterMaps() { return fMidiFilterMaps; }
    std::vector<PlugWrap::cMidiEvent>& getRecordedEvents() { return fRecordedEvents; }

    // Step 7 of the tick.
    void watchTransportAndRecord()
    {
        if (!fRecording)
            fRecording = std::make_unique<cMidiRecordingWatch>(fStore, fRecordedEvents);
        fRecording->tick();
    }
    // Step 16 of the tick: every filter map takes its queued parameter changes.
    void deliverFilterMapNotifications()
    {
        for (const std::shared_ptr<cMidiFilterMapWithModel>& map : fMidiFilterMaps)
            map->deliverNotifications();
    }

private:
    Model::tStore fStore;
    cBeatsDB fBeatsDB{true};
    std::vector<std::shared_ptr<cMidiFilterMapWithModel>> fMidiFilterMaps;
    std::vector<PlugWrap::cMidiEvent> fRecordedEvents;
    std::unique_ptr<cMidiRecordingWatch> fRecording;
};
