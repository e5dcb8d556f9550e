// The analyzer's outputs: the record text field by field, batches that Lua 5.1 loads back with
// hostile names and non-finite numbers, unsupported records, the end of a batch cut by size, the
// export files and the calibration text.

#include "AnalyzerTestSupport.h"

#include "tavrin/sampleanalyzer/AnalyzerFormats.h"

#include <gtest/gtest.h>

#include <limits>

using namespace AnalyzerTest;
using namespace QVR::SampleAnalysis;

namespace
{
    cAnalyzerSample exampleSample()
    {
        cAnalyzerSample s;
        s.normalizedPath = "/data/kit/kick.wav";
        s.filename = "kick.wav";
        s.domain = "user";
        s.category = "Kick";
        s.fileModifiedTime = 1700000000;
        s.fileAddedTime = 1700000100;
        s.fileSize = 12345678901ull;
        s.fileHash = "0123456789abcdef0123456789abcdef";
        s.sampleRate = 44100;
        s.nChannels = 2;
        s.format = "wav";
        s.offset = 441;
        s.length = 22050;
        s.lengthMs = 500.0f;
        s.centroid = 0.123456789f;
        s.loudness = -12.5f;
        s.peak = 0.75f;
        s.druminess = 0.9f;
        s.lateTransient = 0.0f;
        s.coords = {0.25f, 1e-7f};
        return s;
    }
}

TEST(AnalyzerFormats, RecordFieldsInOrder)
{
    cAnalyzerSample sample = exampleSample();
    EXPECT_EQ(formatRecord(sample, 3),
              "[3]={normalizedPath=\"/data/kit/kick.wav\", filename=\"kick.wav\", fileModifiedTime=1700000000, "
              "fileAddedTime=1700000100, fileSize=12345678901, fileHash=\"0123456789abcdef0123456789abcdef\", "
              "sampleRate=44100, nChannels=2, domain=\"user\", offset=441, length=22050, lengthMs=500, "
              "centroid=0.123457, loudness=-12.5, peak=0.75, druminess=0.9, lateTransient=0, "
              "coords = { 0.25, 1e-07, }, category=\"Kick\", unsupported=\"\", format=\"wav\", },\n");
    const std::string byPath = formatRecord(sample, -1);
    EXPECT_EQ(byPath.substr(0, 24), "[\"/data/kit/kick.wav\"]={");
}

TEST(AnalyzerFormats, UnsupportedRecordsCarryTheirMarks)
{
    cAnalyzerSample sample = exampleSample();
    sample.unsupported = "Length";
    QVR::Test::cCapturedLog log;
    setInfoTraceEnabled(true);
    const LuaValue record = evalBatch("{" + formatRecord(sample, 0) + "}")[LuaValue(0)];
    setInfoTraceEnabled(false);
    EXPECT_NE(log.text().find("Unsupported sample: kick.wav : Length"), std::string::npos) << log.text();
    EXPECT_EQ(record[LuaValue("lengthMs")].asNumber(), -1.0);
    EXPECT_EQ(record[LuaValue("centroid")].asNumber(), -1.0);
    EXPECT_EQ(record[LuaValue("loudness")].asNumber(), 0.0);
    EXPECT_EQ(record[LuaValue("peak")].asNumber(), -1.0);
    EXPECT_EQ(record[LuaValue("druminess")].asNumber(), -1.0);
    EXPECT_EQ(record[LuaValue("lateTransient")].asNumber(), -1.0);
    EXPECT_EQ(record[LuaValue("unsupported")].asString(), "Length");
    const LuaValueMap& coords = record[LuaValue("coords")].asTable();
    ASSERT_EQ(coords.size(), 4u);
    for (const auto& c : coords)
        EXPECT_EQ(c.second.asNumber(), -1.0);
    EXPECT_NE(formatRecord(sample, 0).find("coords = { -1, -1, -1, -1, }"), std::string::npos);
}

TEST(AnalyzerFormats, LuaLoadable)
{
    // A name written to break out of its string, a path with quote and backslash, a NaN loudness,
    // infinite values and a decomposed accent that the normalized path composes.
    cAnalyzerSample hostile = exampleSample();
    hostile.filename = "x\"]] pwned = true --[[\\\nz.wav";
    hostile.normalizedPath = "/data/\"odd\\dir/e\xCC\x81.wav";
    hostile.domain = "do\"main";
    hostile.format = "w\"av\n";
    hostile.loudness = std::numeric_limits<float>::quiet_NaN();
    hostile.peak = std::numeric_limits<float>::infinity();
    hostile.coords = {-std::numeric_limits<float>::infinity(), 0.5f};
    cAnalyzerSample plain = exampleSample();

    std::string text = kBatchHeader;
    text += formatRecord(hostile, -1);
    text += formatRecord(plain, -1);
    appendBatchStatus(text, "do\"main");
    const LuaValue batch = evalBatch(text);
    const LuaValue& records = batch[LuaValue("sampleData")];
    ASSERT_EQ(records.asTable().size(), 2u);
    const LuaValue& h = records[LuaValue(hostile.normalizedPath)];
    EXPECT_EQ(h[LuaValue("filename")].asString(), hostile.filename);
    EXPECT_EQ(h[LuaValue("normalizedPath")].asString(), "/data/\"odd\\dir/\xC3\xA9.wav");
    EXPECT_EQ(h[LuaValue("domain")].asString(), "do\"main");
    EXPECT_EQ(h[LuaValue("format")].asString(), "w\"av\n");
    EXPECT_TRUE(std::isnan(h[LuaValue("loudness")].asNumber()));
    EXPECT_TRUE(std::isinf(h[LuaValue("peak")].asNumber()));
    EXPECT_EQ(h[LuaValue("coords")][LuaValue(1)].asNumber(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(h[LuaValue("fileSize")].asNumber(), 12345678901.0);
    EXPECT_EQ(records[LuaValue(plain.normalizedPath)][LuaValue("category")].asString(), "Kick");
    EXPECT_EQ(batch[LuaValue("batchStatus")][LuaValue("endOfDomain")].asString(), "do\"main");

    // A batch cut by size names no domain.
    std::string cut = kBatchHeader;
    appendBatchStatus(cut, "");
    EXPECT_EQ(cut, "{\n[\"sampleData\"] = {\n},\n[\"batchStatus\"] = { endOfDomain = \"\" }\n}");
    EXPECT_EQ(evalBatch(cut)[LuaValue("batchStatus")][LuaValue("endOfDomain")].asString(), "");
}

TEST(AnalyzerFormats, ExportFilesAndCalibrationText)
{
    cSpectrogramExport none;
    EXPECT_TRUE(none.binary().empty());
    EXPECT_EQ(none.info(), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(none.csv(), "");

    cSpectrogramExport two;
    cAnalyzerSample a = exampleSample();
    a.normalizedPath = "/p/with \"quote\\.wav";
    a.features = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
    a.categoryIndex = 1;
    cAnalyzerSample b = exampleSample();
    b.features = {7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f};
    b.druminess = 0.25f;
    b.nChannels = 1;
    two.add(a, 3, 2);
    two.add(b, 3, 2);
    ASSERT_EQ(two.binary().size(), 12u * 4u);
    float third = 0.0f;
    std::memcpy(&third, two.binary().data() + 8 * 4, 4);
    EXPECT_EQ(third, 9.0f);
    EXPECT_EQ(two.info(), (std::vector<uint8_t>{6, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(two.csv(), "path,freqBands,timeSlices,category,channels,sampleRate,drumfactor\n"
                         "/p/with \"quote\\.wav,3,2,1,2,44100,0.900000\n"
                         "/data/kit/kick.wav,3,2,0,1,44100,0.250000\n");

    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(calibrationText({1, 0}, {{-0.5f, 1.5f}, {inf, -inf}}, 2.0f),
              "\nShift coordinates on axis 1 by 0.500000\nScale coordinates on axis 1 by 2.000000"
              "\nShift coordinates on axis 0 by -inf\nScale coordinates on axis 0 by 2.000000");
}
