/*
 * Binds wraps to named model parameters and checks what that leaves in the model store. A name is
 * the block's prefix plus the parameter's own; an ordinary binding creates the parameter if it is
 * new, lists it in the prefix's set and in Set_State, and writes a companion .meta text. An
 * existing parameter keeps its value and is not listed, but its meta text is replaced. Output,
 * string and unlisted parameters follow narrower rules.
 */
#include "AudioTestSupport.h"

#include "platform/common/ModelHandles.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/ModelUtils.h"

using namespace AudioTest;

namespace
{
    // A missing set and an empty one both give an empty list, so a caller cannot tell them apart.
    std::vector<int32_t> setIds(const Model::tStore& iStore, const std::string& iSet)
    {
        std::vector<int32_t> ids;
        const int id = iStore->find(iSet.c_str());
        if (id >= 0)
            Model::readIntArray(iStore, id, ids);
        return ids;
    }

    std::string text(const Model::tStore& iStore, const std::string& iName)
    {
        std::string value;
        const int id = iStore->find(iName.c_str());
        if (id >= 0)
            iStore->getString(id, value);
        return value;
    }
}

TEST(ParamBinding, PrefixGain1GoesToSetGain1)
{
    cGraphContext context;
    const Block::cBlockConstructArgs args = context.args("Root/Gain1", "cGain", "", "Gain1_");
    Model::cFloatWrap wrap;
    const int32_t id = Block::bindParam(wrap, args, "X", 0.25f);
    EXPECT_EQ(id, context.fModel->find("Gain1_X"));
    EXPECT_FLOAT_EQ(wrap.get(), 0.25f);
    EXPECT_EQ(setIds(context.fModel, "Set_Gain1"), std::vector<int32_t>({id}));
    EXPECT_EQ(setIds(context.fModel, "Set_State"), std::vector<int32_t>({id}));
    // Passing just a number as the meta takes it as the default value and fills in the rest of the
    // text with standard settings.
    EXPECT_EQ(text(context.fModel, "Gain1_X.meta"), "{ 0.25, 24, 0, 1, 0.5, \"@format,%f\" }");

    context.fModel->setFloat(id, 0.75f);
    // The wrap is expected to follow the model only after the pending change is delivered.
    context.deliver();
    EXPECT_FLOAT_EQ(wrap.get(), 0.75f) << "the wrap listens through the binding handle";
}

TEST(ParamBinding, ExistingParameterKeepsValueAndSetsButGetsTheNewMeta)
{
    cGraphContext context;
    const Block::cBlockConstructArgs args = context.args("Root/Gain1", "cGain", "", "Gain1_");
    const int existing = Model::findOrCreateFloat(context.fModel, "Gain1_X", 0.9f, false);
    Model::findOrCreateString(context.fModel, "Gain1_X.meta", "{ 0.9 }", false);
    Model::cFloatWrap wrap;
    EXPECT_EQ(Block::bindParam(wrap, args, "X", 0.5f), existing);
    EXPECT_FLOAT_EQ(wrap.get(), 0.9f);
    EXPECT_TRUE(setIds(context.fModel, "Set_Gain1").empty()) << "an existing parameter is not declared";
    EXPECT_EQ(text(context.fModel, "Gain1_X.meta"), "{ 0.5, 24, 0, 1, 0.5, \"@format,%f\" }");

    Model::cFloatWrap unlisted;
    // With kNoMetaDefault the parameter is bound without a .meta companion.
    Block::bindParam(unlisted, args, "NoMeta", Model::kNoMetaDefault);
    EXPECT_EQ(context.fModel->find("Gain1_NoMeta.meta"), -1);
}

TEST(ParamBinding, SetFlagsDecideTheDeclarations)
{
    struct cCase
    {
        bool fInSet, fInState;
        bool fExpectSet, fExpectState;
    };
    // The third row shows that the state flag has no effect alone: a parameter kept out of its own
    // set is kept out of Set_State too.
    const cCase cases[] = {{true, true, true, true}, {true, false, true, false}, {false, true, false, false}};
    for (const cCase& c : cases)
    {
        cGraphContext context;
        Block::cBlockConstructArgs args = context.args("Root/D", "cDelay", "", "Dly_");
        args.fDeclareInSet = c.fInSet;
        args.fDeclareInState = c.fInState;
        Model::cFloatParam smoothed;
        Block::bindSmoothedParam(smoothed, args, "Time", Model::makeMetaSpec(0.3f, 24, 0, 1, 0.5f, nullptr), false);
        Model::cFloatParam unlisted;
        Block::bindUnlistedParam(unlisted, args, "Hidden", Model::makeMetaSpec(0.1f, 24, 0, 1, 0.5f, nullptr), true);
        const int time = context.fModel->find("Dly_Time");
        ASSERT_GE(time, 0);
        EXPECT_FLOAT_EQ(context.fModel->getFloat(time), 0.3f) << "created with the meta text's default";
        EXPECT_EQ(!setIds(context.fModel, "Set_Dly").empty(), c.fExpectSet);
        EXPECT_EQ(!setIds(context.fModel, "Set_State").empty(), c.fExpectState);
        // Two parameters were bound, but just Time counts: 1 id with the set flag, 0 without.
        EXPECT_EQ(setIds(context.fModel, "Set_Dly").size(), c.fExpectSet ? 1u : 0u) << "the unlisted one never joins";
        EXPECT_NE(context.fModel->find("Dly_Hidden.AudioToGui"), -1);
    }
}

TEST(ParamBinding, OutputAndStringParameters)
{
    cGraphContext context;
    // With an empty prefix the parameter is called Level alone and there is no set to join.
    const Block::cBlockConstructArgs args = context.args("Root/M", "cPeakMeasure", "", "");
    Model::cFloatWrap level;
    const int32_t id = Block::bindOutputParam(level, args, "Level", 0.5f, true);
    EXPECT_EQ(id, context.fModel->find("Level"));
    EXPECT_FLOAT_EQ(context.fModel->getFloat(context.fModel->find("Level.AudioToGui")), 1.0f);
    EXPECT_EQ(context.fModel->find("Level.meta"), -1);
    EXPECT_EQ(context.fModel->find("Set_"), -1) << "an empty prefix names no set";
    // The other direction: a value set through the wrap is in the model at once, with no deliver
    // call.
    level.set(0.125f);
    EXPECT_FLOAT_EQ(context.fModel->getFloat(id), 0.125f);

    Model::cStringWrap name;
    const int32_t nameId = Block::bindStringParam(name, args, "File", "default.wav", false);
    EXPECT_EQ(name.get(), "default.wav");
    // A second bind returns the same id, and its new default is ignored because the text exists.
    EXPECT_EQ(Block::bindStringParam(name, args, "File", "other.wav", false), nameId);
    EXPECT_EQ(name.get(), "default.wav") << "an existing text is kept";
    EXPECT_EQ(Block::paramSetName(args), "");
}
