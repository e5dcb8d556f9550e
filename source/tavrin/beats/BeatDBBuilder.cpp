#include "BeatDBBuilder.h"

#include "platform/audio/EdrumMappingFilter.h"
#include "platform/common/CsvTable.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "tavrin/TavrinMIDIUtils/MidiVocabulary.h"
#include "tavrin/TavrinMIDIUtils/SequencerData.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/lua/LuaWithModelConnection.h"

#include <set>

namespace
{
    const char* const kKeyMapDomain = "extmidi";
    const char* const kKeyMapMarker = "MAP_KeyMap";

}

void parseBeatStem(const std::string& iStem, cBeatPathInfo& ioInfo)
{
    std::string* parts[3] = {&ioInfo.Group, &ioInfo.Variant, &ioInfo.Category};
    for (std::string* part : parts)
        part->clear();
    int current = 0;
    for (size_t i = 0; i < iStem.size(); ++i)
    {
        if (iStem[i] == '_' && i + 2 < iStem.size() && iStem[i + 2] == '_')
        {
            const char letter = iStem[i + 1];
            if (letter == 'G' || letter == 'V' || letter == 'C' || letter == 'F')
            {
                if (letter == 'G')
                    ioInfo.IsMainVariant = true;
                else if (letter == 'F')
                    ioInfo.IsFill = true;
                else
                    current = letter == 'V' ? 1 : 2;
                i += 2;
                continue;
            }
        }
        if (parts[current]->size() < kBeatNamePartLimit)
            *parts[current] += iStem[i];
    }
    for (std::string* part : parts)
        trimSpaces(*part);
}

cBeatPathInfo parseBeatPath(const std::string& iPath)
{
    cBeatPathInfo info;
    const size_t firstSlash = iPath.find('/');
    const size_t lastSlash = iPath.rfind('/');
    info.TopFolder = firstSlash == std::string::npos ? iPath : iPath.substr(0, firstSlash);
    info.FileName = lastSlash == std::string::npos ? iPath : iPath.substr(lastSlash + 1);
    info.Stem = info.FileName.substr(0, info.FileName.find(".mid"));
    parseBeatStem(info.Stem, info);
    if (info.TopFolder.find("PWMP") != std::string::npos)
    {
        const size_t underscore = info.TopFolder.find('_');
        info.ProductId = info.TopFolder.substr(0, underscore);
        info.Library = underscore == std::string::npos ? info.TopFolder : info.TopFolder.substr(underscore + 1);
        info.IsWhitelisted = false;
    }
    else
    {
        info.Library = info.TopFolder.find(".mid") != std::string::npos ? std::string() : info.TopFolder;
        info.IsWhitelisted = true;
    }
    return info;
}

std::string packKeyMapPath(const std::string& iPath)
{
    const size_t slash = iPath.find('/');
    if (slash == std::string::npos)
        return std::string();
    const std::string top = iPath.substr(0, slash);
    return top + "/" + top + ".PW2Map";
}

std::string keyMapChunk(const std::string& iKeyMapText)
{
    // Key maps come with downloaded packs: the bracket level grows until the text holds neither
    // the opener nor the closer of that level and does not end in the closer's first half.
    std::string level;
    auto clashes = [&] {
        const std::string half = "]" + level;
        return iKeyMapText.find("[" + level + "[") != std::string::npos ||
               iKeyMapText.find(half + "]") != std::string::npos ||
               (iKeyMapText.size() >= half.size() &&
                iKeyMapText.compare(iKeyMapText.size() - half.size(), half.size(), half) == 0);
    };
    while (clashes())
        level += '=';
    return "return unserializeNoThrow([" + level + "[" + iKeyMapText + "]" + level + "])";
}

void applyPackKeyMap(const cCsvTable& iKitMap, const std::string& iPath, cMidiFile& ioMidi, tPackFilterMap& ioFilters,
                     iLuaWithModel& iLua, const Model::tStore& iStore, tPackKeyMapExists& ioExists)
{
    const std::string keyMapPath = packKeyMapPath(iPath);
    if (keyMapPath.empty())
        return;
    const std::shared_ptr<iTavrinGlobals> services = getTavrinGlobals();
    auto exists = ioExists.find(keyMapPath);
    if (exists == ioExists.end())
        exists = ioExists.emplace(keyMapPath, services->resourceExists(kKeyMapDomain, keyMapPath.c_str(), false)).first;
    if (!exists->second)
        return;

    std::shared_ptr<pQZMidiFilterEdrummingandCustomMapping>& filter = ioFilters[keyMapPath];
    if (!filter)
    {
        filter = std::make_shared<pQZMidiFilterEdrummingandCustomMapping>(iStore, "");
        (*filter)->loadKitMap(iKitMap);
        (*filter)->setParam(244, 44100.0f);  // MAP_Internal_SampleRate
        (*filter)->setParam(203, 0.0f);      // MAP_CCHihat_ChickSensitivity
        (*filter)->setParam(204, 0.0f);      // MAP_CCHihat_SplashSensitivity
        (*filter)->setParam(215, 0.0f);      // MAP_CCLearnActive
        (*filter)->setParam(242, 0.0f);      // MAP_Internal_NoProcessing
        std::string text;
        services->getTextResource(kKeyMapDomain, keyMapPath.c_str(), true, text);
        Lua::LuaValueList results;
        iLua.doString(results, keyMapChunk(text), "", true, "luaErrorFunc");
        if (!results.empty() && !results[0].isNil())
            for (const auto& entry : results[0].asTable())
            {
                const std::string& key = entry.first.asString();
                if (key.find(kKeyMapMarker) == std::string::npos)
                    continue;
                int index = 0;
                parseInt(key.substr(key.size() >= 3 ? key.size() - 3 : 0), index);
                (*filter)->setParam(index, static_cast<float>(entry.second.asInteger()));
            }
    }
    if (ioMidi.fTracks.empty())
        return;
    std::vector<PlugWrap::cMidiEvent>& events = ioMidi.fTracks[0].fEvents;
    uint32_t frames = 0;
    for (const PlugWrap::cMidiEvent& event : events)
        frames += static_cast<uint32_t>(event.fPosition);
    (*filter)->processEvents(static_cast<int32_t>(frames), events, false);
}

void buildBeatDB(const Model::tStore& iStore, iLuaWithModel& iLua, const std::string& iKitMapCsv, cBeatsDB& ioTarget,
                 const std::string& iDomain, bool iFlat)
{
    const std::shared_ptr<iTavrinGlobals> services = getTavrinGlobals();
    std::vector<std::string> files;
    services->getFlatFileList(iDomain.c_str(), "mid", iFlat, true, false, files);
    LOG_INFO("buildBeatDB: Found %d midi files in %s domain", static_cast<int>(files.size()), iDomain.c_str());
    const cCsvTable kitMap(iKitMapCsv.c_str(), static_cast<int>(iKitMapCsv.size()), ',', '"', '\r', '\n');
    tPackFilterMap filters;
    tPackKeyMapExists exists;
    std::set<std::string> contentKeys;
    for (size_t i = 0; i < files.size(); ++i)
    {
        const std::string& path = files[i];
        if (i % 100 == 0)
            LOG_INFO("Midi scan %.02f%% complete.", (i + 1) * 100.0 / static_cast<double>(files.size()));
        const cBeatPathInfo info = parseBeatPath(path);
        const cMidiFile midi(iDomain.c_str(), path.c_str(), iFlat);
        cBeatAnalysis analysis;
        analyzeBeat(analysis, midi, 16, 2);
        if (!analysis.fValid)
            continue;
        cBeatsDBEntry entry;
        entry.FileName = info.FileName;
        entry.Group = info.Group;
        entry.Variant = info.Variant;
        entry.IsMainVariant = info.IsMainVariant;
        entry.Library = info.Library;
        entry.ProductId = info.ProductId;
        entry.Category = info.Category;
        entry.TimeSign = timeSignatureText(midi);
        // A tempo of 0 microseconds per quarter would be infinite: 120 stands in.
        entry.Tempo = midi.fTempo == 0 ? 120.0f : static_cast<float>(60000000.0 / static_cast<uint32_t>(midi.fTempo));
        entry.IsBeat = !info.IsFill;
        entry.IsFill = info.IsFill;
        entry.Swing = analysis.fSwing;
        entry.Complexity = analysis.fOffBeatDensity;
        entry.Intensity = analysis.fIntensity;
        entry.HH_Type = analysis.fHiHatType;
        entry.SN_Type = analysis.fSnareType;
        entry.HH_Vel = drumPatternBits(
            analysis.fSlots[analysis.fHiHatType == 2 ? eDrumCategory_ride : eDrumCategory_hiHat].data());
        entry.SN_Vel = drumPatternBits(analysis.fSlots[eDrumCategory_snare].data());
        entry.KK_Vel = drumPatternBits(analysis.fSlots[eDrumCategory_kick].data());
        entry.IsWhitelisted = info.IsWhitelisted;
        entry.MidiData = midi;
        if (iDomain == kKeyMapDomain)
            applyPackKeyMap(kitMap, path, entry.MidiData, filters, iLua, iStore, exists);
        const std::vector<uint8_t> bytes = midiFileToBytes(midi);
        entry.MidiMD5 = md5Hex(bytes.data(), bytes.size());
        if (contentKeys.insert(entry.MidiMD5 + entry.FileName).second)
            ioTarget.addEntry(entry);
        else
            LOG_INFO("Found duplicate midi file %s", path.c_str());
    }
    LOG_INFO("Midi scan 100%% complete.");
}

void refreshBeatsCsv(cBeatsDB& ioDatabase, const Model::tStore& iStore, iLuaWithModel& iLua,
                     const std::string& iCsvPath, const std::string& iDomain, const std::string& iKitMapCsv)
{
    LOG_INFO("Refreshing midi db");
    cBeatsDB scanned(false);
    buildBeatDB(iStore, iLua, iKitMapCsv, scanned, iDomain, false);
    for (int32_t id = ioDatabase.getCount() - 1; id >= 0; --id)
    {
        const cBeatsDBEntry& entry = ioDatabase.getEntry(id);
        if (entry.ProductId.empty() && entry.Library != "Recording")
            ioDatabase.removeEntry(id);
    }
    ioDatabase.rebuildGroupIndex();
    for (const cBeatsDBEntry& entry : scanned.getEntries())
        ioDatabase.addEntry(entry);
    scanned.writeMidiDbCsv("user", iCsvPath, false);
}
