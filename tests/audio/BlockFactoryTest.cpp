/*
 * Exercises the block factory: the fixed list of type names, creation by exact name, and the two
 * ways to register a creator. A creator registered on one factory object changes that object,
 * while a shared registration is picked up by factories built later in the same process. The tests
 * pass a null shared pointer in and judge by what it holds afterwards, since an unknown name is no
 * error and leaves it null.
 */
#include "AudioTestSupport.h"

#include "TestSupport.h"

using namespace AudioTest;

TEST(BlockFactory, SixtyTypeNames)
{
    // Vectors compare element by element, so the order of the names counts as well as their
    // spelling.
    const std::vector<std::string> expected = {
        "cContainer", "cPlugChain", "cTremolo", "cBitColor", "cDelay", "cSmoothDelay", "cChorus", "cPhaser",
        "cWobbler", "cFlutter", "cStereoWidth", "cPitchShifter", "cLimiter", "cReso12", "cResoX", "cReso1",
        "cNoise", "cNoiseFX", "cTransientShaper", "cTransientShaperFX", "cShaperFXAutomation", "cTransientTrig",
        "cSampleDegrader", "cAudioWaveViz", "cSimpleComp", "cSimpleReverb", "cSelector", "cMonoToStereo",
        "cSplit", "cMerge", "cGain", "cPeakMeasure", "cClickFix", "cAudioRecorder", "cAudioRecorderAndPlayback",
        "cStreamRecorder", "cStreamPlayer", "cCrossover", "cEnvelopeTrig", "cPWSampler", "cSimpleSynth",
        "cGranularSampler", "cBasicSampler", "cAudioPlayer", "cLooper", "cWavPlayer", "cMidiSustain",
        "cMidiChordTransform", "cMidiPlayer", "cMidiRecorder", "cLuaMidiProcessor", "cMidiTool", "cMidiXMod",
        "cMidiNoteCount", "cMidiFilterMap", "cMidiTrig", "cMidiToParam", "cMidiNoteToFeedback",
        "cStreamToResource", "cStreamFromResource"};
    EXPECT_EQ(Block::blockTypeNames(), expected);

    // Every registered type is a name of the vocabulary; those built here create their block.
    Block::cBlockFactory factory;
    for (const std::string& name : factory.getRegisteredTypes())
        EXPECT_NE(std::find(expected.begin(), expected.end(), name), expected.end()) << name;
    for (const char* name : {"cContainer", "cSelector", "cMonoToStereo", "cSplit", "cMerge"})
    {
        cGraphContext context;
        std::shared_ptr<Block::iBlock> block;
        factory.createBlock(block, context.args(std::string("Root/") + name, name, "2,2", "P_"));
        ASSERT_NE(block, nullptr) << name;
        EXPECT_EQ(block->getType(), name);
        EXPECT_EQ(block->getPath(), std::string("Root/") + name);
        EXPECT_EQ(block->getParamPrefix(), "P_");
    }
}

TEST(BlockFactory, UnknownNamesCreateNothing)
{
    cGraphContext context;
    const auto factory = Block::makeBlockFactory();
    // Each name misses a real one by case, a lost prefix, a trailing space or being empty; lookups
    // must match the whole name exactly.
    for (const char* name : {"cdelay", "Delay", "", "cContainer ", "CONTAINER"})
    {
        std::shared_ptr<Block::iBlock> block;
        // Comparing addresses shows that the call returns the caller's own pointer object by
        // reference, not a copy.
        EXPECT_EQ(&factory->createBlock(block, context.args("Root/X", name)), &block);
        EXPECT_EQ(block, nullptr) << name;
    }
}

TEST(BlockFactory, RegisteringReplacesAndStaysWithinTheVocabulary)
{
    cGraphContext context;
    Block::cBlockFactory factory;
    const size_t before = factory.getRegisteredTypes().size();
    factory.registerBlockType("cContainer", &createPassBlock);
    EXPECT_EQ(factory.getRegisteredTypes().size(), before);
    std::shared_ptr<Block::iBlock> block;
    factory.createBlock(block, context.args("Root/C", "cContainer"));
    // A pass block is no construct, so null here tells which creator ran.
    EXPECT_EQ(block->asConstruct(), nullptr) << "the new creator made it";

    EXPECT_THROW(Block::registerSharedBlockType("cNotAType", &createPassBlock), std::invalid_argument);
    // The probe has to run before the shared registration below, which later factories see:
    // another test registering cTremolo earlier in the process would make it non-null.
    const bool wasAvailable = [&] {
        std::shared_ptr<Block::iBlock> probe;
        Block::cBlockFactory().createBlock(probe, context.args("Root/T", "cTremolo"));
        return probe != nullptr;
    }();
    EXPECT_FALSE(wasAvailable) << "not built into this library";
    Block::registerSharedBlockType("cTremolo", &createPassBlock);
    std::shared_ptr<Block::iBlock> tremolo;
    Block::cBlockFactory().createBlock(tremolo, context.args("Root/T", "cTremolo"));
    EXPECT_NE(tremolo, nullptr) << "factories made after a library registered its type create it";
}

TEST(BlockFactory, CreatorTracesWithItsName)
{
    QVR::Test::cCapturedLog log;
    setTraceEnabled(true);
    cGraphContext context;
    std::shared_ptr<Block::iBlock> block;
    Block::cBlockFactory().createBlock(block, context.args("Root/M", "cMerge", "1"));
    // Tracing is a global switch, so it is turned off before the checks and does not leak into
    // other tests.
    setTraceEnabled(false);
    EXPECT_TRUE(log.contains("Creating block: cMerge"));
    EXPECT_TRUE(log.contains("Block::createMergeBlock"));
}
