/*
 * Binds a small block's own fields to model objects and checks how values travel between them.
 * Binding creates missing objects from the defaults, or takes over the value of an existing one.
 * Later changes in the model reach the fields only when deliver is called. Further cases cover
 * which sets the objects are listed in and how arrays are numbered after the single parameters.
 */
#include "audio/AudioTestSupport.h"
#include "platform/audio/ModelSyncedParameters.h"
#include "platform/common/ModelUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
    // One float "Rate" (default 0.25) and one boolean "On" (default 1); index 2 is reported unknown.
    class cSyncedBlock : public Block::abcModelSyncedParameters
    {
    public:
        // Binding is started here and not in the base constructor, because accessParameter would
        // not yet resolve to this class there. The field initialisers below have already run, so
        // the bound values replace them. The count is set first, as binding goes by it.
        explicit cSyncedBlock(const Block::cBlockConstructArgs& iArgs) : abcModelSyncedParameters(iArgs)
        {
            fNumParameters = 3;
            bindParameters(iArgs.fDeclareInSet, iArgs.fDeclareInState);
        }
        // Any of the pointers may be null, and just the ones given are served. The old value is
        // read out before the new one is stored, so a call passing both gets the previous value.
        // Index 2 gives a name but leaves the kind as the caller preset it.
        void accessParameter(int32_t iIndex, const char** oName, void* oValue, const void* iValue, int32_t* oKind,
                             float* oDefault) override
        {
            if (iIndex == 0)
            {
                if (oName) *oName = "Rate";
                if (oKind) *oKind = kKindFloat;
                if (oDefault) *oDefault = 0.25f;
                if (oValue) *static_cast<float*>(oValue) = fRate;
                if (iValue) fRate = *static_cast<const float*>(iValue);
            }
            else if (iIndex == 1)
            {
                if (oName) *oName = "On";
                if (oKind) *oKind = kKindBool;
                if (oDefault) *oDefault = 1.0f;
                if (oValue) *static_cast<uint8_t*>(oValue) = fOn;
                if (iValue) fOn = *static_cast<const uint8_t*>(iValue);
            }
            else if (iIndex == 2 && oName)
                *oName = "Unknown";
        }
        void parameterChanged(int32_t iIndex, int32_t iKind, int32_t) override { fChanges.push_back({iIndex, iKind}); }

        // Returns the index of the first element. The storage belongs to the caller and must stay
        // valid as long as changes are delivered, since delivery writes into it.
        int32_t addArray(float* ioStorage, const char* iFormat, int32_t iCount)
        {
            return bindParameterArray(true, true, ioStorage, iFormat, iCount, 0.5f);
        }
        void deliver() { deliverNotifications(); }
        const std::vector<int32_t>& ids() const { return fIds; }

        // The starting values -100 and 7 differ from the defaults 0.25 and 1, so a field that
        // binding failed to write would show up.
        float fRate = -100.0f;
        uint8_t fOn = 7;
        std::vector<std::pair<int32_t, int32_t>> fChanges;
    };

    std::vector<int32_t> setIds(const Model::tStore& iStore, const char* iSet)
    {
        std::vector<int32_t> ids;
        Model::readIntArray(iStore, iStore->find(iSet), ids);
        return ids;
    }
}

TEST(SyncedParameters, BindingKeepsExistingValuesAndDeclaresTheSets)
{
    AudioTest::cGraphContext context;
    // Declared before the block exists, so binding must find this object by prefix and name and
    // reuse its id.
    const int32_t rateId = context.fModel->declare("Arp_Rate", Model::kKindFloat);
    context.fModel->setFloat(rateId, 0.75f);

    cSyncedBlock block(context.args("a/arp", "cTest", "", "Arp_"));
    EXPECT_EQ(0.75f, block.fRate) << "an existing object keeps its value";
    EXPECT_EQ(1, block.fOn) << "a new object takes the default";
    EXPECT_EQ(1.0f, context.fModel->getFloat(context.fModel->find("Arp_On")));
    EXPECT_EQ(block.ids()[0], rateId);
    const auto setArp = setIds(context.fModel, "Set_Arp");
    const auto setState = setIds(context.fModel, "Set_State");
    for (int32_t id : block.ids())
    {
        EXPECT_NE(setArp.end(), std::find(setArp.begin(), setArp.end(), id));
        EXPECT_NE(setState.end(), std::find(setState.begin(), setState.end(), id));
    }
    EXPECT_NE(-1, context.fModel->find("Arp_Rate.meta"));
    // Index 2 names an object but reports no kind: it is bound and stores nothing.
    EXPECT_EQ((std::pair<int32_t, int32_t>(2, -1)), block.fChanges.back());
}

TEST(SyncedParameters, StateFlagAloneDeclaresNothing)
{
    AudioTest::cGraphContext context;
    auto args = context.args("a/arp", "cTest", "", "Arp_");
    // The two flags are split here: asking for the state set without the block's own set must
    // leave both empty.
    args.fDeclareInSet = false;
    args.fDeclareInState = true;
    cSyncedBlock block(args);
    EXPECT_TRUE(setIds(context.fModel, "Set_Arp").empty());
    EXPECT_TRUE(setIds(context.fModel, "Set_State").empty());
}

TEST(SyncedParameters, ChangesLandOnlyWhenDeliveredAndBooleansTestNonZero)
{
    AudioTest::cGraphContext context;
    cSyncedBlock block(context.args("a/arp", "cTest", "", "Arp_"));
    // 0.5 shows that the value is not truncated, and -0.0 equals zero. NaN compares unequal to
    // zero and so counts as true. The second 0.0 puts the field back to 0, so the 1 after it must
    // come from the NaN.
    const struct
    {
        float fModelValue;
        uint8_t fExpected;
    } cases[] = {{0.0f, 0}, {0.5f, 1}, {-0.0f, 0}, {-2.0f, 1}, {0.0f, 0}, {std::numeric_limits<float>::quiet_NaN(), 1}};
    for (const auto& c : cases)
    {
        context.fModel->setFloat(block.ids()[1], c.fModelValue);
        block.deliver();
        EXPECT_EQ(c.fExpected, block.fOn) << c.fModelValue;
    }
    context.fModel->setFloat(block.ids()[0], 3.5f);
    EXPECT_EQ(0.25f, block.fRate) << "not before delivery";
    block.deliver();
    EXPECT_EQ(3.5f, block.fRate);
    // The pair is the index and the kind, here index 0 with kind 0 for the float.
    EXPECT_EQ((std::pair<int32_t, int32_t>(0, 0)), block.fChanges.back());
}

TEST(SyncedParameters, ArraysContinueTheIndicesAndNameElementsFromOne)
{
    AudioTest::cGraphContext context;
    cSyncedBlock block(context.args("a/arp", "cTest", "", "Arp_"));
    float modes[16] = {};
    float gains[4] = {};
    // The single parameters use indices 0 to 2, so the first array begins at 3. Its 16 elements
    // end at 18, and the next array begins at 19.
    EXPECT_EQ(3, block.addArray(modes, "Mode_%d", 16));
    EXPECT_EQ(19, block.addArray(gains, "Gain_%d", 4));
    EXPECT_EQ(-1, context.fModel->find("Arp_Mode_0"));
    // Names count from one while storage counts from zero, so Mode_16 is modes[15]. The last check
    // makes sure its neighbour is untouched.
    const int32_t mode16 = context.fModel->find("Arp_Mode_16");
    ASSERT_NE(-1, mode16);
    EXPECT_EQ(0.5f, modes[15]);
    context.fModel->setFloat(mode16, 2.0f);
    context.fModel->setFloat(context.fModel->find("Arp_Gain_1"), 9.0f);
    block.deliver();
    EXPECT_EQ(2.0f, modes[15]);
    EXPECT_EQ(9.0f, gains[0]);
    EXPECT_EQ(0.5f, modes[14]);
}
