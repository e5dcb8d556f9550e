/*
 * Runs short MIDI scripts through the forward direction of the drum mapping filter and compares
 * the exact events that come out. The rig loads a 40-row kit map, assigns a few incoming notes to
 * rows and sets identity curves; run() then feeds one block event by event and collects kept
 * events and requested note-offs. Pedal history and latches live in the filter and carry over
 * between events, so script order matters and each script gets a new rig. Later tests cover
 * feedback values, the output queue, processEvents, and the curve, range and pedal-history helpers
 * on their own.
 */
#include "midi/MidiTestSupport.h"
#include "platform/audio/EdrumMappingFilter.h"
#include "platform/common/Model.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using MidiTest::event;

namespace
{
    // 40 stroke types, all kick 36 unless listed: 5 = snare 40, 6 = hi-hat note 8, 7 = hi-hat note 7,
    // 8 = snare note 5, 2 = master 200 (plays nothing), 34 = cymbal 1 note 49 choking to 77.
    std::string kitMapText()
    {
        // The row's position is its stroke-type number, which the key map and the modifier
        // parameters (246 + row) refer to, so inserting a row would shift the tests' numbers.
        std::string text = "MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\nunits\n";
        for (int row = 0; row < 40; ++row)
        {
            if (row == 5)
                text += "40,KPS_Snare,0\n";
            else if (row == 6)
                text += "8,KPS_Hihat,0\n";
            else if (row == 7)
                text += "7,KPS_Hihat,0\n";
            else if (row == 8)
                text += "5,KPS_Snare,0\n";
            else if (row == 2)
                text += "200,KPS_Kick,0\n";
            else if (row == 34)
                text += "49,KPS_Cym1,77\n";
            else
                text += "36,KPS_Kick,0\n";
        }
        return text;
    }

    // Incoming note -> stroke type; 120 names stroke type 100, beyond the kit map.
    const std::pair<int, int> kKeyMap[] = {{38, 5}, {46, 6}, {47, 7}, {39, 8}, {50, 2}, {49, 34}, {120, 100}};

    struct cTransformRig
    {
        cTransformRig()
        {
            cCsvTable table;
            const std::string text = kitMapText();
            int offset = 0;
            while (offset < static_cast<int>(text.size()))
                offset += table.parse(text.data() + offset, static_cast<int>(text.size()) - offset);
            // An EXPECT is used because the fatal ASSERT macros cannot be used in a constructor.
            EXPECT_TRUE(filter().loadKitMap(table));
            for (const auto& entry : kKeyMap)
                filter().setParam(entry.first, static_cast<float>(entry.second));
            // Identity velocity curves for every kit piece.
            for (int slot = 0; slot < 18; ++slot)
            {
                // Offsets 2 and 3 are the second point's input and output; 1.0 puts both at 126,
                // so velocities pass the curve unchanged.
                filter().setParam(128 + slot * 4 + 2, 1.0f);
                filter().setParam(128 + slot * 4 + 3, 1.0f);
            }
            // Sets the pedal window to 5733 frames. With the initial 49920 the event at frame 6000
            // would still see the fall at frame 10, and the script about forgotten changes would
            // fail.
            filter().setParam(244, 44100.0f);
        }
        cQZMidiFilterEdrummingandCustomMapping& filter() { return *owner.get(); }
        float get(const char* iName) { return store->getFloat(store->find(iName)); }

        // One block: kept events in order, each generated note-off request as an extra 0x8F event at
        // offset + 1 right behind it.
        std::vector<PlugWrap::cMidiEvent> run(const std::vector<PlugWrap::cMidiEvent>& iEvents, bool iPostProcess)
        {
            std::vector<PlugWrap::cMidiEvent> out;
            // beginBlock and endBlock enclose the events of each run. Scripts may use offsets
            // beyond the 64 frames given here, up to 6000, to let time pass for the pedal history.
            filter().beginBlock(64);
            for (PlugWrap::cMidiEvent e : iEvents)
            {
                // filterEvent rewrites the event in place, so a requested note-off takes over the
                // already mapped note and velocity. The request is separate from the return value
                // that says whether to keep the event.
                bool request = false;
                if (filter().filterEvent(e, request, iPostProcess))
                    out.push_back(e);
                if (request)
                    out.push_back(event(e.fPosition + 1, 0x8F, e.fData1, e.fData2));
            }
            filter().endBlock();
            return out;
        }

        Model::tStore store = Model::makeStore(2000);
        pQZMidiFilterEdrummingandCustomMapping owner{store, "D_"};
    };

    struct cScript
    {
        const char* fWhat;
        // Applied on top of the rig's setup, in order, before the first event.
        std::vector<std::pair<int32_t, float>> fParams;
        bool fPostProcess;
        std::vector<PlugWrap::cMidiEvent> fIn;
        std::vector<PlugWrap::cMidiEvent> fOut;
    };
}

TEST(EdrumFilterTransform, EventScripts)
{
    // In the pedal scripts the opening controller 4 value on channel 1 serves as the start of the
    // movement and gives no output itself. A detected chick or splash replaces the controller
    // event with a note-on, followed one frame later by its note-off.
    const cScript scripts[] = {
        {"mapped note-on leaves on channel 16 as its master note", {}, false,
         {event(3, 0x99, 38, 100), event(4, 0x89, 38, 64), event(5, 0x99, 38, 0)},
         {event(3, 0x9F, 40, 100), event(4, 0x8F, 40, 64), event(5, 0x8F, 40, 0)}},
        {"unmapped, silent and out-of-range notes are dropped", {}, false,
         {event(0, 0x90, 37, 100), event(0, 0x90, 50, 100), event(0, 0x90, 120, 100), event(0, 0x90, 200, 100),
          event(0, 0x90, 37, 0)},
         {}},
        {"channel 16 and other statuses pass", {}, false,
         {event(0, 0x9F, 38, 100), event(1, 0xC3, 5, 0), event(2, 0xE0, 0, 64)},
         {event(0, 0x9F, 38, 100), event(1, 0xCF, 5, 0), event(2, 0xEF, 0, 64)}},
        {"poly aftertouch without a choke flag is dropped", {}, false, {event(0, 0xA9, 49, 30)}, {}},
        {"poly aftertouch chokes with velocity at least 1", {{232, 1.0f}}, false,
         {event(7, 0xA9, 49, 0)}, {event(7, 0x9F, 77, 1), event(8, 0x8F, 77, 1)}},
        {"stroke-type modifier 0.25", {{246 + 5, 0.25f}}, false, {event(0, 0x90, 38, 100)}, {event(0, 0x9F, 40, 51)}},
        {"stroke-type modifiers 0 and 1", {{246 + 5, 0.0f}, {246 + 8, 1.0f}}, false,
         {event(0, 0x90, 38, 100), event(0, 0x90, 39, 2)}, {event(0, 0x9F, 40, 1), event(0, 0x9F, 5, 127)}},
        {"global range 0.5 to 1", {{240, 0.5f}}, false, {event(0, 0x90, 38, 100), event(0, 0x90, 38, 1)},
         {event(0, 0x9F, 40, 114), event(0, 0x9F, 40, 64)}},
        {"positions scale through the transition range", {{219, 0.5f}, {220, 0.5f}, {224, 0.0f}, {225, 1.0f}}, false,
         {event(0, 0xB0, 16, 63), event(0, 0xB0, 16, 64), event(0, 0xB0, 17, 100), event(0, 0xB0, 7, 100)},
         {event(0, 0xBF, 16, 0), event(0, 0xBF, 16, 127), event(0, 0xBF, 17, 100)}},
        {"pedal at offset -1 is no pedal event", {}, false, {event(-1, 0xB0, 4, 100)}, {}},
        {"chick: a fall of 100 to 10", {{203, 0.5f}}, false,
         {event(0, 0xB0, 4, 110), event(10, 0xB0, 4, 10)}, {event(10, 0x9F, 48, 76), event(11, 0x8F, 48, 76)}},
        {"chick latch holds without post-processing", {{203, 0.5f}}, false,
         {event(0, 0xB0, 4, 110), event(10, 0xB0, 4, 10), event(20, 0xB0, 4, 100), event(30, 0xB0, 4, 10)},
         {event(10, 0x9F, 48, 76), event(11, 0x8F, 48, 76), event(20, 0xBF, 4, 100), event(30, 0xBF, 4, 10)}},
        {"chick latch clears once the post-processed value passes 45", {{203, 0.5f}}, true,
         {event(0, 0xB0, 4, 110), event(10, 0xB0, 4, 10), event(20, 0xB0, 4, 100), event(30, 0xB0, 4, 10)},
         {event(10, 0x9F, 48, 76), event(11, 0x8F, 48, 76), event(20, 0xBF, 4, 100), event(30, 0x9F, 48, 127),
          event(31, 0x8F, 48, 127)}},
        {"changes older than the window are forgotten", {{203, 0.5f}}, false,
         {event(0, 0xB0, 4, 110), event(10, 0xB0, 4, 60), event(6000, 0xB0, 4, 25)},
         {event(10, 0xBF, 4, 60), event(6000, 0xBF, 4, 25)}},
        {"the same fall inside the window chicks", {{203, 0.5f}}, false,
         {event(0, 0xB0, 4, 110), event(10, 0xB0, 4, 60), event(100, 0xB0, 4, 25)},
         {event(10, 0xBF, 4, 60), event(100, 0x9F, 48, 48), event(101, 0x8F, 48, 48)}},
        {"splash on a fall after a rise", {{204, 0.4f}}, false,
         {event(0, 0xB0, 4, 100), event(5, 0xB0, 4, 70)}, {event(5, 0x9F, 59, 14), event(6, 0x8F, 59, 14)}},
        {"the splash latch drops pedal output until the value falls below 25", {{204, 0.4f}}, true,
         {event(0, 0xB0, 4, 100), event(5, 0xB0, 4, 70), event(6, 0xB0, 4, 30), event(7, 0xBF, 4, 20),
          event(8, 0xB0, 4, 10)},
         {event(5, 0x9F, 59, 14), event(6, 0x8F, 59, 14), event(7, 0xBF, 4, 20), event(8, 0xBF, 4, 10)}},
        {"hi-hat openness picks the articulation", {}, true,
         {event(0, 0xBF, 4, 100), event(1, 0x90, 46, 90), event(2, 0x80, 47, 0), event(3, 0xBF, 4, 200),
          event(4, 0x90, 46, 90)},
         {event(0, 0xBF, 4, 100), event(1, 0x9F, 56, 90), event(2, 0x8F, 56, 0), event(3, 0xBF, 4, 200),
          event(4, 0x9F, 57, 90)}},
        {"snare position compensates note 5", {{221, 1.0f}}, true,
         {event(0, 0xBF, 16, 127), event(1, 0x90, 39, 100), event(2, 0xBF, 16, 0), event(3, 0x90, 39, 100)},
         {event(0, 0xBF, 16, 127), event(1, 0x9F, 5, 127), event(2, 0xBF, 16, 0), event(3, 0x9F, 5, 49)}},
    };
    // A new rig per script keeps latches and pedal history of one script out of the next.
    for (const auto& script : scripts)
    {
        cTransformRig rig;
        for (const auto& param : script.fParams)
            rig.filter().setParam(param.first, param.second);
        EXPECT_EQ(script.fOut, rig.run(script.fIn, script.fPostProcess)) << script.fWhat;
    }
}

TEST(EdrumFilterTransform, VelocityFeedbackAndIgnoreAll)
{
    cTransformRig rig;
    rig.run({event(0, 0x99, 38, 100)}, false);
    // Kit pieces are numbered from 1 in the names, so the snare is KPS02. With identity curves and
    // neutral modifiers the values before and after the transform agree.
    EXPECT_FLOAT_EQ(100.0f / 127.0f, rig.get("D_MAP_KPS02_PreVel"));
    EXPECT_FLOAT_EQ(100.0f / 127.0f, rig.get("D_MAP_KPS02_PostVel"));
    rig.filter().setParam(246 + 5, 0.25f);
    rig.run({event(0, 0x99, 38, 0)}, false);
    EXPECT_FLOAT_EQ(100.0f / 127.0f, rig.get("D_MAP_KPS02_PostVel")) << "a silent note-on gives no feedback";

    // From here the filter returns no events, yet feedback, learning and the output queue must go
    // on working.
    rig.filter().setParam(243, 1.0f);
    rig.filter().setParam(215, 1.0f);
    EXPECT_TRUE(rig.run({event(0, 0x99, 38, 64), event(1, 0xB0, 21, 5)}, false).empty());
    EXPECT_FLOAT_EQ(64.0f / 127.0f, rig.get("D_MAP_KPS02_PreVel")) << "feedback still runs";
    EXPECT_EQ(21.0f, rig.get("D_MAP_CCLearnKey"));
    EXPECT_EQ(0.0f, rig.get("D_MAP_CCLearnActive"));
    uint64_t items[8] = {};
    // Three runs fed four events. The third item is the last note-on: bytes 3 to 5 hold status,
    // note and velocity, and modifier 0.25 turns 64 into 1 + 63 * 0.5 = 32.5, stored as 33.
    ASSERT_EQ(4, rig.filter().popOutputEvents(items, 8)) << "the queue still fills";
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&items[2]);
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0x9F, 40, 33, 0, 0}), std::vector<uint8_t>(bytes, bytes + 8));
}

TEST(EdrumFilterTransform, OutputQueueKeepsTheFirst128AndPopEmptiesIt)
{
    cTransformRig rig;
    for (int i = 0; i < 200; ++i)
        rig.run({event(0, 0xC0, static_cast<uint8_t>(i & 0x7F), 0)}, false);
    std::vector<uint64_t> items(300);
    // A pop returns at most the requested number and discards whatever else is queued, so a caller
    // with a small buffer loses the remainder.
    EXPECT_EQ(10, rig.filter().popOutputEvents(items.data(), 10));
    EXPECT_EQ(0, rig.filter().popOutputEvents(items.data(), 300)) << "the rest was thrown away";
}

TEST(EdrumFilterTransform, ProcessEventsInsertsNoteOffsBehindTheSameOffset)
{
    cTransformRig rig;
    rig.filter().setParam(203, 0.5f);
    std::vector<PlugWrap::cMidiEvent> events = {event(0, 0xB0, 4, 110), event(10, 0xB0, 4, 10),
                                                event(10, 0x90, 38, 90), event(10, 0x90, 37, 90),
                                                event(12, 0x90, 38, 80)};
    // The list is rewritten in place. The chick's note-off belongs to frame 11, so it goes behind
    // the note at frame 10 and before the one at 12; unmapped note 37 and the opening pedal value
    // vanish.
    rig.filter().processEvents(64, events, false);
    EXPECT_EQ((std::vector<PlugWrap::cMidiEvent>{event(10, 0x9F, 48, 76), event(10, 0x9F, 40, 90),
                                                 event(11, 0x8F, 48, 76), event(12, 0x9F, 40, 80)}),
              events);
}

TEST(EdrumFilterTransform, CurvesAndTransitionRange)
{
    cTransformCurve identity;
    identity.fPoints = {{0, 0}, {126, 126}};
    cTransformCurve flat;
    flat.fPoints.resize(5);
    cTransformCurve knee;
    knee.fPoints = {{0, 0}, {63, 100}};
    const struct
    {
        const cTransformCurve* fCurve;
        // Behind its last point the knee curve runs on to (126, 126). So 31 gives 31 * 100 / 63 =
        // 49.2, and 100 gives 100 + 37 * 26 / 63 = 115.3. The inverse of 50 is 31.5, rounded to
        // 32. Input 300 is held at the maximum, and a curve whose points are all zero acts as
        // identity.
        int32_t fX, fMax;
        bool fInverse;
        int32_t fExpected;
    } cases[] = {{&identity, 99, 126, false, 99}, {&flat, 0, 127, false, 0},   {&flat, 77, 127, false, 77},
                 {&knee, 31, 126, false, 49},     {&knee, 100, 126, false, 115}, {&knee, 50, 126, true, 32},
                 {&knee, 300, 126, false, 126}};
    for (const auto& c : cases)
        EXPECT_EQ(c.fExpected, cTransformCurve::evaluate(*c.fCurve, c.fX, c.fMax, c.fInverse)) << c.fX;
    for (int32_t a : {0, 63})
        EXPECT_EQ(0, scaleTransitionRange(a, 0.5f, 0.5f));
    for (int32_t a : {64, 127})
        EXPECT_EQ(127, scaleTransitionRange(a, 0.5f, 0.5f));
    EXPECT_EQ(64, scaleTransitionRange(64, 0.0f, 1.0f));
    // 20 / 127 is about 0.16, below the lower limit 0.25, so the result is 0.
    EXPECT_EQ(0, scaleTransitionRange(20, 0.25f, 0.75f));
}

TEST(EdrumFilterTransform, PedalHistoryAtItsCapacity)
{
    cPedalHistory history;
    // Every change one frame after the previous: the full window holds exactly the maximum.
    history.addValue(1);
    // The values alternate 1, 0, 1, 0, so each call records a change of one. Equal totals of rises
    // and falls rely on kMaxChanges being even, which also makes the last value 0.
    for (int32_t i = 1; i < cPedalHistory::kMaxChanges; ++i)
    {
        history.addFrames(1);
        history.addValue(i % 2 == 0 ? 1 : 0);
    }
    ASSERT_EQ(cPedalHistory::kMaxChanges, history.getCount());
    const int32_t half = cPedalHistory::kMaxChanges / 2;
    EXPECT_EQ(half, history.rise());
    EXPECT_EQ(half, history.fall());
    // From 0 to 5 adds 5 to the rises and leaves the falls alone. The count stays put because no
    // frame has passed since the last change.
    history.addValue(5);
    EXPECT_EQ(cPedalHistory::kMaxChanges, history.getCount()) << "no time passed: the newest change is updated";
    EXPECT_EQ(half + 5, history.rise());
    EXPECT_EQ(half, history.fall());
    // One frame on, the oldest change (the first rise) leaves as a new one arrives.
    history.addFrames(1);
    history.addValue(0);
    EXPECT_EQ(cPedalHistory::kMaxChanges, history.getCount());
    // The expired first rise takes 1 from half + 5, and the drop from 5 to 0 adds 5 to the falls.
    EXPECT_EQ(half + 4, history.rise());
    EXPECT_EQ(half + 5, history.fall());
    history.addFrames(cPedalHistory::kMaxWindow);
    EXPECT_EQ(0, history.fall());
    EXPECT_EQ(0, history.getCount());
    EXPECT_EQ(0, history.rise());
    // The last value before everything expired was 0, so a further 0 is no change and adds no
    // entry.
    history.addValue(0);
    EXPECT_EQ(0, history.getCount()) << "the base value is the newest value";
}
