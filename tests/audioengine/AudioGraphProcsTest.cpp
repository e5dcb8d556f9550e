// The GUI scripts' audio-graph and instance procedures against a booted engine and an instance
// that records what it is asked.

#include "EngineTestSupport.h"

#include "tavrin/audiograph/AudioGraphProcs.h"
#include "tavrin/interfaces/TavrinInstanceInterface.h"

using namespace EngineTest;

namespace
{
    // Each edit, push or offline call becomes one line of text in call order, so a test can
    // compare the whole sequence at once and also notices a call too many. getBlockFactory
    // dereferences fEngine, so start() must have set it before a procedure creates a block.
    class cRecordingInstance : public iTavrinInstance
    {
    public:
        PlugWrap::iHost* getRealHost() override { return nullptr; }
        void beginEditAutomationParam(uint32_t iId) override { fCalls.push_back("begin " + std::to_string(iId)); }
        void setEditAutomationParam(uint32_t iId, float iValue) override
        {
            // std::to_string prints a float with six decimals, so 0.25 is kept as "0.250000";
            // expected texts have to be built with the same function.
            fCalls.push_back("set " + std::to_string(iId) + " " + std::to_string(iValue));
        }
        void endEditAutomationParam(uint32_t iId) override { fCalls.push_back("end " + std::to_string(iId)); }
        void pushAutomationToHost() override { fCalls.push_back("push"); }
        std::string getWrapperType() override { return "Standalone"; }
        std::shared_ptr<Block::iBlockFactory> getBlockFactory() override { return fEngine->getBlockFactory(); }
        void setOfflineRendering(bool iOffline) override { fCalls.push_back(iOffline ? "offline on" : "offline off"); }
        iAudioEngine* getAudioEngine() override { return fEngine; }

        // Borrowed from the fixture, which owns the engine; null until start() has booted one.
        iAudioEngine* fEngine = nullptr;
        std::vector<std::string> fCalls;
    };

    // Port "out": sets the batch flag at its third batch.
    class cFlagAtThirdBlock : public Block::abcBlock
    {
    public:
        explicit cFlagAtThirdBlock(const Block::cBlockConstructArgs& iArgs) : abcBlock(iArgs)
        {
            fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
        }
        void prepare(float) override {}
        void process(uint32_t, Block::cAudioBatchBuffer& ioBatch) override
        {
            // Counted before the flag is worked out, so the first batch is number 1.
            ++fBatches;
            fStamps.push_back(ioBatch.fStamp);
            ioBatch.fGain = 1.0f;
            // Equality, not "at least": batches 1 and 2 give false, 3 gives true, and from 4 on it
            // is false again, which lets a later drain run to its batch limit.
            ioBatch.fFlag = fBatches == 3;
        }
        void processMidi(uint32_t, Block::cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t) override {}
        int fBatches = 0;
        std::vector<int32_t> fStamps;
        Block::cConnection* fOutput = nullptr;
    };

    std::shared_ptr<Block::iBlock>& createFlagBlock(std::shared_ptr<Block::iBlock>& oBlock,
                                                    const Block::cBlockConstructArgs& iArgs)
    {
        oBlock = std::make_shared<cFlagAtThirdBlock>(iArgs);
        return oBlock;
    }

    class AudioGraphProcs : public cEngineTest
    {
    protected:
        // The order matters: boot() registers fExtraTypes just before it initialises the engine,
        // so a boot script can only name cTestFlag if the type is listed first. fEngine is set by
        // boot(), so the instance gets it afterwards, and the procedures are made last from a
        // complete context.
        void start(const std::string& iBootScript = "")
        {
            fExtraTypes.emplace_back("cTestFlag", &createFlagBlock);
            boot(iBootScript);
            fInstance.fEngine = fEngine;
            cAudioGraphProcs::cContext context;
            context.fStore = fModel;
            context.fInstance = &fInstance;
            context.fBlockHandle = fBlockHandle;
            context.fBlockBindingHandle = fBlockBindingHandle;
            context.fDriveManager = fDrives;
            // Stands in for the publishing side: the token is stored in fPublished first and its
            // value is then written to the store under the given id, where the engine finds it at
            // its next prepare. The tokens stay in the vector for the rest of the test.
            fProcs = std::make_unique<cAudioGraphProcs>(
                context, [this](int iPublication, int, const std::shared_ptr<Block::iBlock>& iRoot) {
                    fPublished.emplace_back(iRoot);
                    writeAudioRootTokens(fModel, iPublication, {fPublished.back().get()});
                });
        }
        // Runs one handler as a script call would: entry 0 of the arguments is the procedure's own
        // name and the real arguments start at 1. Exceptions pass through, so a test can expect
        // them.
        Lua::LuaValueList call(void (cAudioGraphProcs::*iHandler)(const Lua::LuaValueList&, Lua::LuaValueList&),
                               Lua::LuaValueList iArguments)
        {
            Lua::LuaValueList results;
            ((*fProcs).*iHandler)(iArguments, results);
            return results;
        }

        // Handles of their own, apart from the fixture's fEngineHandle and fBindingHandle, so a
        // test can tell that a created block received those of the context.
        Model::tObserverHandle fBlockHandle = fModel->createObserverHandle(nullptr, false, -1);
        Model::tObserverHandle fBlockBindingHandle = fModel->createObserverHandle(nullptr, false, 20000);
        cRecordingInstance fInstance;
        // Declared after fInstance and so destroyed before it, because the context holds a pointer
        // to the instance.
        std::unique_ptr<cAudioGraphProcs> fProcs;
        std::vector<LiveObjects::cToken> fPublished;
    };
}

TEST_F(AudioGraphProcs, CreateBlockAndConnectBuildIntoTheBuildRoot)
{
    start();
    call(&cAudioGraphProcs::procCreateBlock, {"createBlock", "Gain1", "cTestGain", "", "G1_"});
    // The optional last argument ends up in fDeclareInState; Gain1 leaves it out and is expected
    // to get true.
    call(&cAudioGraphProcs::procCreateBlock, {"createBlock", "Quiet", "cTestGain", "", "Q_", false});
    // This reference keeps the first root alive across the swap, so the comparison with the next
    // build root cannot be fooled by a reused address.
    const std::shared_ptr<Block::iBlock> root = fProcs->getNextAudioRoot();
    ASSERT_EQ(dynamic_cast<Block::abcBlock&>(*root).getArgs().fConfig, "in,2,out,2");
    const auto& gain = dynamic_cast<Block::abcBlock&>(*root->asConstruct()->getBlock("Gain1")).getArgs();
    EXPECT_EQ(gain.fPath, "Root/Gain1");
    EXPECT_TRUE(gain.fDeclareInState);
    EXPECT_TRUE(gain.fDeclareInSet);
    EXPECT_EQ(gain.fObserverHandle, fBlockHandle);
    EXPECT_EQ(gain.fBindingHandle, fBlockBindingHandle);
    EXPECT_EQ(gain.fDriveManager, fDrives);
    EXPECT_FALSE(dynamic_cast<Block::abcBlock&>(*root->asConstruct()->getBlock("Quiet")).getArgs().fDeclareInState);

    EXPECT_THROW(call(&cAudioGraphProcs::procCreateBlock, {"createBlock", "X", "cNoSuchType", "", "X_"}),
                 std::runtime_error);
    EXPECT_EQ(root->asConstruct()->getBlocks().size(), 2u) << "nothing is added for an unknown type";
    call(&cAudioGraphProcs::procConnect, {"connect", "inAudio", "Gain1.in"});
    call(&cAudioGraphProcs::procConnect, {"connect", "Gain1.out", "outAudio"});

    call(&cAudioGraphProcs::procSwapAudioRoot, {"swapAudioRoot"});
    EXPECT_NE(fProcs->getNextAudioRoot(), root) << "a fresh build root after the swap";
    EXPECT_TRUE(fProcs->getNextAudioRoot()->asConstruct()->getBlocks().empty());
    // Caught by hand because the message is checked too. After the swap names are looked up in the
    // new, empty root, so Gain1 is unknown although its old root still exists.
    try
    {
        call(&cAudioGraphProcs::procConnect, {"connect", "Gain1.out", "outAudio"});
        FAIL() << "connect to a block of the swapped root";
    }
    catch (const Block::cConnectException& error)
    {
        EXPECT_NE(std::string(error.what()).find("Unknown block"), std::string::npos) << error.what();
    }
}

TEST_F(AudioGraphProcs, SwappedRootIsAdoptedAndHeard)
{
    start();
    call(&cAudioGraphProcs::procCreateBlock, {"createBlock", "Gain1", "cTestGain", "", "G1_"});
    call(&cAudioGraphProcs::procConnect, {"connect", "inAudio", "Gain1.in"});
    call(&cAudioGraphProcs::procConnect, {"connect", "Gain1.out", "outAudio"});
    // The parameter exists by now, as the gain block bound it when it was created: prefix "G1_"
    // followed by "Gain".
    fModel->setFloat(fModel->find("G1_Gain"), 0.5f);
    const std::shared_ptr<Block::iBlock> built = fProcs->getNextAudioRoot();
    call(&cAudioGraphProcs::procSwapAudioRoot, {"swapAudioRoot"});

    // Swapping only publishes the root; the engine takes it over in prepare, which also raises
    // AudioRootPtrCount from 0 to 1.
    fEngine->prepare(2, 2, 44100.0f, 64, false);
    EXPECT_EQ(fEngine->getRootBlock(), built);
    EXPECT_EQ(value("AudioRootPtrCount"), 1.0f);
    cHostBuffers host(2, 64);
    for (int call = 0; call < 2; ++call)
    {
        // The buffers are processed in place, so they are refilled for each call. Without this the
        // second call would take the first one's output as input and could end at 0.5 * 0.5 =
        // 0.25.
        host.fData[0].assign(64, 1.0f);
        host.fData[1].assign(64, 1.0f);
        fEngine->process(64, host.channels(), 2, 2, 0, nullptr);
    }
    EXPECT_FLOAT_EQ(host.fData[1][9], 0.5f);
}

TEST_F(AudioGraphProcs, DrainOfflinePortPullsUntilTheFlag)
{
    start("cpp:proc('createBlock', 'Src', 'cTestFlag', '', '')\n"
          "cpp:proc('connect', 'Src.out', 'outAudio')\n");
    fEngine->prepare(2, 2, 44100.0f, 64, true);
    setValue("OfflineTimeStamp", 640.0f);

    // The cases share one source block and one time stamp, so their order counts. The stamp goes
    // 640, 640 (unknown port, nothing pulled), 832 (three batches of 64, stopped by the flag), 896
    // (a limit of 0 still pulls one) and 1536 (batches 5 to 14 carry no flag, so the limit of 10
    // ends it).
    struct
    {
        Lua::LuaValueList fArguments;
        double fBatches;
        float fStampAfter;
    } cases[] = {
        {{"drainOfflinePort", "noSuchPort", 2, 10}, 0, 640},
        {{"drainOfflinePort", "outAudio", 2, 10}, 3, 640 + 192},
        {{"drainOfflinePort", "outAudio", 2, 0}, 1, 640 + 192 + 64},  // at least one batch
        {{"drainOfflinePort", "outAudio"}, 10, 640 + 192 + 64 + 640},  // defaults: 1 channel, 10 batches
    };
    for (const auto& c : cases)
    {
        const Lua::LuaValueList results = call(&cAudioGraphProcs::procDrainOfflinePort, c.fArguments);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].asNumber(), c.fBatches) << c.fArguments[1].asString();
        EXPECT_EQ(value("OfflineTimeStamp"), c.fStampAfter);
    }
    auto& source = dynamic_cast<cFlagAtThirdBlock&>(*fEngine->getRootBlock()->asConstruct()->getBlock("Src"));
    // An assertion, because the indices below would run past the end of a shorter list.
    ASSERT_GE(source.fStamps.size(), 3u);
    EXPECT_EQ(source.fStamps[0], 640);
    // The third batch starts two batches after the first: 640 + 2 * 64 = 768.
    EXPECT_EQ(source.fStamps[2], 768);

    // The recording instance only notes this call and starts no thread, so the refusal below
    // follows from the setting alone.
    call(&cAudioGraphProcs::procSetOfflineRendering, {"setOfflineRendering", true});
    EXPECT_THROW(call(&cAudioGraphProcs::procDrainOfflinePort, {"drainOfflinePort", "outAudio", 2, 10}),
                 std::runtime_error)
        << "the render thread runs the same graph";
    call(&cAudioGraphProcs::procSetOfflineRendering, {"setOfflineRendering", false});
    EXPECT_EQ(fInstance.fCalls, (std::vector<std::string>{"offline on", "offline off"}));
}

TEST_F(AudioGraphProcs, AutomationAndHostQuestionsReachTheInstance)
{
    start();
    const int id = Model::findOrCreateFloat(fModel, "Volume", 0.25f, false);
    // The second name is in no store: its three calls must neither throw nor reach the instance,
    // which the exact list of four entries below proves.
    for (const char* name : {"Volume", "NotDeclared"})
    {
        call(&cAudioGraphProcs::procBeginEditAutomationParam, {"beginEditAutomationParam", name});
        // No value is passed; the instance is expected to get the one the store holds, 0.25.
        call(&cAudioGraphProcs::procSetEditAutomationParam, {"setEditAutomationParam", name});
        call(&cAudioGraphProcs::procEndEditAutomationParam, {"endEditAutomationParam", name});
    }
    call(&cAudioGraphProcs::procPushAutomationToHost, {"pushAutomationToHost"});
    const std::string n = std::to_string(id);
    EXPECT_EQ(fInstance.fCalls, (std::vector<std::string>{"begin " + n, "set " + n + " " + std::to_string(0.25f),
                                                           "end " + n, "push"}));
    EXPECT_EQ(call(&cAudioGraphProcs::procGetWrapperType, {"getWrapperType"}).at(0).asString(), "Standalone");
    // getRealHost returns null here, and the answer must still be a string.
    EXPECT_EQ(call(&cAudioGraphProcs::procGetHostDescription, {"getHostDescription"}).at(0).type(),
              Lua::eLuaType_string);
}

TEST_F(AudioGraphProcs, ValuesInEveryInstance)
{
    start();
    const Model::tStore other = Model::makeStore(100);
    // Lives through the test without declaring either name, so setting a value has to pass over it
    // without throwing.
    const Model::tStore without = Model::makeStore(100);
    for (const Model::tStore& store : {fModel, other})
    {
        Model::findOrCreateFloat(store, "Shared", 0.0f, false);
        Model::findOrCreateString(store, "SharedText", "", false);
    }
    const double stores = call(&cAudioGraphProcs::procGetNumberOfPlugInstances, {"getNumberOfPlugInstances"}).at(0).asNumber();
    // A lower bound, since other stores may be alive in the process besides the three of this
    // test.
    EXPECT_GE(stores, 3.0);

    call(&cAudioGraphProcs::procSetInAllInstances, {"setInAllInstances", "Shared", 2});
    call(&cAudioGraphProcs::procSetInAllInstances, {"setInAllInstances", "SharedText", "hello"});
    EXPECT_EQ(other->getFloat(other->find("Shared")), 2.0f);
    const Lua::LuaValue texts = call(&cAudioGraphProcs::procGetFromAllInstances, {"getFromAllInstances", "SharedText"}).at(0);
    int hellos = 0;
    for (const auto& entry : texts.asTable())
        hellos += entry.second.asString() == "hello" ? 1 : 0;
    // The two stores that declare the text hold "hello"; the third still has an entry in the
    // table, but not with this text.
    EXPECT_EQ(hellos, 2);
    EXPECT_EQ(texts.asTable().size(), static_cast<size_t>(stores)) << "one entry per live store";

    // For a name that none of this test's stores declares the two procedures differ: setting
    // throws, while reading gives an empty table.
    EXPECT_THROW(call(&cAudioGraphProcs::procSetInAllInstances, {"setInAllInstances", "Undeclared", 1}),
                 std::runtime_error);
    EXPECT_TRUE(call(&cAudioGraphProcs::procGetFromAllInstances, {"getFromAllInstances", "Undeclared"})
                    .at(0)
                    .asTable()
                    .empty());
}
