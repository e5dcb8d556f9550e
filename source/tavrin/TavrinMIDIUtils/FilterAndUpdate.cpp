/*
 * Transforms a drum pattern of MIDI events in place, steered by a flat array of float settings.
 * FilterAndUpdate works on a copy: it clears and inserts grid notes, then moves, filters and
 * remaps each event in one loop, and afterwards merges doubles, fits the pattern to a bar count,
 * humanizes it and restores tick order. cQZGUISequencerData supplies the edits on the event list
 * and keeps a deleted note and its note-off together. Many steps search or cut the list by
 * position, so the events have to come in tick order. The humanizing is a pure function of seed
 * and tick and therefore repeatable.
 */
#include "FilterAndUpdate.h"
#include "platform/common/MathConstants.h"

#include "MidiVocabulary.h"
#include "SequencerData.h"
#include "platform/common/LogUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>

namespace
{
    // Positions in the parameter array. kNames lists its names in the same order, so an entry
    // added or moved here has to be added or moved there too.
    enum eParam
    {
        kEnable = 0,
        kBaseTime,
        kVelocityEnable,
        kVelocityMin,
        kVelocityMax,
        kVelocityIntensity,
        kHumanizeVelEnable,
        kHumanizeVel,
        kHumanizeVelSeed,
        kHumanizePosEnable,
        kHumanizePos,
        kHumanizePosSeed,
        kQuantizeEnable,
        kQuantizeAmount,
        kSwingEnable,
        kSwingAmount,
        kFilterByVelEnable,
        kFilterByVelLow,
        kFilterByVelHigh,
        kAccentuateEnable,
        kAccentuateSmall,
        kAccentuateMedium,
        kSpeed,
        kTimeWrapEnable,
        kTimeWrapFine,
        kTimeWrap,
        kBarCount,
        kMixerEnable,
        kMixerLevels,         // 28-33, by drum category
        kMixerCodes = 34,     // 34-39, by drum category
        kGridClearKick = 40,  // kick, snare, ride, hi-hat
        kGridInsert = 44,     // kick, snare, side stick, closed hi-hat, open hi-hat, ride
    };

    const std::array<const char*, kFilterAndUpdateParamCount> kNames = {
        "Enable", "BaseTime", "Velocity_Enable", "Velocity_Min", "Velocity_Max", "Velocity_Intensity",
        "Humanize_Vel_Enable", "Humanize_Vel", "Humanize_Vel_Seed", "Humanize_Pos_Enable", "Humanize_Pos",
        "Humanize_Pos_Seed", "Quantize_Enable", "Quantize_Amount", "Swing_Enable", "Swing_Amount",
        "FilterByVel_Enable", "FilterByVel_Low", "FilterByVel_High", "Accentuate_Enable", "Accentuate_Small",
        "Accentuate_Medium", "Speed", "TimeWrap_Enable", "TimeWrap_Fine", "TimeWrap", "Bar_Count", "Mixer_Enable",
        "Mixer_CyAmt", "Mixer_RiAmt", "Mixer_ToAmt", "Mixer_HiAmt", "Mixer_SnAmt", "Mixer_KiAmt", "Mixer_CyTrans",
        "Mixer_RiTrans", "Mixer_ToTrans", "Mixer_HiTrans", "Mixer_SnTrans", "Mixer_KiTrans", "GridClear_Ki",
        "GridClear_Sn", "GridClear_Ri", "GridClear_Hi", "GridInsert_Kick", "GridInsert_Snare",
        "GridInsert_SideStick", "GridInsert_ClosedHH", "GridInsert_OpenHH", "GridInsert_Ride"};

    // Switches and seeds stay 0. For swing, speed, time wrap and the levels 0.5 is the neutral
    // middle: speed 0.5 gives factor 1, and level 0.5 leaves a velocity unchanged.
    tFilterAndUpdateParams makeDefaults()
    {
        tFilterAndUpdateParams values{};
        values[kBaseTime] = 16.0f;
        values[kVelocityMax] = 1.0f;
        values[kVelocityIntensity] = 0.5f;
        values[kQuantizeAmount] = 1.0f;
        values[kSwingAmount] = 0.5f;
        values[kFilterByVelHigh] = 1.0f;
        values[kAccentuateSmall] = 0.5f;
        values[kAccentuateMedium] = 0.5f;
        values[kSpeed] = 0.5f;
        values[kTimeWrapFine] = 0.5f;
        values[kTimeWrap] = 0.5f;
        for (int category = 0; category < kDrumCategoryCount; ++category)
            values[kMixerLevels + category] = 0.5f;
        return values;
    }

    using QVR::Math::kPiF;

    // A note-on with velocity 0 counts as well, although it ends a note; callers that care test
    // fData2 themselves.
    bool isNoteOn(const PlugWrap::cMidiEvent& iEvent) { return (iEvent.fStatus & 0xF0) == 0x90; }
    bool isNoteOff(const PlugWrap::cMidiEvent& iEvent) { return (iEvent.fStatus & 0xF0) == 0x80; }

    // A signed square around 0.5, which gives finer control near the middle: 0.75 becomes 0.5 *
    // 0.5 * 0.5 + 0.5 = 0.625, while 0, 0.5 and 1 stay as they are.
    float shaped(float iValue)
    {
        const float centred = (iValue - 0.5f) * 2.0f;
        return centred * std::fabs(centred) * 0.5f + 0.5f;
    }

    // Below 0.5 the level pulls velocities towards 1, above it towards 127, and at 0.5 they stay.
    // Velocity 64 becomes 33 at level 0.25 and 96 at level 0.75.
    uint8_t levelCurve(int iVelocity, float iLevel)
    {
        const float f = iLevel > 0.5f ? 126.0f - (254.0f - 2.0f * iVelocity) * (1.0f - iLevel)
                                      : (2.0f * iVelocity - 2.0f) * iLevel;
        return static_cast<uint8_t>(std::clamp(truncToInt32(std::floor(f + 0.5f)) + 1, 0, 127));
    }

    // The note after a mixer code of a category; the kick's codes add notes instead.
    int mixedNote(int iCategory, int iCode, int iNote)
    {
        static const int kRideA[] = {60, 62, 61};
        static const int kRideB[] = {49, 51, 50, 52};
        static const int kRideC[] = {54, 55, 56, 57};
        static const int kHiHat[] = {49, 51, 50, 52, 54, 55, 56, 57, 48, 60, 62, 61};
        static const int kSnare[] = {38, 37, 42, 43, 41, 44};
        switch (iCategory)
        {
        // Note 63 is kept by codes 1 to 7 and 12, and becomes 48 under codes 8 to 11. Any other
        // ride note is replaced: code 5 gives kRideB[1], which is 51.
        case eDrumCategory_ride:
            if (iCode >= 1 && iCode <= 3 && iNote != 63)
                return kRideA[iCode - 1];
            if (iCode >= 4 && iCode <= 7 && iNote != 63)
                return kRideB[iCode - 4];
            if (iCode >= 8 && iCode <= 11)
                return iNote == 63 ? 48 : kRideC[iCode - 8];
            if (iCode == 12 && iNote != 63)
                return 48;
            return iNote;
        // The two codes go opposite ways within the pairs 65/66 up to 71/72: code 1 turns 72 into
        // 71, code 2 turns 71 into 72.
        case eDrumCategory_toms:
            if (iCode == 1 && (iNote == 72 || iNote == 70 || iNote == 68 || iNote == 66))
                return iNote - 1;
            if (iCode == 2 && (iNote == 71 || iNote == 69 || iNote == 67 || iNote == 65))
                return iNote + 1;
            return iNote;
        // Codes 1 to 6 change only the notes they name; from 7 on every hi-hat note is replaced.
        // Code 3 moves 55 to 57 down by one and keeps 54, and code 10 gives 50 whatever the note
        // was.
        case eDrumCategory_hiHat:
            if ((iCode == 1 || iCode == 2) && iNote >= 54 && iNote <= 57)
                return 57;
            if (iCode == 3 && iNote >= 54 && iNote <= 57)
                return iNote == 54 ? 54 : iNote - 1;
            if (iCode == 4 && iNote >= 54 && iNote <= 57)
                return iNote == 57 ? 55 : 54;
            if (iCode == 5 && (iNote == 50 || iNote == 52))
                return iNote - 1;
            if (iCode == 6 && (iNote == 49 || iNote == 51))
                return iNote + 1;
            if (iCode == 7)
                return iNote >= 54 && iNote <= 57 ? 58 : 53;
            if (iCode >= 8 && iCode <= 19)
                return kHiHat[iCode - 8];
            return iNote;
        // The code alone picks the note, so different snare notes become the same one: code 1
        // gives 38 for all of them.
        case eDrumCategory_snare:
            if (iCode >= 1 && iCode <= 6)
                return kSnare[iCode - 1];
            return iNote;
        default:
            return iNote;
        }
    }

    void traceLabel(const char* iLabel)
    {
        if (isTraceEnabled())
            logPrintf(eLogLevel_Debug, "%s", iLabel);
    }
}

const std::array<const char*, kFilterAndUpdateParamCount>& filterAndUpdateParamNames() { return kNames; }

const tFilterAndUpdateParams& filterAndUpdateDefaults()
{
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid.
    static const tFilterAndUpdateParams sDefaults = makeDefaults();
    return sDefaults;
}

// Needs the exact name, case included; -1 means unknown.
int filterAndUpdateParamIndex(const std::string& iName)
{
    for (int i = 0; i < kFilterAndUpdateParamCount; ++i)
        if (iName == kNames[i])
            return i;
    return -1;
}

// Mixes the bits of a number so that neighbouring ticks give unrelated results. The arithmetic
// relies on unsigned wrap-around. A different first constant gives a second, independent-looking
// value for the same input. Changing any constant changes what an existing seed sounds like.
uint32_t jenkinsHash(uint32_t a, uint32_t iFirstConstant)
{
    a = a * 4097u + iFirstConstant;
    a = a ^ 0xC761C23Cu ^ (a >> 19);
    a = a * 33u + 0x165667B1u;
    a = (a + 0xD3A2646Cu) ^ (a << 9);
    a = a * 9u + 0xFD7046C5u;
    a = a ^ 0xB55A4F09u ^ (a >> 16);
    return a;
}

float hashToUnit(uint32_t iHash)
{
    // Keeps the low 29 bits and divides by 2^29, which spreads them over -1 to 1: 0 gives -1 and
    // 0x10000000 gives 0.
    return static_cast<float>(iHash & 0x1FFFFFFFu) * 2.0f * (1.0f / 536870912.0f) - 1.0f;
}

// Deletes an event and, when it starts a note, the first matching note end behind it as well. What
// lies before iIndex is untouched, so a loop may go on at the same index afterwards. Deleting a
// note-off leaves its note-on in place.
void cQZGUISequencerData::DeleteEvent(int32_t iIndex)
{
    TRACE_SCOPE_DEBUG("cQZGUISequencerData::DeleteEvent");
    if (iIndex < 0 || iIndex >= static_cast<int32_t>(fEvents.size()))
        return;
    // A copy, because the erase below overwrites the slot.
    const PlugWrap::cMidiEvent removed = fEvents[iIndex];
    fEvents.erase(fEvents.begin() + iIndex);
    if (!isNoteOn(removed) || removed.fData2 == 0)
        return;
    for (size_t i = static_cast<size_t>(iIndex); i < fEvents.size(); ++i)
    {
        // A match has the same channel and note, and is a note-off or a note-on with velocity 0.
        const PlugWrap::cMidiEvent& event = fEvents[i];
        if ((event.fStatus & 0x0F) == (removed.fStatus & 0x0F) && event.fData1 == removed.fData1 &&
            (isNoteOff(event) || (isNoteOn(event) && event.fData2 == 0)))
        {
            fEvents.erase(fEvents.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

// Inserts behind all events of the same tick, so the order of insertion is kept within a tick.
// This needs a list sorted by tick. Returns the index of the new event.
int32_t cQZGUISequencerData::InsertEvent(int32_t iTick, uint8_t iStatus, uint8_t iData1, uint8_t iData2)
{
    TRACE_SCOPE_DEBUG("cQZGUISequencerData::InsertEvent");
    const auto at = std::find_if(fEvents.begin(), fEvents.end(),
                                 [&](const PlugWrap::cMidiEvent& iEvent) { return iEvent.fPosition > iTick; });
    PlugWrap::cMidiEvent event;
    event.fPosition = iTick;
    event.fStatus = iStatus;
    event.fData1 = iData1;
    event.fData2 = iData2;
    return static_cast<int32_t>(fEvents.insert(at, event) - fEvents.begin());
}

void cQZGUISequencerData::ResizeEvents(int32_t iCount)
{
    TRACE_SCOPE_DEBUG("cQZGUISequencerData::ResizeEvents");
    // Despite the name nothing is kept: all entries become default events, and a negative count
    // gives an empty list.
    fEvents.assign(static_cast<size_t>(std::max(iCount, 0)), PlugWrap::cMidiEvent());
}

// Merges note-ons, and likewise controller events, that share tick, status and first data byte.
// The earlier one stays and takes the larger second byte: velocities 60 and 100 become one note of
// 100.
void cQZGUISequencerData::DeleteDoubles()
{
    TRACE_SCOPE_DEBUG("cQZGUISequencerData::DeleteDoubles");
    for (size_t i = 0; i < fEvents.size(); ++i)
    {
        const bool candidate =
            (isNoteOn(fEvents[i]) && fEvents[i].fData2 != 0) || (fEvents[i].fStatus & 0xF0) == 0xB0;
        if (!candidate)
            continue;
        size_t j = i + 1;
        while (j < fEvents.size() && fEvents[j].fPosition == fEvents[i].fPosition)
        {
            if (fEvents[j].fStatus == fEvents[i].fStatus && fEvents[j].fData1 == fEvents[i].fData1)
            {
                fEvents[i].fData2 = std::max(fEvents[i].fData2, fEvents[j].fData2);
                // For a note-on this also removes the first of the note ends that follow, so the
                // merged note lasts until the later one. j stays, since the next event has moved
                // into its place.
                DeleteEvent(static_cast<int32_t>(j));
            }
            else
                ++j;
        }
    }
}

// iParams must point to kFilterAndUpdateParamCount values. With no events, kEnable at 0 or no
// length, both in-out arguments stay as they are.
void FilterAndUpdate(float* ioLength, std::vector<PlugWrap::cMidiEvent>& ioEvents, const float* iParams,
                     int32_t iNumerator, int32_t iDenominator)
{
    const float* p = iParams;
    if (ioEvents.empty() || p[kEnable] == 0.0f || ioLength == nullptr)
        return;

    // Derived settings. A base time of 0 or less would make the grid step infinite: one tick is
    // the finest grid.
    const float baseTime = p[kBaseTime];
    // The default base time of 16 gives 30720 / 64 = 480 ticks, a sixteenth at 1920 ticks per
    // quarter note.
    const int32_t gridStep = std::max(1, truncToInt32(30720.0f / (4.0f * baseTime)));
    // Two grid steps, 960 ticks at base time 16: the span within which swing shifts the middle.
    const int32_t swingPair = std::max(1, truncToInt32(30720.0f / (2.0f * baseTime)));
    const float swing = p[kSwingEnable] != 0.0f ? shaped(p[kSwingAmount]) : 0.5f;
    const float fine = shaped(p[kTimeWrapFine]);
    // A factor on length and ticks, not a tempo: 0 gives 0.5, 0.5 gives 1 and 1 gives 2, so higher
    // values stretch the pattern.
    const float speedFactor = p[kSpeed] < 0.5f ? p[kSpeed] + 0.5f : 2.0f * p[kSpeed];
    int velocityLow = 1, velocityHigh = 127;
    if (p[kFilterByVelEnable] != 0.0f)
    {
        // Maps 0 to 1 onto velocities 1 to 127; 0.5 gives 64.
        velocityLow = truncToInt32(p[kFilterByVelLow] * 126.0f + 0.5f) + 1;
        velocityHigh = truncToInt32(p[kFilterByVelHigh] * 126.0f + 0.5f) + 1;
    }
    const float quantizeAmount = p[kQuantizeEnable] != 0.0f ? p[kQuantizeAmount] : 0.0f;
    const bool accents =
        p[kAccentuateEnable] != 0.0f && !(p[kAccentuateSmall] == 0.5f && p[kAccentuateMedium] == 0.5f);
    // Whole grid steps from -16 to 16 plus a fine part of up to half a step either way. At 0.5 for
    // both settings it is floor(0.5) + 0.5 - 0.5 = 0, no rotation.
    const float rotation =
        p[kTimeWrapEnable] != 0.0f ? std::floor(p[kTimeWrap] * 32.0f - 15.5f) + fine - 0.5f : 0.0f;
    // The fourth power keeps low settings subtle: 0.5 gives 0.0625, at most 7 velocity steps
    // either way.
    const float velocityAmount = p[kHumanizeVelEnable] != 0.0f ? std::pow(p[kHumanizeVel], 4.0f) : 0.0f;
    const float positionAmount = p[kHumanizePosEnable] != 0.0f ? p[kHumanizePos] * p[kHumanizePos] : 0.0f;
    const bool velocityRange = p[kVelocityEnable] != 0.0f && !(p[kVelocityMin] == 0.0f && p[kVelocityMax] == 1.0f);
    bool mixerNeutral = true;
    for (int category = 0; category < kDrumCategoryCount; ++category)
        if (p[kMixerLevels + category] != 0.5f || p[kMixerCodes + category] != 0.0f)
            mixerNeutral = false;
    const bool mixer = p[kMixerEnable] != 0.0f && !mixerNeutral;
    // Doubles are merged only after steps that can bring events together. The swing limits are 0.5
    // plus and minus 1/pi, about 0.318: beyond them the swing curve partly runs backwards, so
    // different ticks can meet.
    const bool removeDoubles = p[kBarCount] != 0.0f || speedFactor != 1.0f || positionAmount != 0.0f ||
                               quantizeAmount != 0.0f || rotation != 0.0f || swing > 0.818f || swing < 0.182f;

    cQZGUISequencerData work;
    work.ResizeEvents(static_cast<int32_t>(ioEvents.size()));
    std::copy(ioEvents.begin(), ioEvents.end(), work.fEvents.begin());
    int32_t length = truncToInt32(*ioLength);
    // The length before the speed factor; rotation wraps around it, because the loop scales ticks
    // only after rotating them.
    const int32_t originalLength = length;
    if (speedFactor != 1.0f)
        length = truncToInt32(length * speedFactor + 0.5f);
    std::vector<PlugWrap::cMidiEvent>& events = work.fEvents;

    // Silent note-ons become real note-offs with velocity 64. The steps below then recognise a
    // note end by its status, and the velocity filter does not take it for a very soft note.
    for (PlugWrap::cMidiEvent& event : events)
        if (isNoteOn(event) && event.fData2 == 0)
        {
            event.fStatus = static_cast<uint8_t>(0x80 | (event.fStatus & 0x0F));
            event.fData2 = 64;
        }

    // Grid clear, by the categories kick, snare, ride and hi-hat.
    const int clearCategories[4] = {eDrumCategory_kick, eDrumCategory_snare, eDrumCategory_ride, eDrumCategory_hiHat};
    bool cleared[kDrumCategoryCount] = {};
    bool anyClear = false;
    for (int i = 0; i < 4; ++i)
        if (p[kGridClearKick + i] != 0.0f)
            anyClear = cleared[clearCategories[i]] = true;
    if (anyClear)
        for (size_t i = 0; i < events.size();)
        {
            // Only notes are cleared; controllers and other events stay. i stands still after a
            // delete, as the next event has moved up.
            if ((isNoteOn(events[i]) || isNoteOff(events[i])) && cleared[midiNoteToDrumCategory(events[i].fData1)])
                work.DeleteEvent(static_cast<int32_t>(i));
            else
                ++i;
        }

    bool resort = false;
    int32_t masks[6];
    bool anyInsert = false;
    for (int i = 0; i < 6; ++i)
        anyInsert |= (masks[i] = truncToInt32(p[kGridInsert + i])) != 0;
    if (anyInsert)
    {
        static const uint8_t kNotes[6] = {36, 38, 42, 49, 54, 60};
        static const uint8_t kVelocities[6] = {60, 100, 80, 40, 30, 50};
        resort = true;
        int64_t offset = 0;
        // After 16 steps of 480 ticks the mask starts over, so the figure repeats every 7680 ticks
        // along the pattern.
        for (int step = 0;; step = (step + 1) % 16)
        {
            for (int i = 0; i < 6; ++i)
                if ((masks[i] >> step) & 1)
                {
                    work.InsertEvent(static_cast<int32_t>(offset), 0x9F, kNotes[i], kVelocities[i]);
                    // Ends 4 ticks before the next step, so a repeat of the same note starts after
                    // this one has ended.
                    work.InsertEvent(static_cast<int32_t>(offset + 476), 0x8F, kNotes[i], kVelocities[i]);
                }
            if (offset >= length)
                break;
            offset += 480;
        }
    }

    traceLabel("\nFilterAndUpdate Offline filter main loop");
    // Works out the new tick in t, in the order quantize, swing, rotation, speed, and stores it at
    // the end. i advances only for events that stay; a delete continues at the same index.
    for (size_t i = 0; i < events.size();)
    {
        int32_t t = events[i].fPosition;
        if (quantizeAmount != 0.0f)
        {
            // The nearest grid line, approached by the amount: tick 700 on a grid of 480 has q =
            // 480, and an amount of 0.5 moves it to 590.
            const double q = std::trunc(static_cast<double>(t) / gridStep + 0.5) * gridStep;
            const int32_t moved = t + truncToInt32((q - t) * quantizeAmount);
            // A moved note-off lands one tick early, so it comes before a note-on that was pulled
            // to the same line.
            t = isNoteOff(events[i]) && moved != t ? moved - 1 : moved;
        }
        if (swing != 0.5f)
        {
            // f is the place within the pair, and w a cosine bump that is 1 in the middle and 0 at
            // both ends, so pair borders stay put. With swing 0.625 and a pair of 960, tick 480
            // has f = 0.5, moves to 0.625 and becomes 600.
            const float f = static_cast<float>(t % swingPair) / swingPair;
            const float x = 2.0f * f - 1.0f;
            const float w = std::fabs(x) >= 1.0f ? 0.0f : (std::cos(x * kPiF) + 1.0f) / 2.0f;
            const float position = std::clamp((swing - 0.5f) * w + f, 0.0f, 1.0f);
            t = truncToInt32((static_cast<float>(t / swingPair) + position) * swingPair);
        }
        PlugWrap::cMidiEvent& event = events[i];
        if (isNoteOn(event))
        {
            const int v = event.fData2;
            // With low above high the range is inverted and the middle is removed: low 100 and
            // high 20 drop velocities 21 to 99.
            const bool remove = velocityLow <= velocityHigh ? (v < velocityLow || v > velocityHigh)
                                                            : (v > velocityHigh && v < velocityLow);
            if (remove)
            {
                work.DeleteEvent(static_cast<int32_t>(i));
                continue;
            }
            if (velocityRange)
            {
                // Maps 1 to 127 linearly onto the chosen range. With 0.25 and 0.75, velocity 1
                // becomes 33, 64 stays 64 and 127 becomes 96.
                const float min = p[kVelocityMin], max = p[kVelocityMax];
                event.fData2 = static_cast<uint8_t>(
                    std::clamp(truncToInt32(std::floor((v - 1 - 63) * (max - min) + (max + min) * 63.0f + 0.5f)), 0,
                               126) +
                    1);
            }
            if (accents)
            {
                // Counted in swing pairs from the already quantized and swung tick; halving it
                // lets the medium accent span twice the distance.
                const float position = static_cast<float>(t) / swingPair;
                float sum = 0.0f;
                if (p[kAccentuateSmall] != 0.5f)
                    sum += accentCurve(position, 0.5f, 0.1f) * 2.0f * (p[kAccentuateSmall] - 0.5f);
                if (p[kAccentuateMedium] != 0.5f)
                    sum += accentCurve(position / 2.0f, 0.5f, 0.05f) * 2.0f * (p[kAccentuateMedium] - 0.5f);
                // A positive sum lowers the velocity: 0.25 turns 100 into 84. The lower bound of 1
                // keeps the event a note-on.
                event.fData2 = static_cast<uint8_t>(truncToInt32(std::clamp(-sum * 64.0f + event.fData2 + 0.5f, 1.0f, 127.0f)));
            }
            if (p[kVelocityIntensity] != 0.5f)
                event.fData2 = levelCurve(event.fData2, p[kVelocityIntensity]);
        }
        // Note-offs go through the same mapping as note-ons, so both ends of a note keep the same
        // number.
        if (mixer && (isNoteOn(event) || isNoteOff(event)))
        {
            const int category = midiNoteToDrumCategory(event.fData1);
            const int code = truncToInt32(p[kMixerCodes + category]);
            event.fData1 = static_cast<uint8_t>(mixedNote(category, code, event.fData1));
            const float level = p[kMixerLevels + category];
            if (level == 0.0f)
            {
                work.DeleteEvent(static_cast<int32_t>(i));
                continue;
            }
            event.fData2 = levelCurve(event.fData2, level);
            if (category == eDrumCategory_kick && code != 0)
            {
                // A copy, because the insert may move the vector's storage and leave the reference
                // event dangling.
                const PlugWrap::cMidiEvent copy = event;
                event.fPosition = t;
                // The kick's added note is 65 for code 1 and 47 for other codes; note-offs add
                // theirs the same way. If it lands at or before i, the original has moved up by
                // one and i follows it.
                if (work.InsertEvent(t, copy.fStatus, code == 1 ? 65 : 47, copy.fData2) <= static_cast<int32_t>(i))
                    ++i;
            }
        }
        // Fetched again, since an insert may have changed both i and the storage.
        PlugWrap::cMidiEvent& current = events[i];
        if (rotation != 0.0f && originalLength > 0)
        {
            // Moves by grid steps and wraps around the pattern: 4 steps of 480 take tick 6720 to
            // 8640, which in a length of 7680 becomes 960. floor also brings negative results
            // round to the end.
            const double x = (static_cast<double>(gridStep) * rotation + t) / originalLength;
            t = truncToInt32((x - std::floor(x)) * originalLength);
        }
        if (speedFactor != 1.0f)
            t = truncToInt32(t * speedFactor + 0.5f);
        if (t > length)
            t = length;
        current.fPosition = t;
        ++i;
    }

    if (removeDoubles)
        work.DeleteDoubles();

    traceLabel("\nFilterAndUpdate OfflineTransform Bar Count");
    const int32_t bar =
        iDenominator != 0 ? truncToInt32(iNumerator * 4.0 / iDenominator * 1920.0) : 0;
    if (p[kBarCount] != 0.0f && length > 30 && bar > 0)
    {
        // The setting counts in thirty-seconds: 0.125 asks for 4 bars.
        const float wanted = p[kBarCount] * 32.0f;
        // The whole bars the pattern holds; a partial bar at the end is dropped.
        int32_t base = (length / bar) * bar;
        if (base == 0)
        {
            base = bar;
            const int32_t oldLength = length;
            length = bar;
            const std::vector<PlugWrap::cMidiEvent> present = events;
            // A pattern shorter than a bar is repeated to fill one: 3000 ticks get copies at 3000
            // and 6000, cut off at 7680.
            for (int32_t k = 1; k <= bar / oldLength; ++k)
                for (const PlugWrap::cMidiEvent& e : present)
                {
                    const int64_t tick = static_cast<int64_t>(e.fPosition) + static_cast<int64_t>(k) * oldLength;
                    if (tick < bar)
                        work.InsertEvent(static_cast<int32_t>(tick), e.fStatus, e.fData1, e.fData2);
                }
        }
        else if (base > bar * wanted)
            base = truncToInt32(wanted) * bar;
        while (!events.empty() && events.back().fPosition >= base)
            events.pop_back();

        // An upper limit only; the tick test below decides. Two bars extended to 4 give 8 here,
        // but only the copy at k = 1 starts before the new end.
        const int32_t copies = truncToInt32(static_cast<float>(base / bar) * wanted);
        const int32_t newLength = truncToInt32(bar * wanted);
        // A copy, since the inserts below change events while this list is being walked.
        const std::vector<PlugWrap::cMidiEvent> present = events;
        for (int32_t k = 1; k < copies; ++k)
            for (const PlugWrap::cMidiEvent& e : present)
            {
                const int64_t tick = static_cast<int64_t>(e.fPosition) + static_cast<int64_t>(k) * base;
                if (tick < newLength)
                    work.InsertEvent(static_cast<int32_t>(tick), e.fStatus, e.fData1, e.fData2);
            }

        // Counts note-ons minus note-offs for each channel and note, at channel * 128 + note.
        // Cutting can separate a note from its end, and each count left above 0 gets a note-off at
        // the new end.
        std::vector<int32_t> hanging(16 * 128, 0);
        for (const PlugWrap::cMidiEvent& e : events)
        {
            if (isNoteOn(e))
                ++hanging[(e.fStatus & 0x0F) * 128 + (e.fData1 & 0x7F)];
            else if (isNoteOff(e))
                --hanging[(e.fStatus & 0x0F) * 128 + (e.fData1 & 0x7F)];
        }
        for (int channel = 0; channel < 16; ++channel)
            for (int note = 0; note < 128; ++note)
                if (hanging[channel * 128 + note] > 0)
                    work.InsertEvent(newLength, static_cast<uint8_t>(0x80 + channel), static_cast<uint8_t>(note), 64);

        // Loop seam: a note at the very end that also sounds right at the start is dropped.
        for (int64_t i = static_cast<int64_t>(events.size()) - 1; i >= 0; --i)
        {
            // One delete can take two events away, so i is checked against the current size.
            if (i >= static_cast<int64_t>(events.size()))
                continue;
            const PlugWrap::cMidiEvent e = events[i];
            if (static_cast<int64_t>(newLength) - e.fPosition > 160)
                break;
            if (!isNoteOn(e))
                continue;
            // The window of 160 ticks spans the seam: a note 100 ticks before the end is dropped
            // if the same note starts within the first 60 ticks.
            const int64_t limit = 160 - (static_cast<int64_t>(newLength) - e.fPosition);
            bool sounds = false;
            for (int64_t j = 0; j < static_cast<int64_t>(events.size()) && !sounds; ++j)
                sounds = j != i && isNoteOn(events[j]) && events[j].fData1 == e.fData1 && events[j].fPosition <= limit;
            if (sounds)
                work.DeleteEvent(static_cast<int32_t>(i));
        }
        length = newLength;
    }

    traceLabel("\nFilterAndUpdate OfflineTransform Humanize");
    if (velocityAmount != 0.0f)
    {
        const uint32_t seed = static_cast<uint32_t>(truncToInt32(p[kHumanizeVelSeed]));
        for (PlugWrap::cMidiEvent& e : events)
            if (isNoteOn(e))
            {
                // Seeded by the tick, so notes on the same tick change by the same amount and a
                // repeated run gives the same result.
                const float u = hashToUnit(jenkinsHash(static_cast<uint32_t>(e.fPosition) + seed));
                const int32_t d = truncToInt32(u * velocityAmount * 126.0f);
                if (d != 0)
                    e.fData2 = static_cast<uint8_t>(std::clamp(e.fData2 + d, 1, 127));
            }
    }
    if (positionAmount != 0.0f)
    {
        const uint32_t seed = static_cast<uint32_t>(truncToInt32(p[kHumanizePosSeed]));
        // Shifts one event, held to 0 on the way down and to length - 1 on the way up, and asks
        // for a sort when it passes a neighbour.
        auto moveTo = [&](size_t iIndex, int32_t iShift) {
            int64_t moved = static_cast<int64_t>(events[iIndex].fPosition) + iShift;
            moved = iShift < 0 ? std::max<int64_t>(moved, 0) : std::min<int64_t>(moved, length - 1);
            events[iIndex].fPosition = static_cast<int32_t>(moved);
            if ((iIndex > 0 && events[iIndex].fPosition < events[iIndex - 1].fPosition) ||
                (iIndex + 1 < events.size() && events[iIndex].fPosition > events[iIndex + 1].fPosition))
                resort = true;
        };
        for (size_t i = 0; i < events.size(); ++i)
        {
            if (!isNoteOn(events[i]))
                continue;
            const uint32_t t = static_cast<uint32_t>(events[i].fPosition);
            const uint32_t h1 = jenkinsHash(seed + t);
            const uint32_t v = h1 + seed + t;
            const uint32_t h2 = jenkinsHash(v, 0xAA5BE553u);
            const uint32_t h3 = jenkinsHash(v, 0x2F80D71Du);
            // The product of three values between -1 and 1 favours small shifts. positionAmount
            // times 480 is the limit: a setting of 0.5 gives 0.25, so at most 120 ticks.
            const int32_t shift =
                truncToInt32(hashToUnit(h1) * hashToUnit(h2) * hashToUnit(h3) * positionAmount * 480.0f);
            if (shift == 0)
                continue;
            const PlugWrap::cMidiEvent note = events[i];
            moveTo(i, shift);
            // The note's first matching note-off moves by the same shift, so the note keeps its
            // duration unless one end is held at a border.
            for (size_t j = i + 1; j < events.size(); ++j)
                if (isNoteOff(events[j]) && (events[j].fStatus & 0x0F) == (note.fStatus & 0x0F) &&
                    events[j].fData1 == note.fData1)
                {
                    moveTo(j, shift);
                    break;
                }
        }
    }

    // Rotation, swing and quantize can also move an event before its predecessor; the players
    // need tick order. A stable sort by tick gives exactly the result of the adjacent swaps.
    if (!resort)
        for (size_t i = 1; i < events.size() && !resort; ++i)
            resort = events[i].fPosition < events[i - 1].fPosition;
    if (resort)
        std::stable_sort(events.begin(), events.end(),
                         [](const PlugWrap::cMidiEvent& a, const PlugWrap::cMidiEvent& b) {
                             return a.fPosition < b.fPosition;
                         });
    // Events and length are handed over together at the very end; until here the caller's data is
    // unchanged.
    ioEvents = std::move(events);
    *ioLength = static_cast<float>(length);
}
