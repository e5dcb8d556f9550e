/*
 * Converts MIDI files to a flat, sorted event list at 1920 ticks per quarter and back, stores that
 * list in the model and derives beat statistics from it. toMidiPlayerData() turns deltas into
 * absolute ticks, and sequencerEventsToMidiFile() turns such ticks into deltas at the file's
 * division. analyzeBeat() works on the converted list, so its step grid does not depend on the
 * division. The pattern and curve functions at the end depend on their arguments alone.
 */
#include "SequencerData.h"

#include "MidiFile.h"
#include "MidiVocabulary.h"
#include "platform/common/Exceptions.h"
#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace
{
    // A file division of 0 would give an infinite tick scale, a tempo of 0 an infinite tempo.
    constexpr uint16_t kFallbackDivision = 960;
    constexpr uint32_t kFallbackTempo = 500000;

    double divisionOf(const cMidiFile& iFile) { return iFile.fDivision == 0 ? kFallbackDivision : iFile.fDivision; }
}

void cMidiFile::toMidiPlayerData(cMidiPlayerData& oData) const
{
    const uint32_t tempo = static_cast<uint32_t>(fTempo) == 0 ? kFallbackTempo : static_cast<uint32_t>(fTempo);
    oData.fTempo = static_cast<float>(60000000.0 / static_cast<double>(tempo));
    oData.fTimeSign = {fTimeSignNumerator, fTimeSignDenominatorPower, fClocksPerClick, fThirtySecondsPerQuarter};
    oData.fEvents.clear();
    size_t count = 0;
    for (const cMidiTrack& track : fTracks)
        count += track.fEvents.size();
    oData.fEvents.reserve(count);

    const double scale = 1920.0 / divisionOf(*this);
    int32_t length = 0;
    for (const cMidiTrack& track : fTracks)
    {
        double total = 0.0;
        for (const PlugWrap::cMidiEvent& event : track.fEvents)
        {
            // The sum stays unrounded, so errors do not add up: at division 1000 ten deltas of 1
            // reach 19.2 and land on tick 19, where rounding each 1.92 would give 20.
            total += static_cast<uint32_t>(event.fPosition) * scale;
            PlugWrap::cMidiEvent out = event;
            out.fPosition = truncToInt32(total + 0.5);
            oData.fEvents.push_back(out);
        }
        length = std::max(length, truncToInt32(total + track.fEndPadding * scale + 0.5));
    }
    std::sort(oData.fEvents.begin(), oData.fEvents.end(), compareMidiEvents);

    // A quarter of a bar in ticks: 1920 for 4/4, 1440 for 3/4. A numerator of 0 or less gives no
    // usable unit.
    const int32_t unit = truncToInt32(fTimeSignNumerator / std::ldexp(1.0, fTimeSignDenominatorPower) * 1920.0);
    if (unit <= 0)
        length = 0;
    else
    {
        // A track end near the largest tick would round up past it: the length stays the last
        // whole number of units that fits.
        const int64_t units = truncToInt32(static_cast<float>(length) / static_cast<float>(unit) + 0.95f);
        // Adding 0.95 rounds up unless the excess is under a twentieth of a unit. In 4/4 a length
        // of 7700 gives 4.96, so 4 units or 7680, while 7800 gives 5.01 and becomes 9600.
        length = static_cast<int32_t>(std::min<int64_t>(units, INT32_MAX / unit) * unit);
    }
    oData.fLength = length;
    while (!oData.fEvents.empty() && oData.fEvents.back().fPosition > length)
        oData.fEvents.pop_back();
}

void sequencerEventsToMidiFile(const std::vector<PlugWrap::cMidiEvent>& iEvents, cMidiFile& ioFile, float iTempo,
                               float iLength, const std::vector<int32_t>& iTimeSign)
{
    ioFile.fTempo = iTempo > 0.0f && std::isfinite(iTempo) ? truncToInt32(60000000.0 / iTempo + 0.5)
                                                           : static_cast<int32_t>(kFallbackTempo);
    ioFile.fTracks.emplace_back();
    if (iTimeSign.size() == 4)
    {
        ioFile.fTimeSignNumerator = iTimeSign[0];
        ioFile.fTimeSignDenominatorPower = iTimeSign[1];
        ioFile.fClocksPerClick = iTimeSign[2];
        ioFile.fThirtySecondsPerQuarter = iTimeSign[3];
    }
    const double scale = ioFile.fDivision / 1920.0;
    cMidiTrack& track = ioFile.fTracks.front();
    uint64_t previous = 0;
    for (const PlugWrap::cMidiEvent& event : iEvents)
    {
        // Relies on iEvents being in time order: the first event past the length ends the copy.
        if (event.fPosition > iLength)
            break;
        // Absolute positions are rounded before the difference is taken, so the deltas add up to
        // the rounded position. At division 960 ticks 1, 2 and 3 become 1, 1 and 2, stored as 1, 0
        // and 1.
        const double scaled = std::trunc(event.fPosition * scale + 0.5);
        const uint64_t absolute = scaled > 0.0 ? static_cast<uint64_t>(scaled) : 0;
        PlugWrap::cMidiEvent out = event;
        out.fPosition = static_cast<int32_t>(static_cast<uint32_t>(absolute - previous));
        track.fEvents.push_back(out);
        previous = absolute;
    }
    // Counted from the last copied event: at division 960, length 7680 and a last event at 5760
    // give 3840 - 2880 = 960.
    const double end = std::trunc(static_cast<double>(iLength) * scale + 0.5) - static_cast<double>(previous);
    track.fEndPadding = end > 0.0 ? static_cast<uint32_t>(std::min(end, 4294967295.0)) : 0;
}

std::string playerEventsName(const std::string& iPlayer, unsigned iSlot)
{
    return iPlayer + "_Events_" + std::to_string(iSlot);
}

// The events are stored as their raw bytes, so whatever reads the parameter depends on the layout
// of cMidiEvent. An empty vector is handled apart because its data() may be null.
void setModelEvents(const Model::tStore& iStore, int iId, const std::vector<PlugWrap::cMidiEvent>& iEvents)
{
    if (iEvents.empty())
        iStore->setString(iId, "", 0);
    else
        iStore->setString(iId, iEvents.data(), static_cast<int>(iEvents.size() * sizeof(PlugWrap::cMidiEvent)));
}

void MidiPlayerDataToModel(const cMidiPlayerData& iData, const Model::tStore& iStore, const std::string& iPlayer,
                           unsigned iSlot, bool iWithMeta)
{
    const int eventsId = iStore->find(playerEventsName(iPlayer, iSlot).c_str());
    const int lengthId = iStore->find((iPlayer + "_LengthPPQ").c_str());
    const int tempoId = iStore->find((iPlayer + "_TempoBPM").c_str());
    const int timeSignId = iStore->find((iPlayer + "_TimeSign").c_str());
    // Checked before the first write, so a missing parameter leaves the store as it was, even when
    // only events are wanted.
    if (eventsId < 0 || lengthId < 0 || tempoId < 0 || timeSignId < 0)
        THROW(std::runtime_error(std::string("MidiPlayerDataToModel: missing model parameter(s): ") + iPlayer));
    if (iWithMeta)
    {
        iStore->setFloat(lengthId, static_cast<float>(iData.fLength));
        iStore->setFloat(tempoId, iData.fTempo);
        iStore->setString(timeSignId, iData.fTimeSign.data(), static_cast<int>(sizeof iData.fTimeSign));
    }
    setModelEvents(iStore, eventsId, iData.fEvents);
}

void analyzeBeat(cBeatAnalysis& oResult, const cMidiFile& iFile, int iStepsPerBar, int iStepsPerBeat)
{
    oResult = cBeatAnalysis();
    if (iStepsPerBar <= 0 || iStepsPerBeat <= 0)
        return;
    const float stepLength = static_cast<float>(7680 / iStepsPerBar);
    cMidiPlayerData data;
    iFile.toMidiPlayerData(data);
    if (data.fEvents.empty())
        return;
    const int stepCount = std::min(iStepsPerBar, cBeatAnalysis::kSteps);
    for (const PlugWrap::cMidiEvent& event : data.fEvents)
    {
        if ((event.fStatus & 0xF0) != 0x90)
            continue;
        const int note = event.fData1;
        // Rounds to the nearest step. With 16 steps of 480 ticks, tick 470 is step 1 with offset
        // -10, while 7500 rounds to 16 and is left out.
        const int step = truncToInt32(event.fPosition / stepLength + 0.5f);
        if (step < 0 || step >= stepCount)
            continue;
        const int32_t offset = truncToInt32(event.fPosition - step * stepLength);
        // A later hit of the same category and step replaces the slot, but the counters below
        // include both.
        oResult.fSlots[midiNoteToDrumCategory(note)][step] = {true, offset};
        std::array<int32_t, cBeatAnalysis::kCounterCount>& counters =
            step % iStepsPerBeat == 0 ? oResult.fOnBeat : oResult.fOffBeat;
        counters[cBeatAnalysis::kCount] += 1;
        counters[cBeatAnalysis::kVelocitySum] += event.fData2;
        counters[cBeatAnalysis::kOffsetSum] += offset;
        if (note >= 60 && note <= 63)
            ++counters[cBeatAnalysis::kNotes60to63];
        else if (note >= 54 && note <= 59)
            ++counters[cBeatAnalysis::kNotes54to59];
        else if (note >= 48 && note <= 53)
            ++counters[cBeatAnalysis::kNotes48to53];
        else if (note == 42)
            ++counters[cBeatAnalysis::kNote42];
        else if (note >= 37 && note <= 44)
            ++counters[cBeatAnalysis::kNotes37to44Not42];
    }
    const int32_t onCount = oResult.fOnBeat[cBeatAnalysis::kCount];
    const int32_t offCount = oResult.fOffBeat[cBeatAnalysis::kCount];
    // Mean off-beat offset in steps, centred on 0.5: 48 ticks late on average at 480 per step
    // gives 0.6.
    oResult.fSwing = offCount == 0
                         ? 0.5f
                         : static_cast<float>(oResult.fOffBeat[cBeatAnalysis::kOffsetSum]) / offCount / stepLength + 0.5f;
    oResult.fOffBeatDensity = offCount == 0 ? 0.0f : static_cast<float>(offCount) / std::max(onCount, offCount);
    const int32_t hits = onCount + offCount;
    const float meanVelocity =
        hits == 0
            ? 0.0f
            : static_cast<float>(oResult.fOnBeat[cBeatAnalysis::kVelocitySum] +
                                 oResult.fOffBeat[cBeatAnalysis::kVelocitySum]) / hits / 127.0f;
    oResult.fIntensity = (std::min(hits, 20) / 20.0f + meanVelocity) * 0.5f;
    auto total = [&](int iCounter) { return oResult.fOnBeat[iCounter] + oResult.fOffBeat[iCounter]; };
    const int32_t ride = total(cBeatAnalysis::kNotes60to63);
    const int32_t open = total(cBeatAnalysis::kNotes54to59);
    const int32_t closed = total(cBeatAnalysis::kNotes48to53);
    // The results index kHiHatNames. When the larger of ride and open does not exceed closed, the
    // result is 0, also if no such note was hit.
    if (ride > open)
        oResult.fHiHatType = ride > closed ? 2 : 0;
    else
        oResult.fHiHatType = open > closed ? 1 : 0;
    oResult.fSnareType = total(cBeatAnalysis::kNote42) >= total(cBeatAnalysis::kNotes37to44Not42) ? 1 : 0;
    oResult.fValid = true;
}

// Each pair of steps takes three bits with the middle one clear, 24 in all, step 0 highest. Hits
// on steps 0 and 1 alone give 0xA00000. The top byte stays 0, so the result is never negative.
int32_t drumPatternBits(const cBeatStepSlot* iSlots16)
{
    uint32_t value = 0;
    for (int step = 0; step < 16; ++step)
        value = (value << (step % 2 == 0 ? 1 : 2)) | (iSlots16[step].fHit ? 1u : 0u);
    return static_cast<int32_t>(value);
}

float accentCurve(float iPosition, float iShape, float iWidth)
{
    const float c = iWidth;
    const float shifted = iPosition - c / 2.0f;
    const float p = shifted - std::floor(shifted);
    const float s = std::clamp(2.0f * std::fabs(0.5f - iShape) - 0.5f, 0.0f, 1.0f) + 0.5f;
    const float w = (std::clamp(iShape, 0.25f, 0.75f) - 0.25f) * 2.0f;
    const float rise = (1.0f - 4.0f * c) * w + c;
    float r;
    if (p < rise)
        r = std::pow(1.0f - p / rise, 1.0f / (1.0f - s) - 1.0f);
    else if (p < rise + c)
        r = 0.0f;
    else if (p >= 1.0f - c)
        r = 1.0f;
    else
    {
        // Rounding can leave q just below 0, where pow() with a fractional exponent would return
        // NaN, hence the split into sign and magnitude.
        const float q = (p - (1.0f - c)) / ((1.0f - 2.0f * c) - rise) + 1.0f;
        r = (q < 0.0f ? -1.0f : 1.0f) * std::pow(std::fabs(q), s / (1.0f - s));
    }
    return 1.0f - 2.0f * r;
}
