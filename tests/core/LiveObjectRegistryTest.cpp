#include "platform/common/LiveObjectRegistry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

TEST(LiveObjectRegistry, AnswersOnlyForLiveObjectsOfTheAskedType)
{
    auto text = std::make_shared<std::string>("root");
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
