// The beat-variation procedures through the window's real Lua state, on beat models written here.

#include "MlWindowFixture.h"

#include <gtest/gtest.h>

using namespace MlTest;
using namespace QVR::Test;

namespace
{
    class BeatVariation : public cModelWindow
    {
    protected:
        void SetUp() override
        {
            cModelWindow::SetUp();
            writeBytes("app", "models/beat_encoder.tflite", beatEncoder(true));
            writeBytes("app", "models/beat_decoder.tflite", beatDecoder());
        }
        static constexpr const char* kFiles = "'app', 'models/beat_encoder.tflite', 'models/beat_decoder.tflite'";

        // Lua list text of 16 steps.
        static std::string steps(const std::vector<float>& iValues)
        {
            std::string text = "{";
            for (float value : iValues)
                text += std::to_string(value) + ",";
            return text + "}";
        }
        // The latent values the encoder gives for lanes (in lane order).
        static std::vector<float> encodeDirect(const std::vector<std::vector<float>>& iLanes)
        {
            std::vector<float> latent(2, 0.0f);
            for (size_t l = 0; l < iLanes.size(); ++l)
                for (size_t t = 0; t < iLanes[l].size(); ++t)
                    for (size_t u = 0; u < 2; ++u)
                        latent[u] += kEncoderWeights[u * 64 + t * 4 + l] * iLanes[l][t];
            return latent;
        }
    };
}

TEST_F(BeatVariation, ModelInfoIsTheEncoderMetadataAsJson)
{
    const std::string json = luaValue(std::string("return cpp:proc('getBeatVariationModelInfo', ") + kFiles + ")").asString();
    EXPECT_EQ(2, int(juce::JSON::parse(json)["latent_dim"]));
    EXPECT_NE(std::string::npos, json.find('\n'));  // the multi-line layout
    EXPECT_EQ(1u, caches().fBeatModels.size());
}

TEST_F(BeatVariation, DecodeGivesFourLanesAndTagsKeepTheirOwnModels)
{
    const std::string call = std::string("cpp:proc('beatDecode', ") + kFiles + ", {[2] = -0.6, [1] = 0.4}, ";
    lua("decoded = " + call + "'A')");
    const std::vector<float> direct = decodeDirect(0.4f, -0.6f);
    for (size_t l = 0; l < 4; ++l)
        for (size_t t = 0; t < 16; ++t)
            ASSERT_NEAR(direct[t * 4 + l],
                        luaValue("return decoded[" + std::to_string(l + 1) + "][" + std::to_string(t + 1) + "]").asNumber(),
                        1e-5);
    EXPECT_EQ(1u, caches().fBeatModels.size());
    lua(call + "'other')");
    EXPECT_EQ(2u, caches().fBeatModels.size());
    lua(call + "'A')");
    EXPECT_EQ(2u, caches().fBeatModels.size());

    EXPECT_NE(std::string::npos,
              errorOf(std::string("cpp:proc('beatDecode', ") + kFiles + ", {0.5}, 'A')").find("the latent table holds 1"));
}

TEST_F(BeatVariation, VariationNamesLanesInByteOrderAndDefaultsItsRanges)
{
    std::vector<float> kick(16, 0.0f), hat(16, 0.5f), snare(16, 0.0f), tom(16, 0.25f);
    kick[0] = kick[8] = 1.0f;
    snare[4] = snare[12] = 1.0f;
    const std::string pattern = "{kick = " + steps(kick) + ", hat = " + steps(hat) + ", snare = " + steps(snare) +
                                ", tom = " + steps(tom) + "}";
    lua("pair = {A = " + pattern + ", B = {kick = " + steps(kick) + "}}");
    lua(std::string("short = cpp:proc('beatVariation', ") + kFiles + ", pair, 0.5, 0.5)");
    lua(std::string("long = cpp:proc('beatVariation', ") + kFiles + ", pair, 0.5, 0.5, false, 0, 1, 0, 1)");
    EXPECT_EQ(2u, caches().fBeatModels.size());  // tags "A" and "B"

    // Lanes go to the encoder in byte order of their names: hat, kick, snare, tom.
    const std::vector<float> z = encodeDirect({hat, kick, snare, tom});
    const std::vector<float> direct = decodeDirect(z[0], z[1]);
    const char* const names[4] = {"hat", "kick", "snare", "tom"};
    for (size_t l = 0; l < 4; ++l)
        for (size_t t = 0; t < 16; ++t)
        {
            const std::string at = std::string(".") + names[l] + "[" + std::to_string(t + 1) + "]";
            ASSERT_NEAR(direct[t * 4 + l], luaValue("return short.A" + at).asNumber(), 1e-5) << at;
            ASSERT_EQ(luaValue("return short.A" + at).asNumber(), luaValue("return long.A" + at).asNumber());
        }
    // "B" has one lane of its own; the other output lanes are named by their number.
    EXPECT_EQ("kick lane2 lane3 lane4 ",
              luaValue("local names = {} for name in pairs(short.B) do names[#names + 1] = name end "
                       "table.sort(names) return table.concat(names, ' ') .. ' '")
                  .asString());

    // Sliders move the latent values to the ends of their ranges: 0 -> low, 1 -> high.
    lua(std::string("moved = cpp:proc('beatVariation', ") + kFiles + ", pair, 0, 1, false, -1, 1, 2, 3)");
    const std::vector<float> movedDirect = decodeDirect(-1.0f, 3.0f);
    EXPECT_NEAR(movedDirect[0], luaValue("return moved.A.hat[1]").asNumber(), 1e-5);
    EXPECT_NEAR(movedDirect[63], luaValue("return moved.A.tom[16]").asNumber(), 1e-5);
}

TEST_F(BeatVariation, LatentOnlyGivesTheLatentValuesOfEachPattern)
{
    std::vector<float> kick(16, 0.0f);
    kick[0] = 1.0f;
    lua("pair = {A = {kick = " + steps(kick) + "}, B = {kick = " + steps(std::vector<float>(16, 0.5f)) + "}}");
    lua(std::string("latent = cpp:proc('beatVariation', ") + kFiles + ", pair, 0, 1, true)");
    EXPECT_EQ(2.0, luaValue("return #latent.A").asNumber());
    EXPECT_EQ(2.0, luaValue("return #latent.B").asNumber());
    const std::vector<float> zA = encodeDirect({kick});
    EXPECT_NEAR(zA[0], luaValue("return latent.A[1]").asNumber(), 1e-5);
    EXPECT_NEAR(zA[1], luaValue("return latent.A[2]").asNumber(), 1e-5);
}

TEST_F(BeatVariation, BadArgumentsFailTheCall)
{
    const std::string lane = steps(std::vector<float>(16, 0.0f));
    struct cCase
    {
        std::string call;
        std::string error;
    };
    const std::string proc = std::string("cpp:proc('beatVariation', ") + kFiles + ", ";
    const std::vector<cCase> cases = {
        {proc + "{A = {kick = " + lane + "}}, 0.5, 0.5)", "invalid map<K, T> key"},
        {proc + "{A = {a = " + lane + ", b = " + lane + ", c = " + lane + ", d = " + lane + ", e = " + lane +
             "}, B = {}}, 0.5, 0.5)",
         "more than 4 lanes"},
        {proc + "{A = {kick = " + steps(std::vector<float>(17, 0.0f)) + "}, B = {}}, 0.5, 0.5)", "more than 16 steps"},
        {proc + "{A = {}, B = {}}, 'loud', 0.5)", "number"},
        {proc + "{A = {kick = 'x'}, B = {}}, 0.5, 0.5)", "table"},
        {"cpp:proc('beatDecode', 'app', 'models/absent.tflite', 'models/beat_decoder.tflite', {0, 0}, 'A')",
         "no such file"},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.call);
        const std::string error = errorOf(c.call);
        EXPECT_NE(std::string::npos, error.find(c.error)) << error;
    }
    EXPECT_EQ(0u, caches().fBeatModels.size());  // no call got as far as a model, none was cached
}
