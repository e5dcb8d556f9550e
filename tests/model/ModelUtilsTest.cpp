/*
 * Tests the helper functions that build on a store: creating parameters and their dotted
 * sub-parameters, keeping id lists, reading typed arrays out of string objects, and the ring kept
 * by cParamArray. A store object holds a float or a run of bytes, so sets and arrays are string
 * objects whose bytes are read as packed elements. The array readers share one rule, which is that
 * a trailing part too short for a whole element is ignored. Each test starts from a new store of
 * 64 objects, and related objects are found by names derived from the parent's name.
 */
#include "ModelTestSupport.h"

#include "platform/common/Model.h"
#include "platform/common/ModelUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

using ModelTest::readString;

TEST(ModelUtils, FindOrCreateKeepsExistingObjectsAsTheyAre)
{
    Model::tStore store = Model::makeStore(64);
    // The last argument asks for the companion "Level.AudioToGui", which starts at 1.
    const int created = Model::findOrCreateFloat(store, "Level", 0.75f, true);
    EXPECT_EQ(store->getFloat(created), 0.75f);
    const int companion = store->find("Level.AudioToGui");
    ASSERT_GE(companion, 0);
    EXPECT_EQ(store->getFloat(companion), 1.0f);

    store->setFloat(created, 0.1f);
    store->setFloat(companion, 0.0f);
    const int count = store->getNumObjects();
    // The initial value counts at creation alone. With 0.9f passed for an object that holds 0.1f,
    // the call returns the id and changes neither the value nor the companion that was switched to
    // 0.
    EXPECT_EQ(Model::findOrCreateFloat(store, "Level", 0.9f, true), created);
    EXPECT_EQ(store->getFloat(created), 0.1f);
    EXPECT_EQ(store->getFloat(companion), 0.0f);
    EXPECT_EQ(store->getNumObjects(), count);

    const int text = Model::findOrCreateString(store, "Title", "first", false);
    EXPECT_EQ(readString(store, text), "first");
    EXPECT_EQ(store->getStringLength(text), 6);
    EXPECT_EQ(Model::findOrCreateString(store, "Title", "second", false), text);
    EXPECT_EQ(readString(store, text), "first");
    // With the flag false, no companion is declared.
    EXPECT_EQ(store->find("Title.AudioToGui"), -1);

    // The name is the parent's, a dot and the sub-parameter's, here "Level.Peak".
    const int sub = Model::findOrCreateFloatSubParam(store, "Level", "Peak", 2.0f);
    EXPECT_STREQ(store->getName(sub), "Level.Peak");
    EXPECT_EQ(store->getFloat(sub), 2.0f);
    const int subText = Model::findOrCreateStringSubParam(store, "Level", "meta", "{ 1 }");
    EXPECT_EQ(readString(store, subText), "{ 1 }");
}

TEST(ModelUtils, SubParamsAndParamIds)
{
    Model::tStore store = Model::makeStore(64);
    const int id = store->declare("Cutoff", Model::kKindFloat);
    const int count = store->getNumObjects();
    // Without permission to create, a missing sub-parameter gives -1 and leaves the store
    // unchanged.
    EXPECT_EQ(Model::findSubParam(store, id, "meta", false, Model::kKindString), -1);
    EXPECT_EQ(store->getNumObjects(), count);
    // An unknown parent id gives -1 even when creation is allowed, because there is no name to
    // build the sub-parameter's from.
    EXPECT_EQ(Model::findSubParam(store, -1, "meta", true, Model::kKindString), -1);
    EXPECT_EQ(Model::findSubParam(store, 999, "meta", true, Model::kKindString), -1);

    const int meta = Model::findSubParam(store, id, "meta", true, Model::kKindString);
    EXPECT_STREQ(store->getName(meta), "Cutoff.meta");
    EXPECT_EQ(store->getKind(meta), Model::kKindString);
    // A newly created text holds just its terminator, hence length 1.
    EXPECT_EQ(store->getStringLength(meta), 1);
    const int peak = Model::findSubParam(store, id, "Peak", true, Model::kKindFloat);
    EXPECT_EQ(store->getKind(peak), Model::kKindFloat);
    EXPECT_EQ(Model::findSubParam(store, id, "meta", true, Model::kKindString), meta);

    EXPECT_EQ(Model::getParamId(store, "Cutoff"), id);
    try
    {
        // A missing name is an error here and the message carries it, whereas the store's own find
        // returns -1.
        Model::getParamId(store, "Missing");
        FAIL() << "no error for a missing name";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "No such model param: Missing");
    }
}

// A set is a string object named "Set_" plus the set's name, holding the ids of its members as
// packed 32-bit ints in the order they were added.
TEST(ModelUtils, ParameterSetsListEachParameterOnce)
{
    Model::tStore store = Model::makeStore(64);
    const int a = store->declare("A", Model::kKindFloat);
    const int b = store->declare("B", Model::kKindFloat);
    Model::addToParamSet(store, "Mixer", "A");
    const int set = store->find("Set_Mixer");
    ASSERT_GE(set, 0);
    // Adding "A" again changes nothing, so after "B" the set holds two ids and not three.
    Model::addToParamSet(store, "Mixer", "A");
    Model::addToParamSet(store, "Mixer", "B");
    std::vector<int32_t> ids;
    // The return value is the number of bytes used, not of elements: two ids of 4 bytes give 8.
    EXPECT_EQ(Model::readIntArray(store, set, ids), 8);
    EXPECT_EQ(ids, (std::vector<int32_t>{a, b}));

    EXPECT_THROW(Model::addToParamSet(store, "Mixer", "Missing"), std::runtime_error);
    // The parameter has to be resolved before the set is declared, otherwise a failed addition
    // would leave an empty "Set_Other" behind.
    EXPECT_THROW(Model::addToParamSet(store, "Other", "Missing"), std::runtime_error);
    EXPECT_EQ(store->find("Set_Other"), -1) << "a failed addition leaves nothing behind";
    Model::readIntArray(store, set, ids);
    EXPECT_EQ(ids.size(), 2u);

    // The set object's first value, the empty text of one byte, holds no ints.
    const int fresh = store->declare("Set_Fresh", Model::kKindString);
    EXPECT_EQ(Model::readIntArray(store, fresh, ids), 0);
    EXPECT_TRUE(ids.empty());

    // With false the ids are appended as given, repeats included: {a, b} becomes {a, b, b, 7, 7}.
    Model::appendIdsToIntArray(store, set, {b, 7, 7}, false);
    Model::readIntArray(store, set, ids);
    EXPECT_EQ(ids, (std::vector<int32_t>{a, b, b, 7, 7}));
    // With true an id is skipped if the array has it already or if it came earlier in the same
    // list, so {8, b, 8} adds a single 8. Repeats that were stored before stay.
    Model::appendIdsToIntArray(store, set, {8, b, 8}, true);
    Model::readIntArray(store, set, ids);
    EXPECT_EQ(ids, (std::vector<int32_t>{a, b, b, 7, 7, 8}));
}

TEST(ModelUtils, ArraysAreWholeElementsOfTheBytes)
{
    Model::tStore store = Model::makeStore(64);
    const int id = store->declare("Array", Model::kKindString);

    const int32_t ints[] = {11, -22, 0};
    store->setString(id, ints, 9);  // two ints and one stray byte
    // The vector starts with four old values, so the result also shows that a read replaces the
    // contents and does not append or leave a tail.
    std::vector<int32_t> intsBack = {5, 5, 5, 5};
    EXPECT_EQ(Model::readIntArray(store, id, intsBack), 8);
    EXPECT_EQ(intsBack, (std::vector<int32_t>{11, -22}));

    const float floats[] = {0.5f, -1.25f, 3.0f};
    store->setString(id, floats, sizeof floats);
    std::vector<float> floatsBack;
    EXPECT_EQ(Model::readFloatArray(store, id, floatsBack), 12);
    EXPECT_EQ(floatsBack, (std::vector<float>{0.5f, -1.25f, 3.0f}));

    // The 19 bytes hold two events and a tail too short for a third.
    uint8_t eventBytes[19] = {};
    PlugWrap::cMidiEvent events[2];
    events[0].fPosition = 100;
    events[0].fStatus = 0x90;
    events[0].fData1 = 60;
    events[0].fData2 = 127;
    events[1].fPosition = 200;
    events[1].fStatus = 0x80;
    events[1].fData1 = 60;
    std::memcpy(eventBytes, events, sizeof events);
    store->setString(id, eventBytes, sizeof eventBytes);
    std::vector<PlugWrap::cMidiEvent> eventsBack;
    Model::readMidiEventArray(store, id, eventsBack);
    ASSERT_EQ(eventsBack.size(), 2u);
    EXPECT_EQ(eventsBack[0].fPosition, 100);
    EXPECT_EQ(eventsBack[0].fData2, 127);
    EXPECT_EQ(eventsBack[1].fStatus, 0x80);

    // A record has 21 bytes, so 62 bytes give two records and a rest one byte short of a third.
    // Byte k holds the value k, so the second record runs from 21 to 41.
    uint8_t records[42 + 20];
    for (size_t k = 0; k < sizeof records; ++k)
        records[k] = static_cast<uint8_t>(k);
    store->setString(id, records, sizeof records);
    std::vector<Model::tKeyTrigRecord> recordsBack;
    Model::readKeyTrigArray(store, id, recordsBack);
    ASSERT_EQ(recordsBack.size(), 2u);
    EXPECT_EQ(recordsBack[1][0], 21);
    EXPECT_EQ(recordsBack[1][20], 41);

    std::vector<uint32_t> words;
    // The same 62 bytes give 15 words of 4 bytes; the return value counts the 60 bytes used and
    // leaves out the last two.
    EXPECT_EQ(Model::readModelRawData(store, id, words), 60);
    EXPECT_EQ(words.size(), 15u);

    // Empty and float objects read as empty arrays.
    store->setString(id, nullptr, 0);
    EXPECT_EQ(Model::readFloatArray(store, id, floatsBack), 0);
    EXPECT_TRUE(floatsBack.empty());
    store->setFloat(id, 4.0f);
    EXPECT_EQ(Model::readModelRawData(store, id, words), 0);
    EXPECT_TRUE(words.empty());
}

TEST(ModelUtils, ValueToStringPrintsFloatsAndCutsTexts)
{
    Model::tStore store = Model::makeStore(64);
    const int number = store->declare("Number", Model::kKindFloat);
    const int text = store->declare("Text", Model::kKindString);
    store->setFloat(number, 0.5f);
    store->setString(text, "a long text", -1);
    std::string out;
    EXPECT_EQ(Model::valueToString(store, number, out, -1), "0.5");
    EXPECT_EQ(Model::valueToString(store, text, out, -1), "a long text");
    // A limit of 0 or more cuts a text to that many characters; -1 means no limit.
    EXPECT_EQ(Model::valueToString(store, text, out, 4), "a lo");
    EXPECT_EQ(Model::valueToString(store, text, out, 0), "");
    // As text, the value ends at the embedded NUL although five bytes are stored.
    store->setString(text, "ab\0cd", 5);
    EXPECT_EQ(Model::valueToString(store, text, out, -1), "ab");
    EXPECT_EQ(Model::readTextByName(store, "Text"), "ab");
    // An undeclared name reads as empty text and does not throw as getParamId does.
    EXPECT_EQ(Model::readTextByName(store, "Undeclared"), "");
}

// Declaring "Meter" creates an index object under that name, its size objects, one object per
// element, and "MeterConf", which lists all their ids.
TEST(ModelUtils, ParamArrayDeclaresPublishesAndPushesAsARing)
{
    Model::tStore store = Model::makeStore(64);
    cParamArray array;
    array.declare(store, "Meter", 3, 0.25f, true);

    const int index = store->find("Meter");
    ASSERT_GE(index, 0);
    EXPECT_EQ(store->getFloat(index), 0.0f);
    EXPECT_EQ(store->getFloat(store->find("Meter.AudioToGui")), 1.0f);
    const int sizeMax = store->find("Meter.SizeMax");
    const int size = store->find("Meter.Size");
    EXPECT_EQ(store->getFloat(sizeMax), 3.0f);
    EXPECT_EQ(store->getFloat(size), 3.0f);
    std::vector<int32_t> elements;
    for (const char* name : {"Meter_1", "Meter_2", "Meter_3"})
    {
        const int id = store->find(name);
        ASSERT_GE(id, 0) << name;
        EXPECT_EQ(store->getFloat(id), 0.25f);
        elements.push_back(id);
    }
    // Elements are numbered from 1, so three of them are "Meter_1" to "Meter_3", while the index
    // object counts slots from 0.
    EXPECT_EQ(store->find("Meter_0"), -1);
    EXPECT_EQ(store->find("Meter_4"), -1);

    const int conf = store->find("MeterConf");
    ASSERT_GE(conf, 0);
    // Six ids of 4 bytes make 24: the maximum size, the size, the index and the three elements, in
    // that order.
    EXPECT_EQ(store->getStringLength(conf), 24);
    std::vector<int32_t> confIds;
    Model::readIntArray(store, conf, confIds);
    std::vector<int32_t> expected = {sizeMax, size, index};
    expected.insert(expected.end(), elements.begin(), elements.end());
    EXPECT_EQ(confIds, expected);

    array.push(1.0f);
    array.push(2.0f);
    array.push(3.0f);
    // A push moves the index forward first and then writes. Starting from index 0, the first value
    // lands in slot 1, the second in slot 2, and the third wraps round to slot 0, which leaves the
    // index at 0 again.
    EXPECT_EQ(store->getFloat(elements[1]), 1.0f);
    EXPECT_EQ(store->getFloat(elements[2]), 2.0f);
    EXPECT_EQ(store->getFloat(elements[0]), 3.0f);
    EXPECT_EQ(store->getFloat(index), 0.0f);

    // Whatever others write to the public index, a push stays inside the ring.
    for (const float odd : {-5.0f, 7.0f, std::numeric_limits<float>::quiet_NaN(), 1e30f, 2.9f})
    {
        // Converting NaN or 1e30f to an int is undefined in C++, so such an index has to be caught
        // while it is still a float. The fractional 2.9f must also lead to a whole slot number.
        SCOPED_TRACE(odd);
        store->setFloat(index, odd);
        array.push(9.0f);
        const float next = store->getFloat(index);
        EXPECT_TRUE(next == 0.0f || next == 1.0f || next == 2.0f) << next;
    }

    cParamArray empty;
    // A ring needs at least one element. The failed declaration leaves the object undeclared,
    // which is the state the push below relies on.
    EXPECT_THROW(empty.declare(store, "Empty", 0, 0.0f, false), std::invalid_argument);
    empty.push(1.0f);  // an undeclared array ignores pushes
}
