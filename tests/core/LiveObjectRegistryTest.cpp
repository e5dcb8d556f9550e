/*
 * Tests a registry that gives a shared object a 64-bit number and finds the object again by number
 * and type. A token object holds the registration: a lookup succeeds while both it and its object
 * live, and moving the token carries the registration along. The last test draws 32 tokens here
 * and compares them with those a child program prints in two separate runs, so that neither the
 * values nor the steps between them may repeat from process to process.
 */
#include "platform/common/LiveObjectRegistry.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

TEST(LiveObjectRegistry, AnswersOnlyForLiveObjectsOfTheAskedType)
{
    auto text = std::make_shared<std::string>("root");
    // The count at the end is compared with this one, so registrations held elsewhere in the
    // process do not upset the check.
    const size_t before = LiveObjects::getCount();
    uint64_t token = 0;
    {
        LiveObjects::cToken held(text);
        token = held.get();
        EXPECT_NE(token, 0u);
        ASSERT_EQ(LiveObjects::find<std::string>(token), text);
        EXPECT_EQ(LiveObjects::find<int>(token), nullptr) << "another type";
        EXPECT_EQ(LiveObjects::find<std::string>(token + 1), nullptr) << "a token never handed out";
        EXPECT_EQ(LiveObjects::find<std::string>(0), nullptr);

        auto other = std::make_shared<std::string>("gone");
        LiveObjects::cToken dies(other);
        // Drops the last owner while the token still stands: a registration does not keep its
        // object alive.
        other.reset();
        EXPECT_EQ(LiveObjects::find<std::string>(dies.get()), nullptr) << "the object is dead";
    }
    EXPECT_EQ(LiveObjects::find<std::string>(token), nullptr) << "withdrawn with its holder";
    EXPECT_EQ(LiveObjects::getCount(), before);
}

TEST(LiveObjectRegistry, MovedTokenKeepsOneRegistration)
{
    auto value = std::make_shared<int>(7);
    LiveObjects::cToken first(value);
    const uint64_t token = first.get();
    LiveObjects::cToken second(std::move(first));
    EXPECT_EQ(first.get(), 0u);
    EXPECT_EQ(second.get(), token);
    first.reset();  // an emptied token withdraws nothing
    ASSERT_NE(LiveObjects::find<int>(token), nullptr);
    EXPECT_EQ(*LiveObjects::find<int>(token), 7);
}

namespace
{
    // The tokens the child program hands out in a process of its own.
    std::vector<uint64_t> tokensOfAnotherProcess()
    {
        juce::ChildProcess child;
        if (!child.start(LIVE_TOKEN_CHILD, juce::ChildProcess::wantStdOut))
            return {};
        // Reads the output to its end before waiting, since a child blocked on a full pipe could
        // not finish.
        const juce::String output = child.readAllProcessOutput();
        child.waitForProcessToFinish(20000);
        std::vector<uint64_t> tokens;
        // One hexadecimal token a line; blank lines are skipped because std::stoull throws on text
        // without digits.
        for (const juce::String& line : juce::StringArray::fromLines(output))
            if (line.isNotEmpty())
                tokens.push_back(std::stoull(line.toStdString(), nullptr, 16));
        return tokens;
    }

    std::set<uint64_t> gapsOf(const std::vector<uint64_t>& iTokens)
    {
        std::set<uint64_t> gaps;
        // Unsigned subtraction wraps, so a falling step is a valid gap too. Tokens 10, 13 and 16
        // give the single gap 3.
        for (size_t i = 1; i < iTokens.size(); ++i)
            gaps.insert(iTokens[i] - iTokens[i - 1]);
        return gaps;
    }
}

TEST(LiveObjectRegistry, TokensFollowNoSequenceAScriptCouldGuess)
{
    auto object = std::make_shared<std::string>("root");
    std::vector<LiveObjects::cToken> held;
    std::vector<uint64_t> tokens;
    for (int i = 0; i < 32; ++i)
    {
        held.emplace_back(object);
        tokens.push_back(held.back().get());
    }
    const std::set<uint64_t> live(tokens.begin(), tokens.end());
    ASSERT_EQ(live.size(), tokens.size());
    EXPECT_GT(gapsOf(tokens).size(), 1u) << "tokens step by a fixed gap";

    // A neighbour or a small change of a live token names nothing, however close it lies.
    for (const uint64_t token : tokens)
    {
        EXPECT_GE(token, uint64_t(1) << 62) << "far from small integers";
        // A changed value that happens to be another live token is skipped, since finding it would
        // be right.
        for (const uint64_t forged : {token + 1, token - 1, token + 2, token ^ 1u, token ^ (uint64_t(1) << 32)})
            if (live.count(forged) == 0)
            {
                EXPECT_EQ(LiveObjects::find<std::string>(forged), nullptr) << std::hex << forged;
            }
    }

    // Another process starts elsewhere and steps differently.
    const std::vector<uint64_t> first = tokensOfAnotherProcess();
    const std::vector<uint64_t> second = tokensOfAnotherProcess();
    // A child that failed to start gives an empty list, which ends the test here before first[0]
    // is read.
    ASSERT_EQ(first.size(), 8u);
    ASSERT_EQ(second.size(), 8u);
    EXPECT_NE(first[0], second[0]);
    EXPECT_NE(gapsOf(first), gapsOf(second));
    for (const uint64_t token : first)
        EXPECT_EQ(live.count(token), 0u) << "a token of another process is one of ours";
    for (const uint64_t token : second)
        EXPECT_EQ(LiveObjects::find<std::string>(token), nullptr) << "another process's token names an object here";
}
