// The offline pattern transformer: one row per parameter group with its golden event list.

#include "BeatsTestSupport.h"

#include "tavrin/TavrinMIDIUtils/FilterAndUpdate.h"

#include <gtest/gtest.h>

using namespace BeatsTest;

namespace
{
    typedef std::vector<PlugWrap::cMidiEvent> tEvents;
    typedef std::vector<std::pair<const char*, float>> tSettings;

    // One 4/4 bar at 1920 ticks per quarter; ticks divisible by 15 keep the rotation exact.
    tEvents basePattern()
    {
        // Positions are absolute ticks, and a sixteenth is 480 of them. The first note-off comes
        // 15 ticks before a sixteenth and the snare 15 ticks after one, so that quantizing has
        // something to move. The last event is a note-on with velocity 0, which counts as a
        // note-off.
        return {event(0, 0x99, 36, 100),  event(465, 0x89, 36, 0),  event(1935, 0x99, 38, 80),
                event(2400, 0x89, 38, 0), event(3840, 0x99, 49, 40), event(4305, 0x89, 49, 0),
                event(5010, 0x99, 38, 0)};
    }

    // Starts from the defaults with the transformer switched on, then sets the named parameters,
    // so a row lists only what it changes.
    tFilterAndUpdateParams paramsOf(const tSettings& iSettings)
    {
        tFilterAndUpdateParams params = filterAndUpdateDefaults();
        params[filterAndUpdateParamIndex("Enable")] = 1.0f;
        for (const auto& setting : iSettings)
        {
            // An unknown name gives a negative index. The expectation reports the name, and the
            // check below keeps the write inside the array.
            const int index = filterAndUpdateParamIndex(setting.first);
            EXPECT_GE(index, 0) << setting.first;
            if (index >= 0)
                params[index] = setting.second;
        }
        return params;
    }

    // The velocity-0 note-on at the end of the base pattern as the transformer leaves it.
    const PlugWrap::cMidiEvent kLastOff = event(5010, 0x89, 38, 64);
}

TEST(FilterAndUpdate, DisabledOrEmptyChangesNothing)
{
    tEvents events = basePattern();
    // The odd half tick would show any rounding of the length.
    float length = 7680.5f;
    tFilterAndUpdateParams params = filterAndUpdateDefaults();
    FilterAndUpdate(&length, events, params.data(), 4, 4);
    // Even the velocity-0 note-on must stay as it is here; with the transformer on, the default
    // settings already turn it into a real note-off.
    EXPECT_EQ(describe(events), describe(basePattern()));
    EXPECT_EQ(length, 7680.5f);

    tEvents none;
    params[0] = 1.0f;
    FilterAndUpdate(&length, none, params.data(), 4, 4);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(length, 7680.5f);
}

TEST(FilterAndUpdate, GoldenEventListsPerParameter)
{
    const tEvents base = basePattern();
    // Times in the rows can be worked out. Quantize moves the snare from 1935 to 1920 and the
    // note-off at 465 to 479, one tick before the sixteenth, while the one already on the grid at
    // 2400 stays. A rotation by 12 steps adds 5760 and wraps at 7680, so 1935 becomes 15 and the
    // kick at 0 lands on 5760. Speed 0.75 multiplies by 0.75 and rounds: 465 gives 349 and 5010
    // gives 3758. The second of two bars is the first plus 7680.
    const struct
    {
        const char* fCase;
        // Velocity limits are fractions of 127. A minimum of 0.5 lifts 100 to 63.5 + 50, rounded
        // to 114. When the lower filter limit is above the upper one, the filter keeps what lies
        // outside: 0.9 and 0.5 drop 100 and 80 and keep 40.
        tSettings fSettings;
        // A note-off shares the fate of its note: it is removed, moved to another key or doubled
        // along with it. The velocity curve ends at 1 and not at 0, because a note-on with
        // velocity 0 would be a note-off. The inserted kick has its own channel, and its pair at
        // the end of the loop has both events at 7680.
        tEvents fExpected;
        // Only speed and bar count change the length: 7680 becomes 5760 at speed 0.75 and 15360
        // for two bars.
        float fLength;
    } rows[] = {
        {"defaults", {}, {base[0], base[1], base[2], base[3], base[4], base[5], kLastOff}, 7680},
        {"quantize",
         {{"Quantize_Enable", 1}},
         {base[0], event(479, 0x89, 36, 0), event(1920, 0x99, 38, 80), base[3], base[4], event(4319, 0x89, 49, 0),
          event(4799, 0x89, 38, 64)},
         7680},
        {"velocity filter",
         {{"FilterByVel_Enable", 1}, {"FilterByVel_Low", 0.5f}},
         {base[0], base[1], base[2], base[3], kLastOff},
         7680},
        {"velocity filter inverted",
         {{"FilterByVel_Enable", 1}, {"FilterByVel_Low", 0.9f}, {"FilterByVel_High", 0.5f}},
         {base[4], base[5], kLastOff},
         7680},
        {"velocity range",
         {{"Velocity_Enable", 1}, {"Velocity_Min", 0.5f}},
         {event(0, 0x99, 36, 114), base[1], event(1935, 0x99, 38, 104), base[3], event(3840, 0x99, 49, 84), base[5],
          kLastOff},
         7680},
        {"velocity curve up",
         {{"Velocity_Intensity", 1}},
         {event(0, 0x99, 36, 127), base[1], event(1935, 0x99, 38, 127), base[3], event(3840, 0x99, 49, 127), base[5],
          kLastOff},
         7680},
        {"velocity curve down",
         {{"Velocity_Intensity", 0}},
         {event(0, 0x99, 36, 1), base[1], event(1935, 0x99, 38, 1), base[3], event(3840, 0x99, 49, 1), base[5],
          kLastOff},
         7680},
        {"mixer snare off", {{"Mixer_Enable", 1}, {"Mixer_SnAmt", 0}}, {base[0], base[1], base[4], base[5]}, 7680},
        {"mixer snare loudest",
         {{"Mixer_Enable", 1}, {"Mixer_SnAmt", 1}},
         {base[0], base[1], event(1935, 0x99, 38, 127), event(2400, 0x89, 38, 127), base[4], base[5],
          event(5010, 0x89, 38, 127)},
         7680},
        {"mixer snare to side stick",
         {{"Mixer_Enable", 1}, {"Mixer_SnTrans", 3}},
         {base[0], base[1], event(1935, 0x99, 42, 80), event(2400, 0x89, 42, 0), base[4], base[5],
          event(5010, 0x89, 42, 64)},
         7680},
        {"mixer hi-hat to ride",
         {{"Mixer_Enable", 1}, {"Mixer_HiTrans", 17}},
         {base[0], base[1], base[2], base[3], event(3840, 0x99, 60, 40), event(4305, 0x89, 60, 0), kLastOff},
         7680},
        {"mixer kick adds a tom",
         {{"Mixer_Enable", 1}, {"Mixer_KiTrans", 1}},
         {base[0], event(0, 0x99, 65, 100), base[1], event(465, 0x89, 65, 0), base[2], base[3], base[4], base[5],
          kLastOff},
         7680},
        {"grid clear kick", {{"GridClear_Ki", 1}}, {base[2], base[3], base[4], base[5], kLastOff}, 7680},
        {"grid clear snare and hi-hat",
         {{"GridClear_Sn", 1}, {"GridClear_Hi", 1}},
         {base[0], base[1]},
         7680},
        {"grid insert kick",
         {{"GridInsert_Kick", 1}},
         {base[0], event(0, 0x9F, 36, 60), base[1], event(476, 0x8F, 36, 60), base[2], base[3], base[4], base[5],
          kLastOff, event(7680, 0x9F, 36, 60), event(7680, 0x8F, 36, 60)},
         7680},
        {"rotation by 12 steps",
         {{"TimeWrap_Enable", 1}, {"TimeWrap", 0.875f}},
         {event(15, 0x99, 38, 80), event(480, 0x89, 38, 0), event(1920, 0x99, 49, 40), event(2385, 0x89, 49, 0),
          event(3090, 0x89, 38, 64), event(5760, 0x99, 36, 100), event(6225, 0x89, 36, 0)},
         7680},
        {"speed 0.75",
         {{"Speed", 0.25f}},
         {base[0], event(349, 0x89, 36, 0), event(1451, 0x99, 38, 80), event(1800, 0x89, 38, 0),
          event(2880, 0x99, 49, 40), event(3229, 0x89, 49, 0), event(3758, 0x89, 38, 64)},
         5760},
        {"two bars",
         {{"Bar_Count", 2.0f / 32.0f}},
         {base[0], base[1], base[2], base[3], base[4], base[5], kLastOff, event(7680, 0x99, 36, 100),
          event(8145, 0x89, 36, 0), event(9615, 0x99, 38, 80), event(10080, 0x89, 38, 0), event(11520, 0x99, 49, 40),
          event(11985, 0x89, 49, 0), event(12690, 0x89, 38, 64)},
         15360},
    };
    for (const auto& row : rows)
    {
        // The transformer works in place, so each row needs a new copy of the pattern and the
        // length.
        tEvents events = basePattern();
        float length = 7680.0f;
        const tFilterAndUpdateParams params = paramsOf(row.fSettings);
        FilterAndUpdate(&length, events, params.data(), 4, 4);
        EXPECT_EQ(describe(events), describe(row.fExpected)) << row.fCase;
        EXPECT_EQ(length, row.fLength) << row.fCase;
    }
}

TEST(FilterAndUpdate, SwingAndLengthClamp)
{
    // A pair of sixteenths spans 960 ticks, and 62.5 % of that is 600, so 480 moves to 600 and
    // 1440 to 1560 while 0 and 960 stay. The note-off at 7700 lies beyond the loop and is pulled
    // back to its end at 7680.
    tEvents events = {event(0, 0x90, 42, 90), event(480, 0x90, 44, 90), event(960, 0x90, 42, 90),
                      event(1440, 0x90, 44, 90), event(7700, 0x80, 42, 0)};
    float length = 7680.0f;
    const tFilterAndUpdateParams params = paramsOf({{"Swing_Enable", 1}, {"Swing_Amount", 0.75f}});
    FilterAndUpdate(&length, events, params.data(), 4, 4);
    // Swing 0.625: the second sixteenth of each eighth moves to 62.5 % of the pair.
    EXPECT_EQ(describe(events), describe({event(0, 0x90, 42, 90), event(600, 0x90, 44, 90), event(960, 0x90, 42, 90),
                                          event(1560, 0x90, 44, 90), event(7680, 0x80, 42, 0)}));
}

TEST(FilterAndUpdate, BarCountFillsAShortPatternAndClosesHangingNotes)
{
    // The pattern is half a bar long. One bar is asked for, so it is repeated once at 3840 and the
    // length grows to 7680.
    tEvents events = {event(0, 0x99, 36, 100), event(465, 0x89, 36, 0)};
    float length = 3840.0f;
    // The temporary parameter array lives until the end of this statement, so the pointer stays
    // valid for the whole call.
    FilterAndUpdate(&length, events, paramsOf({{"Bar_Count", 1.0f / 32.0f}}).data(), 4, 4);
    EXPECT_EQ(length, 7680.0f);
    EXPECT_EQ(describe(events), describe({event(0, 0x99, 36, 100), event(465, 0x89, 36, 0), event(3840, 0x99, 36, 100),
                                          event(4305, 0x89, 36, 0)}));

    // The note-off in the middle has the key of the first note but another channel, 9 and not 2,
    // so it closes nothing.
    tEvents hanging = {event(0, 0x92, 36, 100), event(480, 0x89, 36, 0), event(3000, 0x93, 50, 70)};
    length = 7680.0f;
    FilterAndUpdate(&length, hanging, paramsOf({{"Bar_Count", 2.0f / 32.0f}}).data(), 4, 4);
    EXPECT_EQ(length, 15360.0f);
    // The note-on of channel 2 is never closed, the one of channel 3 neither: both get note-offs at the end.
    ASSERT_GE(hanging.size(), 2u);
    // Just the last two events are compared. The added note-offs sit exactly at the new length,
    // ordered by channel here, with release velocity 64.
    EXPECT_EQ(describe({hanging[hanging.size() - 2], hanging.back()}),
              describe({event(15360, 0x82, 36, 64), event(15360, 0x83, 50, 64)}));
}

TEST(FilterAndUpdate, HumanizeIsRepeatableAndStaysInTheLoop)
{
    // Sixteen notes, each 200 ticks long, fill one bar of 7680. The first starts at 0, where a
    // shift to an earlier time would leave the loop.
    tEvents pattern;
    for (int step = 0; step < 16; ++step)
    {
        pattern.push_back(event(step * 480, 0x99, 42, 90));
        pattern.push_back(event(step * 480 + 200, 0x89, 42, 0));
    }
    auto humanized = [&](float iSeed) {
        tEvents events = pattern;
        float length = 7680.0f;
        FilterAndUpdate(&length, events,
                        paramsOf({{"Humanize_Pos_Enable", 1}, {"Humanize_Pos", 1}, {"Humanize_Pos_Seed", iSeed},
                                  {"Humanize_Vel_Enable", 1}, {"Humanize_Vel", 1}, {"Humanize_Vel_Seed", iSeed}})
                            .data(),
                        4, 4);
        return events;
    };
    // Equal seeds must give equal results in separate calls, so no random state may carry over
    // from one call to the next; another seed must give another result.
    const tEvents first = humanized(7);
    EXPECT_EQ(describe(first), describe(humanized(7)));
    EXPECT_NE(describe(first), describe(humanized(8)));
    EXPECT_NE(describe(first), describe(pattern));
    for (size_t i = 0; i < first.size(); ++i)
    {
        EXPECT_GE(first[i].fPosition, 0);
        // The upper bound is strict: an event shifted to 7680 would already belong to the next
        // pass of the loop.
        EXPECT_LT(first[i].fPosition, 7680);
        if (i > 0)
        {
            EXPECT_LE(first[i - 1].fPosition, first[i].fPosition);
        }
        // A note-on must keep at least velocity 1, or it would turn into a note-off. Note-offs may
        // stay at 0.
        EXPECT_GE(first[i].fData2, (first[i].fStatus & 0xF0) == 0x90 ? 1 : 0);
    }
}

TEST(FilterAndUpdate, WorkingRecordOperations)
{
    cQZGUISequencerData data;
    data.fEvents = {event(0, 0x90, 36, 100), event(10, 0x91, 36, 0), event(20, 0x80, 36, 0), event(30, 0x90, 36, 0)};
    // Indexes just before and just past the four events must be ignored.
    data.DeleteEvent(-1);
    data.DeleteEvent(4);
    EXPECT_EQ(data.fEvents.size(), 4u);
    // The note-on takes the first closing event of its channel: the velocity-0 note-on of channel 1 is not it.
    data.DeleteEvent(0);
    EXPECT_EQ(describe(data.fEvents), describe({event(10, 0x91, 36, 0), event(30, 0x90, 36, 0)}));
    // Returns the index of the new event. At an equal position it goes behind the event already
    // there, so 10 gives index 1.
    EXPECT_EQ(data.InsertEvent(10, 0xB0, 1, 2), 1);
    EXPECT_EQ(data.InsertEvent(-5, 0xB0, 1, 2), 0);

    cQZGUISequencerData doubles;
    // Doubles agree in position, status and first data byte. Of each pair the second survives, 90
    // after 50 and 9 after 1, while key 38 at the same time and key 36 at 10 are not doubles.
    doubles.fEvents = {event(0, 0x90, 36, 50), event(0, 0x90, 36, 90), event(0, 0xB0, 7, 1), event(0, 0xB0, 7, 9),
                       event(0, 0x90, 38, 60), event(10, 0x90, 36, 70), event(20, 0x80, 36, 0), event(20, 0x80, 36, 0)};
    doubles.DeleteDoubles();
    EXPECT_EQ(describe(doubles.fEvents), describe({event(0, 0x90, 36, 90), event(0, 0xB0, 7, 9), event(0, 0x90, 38, 60),
                                                   event(10, 0x90, 36, 70), event(20, 0x80, 36, 0)}));
    // For key 0 the call with one argument equals the call with this second argument; the next
    // line shows that another second argument changes the hash.
    EXPECT_EQ(jenkinsHash(0), jenkinsHash(0, 0x7ED55D16u));
    EXPECT_NE(jenkinsHash(1), jenkinsHash(1, 0xAA5BE553u));
    // The full 32-bit range maps to -1 through 1. The top value is checked against both bounds
    // only, while 0 must give exactly -1.
    EXPECT_GE(hashToUnit(0xFFFFFFFFu), -1.0f);
    EXPECT_LE(hashToUnit(0xFFFFFFFFu), 1.0f);
    EXPECT_EQ(hashToUnit(0), -1.0f);
}
