// The instance's host parameters: readouts, steps, host writes, edit gestures, the automation
// mirror, latency and the window size queries.

#include "EngineInstanceTestSupport.h"

using namespace QVR::Test;

namespace
{
    // Two kinds of number name a parameter here: calls such as setParam and getParamAsText take
    // the position in the host's list, while the edit gesture calls take the store id.
    class InstanceParameters : public cEngineInstanceTest
    {
    protected:
        // Host parameters 0 Gain (%), 1 Pan (pan), 2 Level (sdb), 3 Choice (four labels),
        // 4 Fmt (a printf format), 5 SoloA (swi).
        cTavrinInstance& bootWithParams()
        {
            // An x in the last column puts a row on the host's list, and the order of those rows
            // gives the indexes. "Hidden" has its x one column earlier and stays off the list.
            writeParams("PlugWidth,float,800,,,\r\n"
                        "PlugHeight,float,600,,,\r\n"
                        "BigDebug_ExtraWidth,float,100,,,\r\n"
                        "BigDebug_MinWidth,float,1000,,,\r\n"
                        "BigDebug_ExtraHeight,float,50,,,\r\n"
                        "BigDebug_MinHeight,float,0,,,\r\n"
                        "Gain,float,0.25,%,x,x\r\n"
                        "Pan,float,0.5,pan,x,x\r\n"
                        "Level,float,0,sdb,x,x\r\n"
                        "Choice,float,0,,x,x\r\n"
                        "Fmt,float,0.5,,x,x\r\n"
                        "SoloA,float,0,swi,,x\r\n"
                        "Hidden,float,0,,x,\r\n");
            // "Choice" and "Fmt" have no style, and a host parameter without style or meta makes
            // the boot fail. The hook is therefore set before boot() and adds their meta texts
            // when the engine is initialised.
            fEngine->fOnInit = [](const Model::tStore& iStore) {
                Model::findOrCreateStringSubParam(iStore, "Choice", "meta", "{ 0, 28, \"A,0\nB,1\nC,2\nD,3\" }");
                // The readout maps 0..1 onto -12..12 before formatting: 0.25 gives -12 + 0.25 * 24
                // = -6, shown as "-6.0 dB".
                Model::findOrCreateStringSubParam(iStore, "Fmt", "meta", "{ 0.5, 0, -12, 12, \"@format,%.1f dB\" }");
            };
            return boot();
        }
    };
}

TEST_F(InstanceParameters, HostListFollowsTheHostExposedSetInOrder)
{
    cTavrinInstance& instance = bootWithParams();
    ASSERT_EQ(6, instance.getParamCount());
    const char* names[] = {"Gain", "Pan", "Level", "Choice", "Fmt", "SoloA"};
    for (int i = 0; i < 6; ++i)
        EXPECT_STREQ(names[i], instance.getParamName(i));
    // Indexes outside the list mean parameter 0.
    EXPECT_STREQ("Gain", instance.getParamName(6));
    EXPECT_STREQ("Gain", instance.getParamName(-1));
    EXPECT_EQ(0.25f, instance.getParam(6));
    EXPECT_EQ(0.25f, instance.getParamDefault(0));  // the current value
    // The default has no stored copy of the boot value: it moves from 0.25 to 0.75 with this
    // write.
    setFloat("Gain", 0.75f);
    EXPECT_EQ(0.75f, instance.getParamDefault(0));
}

TEST_F(InstanceParameters, ReadoutsFollowStyleMetaAndWrapper)
{
    cTavrinInstance& instance = bootWithParams();
    // Pan is centred at 0.5 and reaches 100 at either side, so 0.25 reads (0.25 - 0.5) * 200 =
    // -50, written "<50". The switch shows "on" at exactly 0.5, which differs under AAX.
    const struct
    {
        int fIndex;
        float fValue;
        const char* fText;
    } cases[] = {
        {0, 0.25f, "25%"},   {1, 0.5f, "0"},   {1, 0.25f, "<50"},      {1, 1.0f, ">100"},
        {2, 0.0f, "-inf"},   {2, 1.0f, "10.00 dB"}, {3, 0.0f, "A"},      {4, 0.25f, "-6.0 dB"},
        {5, 0.5f, "on"},     {5, 0.2f, "off"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(test.fText, instance.getParamAsText(test.fIndex, test.fValue))
            << test.fIndex << " at " << test.fValue;

    // "Choice" has a step for each of its four labels. The largest 32-bit integer stands for a
    // parameter without steps, and with this wrapper that includes the switch.
    EXPECT_EQ(4, instance.getParamNumSteps(3));
    EXPECT_EQ(2147483647, instance.getParamNumSteps(0));
    EXPECT_EQ(2147483647, instance.getParamNumSteps(5));
}

TEST_F(InstanceParameters, SoloAndMuteAreSwitchesForAAX)
{
    // Set before the boot, so the instance sees AAX from its first question to the host on.
    fHost.fWrapperType = "AAX";
    cTavrinInstance& instance = bootWithParams();
    // The switch now has two steps and capitalised texts, and 0.5 itself counts as off. "Gain"
    // keeps its readout without steps, so the wrapper does not change the whole list.
    EXPECT_EQ(2, instance.getParamNumSteps(5));
    EXPECT_EQ("On", instance.getParamAsText(5, 0.6f));
    EXPECT_EQ("Off", instance.getParamAsText(5, 0.5f));
    EXPECT_EQ(2147483647, instance.getParamNumSteps(0));
}

TEST_F(InstanceParameters, StyleTableTextsOfTheOtherKeys)
{
    // Every style key through a parameter of its own.
    const struct
    {
        // For "+-%" the middle is zero: 0.75 gives (2 * 0.75 - 1) * 100 = 50%. "other" is no known
        // key and falls back to the plain number with two decimals.
        const char* fStyle;
        float fValue;
        const char* fText;
    } cases[] = {{"+-%", 0.75f, "50%"},  {"kdb", 1.0f, "10.00 dB"}, {"lhz", 0.0f, "20 Hz"},
                 {"st", 0.25f, "6.00 st"}, {"eqg", 0.0f, "24.00 dB"}, {"eqq", 0.5f, "1.00"},
                 {"idb", 1.0f, "12.0 dB"},   {"rdb", 0.0f, "-18.00 dB"}, {"tdb", 0.0f, "-50 dB"},
                 {"hms", 1.0f, "100 ms"},   {"other", 0.5f, "0.50"}};
    std::string rows;
    // The rows are built in table order and are all exposed to the host, so case i is host index
    // i. Their stored 0 does not matter, because the readout is asked for a value passed in.
    for (const auto& test : cases)
        rows += std::string("P") + test.fStyle + ",float,0," + test.fStyle + ",,x\r\n";
    writeParams(rows);
    cTavrinInstance& instance = boot();
    // The loop uses table positions as host indexes, so a missing row has to stop the test here.
    ASSERT_EQ(static_cast<int>(std::size(cases)), instance.getParamCount());
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].fText, instance.getParamAsText(static_cast<int32_t>(i), cases[i].fValue))
            << cases[i].fStyle;
}

TEST_F(InstanceParameters, HostWritesReachTheModelUnlessBlockedAndAreNotEchoed)
{
    cTavrinInstance& instance = bootWithParams();
    // With pushing on, a change made by a script would be sent to the host. The empty call list
    // below therefore shows that host writes are told apart, not just that pushing was off.
    setFloat("AlwaysPushAutomationToHost", 1.0f);
    instance.setParam(0, 0.5f);
    EXPECT_EQ(0.5f, floatOf("Gain"));
    EXPECT_TRUE(fHost.calls().empty()) << "a host write is not sent back";

    // The blocked write of 0.9 is dropped, and "Gain" keeps the 0.5 from before.
    setFloat("BlockAutomationFromHost", 1.0f);
    instance.setParam(0, 0.9f);
    EXPECT_EQ(0.5f, floatOf("Gain"));
}

TEST_F(InstanceParameters, ScriptChangesReachTheHostOnlyInAGestureOrWhenAlwaysPushed)
{
    cTavrinInstance& instance = bootWithParams();
    setFloat("Pan", 0.1f);
    EXPECT_TRUE(fHost.calls().empty());

    // Without an open gesture, the pushed change gets a begin and an end of its own around the
    // value.
    setFloat("AlwaysPushAutomationToHost", 1.0f);
    setFloat("Pan", 0.2f);
    EXPECT_EQ((std::vector<std::string>{"begin 1", "set 1 0.2", "end 1"}), fHost.calls());

    fHost.clear();
    // Pushing is off again, so whatever the host now receives comes from the gesture.
    setFloat("AlwaysPushAutomationToHost", 0.0f);
    const uint32_t pan = static_cast<uint32_t>(id("Pan"));
    instance.beginEditAutomationParam(pan);
    instance.beginEditAutomationParam(pan);  // already open: ignored
    // A script's change to the store and a direct edit both reach the host while the gesture is
    // open. The repeated begin, the repeated end, the late 0.4 and "Hidden" leave no trace in the
    // calls.
    setFloat("Pan", 0.3f);
    instance.setEditAutomationParam(pan, 0.35f);
    instance.endEditAutomationParam(pan);
    instance.endEditAutomationParam(pan);  // closed: ignored
    instance.setEditAutomationParam(pan, 0.4f);
    instance.beginEditAutomationParam(static_cast<uint32_t>(id("Hidden")));  // not host-exposed
    EXPECT_EQ((std::vector<std::string>{"begin 1", "set 1 0.3", "set 1 0.35", "end 1"}), fHost.calls());
}

TEST_F(InstanceParameters, MirrorIsRefilledByAStateLoadAndPushedToTheHost)
{
    cTavrinInstance& instance = bootWithParams();
    PlugWrap::tPlugState state;
    instance.getState(state);
    // The state maps value names to texts, so one entry can be changed and the rest loaded back as
    // it was.
    state["Gain"] = "0.125";

    // Without the list the mirror stays at zero.
    instance.setState(state);
    EXPECT_EQ(0.125f, floatOf("Gain"));
    fHost.clear();
    // The push writes the mirror into the store as well as to the host, so the zero replaces the
    // 0.125 just loaded. Six parameters with begin, set and end make 18 calls, and the second is
    // the set of "Gain".
    instance.pushAutomationToHost();
    EXPECT_EQ(0.0f, floatOf("Gain"));
    ASSERT_EQ(18u, fHost.calls().size());
    EXPECT_EQ("set 0 0", fHost.calls()[1]);

    // A list as long as the host list refills it; a shorter one leaves it alone.
    std::vector<int> all;
    for (const char* name : {"Gain", "Pan", "Level", "Choice", "Fmt", "SoloA"})
        all.push_back(id(name));
    const int list = store()->declare("Set_AutomationMirror", Model::kKindString);
    Model::appendIdsToIntArray(store(), list, all, true);
    // The list now has six ids like the host list, so this load copies 0.125 into the mirror.
    instance.setState(state);
    // The list is emptied first because the next call appends. With one id against six host
    // parameters, the following load sets "Gain" to 0.5 but leaves 0.125 in the mirror, and the
    // push brings that back.
    store()->setString(list, "", 0);
    Model::appendIdsToIntArray(store(), list, {all[0]}, true);
    state["Gain"] = "0.5";
    instance.setState(state);
    EXPECT_EQ(0.5f, floatOf("Gain"));
    fHost.clear();
    instance.pushAutomationToHost();
    EXPECT_EQ(0.125f, floatOf("Gain"));
    EXPECT_EQ("set 0 0.125", fHost.calls()[1]);
}

TEST_F(InstanceParameters, LatencyAddsContributionsAndOneBatch)
{
    cTavrinInstance& instance = bootWithParams();
    // At 44100 Hz, 0.01 s is 441 samples, plus one batch of 64 makes 505. The negative -0.01 is
    // rounded up to whole batches, 448 + 64 = 512, while -2 counts as two batches, 128 + 64 = 192.
    const struct
    {
        float fLatency;
        int fSamples;
    } cases[] = {{0.01f, 505}, {-0.01f, 512}, {-2.0f, 192}, {0.0f, 64}};
    EXPECT_EQ(64, instance.getLatencySamples(44100.0f));  // declares "PluginLatency" as 0
    for (const auto& test : cases)
    {
        setFloat("PluginLatency", test.fLatency);
        EXPECT_EQ(test.fSamples, instance.getLatencySamples(44100.0f)) << test.fLatency;
        EXPECT_EQ(static_cast<float>(test.fSamples), floatOf("PluginLatencySamples"));
    }
    // A third contribution counts only after a second one.
    setFloat("PluginLatency", 0.0f);
    // Alone, the third value changes nothing. Once the second exists, both add a batch of 64 to
    // the basic one, which gives 192.
    Model::findOrCreateFloat(store(), "PluginLatency3", -1.0f, false);
    EXPECT_EQ(64, instance.getLatencySamples(44100.0f));
    Model::findOrCreateFloat(store(), "PluginLatency2", -1.0f, false);
    EXPECT_EQ(192, instance.getLatencySamples(44100.0f));
}

TEST_F(InstanceParameters, SizeZoomAndLegacyIds)
{
    cTavrinInstance& instance = bootWithParams();
    EXPECT_EQ(800, instance.getWidth());
    EXPECT_EQ(600, instance.getHeight());
    // The height is 600 + 50 = 650, as its minimum of 0 does not bite. The sizes change without a
    // new boot, so they are worked out from the store at the time of the query.
    setFloat("BigDebug_Enable", 1.0f);
    EXPECT_EQ(1000, instance.getWidth());  // the minimum wins over 800 + 100
    EXPECT_EQ(650, instance.getHeight());
    setFloat("TavrinZoom", 1.5f);
    EXPECT_EQ(1.5f, instance.getZoom());
    EXPECT_FALSE(instance.isUsingLegacyAutomationParamIds());
    setFloat("UseLegacyAutomationParamIds", 1.0f);
    EXPECT_TRUE(instance.isUsingLegacyAutomationParamIds());
}

TEST_F(InstanceParameters, WithoutHostParametersEveryQueryHasAnAnswer)
{
    cTavrinInstance& instance = boot();
    EXPECT_EQ(0, instance.getParamCount());
    EXPECT_STREQ("", instance.getParamName(0));
    // An index outside the list normally means parameter 0. Here there is none, so the answer is a
    // plain zero.
    EXPECT_EQ(0.0f, instance.getParam(3));
    EXPECT_EQ(0.0f, instance.getParamDefault(0));
    EXPECT_EQ(2147483647, instance.getParamNumSteps(0));
    EXPECT_EQ("0.50", instance.getParamAsText(0, 0.5f));
    // Neither a host write nor a push has a parameter to act on, so both must pass without a call
    // to the host.
    instance.setParam(0, 1.0f);
    instance.pushAutomationToHost();
    EXPECT_TRUE(fHost.calls().empty());
}
