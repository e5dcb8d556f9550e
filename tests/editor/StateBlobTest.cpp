// The plug-in state blob: its exact bytes, the round trip, and refusal of blobs that are short,
// foreign or damaged, reading only the bytes given.

#include "tavrin/host/StateBlob.h"

#include <gtest/gtest.h>

TEST(StateBlob, WritesKeysInOrderEachStringEndingInZero)
{
    // The pairs go in with b first and are expected with a first, so the order comes from the keys
    // and not from the caller.
    std::string bytes;
    appendStateBlob({{"b", "2"}, {"a", "1"}}, bytes);
    // The explicit length is needed because the literal contains zero bytes, and a string built
    // without it would end after "TAVRa". Four magic bytes plus four strings of two bytes make 12.
    const std::string expected("TAVR" "a\0" "1\0" "b\0" "2\0", 12);
    EXPECT_EQ(expected, bytes);

    PlugWrap::tPlugState back;
    std::string failure;
    ASSERT_TRUE(parseStateBlob(bytes.data(), bytes.size(), back, failure));
    EXPECT_EQ((PlugWrap::tPlugState{{"a", "1"}, {"b", "2"}}), back);
}

TEST(StateBlob, ReadsOnlyWhatTheBytesHold)
{
    // Only strings ended by a zero count, and an odd count is refused. "a", "1", "b" and an
    // unended "2" count 3, leaving b without a value; "a", "1" and an unended "bc" count 2, so the
    // tail is dropped.
    const struct
    {
        const char* fName;
        std::string fBytes;
        bool fAccepted;
        PlugWrap::tPlugState fState;
        const char* fFailure;
    } cases[] = {
        {"empty map is too small", std::string("TAVR"), false, {}, "setStateInformation Failed, to small"},
        {"five bytes", std::string("TAVRa"), false, {}, "setStateInformation Failed, to small"},
        {"nothing at all", std::string(), false, {}, "setStateInformation Failed, to small"},
        {"other magic", std::string("TAVX" "a\0" "1\0", 8), false, {}, "setStateInformation Failed, not magic TAVR"},
        {"magic and two bytes", std::string("TAVRab"), true, {}, ""},
        {"unterminated last string", std::string("TAVR" "a\0" "1\0" "b\0" "2", 11), false, {},
         "setStateInformation Failed, odd ending, count = 3, missing value: b"},
        {"unterminated value after a key pair", std::string("TAVR" "a\0" "1\0" "bc", 10), true, {{"a", "1"}}, ""},
        {"repeated key keeps the last", std::string("TAVR" "k\0" "1\0" "k\0" "2\0", 12), true, {{"k", "2"}}, ""},
        {"empty key and value", std::string("TAVR" "\0" "\0", 6), true, {{"", ""}}, ""},
    };
    for (const auto& test : cases)
    {
        // The stale entry shows that an accepted blob replaces the old state instead of adding to
        // it.
        PlugWrap::tPlugState state{{"stale", "x"}};
        std::string failure;
        EXPECT_EQ(test.fAccepted, parseStateBlob(test.fBytes.data(), test.fBytes.size(), state, failure))
            << test.fName;
        // After a refusal only the message is compared; what the state then holds is left open.
        if (test.fAccepted)
            EXPECT_EQ(test.fState, state) << test.fName;
        else
            EXPECT_EQ(test.fFailure, failure) << test.fName;
    }
}

TEST(StateBlob, ATruncatedCopyNeverReadsPastItsEnd)
{
    std::string bytes;
    appendStateBlob({{"alpha", "one"}, {"beta", "two"}}, bytes);
    // Each prefix in its own allocation, so a read past the end is caught by the sanitiser or valgrind.
    for (size_t size = 0; size < bytes.size(); ++size)
    {
        std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
        std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size), copy.get());
        PlugWrap::tPlugState state;
        std::string failure;
        if (parseStateBlob(copy.get(), size, state, failure))
        {
            // The whole blob is 23 bytes, so even the longest prefix, 22, lacks the zero ending
            // "two" and can complete only the alpha pair.
            EXPECT_LE(state.size(), 1u) << size;
        }
    }
}
