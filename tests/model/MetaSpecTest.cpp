/*
 * Parses meta texts into cMetaData and checks the stored numbers and what the scale and format
 * calls then make of a raw value. Several tests parse a series of specs into the same object,
 * because it matters which fields a new text resets and which survive it. Later tests check the
 * writer functions, first by exact text and then by parsing it back. The last test goes through a
 * store, where a parameter's spec lives in a string object named after it with ".meta" appended.
 */
#include "ModelTestSupport.h"

#include "platform/common/Model.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/ModelUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
    // NaN has to be tested with isnan, since it compares unequal even to itself.
    constexpr float kKeep = std::numeric_limits<float>::quiet_NaN();  // "any value" in a table row

    struct tParseCase
    {
        const char* fSpec;
        float fDefault;
        int fType;
        float fMin, fMax, fP1, fP2, fP3;
        float fRaw;     // a raw value and what it scales to
        float fScaled;
    };

    void expectNear(float iActual, float iExpected, const char* iWhat)
    {
        if (std::isnan(iExpected))
            return;
        // The margin grows with the expected value and has a fixed floor: about 0.063 for
        // 632.4555, and 1e-5 for an expected 0, where a relative margin alone would allow nothing.
        EXPECT_NEAR(iActual, iExpected, std::fabs(iExpected) * 1e-4f + 1e-5f) << iWhat;
    }
}

// Separators are strict: "{0.5, 1, 2 }" lacks the space after the brace and yields plain defaults,
// while "{ 0.5,1, 20 }" still gives its 0.5 but falls back to type 24. The type numbers 31, -1 and
// 2.5 fall back the same way, and an eighth number is ignored.
TEST(MetaSpec, NumbersTypesAndScaledValues)
{
    // Some results by hand: type 1 gives 20 * 1000^0.5 = 632.4555, type 0 gives -12 + 0.25 * 24 =
    // -6, and type 3 squares the distance from the centre, so 0.75 becomes 4 * 0.5^2 = 1. Type 11
    // passes through its fifth number at raw 0.5, here 20. Type 24 hands 7 through although its
    // range is 0 to 1, and type 25 reports -1 to 1 although the text says 5, 6.
    const tParseCase cases[] = {
        {"{ 0.5, 1, 20, 20000 }", 0.5f, 1, 20, 20000, 0.5f, 0.25f, 0.75f, 0.5f, 632.4555f},
        {"{ 0.5, 11, 0, 100, 20 }", 0.5f, 11, 0, 100, 20, 0.25f, 0.75f, 0.5f, 20.0f},
        {"{ 0.5, 11, 0, 100, 20 }", 0.5f, 11, 0, 100, 20, kKeep, kKeep, 1.0f, 100.0f},
        {"{ 1, 2.5, 3 }", 1.0f, 24, 0, 1, kKeep, kKeep, kKeep, 0.3f, 0.3f},
        {"{ 0.7 }", 0.7f, 24, 0, 1, kKeep, kKeep, kKeep, 0.3f, 0.3f},
        {"no brace, 1, 2", 0.0f, 24, 0, 1, 0.5f, 0.25f, 0.75f, 0.4f, 0.4f},
        {"{0.5, 1, 2 }", 0.0f, 24, 0, 1, 0.5f, 0.25f, 0.75f, 0.4f, 0.4f},
        {"{ 0.5,1, 20 }", 0.5f, 24, 0, 1, kKeep, kKeep, kKeep, 0.4f, 0.4f},
        {"{ 0, 31, 5, 6 }", 0.0f, 24, 0, 1, kKeep, kKeep, kKeep, 0.4f, 0.4f},
        {"{ 0, -1, 5, 6 }", 0.0f, 24, 0, 1, kKeep, kKeep, kKeep, 0.4f, 0.4f},
        {"{ 0, 9 }", 0.0f, 9, 0, 1, 0.5f, 0.25f, 0.75f, 1.0f, 3.1622777f},
        {"{ 0, 9 }", 0.0f, 9, 0, 1, 0.5f, 0.25f, 0.75f, 0.005f, 0.0f},
        {"{ 0, 2, 0.001, 1 }", 0.0f, 2, 0.001f, 1, 0.5f, 0.25f, 0.75f, 0.0f, 0.0f},
        {"{ 0, 2, 0.001, 1 }", 0.0f, 2, 0.001f, 1, 0.5f, 0.25f, 0.75f, 1.0f, 1.0f},
        {"{ 0, 0, -12, 12 }", 0.0f, 0, -12, 12, 0.5f, 0.25f, 0.75f, 0.25f, -6.0f},
        {"{ 0, 3, -4, 4 }", 0.0f, 3, -4, 4, 0.5f, 0.25f, 0.75f, 0.75f, 1.0f},
        {"{ 0, 4, -8, 8 }", 0.0f, 4, -8, 8, 0.5f, 0.25f, 0.75f, 0.75f, 1.0f},
        {"{ 0, 5, 0, 1, 0.25 }", 0.0f, 5, 0, 1, 0.25f, 0.25f, 0.75f, 0.5f, 0.25f},
        {"{ 0, 7, 0, 1 }", 0.0f, 7, 0, 1, 0.5f, 0.25f, 0.75f, 1.0f, 1.0f},
        {"{ 0, 8 }", 0.0f, 8, 0, 1, 0.5f, 0.25f, 0.75f, 1.0f, 1.0f},
        {"{ 0, 10 }", 0.0f, 10, 0, 1, 0.5f, 0.25f, 0.75f, 1.0f, 3.1622777f},
        {"{ 0, 12, 0, 10, 0.5, 0.2, 0.4 }", 0.0f, 12, 0, 10, 0.5f, 0.2f, 0.4f, 0.5f, 3.0f},
        {"{ 0, 25, 5, 6 }", 0.0f, 25, -1, 1, 0.5f, 0.25f, 0.75f, 0.75f, 0.5f},
        {"{ 0, 29 }", 0.0f, 29, 0, 1, 0.5f, 0.25f, 0.75f, 1.0f, 10.0f},
        {"{ 0, 29 }", 0.0f, 29, 0, 1, 0.5f, 0.25f, 0.75f, 5.0f, 130.75f},
        {"{ 0, 30 }", 0.0f, 30, 0, 1, 0.5f, 0.25f, 0.75f, 1.0f, 10.0f},
        {"{ 1e-3, 0, -2.5E1, 5e0 }", 0.001f, 0, -25, 5, 0.5f, 0.25f, 0.75f, 1.0f, 5.0f},
        {"{ 0, 0, 1, 2, 0.5, 0.25, 0.75, 99 }", 0.0f, 0, 1, 2, 0.5f, 0.25f, 0.75f, 0.5f, 1.5f},
        {"{ -2, 24, 0, 1 }", -2.0f, 24, 0, 1, 0.5f, 0.25f, 0.75f, 7.0f, 7.0f},
    };
    for (const tParseCase& c : cases)
    {
        SCOPED_TRACE(c.fSpec);
        // A fresh object per row, so that omitted fields show the built-in defaults and not the
        // previous row's numbers.
        Model::cMetaData meta;
        Model::parseMetaSpec(c.fSpec, meta, true);
        expectNear(meta.fDefault, c.fDefault, "default");
        EXPECT_EQ(meta.fScale.fType, c.fType);
        expectNear(meta.fScale.fMin, c.fMin, "minimum");
        expectNear(meta.fScale.fMax, c.fMax, "maximum");
        expectNear(meta.fScale.fP1, c.fP1, "p1");
        expectNear(meta.fScale.fP2, c.fP2, "p2");
        expectNear(meta.fScale.fP3, c.fP3, "p3");
        expectNear(meta.scale(c.fRaw), c.fScaled, "scaled");
    }
}

TEST(MetaSpec, AnInvalidTypeKeepsTheFormerRange)
{
    Model::cMetaData meta;
    Model::parseMetaSpec("{ 0, 0, 5, 6, 0.1, 0.2, 0.3 }", meta, true);
    // The rejected type 2.5 becomes 24 and the new default counts, but the range and extra
    // parameters stay from the text before, so a reused object can differ from a fresh one.
    Model::parseMetaSpec("{ 1, 2.5, 3 }", meta, true);
    EXPECT_EQ(meta.fDefault, 1.0f);
    EXPECT_EQ(meta.fScale.fType, 24);
    EXPECT_EQ(meta.fScale.fMin, 5.0f);
    EXPECT_EQ(meta.fScale.fMax, 6.0f);
    EXPECT_FLOAT_EQ(meta.fScale.fP3, 0.3f);
    // Without numbers the defaults come back.
    Model::parseMetaSpec("", meta, true);
    EXPECT_EQ(meta.fScale.fMin, 0.0f);
    EXPECT_EQ(meta.fScale.fMax, 1.0f);
    Model::parseMetaSpec(nullptr, meta, true);
    EXPECT_EQ(meta.fScale.fType, 24);
}

TEST(MetaSpec, InversesExistForLinearIdentityAndLabels)
{
    Model::cMetaData meta;
    Model::parseMetaSpec("{ 0, 0, -12, 12 }", meta, true);
    EXPECT_FLOAT_EQ(meta.unscale(-6.0f), 0.25f);
    Model::parseMetaSpec("{ 0, 26 }", meta, true);
    EXPECT_FLOAT_EQ(meta.unscale(0.3f), 0.3f);
    Model::parseMetaSpec("{ 0, 1, 20, 20000 }", meta, true);
    // Type 1 has no inverse, which shows as a null function pointer.
    EXPECT_EQ(meta.fScale.fInverse, nullptr);
    Model::parseMetaSpec("{ 0, 28, \"Off,0\nLow,10\nHigh,20\" }", meta, true);
    // Three labels sit at raw 0, 0.5 and 1, so the value 20 at index 2 maps back to 2 / 2 = 1.
    EXPECT_FLOAT_EQ(meta.unscale(20.0f), 1.0f);
    // The match tolerates a small difference, so a value with float rounding still finds its
    // label.
    EXPECT_FLOAT_EQ(meta.unscale(10.00001f), 0.5f);
    EXPECT_FLOAT_EQ(meta.unscale(15.0f), 0.0f) << "no label of that value";
    // A label scale without labels is the identity both ways.
    Model::parseMetaSpec("{ 0, 28 }", meta, true);
    EXPECT_FLOAT_EQ(meta.scale(0.7f), 0.7f);
    EXPECT_FLOAT_EQ(meta.unscale(0.7f), 0.7f);
}

// Inside the quoted part a newline separates rows. A row that starts with a keyword such as
// @format sets that property; the plain rows become labels of the form text,value.
TEST(MetaSpec, QuotedRowsGiveTextsFormatDisplayScaleAndLabels)
{
    Model::cMetaData meta;
    Model::parseMetaSpec("{ 0.5, 0, -12, 12, \"@format,%.1f dB\" }", meta, true);
    ASSERT_TRUE(meta.fFormat);
    EXPECT_EQ(*meta.fFormat, "%.1f dB");
    EXPECT_EQ(meta.formatValue(0.25f), "-6.0 dB");

    Model::parseMetaSpec("{ 0, 28, \"Off,0\nLow,1\nHigh,2\" }", meta, true);
    // The format came from the spec before; a text without one has to clear it, or it would linger
    // in a reused object.
    EXPECT_FALSE(meta.fFormat);
    ASSERT_TRUE(meta.fLabels);
    ASSERT_EQ(meta.fLabels->size(), 3u);
    EXPECT_EQ(meta.formatValue(0.5f), "Low");
    // A raw value above 1 ends at the last label instead of indexing past the list.
    EXPECT_EQ(meta.formatValue(1.5f), "High");
    EXPECT_FLOAT_EQ(meta.scale(0.5f), 1.0f);

    Model::parseMetaSpec("{ \"@def,first\n@tdef,second\" }", meta, true);
    ASSERT_TRUE(meta.fDefaultText);
    // Both keywords fill the same field, and the later row wins.
    EXPECT_EQ(*meta.fDefaultText, "second");
    EXPECT_FALSE(meta.fLabels) << "labels of the earlier spec are released";

    // The nested meta text's quotes are escaped for the outer quoted part and doubled for the table.
    Model::parseMetaSpec(R"({ 0, 24, 0, 1, "@format,%.0f
@displayScale,\"{ 0, 0, 0, 100 }\"" })",
                         meta, true);
    ASSERT_TRUE(meta.fDisplayScale);
    EXPECT_EQ(meta.fDisplayScale->fScale.fType, 0);
    EXPECT_FLOAT_EQ(meta.scale(0.5f), 0.5f);
    EXPECT_FLOAT_EQ(meta.displayScale(0.5f), 50.0f);
    // formatValue prefers the display scale when there is one: it prints 50, not the 0.5 that
    // scale returns.
    EXPECT_EQ(meta.formatValue(0.5f), "50");

    // A label row's empty value reads as 0.
    Model::parseMetaSpec("{ 0, 28, \"A\nB,5\" }", meta, true);
    ASSERT_TRUE(meta.fLabels);
    EXPECT_EQ((*meta.fLabels)[0].fValue, 0.0f);
    EXPECT_EQ((*meta.fLabels)[1].fValue, 5.0f);
}

TEST(MetaSpec, WithoutLabelParsingTheQuotedPartIsLeftAlone)
{
    Model::cMetaData meta;
    Model::parseMetaSpec("{ 0, 28, \"Off,0\nOn,1\" }", meta, true);
    // With the last argument false the numbers are still parsed, but the quoted part is neither
    // read nor cleared: the new format is ignored and the two old labels remain.
    Model::parseMetaSpec("{ 0, 0, 0, 10, \"@format,%.3f\" }", meta, false);
    EXPECT_EQ(meta.fScale.fType, 0);
    EXPECT_FALSE(meta.fFormat);
    ASSERT_TRUE(meta.fLabels);
    EXPECT_EQ(meta.fLabels->size(), 2u);
}

TEST(MetaSpec, SmoothingStringSetsTheAttachedSmoothingState)
{
    Model::cMetaData meta;
    meta.fSmoothing = std::make_shared<Model::cParamSmoothing>();
    // A known rate is set first so that the reset to kNoRate below can be seen.
    meta.fSmoothing->fRate = 1000.0f;
    Model::parseMetaSpec("{ 0, 24, 0, 1, 0.5, \"@@S0.05\", \"@format,%.1f\" }", meta, true);
    EXPECT_FLOAT_EQ(meta.fSmoothing->fRampTime, 0.05f);
    // The smoothing string held one number, so the second time is the default 0.2.
    EXPECT_FLOAT_EQ(meta.fSmoothing->fSmoothTime, 0.2f);
    EXPECT_EQ(meta.fSmoothing->fRate, Model::cParamSmoothing::kNoRate);
    ASSERT_TRUE(meta.fFormat) << "the quoted part after the smoothing string is still read";
    EXPECT_EQ(*meta.fFormat, "%.1f");

    Model::parseMetaSpec("{ 0, 24, 0, 1, 0.5, \"@@S0.02, 0.5\" }", meta, true);
    EXPECT_FLOAT_EQ(meta.fSmoothing->fRampTime, 0.02f);
    EXPECT_FLOAT_EQ(meta.fSmoothing->fSmoothTime, 0.5f);

    meta.fSmoothing->fRate = 48000.0f;
    // A spec without a smoothing string puts both times back to their defaults and clears the rate
    // as well.
    Model::parseMetaSpec("{ 0, 24 }", meta, true);
    EXPECT_FLOAT_EQ(meta.fSmoothing->fRampTime, 0.01f);
    EXPECT_FLOAT_EQ(meta.fSmoothing->fSmoothTime, 0.2f);
    EXPECT_EQ(meta.fSmoothing->fRate, Model::cParamSmoothing::kNoRate);
}

// A format is meant for printing one float, so with %s, %n or %*f a printf call would read
// arguments that were not passed.
TEST(MetaSpec, OutsideFormatsAreUsedOnlyWithExactlyOneFloatConversion)
{
    struct tCase
    {
        const char* fFormat;
        int fConversions;
        const char* fShown;  // raw 0.5 on linear 0..10
    };
    // Raw 0.5 is 5 on this scale. A format that counts as -1 or has two conversions is replaced by
    // a plain two-decimal "5.00". A "%%" isn't counted, so "%%%.2f%%" has one conversion and shows
    // "%5.00%".
    const tCase cases[] = {
        {"%.1f dB", 1, "5.0 dB"},
        {"%%%.2f%%", 1, "%5.00%"},
        {"%+08.3e", 1, "+5.000e+00"},
        {"%g Hz", 1, "5 Hz"},
        {"%lf", 1, "5.000000"},
        {"%s", -1, "5.00"},
        {"%n", -1, "5.00"},
        {"%d", -1, "5.00"},
        {"%x", -1, "5.00"},
        {"%*f", -1, "5.00"},
        {"%.*f", -1, "5.00"},
        {"%Lf", -1, "5.00"},
        {"%f %f", 2, "5.00"},
        {"%5000f", -1, "5.00"},
        {"%.5000f", -1, "5.00"},
        // Without a conversion the text is shown as printf shows it.
        {"plain", 0, "plain"},
        {"Off", 0, "Off"},
        {"50%% wet", 0, "50% wet"},
        {"", 0, ""},
        {"50%", -1, "5.00"},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fFormat);
        EXPECT_EQ(Model::countFloatConversions(c.fFormat), c.fConversions);
        Model::cMetaData meta;
        Model::parseMetaSpec(std::string("{ 0, 0, 0, 10, \"@format,") + c.fFormat + "\" }", meta, true);
        EXPECT_EQ(meta.formatValue(0.5f), c.fShown);
    }

    // A label is printed as its text unless it is a valid format; a text without conversions
    // reads "%%" as "%".
    Model::cMetaData meta;
    Model::parseMetaSpec("{ 0, 0, 0, 10, \"%s %n,0\n%.0f units,1\n50%%,2\" }", meta, true);
    EXPECT_EQ(meta.formatValue(0.0f), "%s %n");
    // The label's text serves as the format and gets the scaled value 5, not the 1 written in its
    // row.
    EXPECT_EQ(meta.formatValue(0.5f), "5 units");
    EXPECT_EQ(meta.formatValue(1.0f), "50%");

    // A small buffer is never overrun.
    Model::parseMetaSpec("{ 0, 0, 0, 1000000, \"@format,%.3f is a long text\" }", meta, true);
    char small[8];
    // Seven digits and the terminator fill the 8 bytes. The result counts the characters kept,
    // unlike snprintf, which returns the untruncated length.
    EXPECT_EQ(meta.formatValue(small, sizeof small, 1.0f), 7);
    EXPECT_STREQ(small, "1000000");
}

TEST(MetaSpec, WritersProduceTheTextForms)
{
    EXPECT_EQ(Model::makeMetaSpec(0, 24, 0, 1000, 500, "%.0f"), "{ 0, 24, 0, 1000, 500, \"@format,%.0f\" }");
    // A null format is written as %f, so the text still has a format row.
    EXPECT_EQ(Model::formatMetaSpec(0.5f, 0, -12, 12, 0.5f, nullptr, 0.01f, 0.2f),
              "{ 0.5, 0, -12, 12, 0.5, \"@@S0.01, 0.2\", \"@format,%f\" }");
    // A negative smoothing time is left out of the text.
    EXPECT_EQ(Model::formatMetaSpec(0.5f, 0, -12, 12, 0.5f, "%.1f", 0.05f, -1.0f),
              "{ 0.5, 0, -12, 12, 0.5, \"@@S0.05\", \"@format,%.1f\" }");
    // The arguments are minimum, middle, maximum and default; the text puts the default first and
    // the middle value fifth, where type 11 expects it.
    EXPECT_EQ(Model::makeType11MetaSpec(0, 20, 100, 10, "%.0f Hz"), "{ 10, 11, 0, 100, 20, \"@format,%.0f Hz\" }");
    EXPECT_EQ(Model::makeDefMetaSpec("hello"), "{ \"@def,hello\" }");

    // What the writers make, the parser reads back, also for texts with separators and quotes.
    Model::cMetaData meta;
    meta.fSmoothing = std::make_shared<Model::cParamSmoothing>();
    // The comma, quotes and backslash in this format also have a meaning in the spec syntax, so
    // the writer must escape them for the reader to restore them exactly.
    Model::parseMetaSpec(Model::formatMetaSpec(0.25f, 11, 0, 100, 20, "%.1f, \"x\" \\", 0.03f, 0.4f), meta, true);
    EXPECT_EQ(meta.fDefault, 0.25f);
    EXPECT_EQ(meta.fScale.fType, 11);
    EXPECT_FLOAT_EQ(meta.scale(0.5f), 20.0f);
    ASSERT_TRUE(meta.fFormat);
    EXPECT_EQ(*meta.fFormat, "%.1f, \"x\" \\");
    EXPECT_FLOAT_EQ(meta.fSmoothing->fRampTime, 0.03f);
    EXPECT_FLOAT_EQ(meta.fSmoothing->fSmoothTime, 0.4f);
    Model::parseMetaSpec(Model::makeDefMetaSpec("a,b \"c\"\nd"), meta, true);
    ASSERT_TRUE(meta.fDefaultText);
    EXPECT_EQ(*meta.fDefaultText, "a,b \"c\"\nd");
}

TEST(MetaSpec, DeclaringAndReadingParameterMeta)
{
    Model::tStore store = Model::makeStore(64);
    const int gain = store->declare("Gain", Model::kKindFloat);
    const int mode = store->declare("Mode", Model::kKindString);

    // The first flag adds the parameter's id to the set of the given name, here Set_Mixer, and the
    // last flag adds it to Set_State.
    Model::declareParamMeta(store, true, "Mixer", "Gain", 0.3f, true);
    const int metaId = store->find("Gain.meta");
    ASSERT_GE(metaId, 0);
    EXPECT_EQ(ModelTest::readString(store, metaId), "{ 0.3, 24, 0, 1, 0.5, \"@format,%f\" }");
    std::vector<int32_t> ids;
    Model::readIntArray(store, store->find("Set_Mixer"), ids);
    EXPECT_EQ(ids, std::vector<int32_t>{gain});
    Model::readIntArray(store, store->find("Set_State"), ids);
    EXPECT_EQ(ids, std::vector<int32_t>{gain});

    // An existing spec wins; -9876 means no spec at all.
    Model::declareParamMeta(store, false, "", "Gain", 0.9f, false);
    EXPECT_EQ(ModelTest::readString(store, metaId), "{ 0.3, 24, 0, 1, 0.5, \"@format,%f\" }");
    store->declare("NoMeta", Model::kKindFloat);
    Model::declareParamMeta(store, true, "Mixer", "NoMeta", Model::kNoMetaDefault, false);
    EXPECT_EQ(store->find("NoMeta.meta"), -1);
    Model::readIntArray(store, store->find("Set_Mixer"), ids);
    // NoMeta joined the set although it got no spec: membership and meta text are independent.
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(store->find("Set_"), -1);

    // A string parameter carries its default as an @def row instead of a leading number.
    Model::declareParamDefMeta(store, false, "", "Mode", "Auto", false);
    Model::cMetaData meta;
    ASSERT_TRUE(Model::readParamMeta(store, mode, meta));
    ASSERT_TRUE(meta.fDefaultText);
    EXPECT_EQ(*meta.fDefaultText, "Auto");
    EXPECT_FALSE(Model::readParamMeta(store, store->find("NoMeta"), meta));

    // readParamMeta reads the whole text, however long.
    std::string labels;
    // The 100 rows come to 1080 characters, enough to outgrow a small fixed buffer.
    for (int k = 0; k < 100; ++k)
        labels += "Label" + std::to_string(k) + "," + std::to_string(k) + "\n";
    const int longId = store->declare("Long", Model::kKindFloat);
    Model::findOrCreateStringSubParam(store, "Long", "meta", "{ 0, 28, \"" + labels + "\" }");
    ASSERT_TRUE(Model::readParamMeta(store, longId, meta));
    ASSERT_TRUE(meta.fLabels);
    // The newline after the last row doesn't add an empty label.
    EXPECT_EQ(meta.fLabels->size(), 100u);
}
