// Relation spec texts and what they make of the Model, and the model synchronisation that runs them.

#include "LuaTestSupport.h"
#include "platform/common/Model.h"
#include "tavrin/lua/ModelSync.h"
#include "tavrin/lua/RandomModulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{
    // Floats with the ids 0..15 (0 and 1 are the store's own, written freely here) and the text
    // object "spec" (id 16).
    class RelationSpec : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fStore = Model::makeStore(64);
            for (int i = 2; i < 16; ++i)
                ASSERT_EQ(fStore->declare(("o" + std::to_string(i)).c_str(), Model::kKindFloat), i);
            fSpec = fStore->declare("spec", Model::kKindString);
            fSync = std::make_unique<cModelSync>(fStore);
        }
        void setSpec(const std::string& iText) { fStore->setString(fSpec, iText.c_str(), -1); }
        void hook(const std::string& iText)
        {
            setSpec(iText);
            fSync->hookRelationSpecParam(fSpec);
        }
        // The message of the exception hooking the text throws ("" for none).
        std::string hookError(const std::string& iText)
        {
            try
            {
                hook(iText);
            }
            catch (const std::exception& error)
            {
                return error.what();
            }
            return "";
        }
        // The message of the exception a sync throws ("" for none).
        std::string syncError()
        {
            try
            {
                fSync->doSync(0.0f, true);
            }
            catch (const std::exception& error)
            {
                return error.what();
            }
            return "";
        }
        float at(int iId) { return fStore->getFloat(iId); }

        Model::tStore fStore;
        int fSpec = -1;
        std::unique_ptr<cModelSync> fSync;
    };
}

TEST_F(RelationSpec, EachKindComputesItsOutputs)
{
    struct
    {
        const char* fSpec;
        std::map<int, float> fInputs;
        std::map<int, float> fOutputs;
    } cases[] = {
        {"c 1 2 ", {{1, 1.5f}}, {{2, 1.5f}}},
        {"A 1 2 3 ", {{1, 0.25f}, {2, 0.5f}}, {{3, 0.75f}}},
        {"a  2 3 ", {{0, 0.125f}, {2, 0.5f}}, {{3, 0.625f}}},  // an empty field is object 0
        {"m 1 2 3 ", {{1, 0.5f}, {2, 0.5f}}, {{3, 0.25f}}},
        {"n 1 2 3 ", {{1, 1.0f}, {2, 0.5f}}, {{3, 0.75f}}},
        {"o 1 2 3 ", {{1, 1.0f}, {2, 1.0f}}, {{3, 1.0f}}},
        {"p 1 2 3 ", {{1, 0.5f}, {2, 0.5f}}, {{3, 0.75f}}},
        {"X 1 2 3 ", {{1, 0.0f}}, {{2, 1.0f}, {3, 0.0f}}},
        {"X 1 2 3 ", {{1, 0.5f}}, {{2, 1.0f}, {3, 1.0f}}},
        {"X 1 2 3 ", {{1, 1.0f}}, {{2, 0.0f}, {3, 1.0f}}},
        {"X 1 2 3 ", {{1, 1.5f}}, {{2, -1.0f}, {3, 1.0f}}},
        {"M 1 2 3 4 8000 8000 8000 ", {{1, 0.5f}, {2, 0.5f}, {3, 0.5f}}, {{4, 0.125f}}},
        {"M 1 2 3 4 C000 8000 8000 ", {{1, 0.5f}, {2, 1.0f}, {3, 1.0f}}, {{4, 0.75f}}},
        {"k 1 2 ", {{1, 0.5f}}, {{2, 1.0f}}},
        {"k 1 2 ", {{1, 0.004f}}, {{2, 0.0f}}},
        {"l 1 2 ", {{1, 1.0f}}, {{2, 0.5f}}},
        {"s 1 2 ", {{1, 1.0f}}, {{2, 3.1622777f}}},
        {"t 1 2 ", {{1, 3.1622777f}}, {{2, 1.0f}}},
        {"q 1 2 80000 ", {{1, 0.56f}}, {{2, 4.0f}}},
        {"q 1 2 80000 ", {{1, 0.5f}}, {{2, 4.0f}}},
        {"q 1 2 4000 ", {{1, 3.0f}}, {{2, 0.75f}}},
        {"K 1 2 FFF40000 60000 8000 8000 ", {{1, 0.0f}}, {{2, 0.25118864f}}},
        {"K 1 2 FFF40000 60000 8000 8000 ", {{1, 0.5f}}, {{2, 1.0f}}},
        {"K 1 2 FFF40000 60000 8000 8000 ", {{1, 1.0f}}, {{2, 1.9952623f}}},
        {"F 1 2 0 4000 10000 8000 8000 ", {{1, 0.25f}}, {{2, 0.125f}}},
        {"F 1 2 0 4000 10000 8000 8000 ", {{1, 0.5f}}, {{2, 0.25f}}},
        {"F 1 2 0 4000 10000 8000 8000 ", {{1, 1.0f}}, {{2, 1.0f}}},
        {"f 5 0 10000 6 0 C80000 8000 ", {{5, 0.25f}}, {{6, 50.0f}}},
        {"f 5 0 10000 6 0 C80000 8000 ", {{5, 2.0f}}, {{6, 200.0f}}},
        {"f 5 8000 8000 6 30000 C80000 8000 ", {{5, 0.7f}}, {{6, 3.0f}}},  // empty input range: out low
        {"b 1 2 3 4 ", {{1, 0.8f}, {2, 0.5f}, {4, 0.55f}}, {{3, 0.4f}}},
        {"b 1 2 3 4 ", {{1, 0.8f}, {2, 0.5f}, {4, 0.99f}}, {{3, 0.3f}}},
        {"b 1 2 3 4 ", {{1, 0.8f}, {2, 0.5f}, {4, 0.1f}}, {{3, 1.0f}}},
        {"C 1 2 3 10000 ", {{1, 0.6f}, {2, 0.1f}, {3, 1.7f}}, {{2, 0.6f}}},
        {"C 1 2 3 10000 ", {{1, 0.6f}, {2, 0.1f}, {3, 2.0f}}, {{2, 0.1f}}},
        {"S 1 2 ", {{1, 0.3f}}, {{2, 0.3f}}},  // no "o1.meta": values pass unchanged
        {"c 1 2 y c 2 3 ", {{1, 0.5f}}, {{2, 0.5f}}},
    };
    for (const auto& c : cases)
    {
        SetUp();
        for (const auto& input : c.fInputs)
            fStore->setFloat(input.first, input.second);
        hook(std::string("I ") + c.fSpec);
        for (const auto& output : c.fOutputs)
            EXPECT_NEAR(at(output.first), output.second, 1e-5) << c.fSpec << " object " << output.first;
    }
}

TEST_F(RelationSpec, QueuedRelationsFollowTheirSourcesAtTheNextSync)
{
    fStore->setFloat(1, 0.25f);
    hook("c 1 2 Dc 3 4 ");
    EXPECT_EQ(at(2), 0.0f);  // without "I" nothing is written at parse time
    fStore->setFloat(1, 0.5f);
    fStore->setFloat(3, 0.75f);
    EXPECT_EQ(at(2), 0.0f);
    EXPECT_EQ(at(4), 0.75f);  // direct: in the writer's call
    fSync->doSync(0.0f, true);
    EXPECT_EQ(at(2), 0.5f);

    // A new text replaces the relations: the old source no longer drives its output.
    setSpec("c a B ");
    fSync->doSync(0.0f, true);
    fStore->setFloat(1, 0.9f);
    fStore->setFloat(10, 0.3f);
    fSync->doSync(0.0f, true);
    EXPECT_EQ(at(2), 0.5f);
    EXPECT_EQ(at(11), 0.3f);  // lower- and upper-case hex digits name the same ids
    EXPECT_EQ(fSync->getSlot(0).getCount(), 1);
}

TEST_F(RelationSpec, ParseErrorsNameTheirPlaceAndKeepTheRelationsBefore)
{
    struct
    {
        const char* fSpec;
        const char* fError;
        int fCountAfter;
    } cases[] = {
        {"c 1 2", "Expected space at LuaWithModel:759, spec=c 1 2", 0},
        {"Ic 1 2 ", "Expected space at LuaWithModel:719, spec=Ic 1 2 ", 0},
        {"c 1 2 y", "Expected space at LuaWithModel:743, spec=c 1 2 y", 1},
        {"c 1 2  ", "No such operand relationSpecUpdated, spec=", 1},
        {"Z 1 2 ", "No such operand relationSpecUpdated, spec= 1 2 ", 0},
        {"c 1 2 D", "No such operand relationSpecUpdated, spec=", 1},
        {"c 1 FFFFFFFF ", "relationSpecUpdated() no Model object FFFFFFFF, spec=c 1 FFFFFFFF ", 0},
        {"N 1 2 3 4 5 40 ", "relationSpecUpdated() no Model object 40, spec=N 1 2 3 4 5 40 ", 0},
        {"c 1 2 c 1 123456789 ", "relationSpecUpdated() no Model object 23456789, spec=c 1 2 c 1 123456789 ", 1},
    };
    for (const auto& c : cases)
    {
        SetUp();
        EXPECT_EQ(hookError(c.fSpec), c.fError) << c.fSpec;
        EXPECT_EQ(fSync->getSlot(0).getCount(), c.fCountAfter) << c.fSpec;
    }
    // The relation read before the error is in force.
    fStore->setFloat(1, 0.5f);
    fSync->doSync(0.0f, true);
    EXPECT_EQ(at(2), 0.5f);
}

TEST_F(RelationSpec, LimitsOfRelationsSlotsAndTextLength)
{
    std::string spec;
    for (int i = 0; i < cRelationSpecHandler::kMaxRelationsPerSpec; ++i)
        spec += "c 1 2 ";
    hook(spec);
    EXPECT_EQ(fSync->getSlot(0).getCount(), 768);
    setSpec(spec + "c 3 4 ");
    EXPECT_EQ(syncError(), "relationSpecUpdated()  fCount >= kMaxRelationsPerSpec");
    EXPECT_EQ(fSync->getSlot(0).getCount(), 768);

    // Only the last eight digits of a field count, so a long text can still be one relation.
    setSpec("c 1 " + std::string(16376, '0') + "2 ");  // 16382 characters
    fSync->doSync(0.0f, true);
    EXPECT_EQ(fSync->getSlot(0).getCount(), 1);
    setSpec("c 1 " + std::string(16377, '0') + "2 ");
    EXPECT_EQ(syncError(), "cModelSync : relationSpec too long");

    // Sixteen text objects get slots, the same object keeps its slot, a seventeenth gets none.
    for (int i = 0; i < 15; ++i)
    {
        const int id = fStore->declare(("spec" + std::to_string(i)).c_str(), Model::kKindString);
        fSync->hookRelationSpecParam(id);
    }
    fSync->hookRelationSpecParam(fSpec);
    const int extra = fStore->declare("spec17", Model::kKindString);
    try
    {
        fSync->hookRelationSpecParam(extra);
        ADD_FAILURE() << "a seventeenth text object got a slot";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "hookRelationSpecParam() NO MORE SLOTS fRelationSpecs");
    }
    EXPECT_ANY_THROW(fSync->hookRelationSpecParam(1000));
}

namespace
{
    // doSync itself: the flush passes and the modulator steps.
    class ModelSync : public RelationSpec
    {
    };
}

TEST_F(ModelSync, FlushStopsAfterSixteenPassesOfChange)
{
    hook("A 1 2 1 ");
    fStore->setFloat(1, 1.0f);
    fSync->doSync(0.0f, true);  // object 2 is 0: the write changes nothing
    EXPECT_EQ(at(1), 1.0f);

    fStore->setFloat(2, 1.0f);
    fStore->setFloat(1, 2.0f);
    EXPECT_EQ(syncError(), "cModelSync::doSync() stuck in loop?");
    EXPECT_EQ(at(1), 18.0f);  // sixteen passes, one step each

    // Direct relations feeding each other are stopped by the nesting limit, not the stack.
    SetUp();
    fStore->setFloat(3, 1.0f);
    hook("DA 1 3 2 DA 2 3 1 ");
    fStore->setFloat(1, 0.5f);
    EXPECT_TRUE(std::isfinite(at(1)));
    EXPECT_LT(at(1), 40.0f);
}

TEST_F(RelationSpec, BendCurveStaysFiniteWhereItsDenominatorVanishes)
{
    struct
    {
        float fX, fK, fResult;
    } cases[] = {{0.3f, 0.5f, 0.3f}, {0.0f, 1.0f, 1.0f}, {1.0f, 0.0f, 0.0f}, {0.5f, 0.75f, 0.75f}, {1.0f, 0.9f, 1.0f}};
    for (const auto& c : cases)
        EXPECT_NEAR(bendCurve(c.fX, c.fK), c.fResult, 1e-6) << c.fX << " " << c.fK;
}

namespace
{
    // The generator words as the modulator steps them, for comparison.
    std::vector<float> unipolarDraws(int32_t iSeed, int iCount)
    {
        uint32_t a = 0x67452301u;
        uint32_t b = (static_cast<uint32_t>(iSeed) * 1025u) ^ 0x90325477u;
        std::vector<float> draws;
        for (int i = 0; i < iCount; ++i)
        {
            a ^= b;
            b += a;
            draws.push_back(static_cast<float>(static_cast<int32_t>(b)) * 2.3283064365386963e-10f + 0.5f);
        }
        return draws;
    }
}

TEST_F(ModelSync, RandomModulatorsAdvanceSixteenStepsPerSync)
{
    // out 2, depth 3, shape 4, smoothing 5, hold 6, no reset
    fStore->setFloat(3, 1.0f);
    hook("N 2 3 4 5 6 FFFFFFFF ");
    fSync->doSync(689.0625f, true);
    const std::vector<float> draws = unipolarDraws(0, 32);
    // Coefficients of 1 make each step the draw itself, up to rounding of the one-pole updates.
    EXPECT_NEAR(at(2), draws[15] * 0.0625f, 1e-7);
    fSync->doSync(689.0625f, true);
    EXPECT_NEAR(at(2), draws[31] * 0.0625f, 1e-7);

    // Stopped modulators and a rate of 0 leave the output alone (and never write NaN).
    const float held = at(2);
    fSync->doSync(689.0625f, false);
    EXPECT_EQ(at(2), held);
    fSync->doSync(0.0f, true);
    EXPECT_EQ(at(2), held);

    // A change of the reset object starts the sequence over.
    SetUp();
    fStore->setFloat(3, 1.0f);
    hook("N 2 3 4 5 6 7 ");
    fSync->doSync(689.0625f, true);
    const float first = at(2);
    fSync->doSync(689.0625f, true);
    fStore->setFloat(7, 1.0f);
    fSync->doSync(689.0625f, true);  // the flush marks the reset for the next step
    fSync->doSync(689.0625f, true);
    EXPECT_EQ(at(2), first);
}

TEST(RandomModulator, EqualSeedsGiveEqualSequences)
{
    cRandomModulator a, b, c;
    for (cRandomModulator* modulator : {&a, &b, &c})
        modulator->setParams(0.8f, 0.3f, 0.4f, 0.2f, true, 689.0625f);
    a.reset(7);
    b.reset(7);
    c.reset(8);
    bool differs = false;
    for (int i = 0; i < 200; ++i)
    {
        const float value = a.next();
        EXPECT_EQ(value, b.next());
        EXPECT_GE(value, -1.0f);
        EXPECT_LE(value, 1.0f);
        differs = differs || value != c.next();
    }
    EXPECT_TRUE(differs);
}

namespace
{
    class ScriptRelations : public LuaTest::cConnectionTest
    {
    };
}

TEST_F(ScriptRelations, ScriptsHookTextsAndEveryNotificationSyncsFirst)
{
    const int source = fStore->declare("Source", Model::kKindFloat);
    const int target = fStore->declare("Target", Model::kKindFloat);
    const int text = fStore->declare("Relations", Model::kKindString);
    char spec[64];
    std::snprintf(spec, sizeof spec, "c %X %X ", source, target);
    run("cpp:createRelationSpecParam(" + std::to_string(text) + ") fastModelSet(" + std::to_string(text) + ", '" +
        spec + "') cpp:flushModelSync()");
    fStore->setFloat(source, 0.4f);
    run("cpp:flushModelSync()");
    EXPECT_FLOAT_EQ(fStore->getFloat(target), 0.4f);

    fStore->setFloat(source, 0.6f);
    connect()->sendNotifications(0.0f, true);
    EXPECT_FLOAT_EQ(fStore->getFloat(target), 0.6f);

    EXPECT_EQ(errorOf("cpp:createRelationSpecParam('x')"),
              "Error found when calling 'createRelationSpecParam': createRelationSpecParam() Bad parameters!");
    EXPECT_NE(errorOf("cpp:createRelationSpecParam(5000)").find("no Model object 5000"), std::string::npos);
}

TEST_F(RelationSpec, DirectRelationsOfAnotherThreadWaitOutAReparse)
{
    hook("Dc 2 3 ");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i)
            fStore->setFloat(2, static_cast<float>(i % 100) * 0.01f);
    });
    // Each text names different outputs; a writer never sees a half-written record.
    for (int i = 0; i < 300; ++i)
    {
        setSpec(i % 2 == 0 ? "Dc 2 4 Dm 2 2 5 " : "Dc 2 3 ");
        fSync->doSync(0.0f, true);
    }
    stop = true;
    writer.join();
    EXPECT_EQ(fSync->getSlot(0).getCount(), 1);
    for (int id : {3, 4, 5})
    {
        EXPECT_GE(at(id), 0.0f) << id;
        EXPECT_LE(at(id), 1.0f) << id;
    }
    fStore->setFloat(2, 0.625f);
    EXPECT_EQ(at(3), 0.625f);
}
