// The window's audio-graph procedures with a real audio engine behind its instance: a root built
// by script is handed over, adopted at the engine's next prepare and acknowledged back; roots
// handed over before the acknowledgement wait, the latest replacing an earlier waiting one.

#include "GuiTestSupport.h"

#include "platform/audio/BlockSystem.h"
#include "tavrin/audioengine/TavrinAudioEngine.h"
#include "tavrin/interfaces/TavrinInstanceInterface.h"

namespace
{
    // Gives the window a real engine behind the instance interface. getBlockFactory hands out the
    // engine's own factory, so the blocks a script creates come from the engine that later runs
    // them. The remaining overrides do nothing or return fixed answers, and getRealHost returns
    // null because there is no plugin host here.
    class cEngineInstance : public iTavrinInstance
    {
    public:
        PlugWrap::iHost* getRealHost() override { return nullptr; }
        void beginEditAutomationParam(uint32_t) override {}
        void setEditAutomationParam(uint32_t, float) override {}
        void endEditAutomationParam(uint32_t) override {}
        void pushAutomationToHost() override {}
        std::string getWrapperType() override { return "Standalone"; }
        std::shared_ptr<Block::iBlockFactory> getBlockFactory() override { return fEngine->getBlockFactory(); }
        void setOfflineRendering(bool) override {}
        iAudioEngine* getAudioEngine() override { return fEngine.get(); }

        std::unique_ptr<iAudioEngine> fEngine = AudioEngine_createInstance();
    };

    class AudioGraphProcs : public GuiTest::cGuiWindowTest
    {
    protected:
        // The base SetUp runs first because it provides fStore and the app folder. Engine and
        // window then get the same store, the same two observer handles and the same drive
        // manager; the hand-over works through values in that shared store.
        void SetUp() override
        {
            cGuiWindowTest::SetUp();
            writeApp("BusesLayout.lua",
                     "return { { [\"in\"] = { {\"In\", \"stereo\", true, false} }, out = { {\"Out\", \"stereo\", "
                     "true, false} } } }\n");
            fEngineHandle = fStore->createObserverHandle(nullptr, false, -1);
            fBindingHandle = fStore->createObserverHandle(nullptr, false, 20000);
            fInstance.fEngine->init(fStore, fEngineHandle, fBindingHandle, fDrives);
            fWindow = std::make_shared<cLuaGGUIWindow>(&fInstance, fStore, fEngineHandle, fBindingHandle, fDrives);
        }
        void TearDown() override
        {
            // The window goes first: it holds a raw pointer to fInstance, whose getBlockFactory
            // dereferences fEngine. The engine goes next, before the base class tears down what it
            // set up.
            fWindow.reset();
            fInstance.fEngine.reset();
            cGuiWindowTest::TearDown();
        }
        // A root of one merge block named after the build, handed over.
        void buildAndSwap(const std::string& iName)
        {
            lua("cpp:proc('createBlock', '" + iName + "', 'cMerge', '2', '')\n"
                "cpp:proc('connect', 'inAudio', '" + iName + ".i00')\n"
                "cpp:proc('connect', '" + iName + ".out', 'outAudio')\n"
                "cpp:proc('swapAudioRoot')\n");
        }
        // Reads the name of the first block in the root the engine is running now. buildAndSwap
        // puts one block in each root, so that name identifies the build; a root without blocks
        // gives an empty string.
        std::string runningBlock()
        {
            const auto blocks = fInstance.fEngine->getRootBlock()->asConstruct()->getBlocks();
            return blocks.empty() ? std::string() : blocks[0]->getName();
        }
        // Delivers the store changes queued for the window's observer. The engine raises
        // AudioRootPtrCount when it adopts a root, but the window publishes a waiting root only
        // once this delivery has told it so.
        void acknowledge() { fStore->processNotifications(fWindow->getObserverHandle()); }

        Model::tObserverHandle fEngineHandle;
        Model::tObserverHandle fBindingHandle;
        std::shared_ptr<Block::cDriveManager> fDrives = std::make_shared<Block::cDriveManager>();
        cEngineInstance fInstance;
    };
}

TEST_F(AudioGraphProcs, SwapTwiceBeforeAck)
{
    iAudioEngine& engine = *fInstance.fEngine;
    // First is published at once because nothing is outstanding. Second and Third come before its
    // acknowledgement, so they have to wait.
    buildAndSwap("First");
    buildAndSwap("Second");
    buildAndSwap("Third");  // replaces Second, which waited
    EXPECT_EQ(floatOf("AudioRootPtrCount"), 0.0f);

    engine.prepare(2, 2, 44100.0f, 64, false);
    EXPECT_EQ(runningBlock(), "First");
    EXPECT_EQ(floatOf("AudioRootPtrCount"), 1.0f);
    engine.prepare(2, 2, 44100.0f, 64, false);
    EXPECT_EQ(runningBlock(), "First") << "nothing new is published before the acknowledgement";

    // The count of 1 reaches the window here, which publishes Third; the next prepare adopts it
    // and raises the count to 2.
    acknowledge();
    engine.prepare(2, 2, 44100.0f, 64, false);
    EXPECT_EQ(runningBlock(), "Third");
    EXPECT_EQ(floatOf("AudioRootPtrCount"), 2.0f);
    acknowledge();
    // Nothing waits any more, so this prepare adopts nothing. Had Second stayed queued behind
    // Third, the count would now be 3.
    engine.prepare(2, 2, 44100.0f, 64, false);
    EXPECT_EQ(floatOf("AudioRootPtrCount"), 2.0f) << "Second never runs";

    // The build root after the swaps is new: the blocks built before are unknown to connect.
    const Lua::LuaValueList results =
        lua("local ok, message = pcall(cpp.proc, cpp, 'connect', 'Third.out', 'outAudio') return message");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].asString().find("Unknown block"), std::string::npos) << results[0].asString();
}

TEST_F(AudioGraphProcs, TheWindowAnswersTheInstanceQuestions)
{
    EXPECT_EQ(luaValue("return cpp:proc('getWrapperType')").asString(), "Standalone");
    EXPECT_GE(luaValue("return cpp:proc('getNumberOfPlugInstances')").asNumber(), 1.0);
    // A port name that nobody registered yields 0 and no script error.
    EXPECT_EQ(luaValue("return cpp:proc('drainOfflinePort', 'noSuchPort', 2, 10)").asNumber(), 0.0);
}
