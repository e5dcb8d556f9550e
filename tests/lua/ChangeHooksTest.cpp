// cpp:onChangeHook, onChangeUnhook and flushCustomObserver: which handle a hook goes to, and how
// often a change arrives.

#include "LuaTestSupport.h"

#include <cmath>

using namespace LuaTest;
using Lua::LuaValue;

namespace
{
    class ChangeHooks : public cConnectionTest
    {
    };
}

TEST_F(ChangeHooks, ADoubleHookDeliversTwiceAndTwoUnhooksRemoveBoth)
{
    run("cpp:onChangeHook('Gain', 5, false) cpp:onChangeHook('Gain', 5, false)");
    const auto writeAndDeliver = [this](float iValue) {
        fStore->setFloat(fGain, iValue);
        fConnection->sendNotifications(0.0f, true);
    };
    // A queued registration delivers once per pending notification: write, then deliver.
    writeAndDeliver(1.0f);
    EXPECT_EQ(changes(), (std::vector<double>{5, 5}));
    run("changes = {} cpp:onChangeUnhook('Gain', 5)");
    writeAndDeliver(2.0f);
    EXPECT_EQ(changes(), (std::vector<double>{5}));
    run("changes = {} cpp:onChangeUnhook('Gain', 5) cpp:onChangeUnhook('Gain', 99)");
    writeAndDeliver(3.0f);
    EXPECT_TRUE(changes().empty());
}

TEST_F(ChangeHooks, ADirectHookReactsToTheScriptsOwnWrite)
{
    run("cpp:onChangeHook('Gain', 8, true)");
    run("fastModelSet(" + std::to_string(fGain) + ", 0.5) seenAtOnce = #changes");
    EXPECT_EQ(first("return seenAtOnce"), LuaValue(1));
    // A write outside every entry point is kept out of Lua.
    fStore->setFloat(fGain, 0.25f);
    EXPECT_EQ(changes(), std::vector<double>{8});
}

TEST_F(ChangeHooks, AudioToGuiValuesWaitOnTheCustomHandle)
{
    connect(true);
    const int level = fStore->declare("Level", Model::kKindFloat);
    const int companion = fStore->declare("Level.AudioToGui", Model::kKindFloat);
    const int silent = fStore->declare("Silent", Model::kKindFloat);
    fStore->declare("Silent.AudioToGui", Model::kKindFloat);  // holds 0: the main handle
    fStore->setFloat(companion, std::nanf(""));                // NaN counts as not 0
    run("cpp:onChangeHook('Level', 1, false) cpp:onChangeHook('Silent', 2, false) cpp:onChangeHook('Gain', 3, false)");

    fStore->setFloat(level, 1.0f);
    fStore->setFloat(silent, 1.0f);
    fStore->setFloat(fGain, 1.0f);
    EXPECT_EQ(fConnection->sendNotifications(0.0f, true), 2);
    EXPECT_EQ(changes(), (std::vector<double>{2, 3}));
    EXPECT_EQ(fConnection->sendCustomNotifications(), 1);
    EXPECT_EQ(changes(), (std::vector<double>{2, 3, 1}));

    // flushCustomObserver delivers inside the script run, before it returns.
    fStore->setFloat(level, 2.0f);
    EXPECT_EQ(first("changes = {} cpp:flushCustomObserver() return #changes"), LuaValue(1));

    // A companion changed between hook and unhook sends the unhook to the other handle: it misses.
    fStore->setFloat(companion, 0.0f);
    run("changes = {} cpp:onChangeUnhook('Level', 1)");
    fStore->setFloat(level, 3.0f);
    fConnection->sendCustomNotifications();
    EXPECT_EQ(changes(), std::vector<double>{1});
}

TEST_F(ChangeHooks, WithoutACustomHandleEverythingUsesTheMainHandle)
{
    const int level = fStore->declare("Level", Model::kKindFloat);
    fStore->setFloat(fStore->declare("Level.AudioToGui", Model::kKindFloat), 1.0f);
    run("cpp:onChangeHook('Level', 4, false)");
    fStore->setFloat(level, 1.0f);
    EXPECT_EQ(fConnection->sendCustomNotifications(), 0);
    EXPECT_EQ(first("cpp:flushCustomObserver() return #changes"), LuaValue(0));
    EXPECT_EQ(fConnection->sendNotifications(0.0f, true), 1);
    EXPECT_EQ(changes(), std::vector<double>{4});
}

TEST_F(ChangeHooks, AFullHandleReachesTheScriptAsAnError)
{
    const std::string message =
        errorOf("for i = 1, 20001 do cpp:onChangeHook('Gain', i, false) end");
    EXPECT_NE(message.find("you need to set a higher MaxListeners for this observer"), std::string::npos) << message;
}
