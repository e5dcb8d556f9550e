// The colour-space procedures from Lua and the conversions under them: published Oklab values of
// the sRGB primaries and secondaries give the expected Okhsl and Okhsv, round trips reproduce
// in-gamut colours, and the ends of the ranges and out-of-gamut results behave as specified.

#include "ProcsTestSupport.h"

#include "tavrin/graphics/ColourSpaces.h"

#include <cmath>

using namespace ProcsTest;

namespace
{
    class ColourSpace : public cProcsTest
    {
    protected:
        // The three results of a procedure called with three numbers.
        std::array<double, 3> convert(const std::string& iProc, double iX, double iY, double iZ)
        {
            char code[200];
            std::snprintf(code, sizeof code, "return cpp:proc('%s', %.9g, %.9g, %.9g)", iProc.c_str(), iX, iY, iZ);
            const Lua::LuaValueList results = lua(code);
            EXPECT_EQ(3u, results.size()) << code;
            std::array<double, 3> out{};
            for (size_t i = 0; i < 3 && i < results.size(); ++i)
                out[i] = results[i].asNumber();
            return out;
        }
    };

    // The published lightness estimate (toe) in double precision.
    double toeOf(double iL)
    {
        const double k1 = 0.206, k2 = 0.03, k3 = (1.0 + k1) / (1.0 + k2);
        const double x = k3 * iL - k1;
        return 0.5 * (x + std::sqrt(x * x + 4.0 * k2 * k3 * iL));
    }

    // An sRGB colour with its published Oklab lightness and hue angle in degrees (the polar form of
    // Oklab a and b); the primaries and secondaries lie on the gamut's edge, so their Okhsl and
    // Okhsv saturation is 1 and their Okhsv value 1.
    struct cPublished
    {
        const char* fName;
        double fR, fG, fB;
        double fL, fHueDegrees;
    };
    const cPublished kPublished[] = {
        {"red", 255, 0, 0, 0.62796, 29.2339},      {"lime", 0, 255, 0, 0.86644, 142.4953},
        {"blue", 0, 0, 255, 0.45201, 264.0520},    {"yellow", 255, 255, 0, 0.96798, 109.7692},
        {"cyan", 0, 255, 255, 0.90540, 194.7689},  {"magenta", 255, 0, 255, 0.70167, 328.3634},
    };

    double hueDistance(double iA, double iB)
    {
        const double d = std::fabs(iA - iB);
        return std::min(d, 1.0 - d);
    }
}

TEST_F(ColourSpace, PrimariesAndSecondariesMatchTheirPublishedValues)
{
    for (const cPublished& colour : kPublished)
    {
        const double hue = colour.fHueDegrees / 360.0;
        const auto hsl = convert("sRGB_to_OkHSL", colour.fR, colour.fG, colour.fB);
        EXPECT_LT(hueDistance(hue, hsl[0]), 1e-4) << colour.fName;
        EXPECT_NEAR(1.0, hsl[1], 2e-3) << colour.fName;
        EXPECT_NEAR(toeOf(colour.fL), hsl[2], 3e-4) << colour.fName;

        const auto hsv = convert("sRGB_to_OkHSV", colour.fR, colour.fG, colour.fB);
        EXPECT_LT(hueDistance(hue, hsv[0]), 1e-4) << colour.fName;
        EXPECT_NEAR(1.0, hsv[1], 2e-3) << colour.fName;
        EXPECT_NEAR(1.0, hsv[2], 2e-3) << colour.fName;
    }
    // White and the greys have no hue: lightness and value are the toe of their Oklab lightness.
    // (The rows of the published matrix each sum to 1, so a grey's Oklab lightness is the cube
    // root of its linear level.)
    for (double grey : {255.0, 0.0, 128.0, 51.0, 5.0})
        for (const char* proc : {"sRGB_to_OkHSL", "sRGB_to_OkHSV"})
        {
            const double encoded = grey / 255.0;
            const double linear = encoded > 0.04045 ? std::pow((encoded + 0.055) / 1.055, 2.4) : encoded / 12.92;
            const auto result = convert(proc, grey, grey, grey);
            EXPECT_NEAR(0.0, result[1], 1e-4) << proc << " " << grey;
            EXPECT_NEAR(toeOf(std::cbrt(linear)), result[2], 1e-4) << proc << " " << grey;
        }
}

TEST_F(ColourSpace, InGamutColoursSurviveBothRoundTrips)
{
    const double colours[][3] = {{255, 0, 0},    {12, 200, 99},  {250, 250, 240}, {3, 4, 5},   {128, 64, 32},
                                 {17, 17, 200},  {200, 180, 10}, {90, 90, 91},    {1, 254, 1}, {255, 128, 255},
                                 {40, 220, 230}, {128, 128, 128}};
    for (const auto& colour : colours)
        for (const auto& pair : {std::make_pair("sRGB_to_OkHSL", "OkHSL_to_sRGB"),
                                 std::make_pair("sRGB_to_OkHSV", "OkHSV_to_sRGB")})
        {
            const auto model = convert(pair.first, colour[0], colour[1], colour[2]);
            const auto back = convert(pair.second, model[0], model[1], model[2]);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(colour[i], back[i], 1e-3 * 255) << pair.first << " " << colour[0] << "," << colour[1]
                                                           << "," << colour[2] << " channel " << i;
        }
}

TEST_F(ColourSpace, EndsOfTheRangesAndOutOfGamutResults)
{
    for (double hue : {0.0, 0.3, 0.77})
        for (double saturation : {0.0, 0.5, 1.0})
        {
            EXPECT_EQ((std::array<double, 3>{0, 0, 0}), convert("OkHSL_to_sRGB", hue, saturation, 0.0));
            EXPECT_EQ((std::array<double, 3>{255, 255, 255}), convert("OkHSL_to_sRGB", hue, saturation, 1.0));
            EXPECT_EQ((std::array<double, 3>{0, 0, 0}), convert("OkHSV_to_sRGB", hue, saturation, 0.0));
        }
    // Beyond full saturation the formulas leave the gamut: components clamp to the ends, not rounded.
    for (const char* proc : {"OkHSL_to_sRGB", "OkHSV_to_sRGB"})
    {
        const auto result = convert(proc, 0.08, 1.6, 0.6);
        bool clamped = false;
        for (double component : result)
        {
            EXPECT_GE(component, 0.0) << proc;
            EXPECT_LE(component, 255.0) << proc;
            clamped = clamped || component == 0.0 || component == 255.0;
        }
        EXPECT_TRUE(clamped) << proc;
    }
    const auto unrounded = convert("OkHSV_to_sRGB", 0.3, 0.4, 0.5);
    EXPECT_NE(std::round(unrounded[0]), unrounded[0]);
    EXPECT_NE(std::string::npos, procError("'sRGB_to_OkHSL', '1', 2, 3").find("'number' was expected"));
    EXPECT_NE(std::string::npos, procError("'OkHSV_to_sRGB', 1, 2").find("'number' was expected"));
}

TEST_F(ColourSpace, OklabOfThePrimariesMatchesThePublishedTable)
{
    using namespace QVR::Colour;
    const struct
    {
        cRGB fLinear;
        cLab fLab;
    } cases[] = {{{1, 0, 0}, {0.62796f, 0.22486f, 0.12585f}},
                 {{0, 1, 0}, {0.86644f, -0.23389f, 0.17950f}},
                 {{0, 0, 1}, {0.45201f, -0.03246f, -0.31153f}},
                 {{1, 1, 1}, {1.0f, 0.0f, 0.0f}}};
    for (const auto& c : cases)
    {
        const cLab lab = linearSrgbToOklab(c.fLinear);
        EXPECT_NEAR(c.fLab.L, lab.L, 1e-4);
        EXPECT_NEAR(c.fLab.a, lab.a, 1e-4);
        EXPECT_NEAR(c.fLab.b, lab.b, 1e-4);
        const cRGB back = oklabToLinearSrgb(lab);
        EXPECT_NEAR(c.fLinear.r, back.r, 1e-5);
        EXPECT_NEAR(c.fLinear.g, back.g, 1e-5);
        EXPECT_NEAR(c.fLinear.b, back.b, 1e-5);
    }
}
