/*
 * Drives stores made by Model::makeStore through their public calls, covering the registry of live
 * stores, object declaration, text and float values, named values and the MIDI scratch pad. A
 * store starts with two objects of its own, so the first id a test gets from declare is 2. Most
 * tests build a fresh store, declare names to get ids, write through those ids and read back by id
 * or by name. The registry is shared by the whole process, so the tests that depend on it compare
 * against counts taken at run time instead of fixed numbers.
 */
#include "ModelTestSupport.h"
#include "TestSupport.h"

#include "platform/common/Model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using ModelTest::readBytes;
using ModelTest::readString;

// Object 0 holds the store's instance number and object 1 the number of live stores, both as
// floats. Object 1 has to follow the creation and destruction of other stores without a call on
// this one, which is why it is read again after each change.
TEST(ModelStoreRegistry, InstanceNumbersAndCountFollowTheLiveStores)
{
    Model::tStore first = Model::makeStore(16);
    const int othersBefore = first->getNumStores() - 1;  // stores some other part of the process keeps
    EXPECT_EQ(first->find("InstanceId"), 0);
    EXPECT_EQ(first->find("InstanceCount"), 1);
    EXPECT_EQ(first->getFloat(0), static_cast<float>(first->getInstanceId()));
    // Number 0 goes to the first store made in the process. Earlier tests use up numbers even
    // after their stores are gone, so this check is made conditionally.
    if (QVR::Test::runningAlone())
    {
        EXPECT_EQ(first->getInstanceId(), 0);
    }

    Model::tStore second = Model::makeStore(16);
    EXPECT_EQ(second->getInstanceId(), first->getInstanceId() + 1);
    EXPECT_EQ(second->getFloat(second->find("InstanceId")), static_cast<float>(second->getInstanceId()));
    EXPECT_EQ(first->getNumStores(), othersBefore + 2);
    // The older store's count object has changed too: with no outside stores, both read 2.0f here.
    EXPECT_EQ(first->getFloat(1), static_cast<float>(othersBefore + 2));
    EXPECT_EQ(second->getFloat(1), static_cast<float>(othersBefore + 2));

    // This handle is the one reference to the second store, so resetting it destroys the store and
    // takes it out of the count.
    second.reset();
    EXPECT_EQ(first->getNumStores(), othersBefore + 1);
    EXPECT_EQ(first->getFloat(1), static_cast<float>(othersBefore + 1));

    // Instance numbers are never reused.
    Model::tStore third = Model::makeStore(16);
    // The second store took the number after the first and is gone by now, yet the third gets
    // first + 2, so numbers come from a running counter and not from the live count.
    EXPECT_EQ(third->getInstanceId(), first->getInstanceId() + 2);
}

// An id is meaningful in one store alone. The all-stores calls therefore turn the id into its name
// in the store they are called on and look that name up in the others.
TEST(ModelStoreRegistry, AllStoresOperationsGoByNameInCreationOrder)
{
    Model::tStore a = Model::makeStore(16);
    Model::tStore b = Model::makeStore(16);
    // Results come in creation order and other stores may be alive, so a and b are addressed from
    // the end: slot numStores - 2 is a, slot numStores - 1 is b.
    const int numStores = a->getNumStores();
    // Different ids for the same name in the two stores.
    b->declare("padding", Model::kKindFloat);
    // The padding pushes b's ids up by one: "Shared" is object 2 in a and object 3 in b.
    const int inA = a->declare("Shared", Model::kKindFloat);
    const int inB = b->declare("Shared", Model::kKindFloat);
    ASSERT_NE(inA, inB);
    const int onlyA = a->declare("OnlyA", Model::kKindFloat);
    a->setFloat(onlyA, 4.5f);

    std::vector<float> floats;
    a->getFloatInAllStores(onlyA, floats);
    ASSERT_EQ(static_cast<int>(floats.size()), numStores);
    EXPECT_EQ(floats[numStores - 2], 4.5f);
    // A store without the name still takes a slot, filled with 0.0f, so the index into the result
    // keeps matching the store's place in creation order.
    EXPECT_EQ(floats[numStores - 1], 0.0f);

    // Id 3 is "Shared" in b but "OnlyA" in a. If the raw id were passed on, a's "Shared" would
    // keep its 0.0f and the next check would fail.
    b->setFloatInAllStores(inB, 2.0f);
    EXPECT_EQ(a->getFloat(inA), 2.0f);
    EXPECT_EQ(b->getFloat(inB), 2.0f);

    const int textA = a->declare("Text", Model::kKindString);
    const int textB = b->declare("Text", Model::kKindString);
    a->setStringInAllStores(textA, "hello");
    EXPECT_EQ(readString(b, textB), "hello");
    // The terminator is stored as well: five letters plus the NUL make 6.
    EXPECT_EQ(b->getStringLength(textB), 6);
    std::vector<std::string> texts;
    b->getStringInAllStores(textB, texts);
    ASSERT_EQ(static_cast<int>(texts.size()), numStores);
    EXPECT_EQ(texts[numStores - 2], "hello");
    EXPECT_EQ(texts[numStores - 1], "hello");

    // Writing a name one store lacks skips that store and declares nothing there.
    const int beforeB = b->getNumObjects();
    a->setFloatInAllStores(onlyA, 9.0f);
    EXPECT_EQ(b->getNumObjects(), beforeB);
    EXPECT_EQ(b->find("OnlyA"), -1);
}

// Declaring an existing name returns its id. A float declaration leaves a float value alone, while
// a string declaration turns a float object into the empty text, which is one NUL byte and so has
// length 1.
TEST(ModelStore, NewObjectsAreFloatZeroAndStringDeclarationsHoldTheEmptyText)
{
    Model::tStore store = Model::makeStore(16);
    const int id = store->declare("Value", Model::kKindFloat);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(store->getFloat(id), 0.0f);
    EXPECT_EQ(store->getKind(id), Model::kKindFloat);
    EXPECT_STREQ(store->getName(id), "Value");

    store->setFloat(id, 3.0f);
    EXPECT_EQ(store->declare("Value", Model::kKindFloat), id);
    EXPECT_EQ(store->getFloat(id), 3.0f) << "a float declaration keeps the value of an existing object";

    EXPECT_EQ(store->declare("Value", Model::kKindString), id);
    EXPECT_EQ(store->getKind(id), Model::kKindString);
    EXPECT_EQ(store->getStringLength(id), 1);
    EXPECT_EQ(readString(store, id), "");
}

TEST(ModelStore, CapacityIsFixedAndAFullStoreKeepsWorking)
{
    // Two of the three slots belong to the store itself, which leaves room for a single
    // declaration.
    Model::tStore store = Model::makeStore(3);
    const int last = store->declare("Last", Model::kKindFloat);
    EXPECT_EQ(last, 2);
    try
    {
        store->declare("OneTooMany", Model::kKindFloat);
        FAIL() << "no error for a full store";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "Max nr of model objects exceeded");
    }
    EXPECT_THROW(store->declare("AnotherOne", Model::kKindString), std::runtime_error);
    // The failed declarations must leave no trace: neither the count nor the name lookup may show
    // them.
    EXPECT_EQ(store->getNumObjects(), 3);
    EXPECT_EQ(store->getMaxObjects(), 3);
    EXPECT_EQ(store->find("OneTooMany"), -1);
    // An existing name needs no new slot, so declaring it again still works when the store is
    // full.
    EXPECT_EQ(store->declare("Last", Model::kKindFloat), last);
    store->setFloat(last, 7.0f);
    EXPECT_EQ(store->getFloat(last), 7.0f);
    EXPECT_EQ(store->getFloat(0), static_cast<float>(store->getInstanceId()));

    // A capacity of 1 cannot hold the store's own two objects, so creation itself fails.
    EXPECT_THROW(Model::makeStore(1), std::runtime_error);
}

// The object records share one block with the store: writing every object of a full store, the
// last one included, leaves the store's own state (names, named values, instance number, the
// monitor) whole.
TEST(ModelStore, EveryObjectOfAFullStoreKeepsItsOwnValue)
{
    // Capacity 2 is the smallest that works. The store is full from the start, and the loops
    // beginning at 2 do not run.
    for (const int capacity : {2, 3, 65, 1000})
    {
        SCOPED_TRACE(capacity);
        Model::tStore store = Model::makeStore(capacity);
        for (int k = store->getNumObjects(); k < capacity; ++k)
            ASSERT_EQ(store->declare(("Object" + std::to_string(k)).c_str(), Model::kKindFloat), k);
        // The vector gets its full size here and is not resized later, because the store is handed
        // the addresses of its elements and they are compared at the end.
        std::vector<int> pads(40);
        for (size_t k = 0; k < pads.size(); ++k)
            store->setNamedValue("Pad" + std::to_string(k), &pads[k]);
        // Objects 0 and 1 are the store's "InstanceId" and "InstanceCount".
        for (int k = 2; k < capacity; ++k)
        {
            // Kinds alternate, so each text has float neighbours: object 2 holds "text 2" and
            // object 3 holds -4.5f.
            if (k % 2 == 0)
                store->setString(k, ("text " + std::to_string(k)).c_str(), -1);
            else
                store->setFloat(k, -1.5f * static_cast<float>(k));
        }
        // Reading back waits until all writes are done. A write that spilled into a neighbour
        // would be missed if each object were checked right after its own write.
        for (int k = 2; k < capacity; ++k)
        {
            if (k % 2 == 0)
                EXPECT_EQ(readString(store, k), "text " + std::to_string(k));
            else
                EXPECT_EQ(store->getFloat(k), -1.5f * static_cast<float>(k));
        }
        EXPECT_EQ(store->getFloat(0), static_cast<float>(store->getInstanceId()));
        EXPECT_EQ(store->getFloat(1), static_cast<float>(store->getNumStores()));
        for (size_t k = 0; k < pads.size(); ++k)
            EXPECT_EQ(store->getNamedValue("Pad" + std::to_string(k)), &pads[k]);
        EXPECT_EQ(store->find(store->getName(capacity - 1)), capacity - 1);
        // The call returns the state from before it, so switching on reports false and switching
        // off then reports true.
        EXPECT_FALSE(store->setMonitorEnabled(true));
        EXPECT_TRUE(store->setMonitorEnabled(false));
        EXPECT_EQ(store->getNumObjects(), capacity);
        EXPECT_EQ(store->getMaxObjects(), capacity);
    }
}

TEST(ModelStore, NamesAreExactAndCaseSensitive)
{
    Model::tStore store = Model::makeStore(16);
    const int lower = store->declare("gain", Model::kKindFloat);
    const int upper = store->declare("Gain", Model::kKindFloat);
    EXPECT_NE(lower, upper);
    EXPECT_EQ(store->find("gain"), lower);
    EXPECT_EQ(store->find("Gain"), upper);
    EXPECT_EQ(store->find("GAIN"), -1);
    EXPECT_EQ(store->find("gain "), -1);
    EXPECT_EQ(store->find(nullptr), -1);
    // Two built-in objects and two spellings make four; the failed lookups declared nothing.
    EXPECT_EQ(store->getNumObjects(), 4);
}

// Length -1 means a C string that is measured and stored with its terminator, so "abc" takes 4
// bytes. A length of 0 or more stores exactly that many bytes, and other negative lengths store
// none. Reading as text stops at the first NUL, while reading as bytes returns everything stored.
TEST(ModelStore, StringLengthRules)
{
    struct tCase
    {
        const char* fLabel;
        const char* fBytes;
        int fLength;
        int fStoredLength;
        std::string fText;   // getString
        std::string fBytesBack;  // getStringBytes
    };
    // Expected bytes with a NUL inside are built with an explicit length, since a std::string made
    // from a plain literal ends at the first NUL.
    const tCase cases[] = {
        {"text with its terminator", "abc", -1, 4, "abc", std::string("abc\0", 4)},
        {"empty C string", "", -1, 1, "", std::string(1, '\0')},
        {"null text", nullptr, -1, 1, "", std::string(1, '\0')},
        {"zero length", "ignored", 0, 0, "", ""},
        {"a single NUL byte", "\0", 1, 1, "", std::string(1, '\0')},
        {"explicit length", "abcdef", 3, 3, "abc", "abc"},
        {"embedded NUL", "a\0b", 3, 3, "a", std::string("a\0b", 3)},
        {"negative length other than -1", "abc", -7, 0, "", ""},
    };
    Model::tStore store = Model::makeStore(16);
    const int id = store->declare("Text", Model::kKindString);
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fLabel);
        store->setString(id, c.fBytes, c.fLength);
        EXPECT_EQ(store->getKind(id), Model::kKindString);
        EXPECT_EQ(store->getStringLength(id), c.fStoredLength);
        EXPECT_EQ(readString(store, id), c.fText);
        EXPECT_EQ(readBytes(store, id), c.fBytesBack);
    }

    // A short buffer gets what fits and the count copied.
    store->setString(id, "abcdef", 6);
    // The fourth byte is a guard. The call is told the buffer has 3 bytes, so the last 'x' must
    // survive, which also shows that no terminator is added.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(store->getStringBytes(id, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 4), "abcx");
    EXPECT_EQ(store->getStringBytes(id, buffer, 0), 0);
}

// The kind follows the latest setter and not the declaration. Zero is written over a text on
// purpose: the object must then read as a float, not as an empty text.
TEST(ModelStore, TheKindBelongsToTheValue)
{
    Model::tStore store = Model::makeStore(16);
    const int id = store->declare("Switch", Model::kKindFloat);
    store->setString(id, "text", -1);
    EXPECT_EQ(store->getKind(id), Model::kKindString);
    store->setFloat(id, 0.0f);
    EXPECT_EQ(store->getKind(id), Model::kKindFloat);
    EXPECT_EQ(store->getFloat(id), 0.0f);
    store->setString(id, "again", -1);
    EXPECT_EQ(readString(store, id), "again");
}

TEST(ModelStore, WrongKindReadsAndUnknownIdsAreHarmless)
{
    Model::tStore store = Model::makeStore(16);
    const int number = store->declare("Number", Model::kKindFloat);
    const int text = store->declare("Text", Model::kKindString);
    store->setFloat(number, 1.5f);
    store->setString(text, "payload", -1);

    EXPECT_EQ(readString(store, number), "");
    char buffer[16];
    EXPECT_EQ(store->getStringBytes(number, buffer, sizeof buffer), 0);
    EXPECT_EQ(store->getStringLength(number), 0);
    EXPECT_EQ(store->getFloat(text), 0.0f);

    // With four objects declared out of 16, id 4 lies inside the capacity but names no object, so
    // the bound that counts is the number of declared objects. The other ids are negative, equal
    // to the capacity, or far beyond it.
    for (const int bad : {-1, -100, store->getNumObjects(), store->getMaxObjects(), 1 << 30})
    {
        SCOPED_TRACE(bad);
        EXPECT_EQ(store->getFloat(bad), 0.0f);
        EXPECT_EQ(store->getKind(bad), Model::kKindFloat);
        EXPECT_EQ(readString(store, bad), "");
        EXPECT_EQ(store->getStringLength(bad), 0);
        EXPECT_EQ(store->getStringBytes(bad, buffer, sizeof buffer), 0);
        EXPECT_STREQ(store->getName(bad), "");
        // Writes to unknown ids are dropped without an error and declare nothing; the checks after
        // the loop confirm that the real objects kept their values.
        store->setFloat(bad, 3.0f);
        store->setString(bad, "x", -1);
        EXPECT_FALSE(store->isMonitored(bad));
    }
    EXPECT_EQ(store->getNumObjects(), 4);
    EXPECT_EQ(store->getFloat(number), 1.5f);
    EXPECT_EQ(readString(store, text), "payload");
}

// A name maps to an address, and setting it again replaces the address. Looking up a name that was
// not set throws instead of returning null, and names are case sensitive.
TEST(ModelStore, NamedValuesAreSetAndLookedUp)
{
    Model::tStore store = Model::makeStore(16);
    try
    {
        store->getNamedValue("Recorder");
        FAIL() << "no error for a name never set";
    }
    catch (const std::out_of_range& error)
    {
        // The text is compared literally, so it must not depend on how the standard library in use
        // words its own exceptions.
        EXPECT_STREQ(error.what(), "invalid unordered_map<K, T> key");
    }
    int first = 1;
    int second = 2;
    store->setNamedValue("Recorder", &first);
    EXPECT_EQ(store->getNamedValue("Recorder"), &first);
    store->setNamedValue("Recorder", &second);
    EXPECT_EQ(store->getNamedValue("Recorder"), &second);
    EXPECT_THROW(store->getNamedValue("recorder"), std::out_of_range);
}

TEST(ModelStore, MidiScratchPadIsAFifoThatDropsWhenFull)
{
    Model::tStore store = Model::makeStore(16);
    std::shared_ptr<Model::iMidiScratchPad> pad = store->getMidiScratchPad();
    ASSERT_TRUE(pad);
    // Repeated calls hand out the same pad, so events pushed through one handle can be popped
    // through another.
    EXPECT_EQ(store->getMidiScratchPad(), pad);
    PlugWrap::cMidiEvent event;
    EXPECT_FALSE(pad->pop(event));

    // fPosition serves as a sequence number here, which lets the pops below tell which event came
    // out.
    for (int k = 0; k < Model::kMidiScratchPadCapacity; ++k)
    {
        event.fPosition = k;
        event.fStatus = 0x90;
        ASSERT_TRUE(pad->push(event)) << k;
    }
    // The rejected event is marked -1. Popping position 0 next shows that a full pad refuses the
    // newest event and does not overwrite the oldest.
    event.fPosition = -1;
    EXPECT_FALSE(pad->push(event));
    EXPECT_EQ(pad->getCount(), Model::kMidiScratchPadCapacity);

    ASSERT_TRUE(pad->pop(event));
    EXPECT_EQ(event.fPosition, 0);
    EXPECT_EQ(event.fStatus, 0x90);
    EXPECT_EQ(pad->getCount(), Model::kMidiScratchPadCapacity - 1);
    pad->clear();
    EXPECT_EQ(pad->getCount(), 0);
    EXPECT_FALSE(pad->pop(event));
}
