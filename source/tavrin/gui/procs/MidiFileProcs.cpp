// The scripts' MIDI file procedures: MIDI files between resources, hex text in Model strings, Lua
// tables, beat records and the sequencer patterns of the MIDI players; the pattern transformer,
// the e-drum filter maps and the key-trigger records.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WindowMidiData.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/Exceptions.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "tavrin/TavrinMIDIUtils/FilterAndUpdate.h"
#include "tavrin/TavrinMIDIUtils/MidiLuaTable.h"
#include "tavrin/TavrinMIDIUtils/MidiVocabulary.h"
#include "tavrin/TavrinMIDIUtils/SequencerData.h"

#include <algorithm>

using QVR::GUI::procArg;

namespace
{
    typedef Lua::LuaValueList tArgs;

    // Optional trailing arguments count only when the call has them (nil counts as absent).
    bool hasArg(const tArgs& iArguments, size_t iPosition)
    {
        return iArguments.size() > iPosition && !iArguments[iPosition].isNil();
    }
    using QVR::GUI::textArg;
    int64_t int64Arg(const tArgs& iArguments, size_t iPosition) { return procArg(iArguments, iPosition).asInteger(); }
    bool flag(const tArgs& iArguments, size_t iPosition) { return procArg(iArguments, iPosition).asBoolean(); }
    // A call that leaves the slot out, or passes nil, means slot 1.
    unsigned slotArg(const tArgs& iArguments, size_t iPosition)
    {
        return hasArg(iArguments, iPosition) ? static_cast<unsigned>(int64Arg(iArguments, iPosition)) : 1u;
    }

    // Objects are found by name, never declared; a missing one is an error and nothing is written.
    int requireObject(const Model::tStore& iStore, const char* iProc, const std::string& iName)
    {
        const int id = iStore->find(iName.c_str());
        if (id < 0)
            THROW(std::runtime_error(std::string(iProc) + ": no such Model object " + iName));
        return id;
    }

    // Going through c_str() cuts the value at its first zero byte, so a terminator stored along
    // with the text does not reach the hex parser.
    std::string storedText(const Model::tStore& iStore, int iId)
    {
        std::string value;
        iStore->getString(iId, value);
        return std::string(value.c_str());
    }

    // data() of an empty vector may be null, so zero bytes are written as an empty text with
    // length 0. The count is in bytes, not elements.
    void setBytes(const Model::tStore& iStore, int iId, const void* iBytes, size_t iCount)
    {
        if (iCount == 0)
            iStore->setString(iId, "", 0);
        else
            iStore->setString(iId, iBytes, static_cast<int>(iCount));
    }

    // The common way from a file to a player's pattern: the file is turned into player data, which
    // is then written to the Model under the player's name and slot. iWithMeta is handed through
    // to that last step.
    void writePattern(const Model::tStore& iStore, const cMidiFile& iFile, const std::string& iPlayer, unsigned iSlot,
                      bool iWithMeta)
    {
        cMidiPlayerData data;
        iFile.toMidiPlayerData(data);
        MidiPlayerDataToModel(data, iStore, iPlayer, iSlot, iWithMeta);
    }

    // The read status is not passed on, so callers judge the result by whether it has tracks. An
    // empty text skips the parser and gives a default file.
    cMidiFile fileFromHex(const std::string& iText)
    {
        cMidiFile file;
        if (!iText.empty())
            midiFileFromHex(iText, file);
        return file;
    }

    // Beats per minute, a tempo of 0 counting as 1 microsecond per quarter.
    float bpmOf(const cMidiFile& iFile)
    {
        const uint32_t tempo = static_cast<uint32_t>(iFile.fTempo);
        // 500000 microseconds per quarter give 120 beats per minute. Without the substitute for 0
        // this would divide by zero.
        return static_cast<float>(60000000.0 / (tempo == 0 ? 1u : tempo));
    }

    // An index outside the list gives null and no error; the callers then carry on without
    // mapping. The pointer is borrowed from the window's list, so it is good only while the list
    // keeps the map.
    cMidiFilterMapWithModel* filterMapAt(cLuaGGUIWindow& iWindow, int64_t iIndex)
    {
        auto& maps = iWindow.getMidiData().getFilterMaps();
        return iIndex >= 0 && iIndex < static_cast<int64_t>(maps.size()) ? maps[static_cast<size_t>(iIndex)].get()
                                                                          : nullptr;
    }

    void saveUserFile(const std::string& iPath, const std::vector<uint8_t>& iBytes)
    {
        QVR::GUI::requireServices()->saveRawResource("user", iPath.c_str(), false, iBytes.data(), iBytes.size(), false);
    }

    void procAnalyzeTextMidi(cLuaGGUIWindow&, const tArgs& iArguments, tArgs& oResults)
    {
        const std::string& hex = textArg(iArguments, 1);
        cMidiFile file;
        cBeatAnalysis analysis;
        // An empty or unreadable text skips the analysis and leaves the result as constructed, so
        // the single test of fValid below covers those cases as well as an analysis that found
        // nothing usable.
        if (!hex.empty() && midiFileFromHex(hex, file) == cMidiFile::kReadOk)
            analyzeBeat(analysis, file, 16, 2);
        // The fallback has the same eight results in the same order as a real analysis, so a
        // script can read them without asking whether the text could be analysed. A change to one
        // list must be made in the other too.
        if (!analysis.fValid)
        {
            oResults = {0.5f, 1.0f, 0.5f, "HH", "Snare", 1536, 1536, 1536};
            return;
        }
        // With type 2 the pattern is taken from the ride's slots instead of the hi-hat's; the type
        // name among the results tells the script which of them it got.
        const int hiHat = analysis.fHiHatType == 2 ? eDrumCategory_ride : eDrumCategory_hiHat;
        oResults = {analysis.fSwing,
                    analysis.fOffBeatDensity,
                    analysis.fIntensity,
                    hiHatTypeName(analysis.fHiHatType),
                    snareTypeName(analysis.fSnareType),
                    drumPatternBits(analysis.fSlots[hiHat].data()),
                    drumPatternBits(analysis.fSlots[eDrumCategory_snare].data()),
                    drumPatternBits(analysis.fSlots[eDrumCategory_kick].data())};
    }

    void procCreateMidiFilterMap(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        auto& maps = iWindow.getMidiData().getFilterMaps();
        // New maps go to the end because the position is the handle scripts pass back: the first
        // map gets 0, the third gets 2. Inserting elsewhere would make handles already given out
        // point to other maps.
        maps.push_back(
            std::make_shared<cMidiFilterMapWithModel>(iWindow.getStore(), textArg(iArguments, 1) + "_", textArg(iArguments, 2)));
        oResults.push_back(static_cast<double>(maps.size() - 1));
    }

    void procFilterMapMidiFile(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        const char* const kProc = "filterMapMidiFile";
        const Model::tStore& store = iWindow.getStore();
        const int64_t index = int64Arg(iArguments, 1);
        // The object ids are resolved before the first write, so a missing object ends the call
        // with the Model unchanged.
        const int source = requireObject(store, kProc, textArg(iArguments, 2));
        const int destination = requireObject(store, kProc, textArg(iArguments, 3));
        const int lengthId = requireObject(store, kProc, textArg(iArguments, 4) + "_LengthPPQ");
        const bool keyMapOnly = flag(iArguments, 5);
        // Both an absent argument and an empty name mean that no copy is wanted; -1 stands for
        // that further down.
        const int copy = hasArg(iArguments, 6) && !textArg(iArguments, 6).empty()
                             ? requireObject(store, kProc, textArg(iArguments, 6))
                             : -1;
        const float length = store->getFloat(lengthId);
        std::vector<PlugWrap::cMidiEvent> events;
        Model::readMidiEventArray(store, source, events);
        // Written before the filter runs, because processEvents works on the same vector: the copy
        // object gets the events as they were read.
        if (copy >= 0)
            setModelEvents(store, copy, events);
        // With an unknown index the events stay unfiltered but are still written to the
        // destination, so the call then acts as a plain copy.
        if (cMidiFilterMapWithModel* map = filterMapAt(iWindow, index))
        {
            // Outstanding notifications are delivered first, so that the filter does its work
            // after they have been handled.
            map->deliverNotifications();
            map->filter().processEvents(truncToInt32(length), events, keyMapOnly);
        }
        // The length goes back as it was read; the filter was given a truncated integer, so a
        // fraction is not lost here.
        store->setFloat(lengthId, length);
        setModelEvents(store, destination, events);
    }

    // One load with three outcomes. The mode is tested first, so "toHex" returns text whatever
    // further arguments there are; otherwise a player name in argument 4 sends the file to the
    // Model without a result, and a call without one gets a Lua table.
    void procLoadMidiFile(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults, const std::string& iMode)
    {
        const cMidiFile file(textArg(iArguments, 1).c_str(), textArg(iArguments, 2).c_str(), flag(iArguments, 3));
        // A file without tracks is reported as nil, here and for the table below, so a script can
        // tell it from real content.
        if (iMode == "toHex")
        {
            oResults.push_back(file.fTracks.empty() ? Lua::LuaValue() : Lua::LuaValue(midiFileToHex(file)));
            return;
        }
        if (hasArg(iArguments, 4))
        {
            writePattern(iWindow.getStore(), file, textArg(iArguments, 4), slotArg(iArguments, 5), true);
            return;
        }
        if (file.fTracks.empty())
        {
            oResults.push_back(Lua::LuaValue());
            return;
        }
        Lua::LuaValueMap table;
        MidiFileToLuaTable(file, table);
        oResults.push_back(Lua::LuaValue(std::move(table)));
    }

    void procLoadDbMidiToHex(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        if (!hasArg(iArguments, 1))
            return;
        cBeatsDB& db = iWindow.getMidiData().getBeatsDB();
        const int64_t index = int64Arg(iArguments, 1);
        // An invalid entry id, like a missing argument above, pushes no result at all, not even
        // nil. The id is narrowed only after it has been checked.
        if (db.isValidId(index))
            oResults.push_back(midiFileToHex(db.getEntry(static_cast<int32_t>(index)).MidiData));
    }

    void procMergeMidiOfAllPlugInstances(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const Model::tStore& store = iWindow.getStore();
        const int id = requireObject(store, "mergeMidiOfAllPlugInstances", textArg(iArguments, 1));
        // The number of stores is returned in every case, also when there is nothing to merge;
        // with a single store the object is left as it is.
        const int stores = store->getNumStores();
        oResults.push_back(stores);
        if (stores <= 1)
            return;
        std::vector<std::string> texts;
        store->getStringInAllStores(id, texts);
        cMidiFile merged;
        for (const std::string& stored : texts)
        {
            // Cut at the first zero byte, as in storedText; stores whose text is empty are
            // skipped.
            const std::string hex(stored.c_str());
            if (hex.empty())
                continue;
            const cMidiFile file = fileFromHex(hex);
            // The first file that has tracks is taken over whole, with everything else it carries;
            // later files add only their non-empty tracks. A file without tracks may land here
            // too, but the next one replaces it.
            if (merged.fTracks.empty())
                merged = file;
            else
                merged.appendNonEmptyTracks(file);
        }
        merged.mergeTracks(0xFFFF, true);
        // If no store supplied a track, nothing is written and the object keeps its text.
        if (!merged.fTracks.empty())
            store->setString(id, midiFileToHex(merged).c_str(), -1);
    }

    void procProcessMidiFile(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        const char* const kProc = "processMidiFile";
        // Starts from the full set of defaults, so the script's table needs to name only the
        // parameters it changes.
        tFilterAndUpdateParams params = filterAndUpdateDefaults();
        for (const auto& entry : procArg(iArguments, 1).asTable())
        {
            // Keys must be parameter names. A list-style table such as {0.5} has the number 1 as
            // its key, which gives -1 and fails like an unknown name, before the Model is touched.
            const int index =
                entry.first.type() == Lua::eLuaType_string ? filterAndUpdateParamIndex(entry.first.asString()) : -1;
            if (index < 0)
                THROW(std::runtime_error("processMidiFile paramparse Failed!"));
            params[static_cast<size_t>(index)] = static_cast<float>(entry.second.asNumber());
        }
        const Model::tStore& store = iWindow.getStore();
        const std::string& source = textArg(iArguments, 2);
        const unsigned sourceSlot = static_cast<unsigned>(int64Arg(iArguments, 3));
        const std::string& destination = textArg(iArguments, 4);
        const unsigned destinationSlot = static_cast<unsigned>(int64Arg(iArguments, 5));
        // All eight objects are looked up before the first write, so a missing one cannot leave
        // the destination half updated. Each source value is also read before its counterpart is
        // written, so the source and destination may be the same player.
        const int sourceTempo = requireObject(store, kProc, source + "_TempoBPM");
        const int sourceTimeSign = requireObject(store, kProc, source + "_TimeSign");
        const int sourceLength = requireObject(store, kProc, source + "_LengthPPQ");
        const int sourceEvents = requireObject(store, kProc, playerEventsName(source, sourceSlot));
        const int destinationTempo = requireObject(store, kProc, destination + "_TempoBPM");
        const int destinationTimeSign = requireObject(store, kProc, destination + "_TimeSign");
        const int destinationLength = requireObject(store, kProc, destination + "_LengthPPQ");
        const int destinationEvents = requireObject(store, kProc, playerEventsName(destination, destinationSlot));

        store->setFloat(destinationTempo, store->getFloat(sourceTempo));
        std::vector<uint32_t> timeSign;
        Model::readModelRawData(store, sourceTimeSign, timeSign);
        // The stored words are copied as they are, however many there are; the limits applied
        // below affect only what the transformer is given.
        setBytes(store, destinationTimeSign, timeSign.data(), timeSign.size() * sizeof(uint32_t));
        float length = store->getFloat(sourceLength);
        std::vector<PlugWrap::cMidiEvent> events;
        Model::readMidiEventArray(store, sourceEvents, events);
        int32_t numerator = 4, denominator = 4;
        // Word 0 is the numerator and word 1 the power of two of the denominator: 6 and 3 give
        // 6/8. Fewer than two words leave 4/4 in place.
        if (timeSign.size() >= 2)
        {
            numerator = static_cast<int32_t>(timeSign[0]);
            // The power comes from the Model: only the denominators 1 to 256 exist.
            denominator = 1 << std::clamp(static_cast<int32_t>(timeSign[1]), 0, 8);
        }
        // Works on the local length and events in place, so both are written to the destination
        // only after this call.
        FilterAndUpdate(&length, events, params.data(), numerator, denominator);
        store->setFloat(destinationLength, length);
        setModelEvents(store, destinationEvents, events);
    }

    void procSaveMidiFile(cLuaGGUIWindow&, const tArgs& iArguments, tArgs&)
    {
        cMidiFile file;
        LuaTableToMidiFile(procArg(iArguments, 3).asTable(), file);
        // The bytes are complete before anything is saved, so an exception during the conversion
        // leaves an existing resource alone. Unlike saveUserFile, this procedure lets the script
        // choose the domain.
        const std::vector<uint8_t> bytes = midiFileToBytes(file);
        QVR::GUI::requireServices()->saveRawResource(textArg(iArguments, 1).c_str(), textArg(iArguments, 2).c_str(), false,
                                                      bytes.data(), bytes.size(), false);
    }

    // Serves two procedures that both start from hex text in a Model object: one writes it to a
    // player as a pattern and returns facts about it, the other saves it as a user file and
    // returns nothing.
    void procTextMidiFile(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults, const std::string& iMode)
    {
        const bool fromHex = iMode == "fromHex";
        // Used for the error text when the object is missing, so it should agree with the names
        // registered at the end.
        const char* const proc = fromHex ? "saveMidiFileFromHex" : "setTextMidiFile";
        const Model::tStore& store = iWindow.getStore();
        // Argument 1 names the Model object that holds the hex text; it is not the text itself.
        cMidiFile file = fileFromHex(storedText(store, requireObject(store, proc, textArg(iArguments, 1))));
        if (!fromHex)
        {
            writePattern(store, file, textArg(iArguments, 2), slotArg(iArguments, 3), true);
            // The results are the time signature, the tempo and the first track's name, which is
            // empty for a file without tracks.
            oResults = {timeSignatureText(file), bpmOf(file),
                        file.fTracks.empty() ? std::string() : file.fTracks[0].getName()};
            return;
        }
        const std::string& path = textArg(iArguments, 2);
        const std::string trackName = hasArg(iArguments, 3) ? textArg(iArguments, 3) : std::string();
        const bool noTempo = hasArg(iArguments, 4) && flag(iArguments, 4);
        // -1 is the script's way to ask for no map. The track test guards fTracks[0] below.
        if (hasArg(iArguments, 5) && int64Arg(iArguments, 5) != -1 && !file.fTracks.empty())
            if (cMidiFilterMapWithModel* map = filterMapAt(iWindow, int64Arg(iArguments, 5)))
            {
                map->deliverNotifications();
                // Only the first track is mapped, and in the local copy of the file: the hex text
                // in the Model stays unmapped. The last argument is the one filterMapMidiFile
                // calls keyMapOnly.
                map->filter().processEvents(0, file.fTracks[0].fEvents, true);
            }
        // This track has no events of its own; it exists to carry the name to midiFileToBytes.
        cMidiTrack source;
        source.setName(trackName);
        // Without a name the flag stays off, so the empty name of the source track is not asked
        // for.
        int flags = trackName.empty() ? 0 : cMidiFile::kNameFromSource;
        if (noTempo)
            flags |= cMidiFile::kNoTempo | cMidiFile::kNoTimeSignature;
        saveUserFile(path, midiFileToBytes(file, flags, &source));
    }

    void procSaveMidiFileFromEvents(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        const char* const kProc = "saveMidiFileFromEvents";
        const Model::tStore& store = iWindow.getStore();
        const std::string& player = textArg(iArguments, 1);
        const unsigned slot = static_cast<unsigned>(int64Arg(iArguments, 2));
        const std::string& path = textArg(iArguments, 3);
        cMidiTrack source;
        source.setName(textArg(iArguments, 4));
        const bool noTempo = hasArg(iArguments, 5) && flag(iArguments, 5);
        // The object lookups are mixed with the reads here, which is harmless because the Model is
        // not written; a missing object throws before the file is saved.
        const float length = store->getFloat(requireObject(store, kProc, player + "_LengthPPQ"));
        const float tempo = store->getFloat(requireObject(store, kProc, player + "_TempoBPM"));
        std::vector<uint32_t> words;
        Model::readModelRawData(store, requireObject(store, kProc, player + "_TimeSign"), words);
        std::vector<PlugWrap::cMidiEvent> events;
        Model::readMidiEventArray(store, requireObject(store, kProc, playerEventsName(player, slot)), events);
        cMidiFile file;
        // The Model's words are unsigned and the converter takes signed ones, so they are
        // converted one by one. An object without words gives an empty list.
        sequencerEventsToMidiFile(events, file, tempo, length, std::vector<int32_t>(words.begin(), words.end()));
        saveUserFile(path, midiFileToBytes(file, noTempo ? 14 : cMidiFile::kNameFromSource, &source));
    }

    void procSendMidiEvent(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        const Model::tStore& store = iWindow.getStore();
        const int id = requireObject(store, "sendMidiEvent", textArg(iArguments, 1));
        std::vector<PlugWrap::cMidiEvent> events;
        // The event joins those already in the object: the list is read, extended by one and
        // written back whole.
        Model::readMidiEventArray(store, id, events);
        PlugWrap::cMidiEvent event;
        // Keeps the low 32 bits, so -1 and 4294967295 give the same position. The three bytes
        // below keep their low 8 bits in the same way: 316 becomes 60.
        event.fPosition = static_cast<int32_t>(static_cast<uint32_t>(int64Arg(iArguments, 2)));
        event.fStatus = static_cast<uint8_t>(int64Arg(iArguments, 3));
        event.fData1 = static_cast<uint8_t>(int64Arg(iArguments, 4));
        event.fData2 = static_cast<uint8_t>(int64Arg(iArguments, 5));
        if (hasArg(iArguments, 6))
            if (cMidiFilterMapWithModel* map = filterMapAt(iWindow, int64Arg(iArguments, 6)))
            {
                map->deliverNotifications();
                // Mapping is tried on a copy, so the event is stored with the script's own data
                // bytes; what counts here is whether the map accepts it.
                PlugWrap::cMidiEvent mapped = event;
                // A refused event is not dropped but moved to the last MIDI channel: status 0x99,
                // a note-on on channel 10, becomes 0x9F on channel 16.
                if (!map->filter().mapEvent(mapped))
                    event.fStatus |= 0x0F;
            }
        events.push_back(event);
        setModelEvents(store, id, events);
    }

    void procSetDbMidiFile(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        cBeatsDB& db = iWindow.getMidiData().getBeatsDB();
        const int64_t index = int64Arg(iArguments, 1);
        // An invalid entry leaves the player untouched and returns nothing, so a script can tell
        // it by the missing results.
        if (!db.isValidId(index))
            return;
        const cMidiFile& file = db.getEntry(static_cast<int32_t>(index)).MidiData;
        writePattern(iWindow.getStore(), file, textArg(iArguments, 2), slotArg(iArguments, 3), true);
        oResults = {timeSignatureText(file), bpmOf(file)};
    }

    void procSetKeyTrig(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        const Model::tStore& store = iWindow.getStore();
        const int id = requireObject(store, "setKeyTrig", textArg(iArguments, 1));
        std::vector<Model::tKeyTrigRecord> records;
        Model::readKeyTrigArray(store, id, records);
        // Zeroed first, so the bytes for which the call has no argument are 0.
        Model::tKeyTrigRecord record{};
        record[0] = static_cast<uint8_t>(int64Arg(iArguments, 2));
        // Byte i comes from argument i + 2, since the object's name is argument 1 and byte 0 was
        // taken from argument 2. With four arguments after the procedure's name, bytes 1 and 2
        // come from arguments 3 and 4, and the loop ends there. Arguments beyond the record's size
        // are ignored.
        for (size_t i = 1; i < record.size() && i + 2 < iArguments.size(); ++i)
            record[i] = static_cast<uint8_t>(int64Arg(iArguments, i + 2));
        records.push_back(record);
        setBytes(store, id, records.data(), records.size() * sizeof(Model::tKeyTrigRecord));
    }

    void procSetMidiFile(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        cMidiFile file;
        LuaTableToMidiFile(procArg(iArguments, 1).asTable(), file);
        // Meta data is written unless the script passes false; the other procedures here that
        // write a pattern have no such choice.
        const bool withMeta = !hasArg(iArguments, 4) || flag(iArguments, 4);
        writePattern(iWindow.getStore(), file, textArg(iArguments, 2), slotArg(iArguments, 3), withMeta);
    }

    void procSetRecordedMidiEventsFromMidiText(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        const Model::tStore& store = iWindow.getStore();
        // Looked up before the window's list is cleared, so a missing object leaves the recorded
        // events as they were.
        const int id = requireObject(store, "setRecordedMidiEventsFromMidiText", "RecordedMidiEvents");
        cMidiFile file;
        const bool read = midiFileFromHex(textArg(iArguments, 1), file) == cMidiFile::kReadOk;
        std::vector<PlugWrap::cMidiEvent>& recorded = iWindow.getMidiData().getRecordedEvents();
        // Cleared whatever the text holds: an unreadable text or one without tracks therefore
        // empties both the window's list and the Model object, and old events do not linger.
        recorded.clear();
        if (read && !file.fTracks.empty())
        {
            uint32_t tick = 0;
            for (PlugWrap::cMidiEvent event : file.fTracks[0].fEvents)
            {
                // Positions in the track are distances from the event before, while the recording
                // holds running totals: 0, 480, 240 become 0, 480, 720. The loop variable is a
                // copy, so the file itself keeps its distances. The sum is unsigned, so a very
                // long track wraps around instead of overflowing a signed number.
                tick += static_cast<uint32_t>(event.fPosition);
                event.fPosition = static_cast<int32_t>(tick);
                recorded.push_back(event);
            }
        }
        setModelEvents(store, id, recorded);
    }

    void procSetTrigPresetMidi(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        const char* const kProc = "setTrigPresetMidi";
        // The constructor gets argument 2 before argument 1, the reverse of loadMidiFile's order.
        const cMidiFile file(textArg(iArguments, 2).c_str(), textArg(iArguments, 1).c_str(), flag(iArguments, 3));
        const std::string& player = textArg(iArguments, 4);
        const std::string& suffix = textArg(iArguments, 5);
        const uint8_t note = static_cast<uint8_t>(int64Arg(iArguments, 6));
        const uint8_t accent = static_cast<uint8_t>(int64Arg(iArguments, 7));
        const int64_t threshold = int64Arg(iArguments, 8);
        // A file without tracks ends the call quietly, before the objects are looked up, so the
        // player keeps its pattern.
        if (file.fTracks.empty())
            return;
        const Model::tStore& store = iWindow.getStore();
        const int lengthId = requireObject(store, kProc, player + "_LengthPPQ");
        const int tempoId = requireObject(store, kProc, player + "_TempoBPM");
        const int eventsId = requireObject(store, kProc, player + "_" + suffix);
        std::vector<PlugWrap::cMidiEvent> events = file.fTracks[0].fEvents;
        uint32_t tick = 0;
        for (PlugWrap::cMidiEvent& event : events)
        {
            // Every event gets one of two notes by its second data byte. With note 36, accent 38
            // and threshold 100, a value of 100 gives 38 and 99 gives 36; an accent of 0 turns the
            // distinction off.
            event.fData1 = accent != 0 && event.fData2 >= threshold ? accent : note;
            tick += static_cast<uint32_t>(event.fPosition);
            event.fPosition = static_cast<int32_t>(tick);
        }
        // Rounded up to a multiple of 1920 that lies beyond the last event: tick 1919 gives 1920,
        // but tick 1920 gives 3840. A track without events still gets 1920, so the length is not
        // 0.
        store->setFloat(lengthId, static_cast<float>((tick / 1920 + 1) * 1920));
        // A fixed tempo, whatever the file says.
        store->setFloat(tempoId, 60.0f);
        setModelEvents(store, eventsId, events);
    }
}

namespace QVR::GUI::ProcGroups
{
    void addMidiFileProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        auto bind = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        typedef void (*tModeProc)(cLuaGGUIWindow&, const tArgs&, tArgs&, const std::string&);
        cLuaGGUIWindow* window = &iWindow;
        auto withText = [window](tModeProc iHandler, std::string iText) -> tProcHandler {
            // Window pointer, function and mode text are captured by value, because the handler is
            // called long after this function has returned. The window itself is not owned, so it
            // must outlive its handlers.
            return [window, iHandler, iText](const tArgs& iArguments, tArgs& oResults) {
                iHandler(*window, iArguments, oResults, iText);
            };
        };
        ioHandlers.add("analyzeTextMidi", bind(procAnalyzeTextMidi));
        ioHandlers.add("createMidiFilterMap", bind(procCreateMidiFilterMap));
        ioHandlers.add("filterMapMidiFile", bind(procFilterMapMidiFile));
        ioHandlers.add("loadMidiFile", withText(procLoadMidiFile, ""));
        // The mode text must match the comparison in the procedure exactly: any other text
        // silently selects the other behaviour. The same holds for "fromHex" below.
        ioHandlers.add("loadMidiFileToHex", withText(procLoadMidiFile, "toHex"));
        ioHandlers.add("loadDbMidiToHex", bind(procLoadDbMidiToHex));
        ioHandlers.add("mergeMidiOfAllPlugInstances", bind(procMergeMidiOfAllPlugInstances));
        ioHandlers.add("processMidiFile", bind(procProcessMidiFile));
        ioHandlers.add("saveMidiFile", bind(procSaveMidiFile));
        ioHandlers.add("setTextMidiFile", withText(procTextMidiFile, ""));
        ioHandlers.add("saveMidiFileFromHex", withText(procTextMidiFile, "fromHex"));
        ioHandlers.add("saveMidiFileFromEvents", bind(procSaveMidiFileFromEvents));
        ioHandlers.add("sendMidiEvent", bind(procSendMidiEvent));
        ioHandlers.add("setDbMidiFile", bind(procSetDbMidiFile));
        ioHandlers.add("setKeyTrig", bind(procSetKeyTrig));
        ioHandlers.add("setMidiFile", bind(procSetMidiFile));
        ioHandlers.add("setRecordedMidiEventsFromMidiText", bind(procSetRecordedMidiEventsFromMidiText));
        ioHandlers.add("setTrigPresetMidi", bind(procSetTrigPresetMidi));
    }
}
