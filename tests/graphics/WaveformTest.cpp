// Waveform data from samples and from the Model, its archive, and its drawing styles.

#include "GraphicsTestSupport.h"

#include "platform/common/Model.h"
#include "tavrin/graphics/Canvas.h"
#include "tavrin/graphics/WaveformDrawing.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/basic_archive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/array.hpp>
#include <boost/serialization/vector.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

using namespace WaveformDrawing;

namespace
{
    // A decoded sample as the waveform reads it: planar, channel after channel.
    struct cFakeSample
    {
        std::vector<std::vector<float>> fChannels;
        void getPlanarSamples(std::vector<float>& oSamples, int iStart, int iCount) const
        {
            EXPECT_EQ(iStart, 0);
            EXPECT_EQ(iCount, -1);
            oSamples.clear();
            for (const auto& channel : fChannels)
                oSamples.insert(oSamples.end(), channel.begin(), channel.end());
        }
    };

    // A Model with float values and the id arrays the waveform views publish.
    class cWaveModel
    {
    public:
        cWaveModel() : fStore(Model::makeStore(512)) {}
        int value(float iValue)
        {
            const int id = fStore->declare(("v" + std::to_string(fCount++)).c_str(), Model::kKindFloat);
            fStore->setFloat(id, iValue);
            return id;
        }
        // Element 1: the point count's id, 2: the head's id, 3 onwards the points' ids.
        int series(float iCount, float iHead, const std::vector<float>& iPoints)
        {
            std::vector<int32_t> ids = {0, value(iCount), value(iHead)};
            for (float v : iPoints)
                ids.push_back(value(v));
            const int id = fStore->declare(("a" + std::to_string(fCount++)).c_str(), Model::kKindString);
            fStore->setString(id, ids.data(), int(ids.size() * 4));
            return id;
        }
        Model::tStore fStore;

    private:
        int fCount = 0;
    };

    struct cNaturalForm
    {
        const cWaveformData* fData;
        template <class tArchive>
        void serialize(tArchive& ioArchive, const unsigned int)
        {
            auto& data = const_cast<cWaveformData&>(*fData);
            ioArchive& data.fValues;
            ioArchive& data.fHead;
            ioArchive& data.fOffset;
        }
    };

    // Index of the archive's count of the three series, in either width boost writes counts.
    size_t findCount(const std::string& iArchive, uint64_t iCount, uint64_t iNext, size_t& oWidth)
    {
        for (size_t width : {size_t(8), size_t(4)})
            for (size_t i = 0; i + 2 * width <= iArchive.size(); ++i)
            {
                uint64_t a = 0, b = 0;
                std::memcpy(&a, iArchive.data() + i, width);
                std::memcpy(&b, iArchive.data() + i + width, width);
                if (a == iCount && b == iNext)
                {
                    oWidth = width;
                    return i;
                }
            }
        return std::string::npos;
    }
}

TEST(Waveform, StyleNames)
{
    const char* names[] = {"mix",      "left",    "right",   "separate",      "transient", "gaincurve",
                           "halfwave", "markselection", "twolfos", "twogaincurves", "linebars"};
    for (int i = 0; i <= 10; ++i)
    {
        EXPECT_EQ(waveformStyleFromInt(i), i);
        EXPECT_EQ(waveformStyleToString(eWaveformStyle(i)), names[i]);
    }
    EXPECT_EQ(waveformStyleToString(eWaveformStyle(11)), "unkown eWaveformStyle");
    EXPECT_THROW(waveformStyleFromInt(11), std::runtime_error);
    EXPECT_THROW(waveformStyleFromInt(-1), std::runtime_error);
}

TEST(Waveform, SamplePeaks)
{
    cFakeSample mono;
    mono.fChannels.resize(1);
    for (int i = 1; i <= 100; ++i)
        mono.fChannels[0].push_back((i % 2 ? -1.0f : 1.0f) * float(i) / 100);
    const cWaveformData ten(mono, eWaveformStyle_linebars, 10);
    ASSERT_EQ(ten.fValues[0].size(), 10u);
    // The first point covers 11 values (the counter must exceed 10), the next eight 10 each, and
    // the last nine give the tenth point through the padding.
    EXPECT_FLOAT_EQ(ten.fValues[0][0], 0.11f);
    EXPECT_FLOAT_EQ(ten.fValues[0][1], 0.21f);
    EXPECT_FLOAT_EQ(ten.fValues[0][8], 0.91f);
    EXPECT_FLOAT_EQ(ten.fValues[0][9], 1.0f);
    EXPECT_TRUE(ten.fValues[1].empty() && ten.fValues[2].empty());
    EXPECT_EQ(ten.fHead, 0);
    EXPECT_EQ(ten.fOffset, -1.0f);

    cFakeSample shortOne;
    shortOne.fChannels = {{0.5f, -0.25f, 0.125f}};
    const cWaveformData five(shortOne, eWaveformStyle_linebars, 5);
    EXPECT_EQ(five.fValues[0], (std::vector<float>{0.5f, 0.25f, 0.125f, 0, 0}));

    cFakeSample stereo;
    stereo.fChannels = {std::vector<float>(50, 0.2f), std::vector<float>(50, 0.9f)};
    const cWaveformData halves(stereo, eWaveformStyle_linebars, 4);
    EXPECT_FLOAT_EQ(halves.fValues[0][0], 0.2f);
    EXPECT_FLOAT_EQ(halves.fValues[0][3], 0.9f);

    cFakeSample empty;
    EXPECT_EQ(cWaveformData(empty, eWaveformStyle_linebars, 3).fValues[0], std::vector<float>(3, 0.0f));
    EXPECT_TRUE(cWaveformData(mono, eWaveformStyle_linebars, 0).fValues[0].empty());

    try
    {
        cWaveformData(mono, eWaveformStyle_mix, 10);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "cWaveformData: cAudioSample constructor does not support the waveform style: mix");
    }
}

TEST(Waveform, ModelSeriesGainAndShaping)
{
    cWaveModel model;
    cWaveformModelSpec spec;
    spec.fPointCount = 3;
    spec.fSeriesIds[0] = model.series(0, 2, {0.1f, -0.2f, 0.3f});
    spec.fSeriesIds[1] = model.series(0, 0, {0.5f, 0.25f, 1.0f});
    spec.fSeriesIds[2] = model.series(0, 0, {3.5f, 0.0f, -2.25f});
    spec.fGainId = model.value(2);
    spec.fPositionId = model.value(0.75f);
    spec.fStyle = eWaveformStyle_mix;
    const cWaveformData data(model.fStore, spec);
    EXPECT_EQ(data.fHead, 2);
    EXPECT_EQ(data.fOffset, 0.75f);
    EXPECT_EQ(data.fValues[0], (std::vector<float>{0.2f, -0.4f, 0.6f}));
    EXPECT_EQ(data.fValues[1], (std::vector<float>{1.0f, 0.5f, 2.0f}));
    EXPECT_FLOAT_EQ(data.fValues[2][0], 3.9999f);  // 3 + min(0.5 x 2, 0.9999)
    EXPECT_FLOAT_EQ(data.fValues[2][2], 2.0f + 0.9999f);  // 2 + min((1 + 2.25 - 2) x 2, 0.9999)

    // `transient` leaves series 1 without gain or shaping; `left` reads no series 1.
    spec.fStyle = eWaveformStyle_transient;
    spec.fCurve = 0.3f;
    const cWaveformData transient(model.fStore, spec);
    EXPECT_EQ(transient.fValues[1], (std::vector<float>{0.5f, 0.25f, 1.0f}));
    const float c = 0.3f, y = 0.2f;
    EXPECT_FLOAT_EQ(transient.fValues[0][0], c * y / ((2 * c - 1) * y + 1 - c));
    spec.fStyle = eWaveformStyle_left;
    EXPECT_EQ(cWaveformData(model.fStore, spec).fValues[1], std::vector<float>(3, 0.0f));

    // Decibels: floor -60, curve 0.5.
    cWaveModel levels;
    cWaveformModelSpec db;
    db.fPointCount = 4;
    db.fSeriesIds[0] = levels.series(0, 0, {1.0f, 0.001f, 0.0f, 2.0f});
    db.fSeriesIds[1] = levels.series(0, 0, {0, 0, 0, 0});
    db.fLogScale = true;
    db.fDbFloor = -60;
    const cWaveformData decibels(levels.fStore, db);
    EXPECT_FLOAT_EQ(decibels.fValues[0][0], 1.0f);
    EXPECT_NEAR(decibels.fValues[0][1], 0.0f, 1e-5);
    EXPECT_EQ(decibels.fValues[0][2], 0.0f);
    EXPECT_NEAR(decibels.fValues[0][3], (20 * std::log10(2.0f) + 60) / 60, 1e-5);
}

TEST(Waveform, LinebarsAndShortIdArrays)
{
    cWaveModel model;
    cWaveformModelSpec spec;
    spec.fPointCount = 2;
    spec.fStyle = eWaveformStyle_linebars;
    spec.fSeriesIds[0] = model.series(5, 1, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
    spec.fSeriesIds[1] = model.series(0, 0, {1, 1});
    spec.fSeriesIds[2] = model.series(0, 0, {1, 1});
    const cWaveformData bars(model.fStore, spec);
    EXPECT_EQ(bars.fValues[0], (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}));
    EXPECT_TRUE(bars.fValues[1].empty() && bars.fValues[2].empty());
    EXPECT_EQ(bars.fHead, 1);

    // A published count beyond the id array is cut to the points it names; a short array leaves
    // the missing points at 0.
    spec.fSeriesIds[0] = model.series(1e9f, 0, {0.7f});
    EXPECT_EQ(cWaveformData(model.fStore, spec).fValues[0], std::vector<float>{0.7f});
    spec.fStyle = eWaveformStyle_mix;
    spec.fPointCount = 3;
    spec.fSeriesIds[2] = -1;
    const cWaveformData partial(model.fStore, spec);
    EXPECT_EQ(partial.fValues[0], (std::vector<float>{0.7f, 0, 0}));
    EXPECT_TRUE(partial.fValues[2].empty());
}

TEST(Waveform, ArchiveRoundTrip)
{
    cWaveformData data;
    data.fValues[0] = {0.5f, -1.25f, 3.0f, 0, 7, 8};
    data.fValues[1] = {1, 2, 3, 4, 5};
    data.fHead = 4;
    data.fOffset = 0.375f;
    std::stringstream stream;
    data.save(stream);
    const std::string bytes = stream.str();
    // The bytes are what boost writes for the plain record of the three members.
    std::stringstream natural;
    {
        boost::archive::binary_oarchive archive(natural);
        const cNaturalForm form{&data};
        archive << form;
    }
    EXPECT_EQ(bytes, natural.str());

    cWaveformData loaded;
    std::istringstream in(bytes);
    loaded.load(in);
    EXPECT_EQ(loaded.fValues, data.fValues);
    EXPECT_EQ(loaded.fHead, 4);
    EXPECT_EQ(loaded.fOffset, 0.375f);

    // A count of four series, a vector count beyond the input and a cut archive are refused.
    size_t width = 0;
    const size_t at = findCount(bytes, 3, 6, width);
    ASSERT_NE(at, std::string::npos);
    auto loadBytes = [](const std::string& iBytes) {
        cWaveformData target;
        target.fHead = 99;
        std::istringstream input(iBytes);
        target.load(input);
        return target;
    };
    std::string four = bytes;
    four[at] = 4;
    EXPECT_THROW(loadBytes(four), boost::archive::archive_exception);
    std::string huge = bytes;
    const uint64_t count = 0x3FFFFFFFFFull;
    std::memcpy(&huge[at + width], &count, width);
    EXPECT_THROW(loadBytes(huge), boost::archive::archive_exception);
    std::string longSignature = bytes;
    longSignature[5] = char(0x40);  // a signature length of terabytes
    EXPECT_THROW(loadBytes(longSignature), boost::archive::archive_exception);
    for (size_t n = 0; n < bytes.size(); n += 3)
        EXPECT_ANY_THROW(loadBytes(bytes.substr(0, n))) << n;
}

namespace
{
    // Little-endian bytes of a value, as both programs write them.
    template <class tValue>
    std::string bytesOf(tValue iValue)
    {
        return std::string(reinterpret_cast<const char*>(&iValue), sizeof(iValue));
    }

    // An archive as the Windows program writes one: its header records a 4-byte long; sizes and
    // counts are 8 bytes, as in our own program.
    std::string windowsArchive(uint16_t iLibraryVersion, uint8_t iLongSize)
    {
        std::string bytes = bytesOf(uint64_t(22)) + "serialization::archive" + bytesOf(iLibraryVersion);
        bytes += std::string{4, char(iLongSize), 4, 8} + bytesOf(int32_t(1));
        bytes += std::string(5, '\0') + std::string(5, '\0');  // record and array: tracking flag, class version
        bytes += bytesOf(uint64_t(3));
        bytes += bytesOf(uint64_t(2)) + bytesOf(1.5f) + bytesOf(-2.0f);
        bytes += bytesOf(uint64_t(1)) + bytesOf(0.25f);
        bytes += bytesOf(uint64_t(0));
        return bytes + bytesOf(int32_t(7)) + bytesOf(0.5f);
    }
}

TEST(Waveform, ArchivesOfTheWindowsProgramAreRead)
{
    const std::string windows = windowsArchive(18, 4);
    std::istringstream in(windows + "next");
    cWaveformData loaded;
    loaded.load(in);
    EXPECT_EQ(loaded.fValues[0], (std::vector<float>{1.5f, -2.0f}));
    EXPECT_EQ(loaded.fValues[1], (std::vector<float>{0.25f}));
    EXPECT_TRUE(loaded.fValues[2].empty());
    EXPECT_EQ(loaded.fHead, 7);
    EXPECT_EQ(loaded.fOffset, 0.5f);
    // The stream stands just past the archive, as after one of ours.
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "next");

    // Ours stay as they were: the same bytes but for the native size of a long.
    cWaveformData same = loaded;
    std::ostringstream saved;
    same.save(saved);
    std::string expected = windowsArchive(uint16_t(boost::archive::BOOST_ARCHIVE_VERSION()), uint8_t(sizeof(long)));
    EXPECT_EQ(saved.str(), expected);

    // Other sizes, a cut Windows archive and a damaged count are still refused.
    auto loadBytes = [](const std::string& iBytes) {
        cWaveformData target;
        target.fHead = 99;
        std::istringstream input(iBytes);
        target.load(input);
        return target;
    };
    EXPECT_THROW(loadBytes(windowsArchive(18, 2)), boost::archive::archive_exception);
    std::string badInt = windows;
    badInt[32] = 2;
    EXPECT_THROW(loadBytes(badInt), boost::archive::archive_exception);
    for (size_t n = 0; n < windows.size(); n += 5)
        EXPECT_ANY_THROW(loadBytes(windows.substr(0, n))) << n;
    std::string huge = windows;
    const uint64_t count = 0x3FFFFFFFFFull;
    std::memcpy(&huge[58], &count, 8);
    EXPECT_THROW(loadBytes(huge), boost::archive::archive_exception);
}

namespace
{
    cWaveformData ringData(int iWidth, bool iMarkers)
    {
        cWaveformData data;
        for (int k = 0; k < iWidth; ++k)
        {
            data.fValues[0].push_back(0.9f * std::sin(k * 0.21f) * std::sin(k * 0.047f));
            data.fValues[1].push_back(0.5f + 0.45f * std::cos(k * 0.09f));
            data.fValues[2].push_back(iMarkers && k % 23 == 5 ? float(k % 3 == 0 ? 3 : k % 3 == 1 ? 5 : 1) + 0.4f : 0.0f);
        }
        data.fHead = 17;
        return data;
    }
}

TEST(Waveform, GoldenStyles)
{
    const int width = 96, band = 40;
    sdCanvas canvas;
    canvas.create(width + 8, 11 * band, 0);
    canvas.fillRectOpaque({0, 0, width + 8, 11 * band}, 0xFF101418);
    for (int style = 0; style <= 10; ++style)
    {
        cWaveformData data = ringData(width, style != eWaveformStyle_markselection || true);
        if (style == eWaveformStyle_markselection)
            for (int k = 30; k < 50; ++k)
                data.fValues[2][size_t(k)] = 1;
        if (style == eWaveformStyle_linebars)
        {
            data.fValues[2].clear();
            data.fOffset = 0.25f;
        }
        cWaveformDrawParams params;
        params.fCanvas = &canvas;
        params.fX = 2;
        params.fY = style * band + 4;
        params.fWidth = width;
        params.fHeight = band - 8;
        params.fInset = 3;
        params.fSmooth = style % 2 == 0;
        params.fSecondCurve = true;
        params.fColour1 = 0x40C0FF;
        params.fColour2 = 0xFFA040;
        params.fAlpha = 0.7f;
        params.fStyle = style;
        params.fBarWidth = 3;
        params.fBarCount = 24;
        sdRect clip = {0, style * band, width + 8, band};
        canvas.setClipRect(clip);
        params.draw(data);
    }
    QVR::Test::expectMatchesGolden(canvas, "waveforms", 0);
}

TEST(Waveform, ColumnOrderSmoothBarsAndHighlights)
{
    sdCanvas canvas;
    canvas.create(16, 60, 0);
    cWaveformDrawParams params;
    params.fCanvas = &canvas;
    params.fX = 0;
    params.fY = 10;
    params.fWidth = 10;
    params.fHeight = 40;
    params.fSmooth = false;
    params.fColour1 = 0xFFFFFF;
    params.fStyle = eWaveformStyle_left;
    // Head 0: the rightmost column (x + width) shows series[0], the next series[width - 1].
    cWaveformData data;
    data.fValues[0].assign(10, 0.0f);
    data.fValues[1].assign(10, 0.0f);
    data.fValues[0][0] = 1.0f;    // half height 20
    data.fValues[0][9] = 0.5f;    // half height 10
    params.draw(data);
    auto at = [&](int x, int y) { return canvas.getPixels()[y * 16 + x]; };
    EXPECT_EQ(at(10, 10), 0xFFFFFFu);
    EXPECT_EQ(at(10, 49), 0xFFFFFFu);
    EXPECT_EQ(at(9, 19), 0u);
    EXPECT_EQ(at(9, 20), 0xFFFFFFu);
    // `mix` takes magnitudes: -0.8 and 0.3 give a half height of (int)(40 x 0.4) = 16.
    canvas.create(16, 60, 0);
    params.fStyle = eWaveformStyle_mix;
    data.fValues[0].assign(10, 0.0f);
    data.fValues[0][0] = -0.8f;
    data.fValues[1][0] = 0.3f;
    params.draw(data);
    EXPECT_EQ(at(10, 30 - 16), 0xFFFFFFu);
    EXPECT_EQ(at(10, 30 - 17), 0u);
    // Smooth: a column of half height 10 after one of 4 fades from Y - 10 to Y - 4 around a solid middle.
    canvas.create(16, 60, 0);
    params.fSmooth = true;
    params.fStyle = eWaveformStyle_left;
    data.fValues[0].assign(10, 0.0f);
    data.fHead = 5;
    data.fValues[0][5] = 0.2f;  // column 10 (index 5): max(D[4], D[5]) = 0.2, half height 4
    data.fValues[0][4] = 0.2f;
    data.fValues[0][3] = 0.5f;  // column 9 (index 4): max(D[3], D[4]) = 0.5, half height 10 after 4
    params.draw(data);
    EXPECT_EQ(at(9, 30 - 4), 0xFFFFFFu);
    EXPECT_EQ(at(9, 30 + 3), 0xFFFFFFu);
    EXPECT_NE(at(9, 30 - 5), 0xFFFFFFu);  // the fading strips: alpha 0 at the far end
    EXPECT_NE(at(9, 30 - 9), 0u);
    EXPECT_EQ(at(9, 30 - 10), 0u);
    EXPECT_NE(at(9, 30 + 8), 0u);
    EXPECT_EQ(at(9, 30 + 10), 0u);
    EXPECT_EQ(at(8, 30 - 10), 0xFFFFFFu);  // index 3: max(D[2], D[3]) = 0.5 after 10: solid
    // `markselection` marks whole columns in 0x53CE3E at alpha 229 and draws no triangles.
    canvas.create(16, 60, 0);
    params.fStyle = eWaveformStyle_markselection;
    data.fValues[2].assign(10, 0.0f);
    data.fValues[2][5] = 3.5f;
    params.draw(data);
    auto blended = [](uint32_t iChannel) { const uint32_t v = iChannel * 229; return (v + (v >> 8) + 1) >> 8; };
    EXPECT_EQ(at(9, 12), blended(0x53) << 16 | blended(0xCE) << 8 | blended(0x3E));
    EXPECT_EQ(at(9, 9), 0u);  // the area starts at y
    // `halfwave` brightens the column of a series-2 value 1 and the 19 after it, the first at 204.
    sdCanvas wide;
    wide.create(40, 60, 0);
    cWaveformData half;
    half.fValues[0].assign(30, 0.5f);
    half.fValues[2].assign(30, 0.0f);
    half.fValues[2][3] = 1.0f;
    half.fHead = 29;  // oldest first: column j reads index j
    params.fCanvas = &wide;
    params.fStyle = eWaveformStyle_halfwave;
    params.fWidth = 30;
    params.fSmooth = false;
    params.fAlpha = 0.5f;
    params.draw(half);
    // Row 35 lies in every bar (rows 30 to 49) and clear of the marker triangle.
    auto alphaAt = [&](int x) { return wide.getPixels()[40 * 35 + x] & 0xFF; };
    EXPECT_EQ(alphaAt(3), 204u);
    EXPECT_EQ(alphaAt(2), 127u);
    EXPECT_EQ(alphaAt(4), 179u);  // w = 0.95
    EXPECT_GT(alphaAt(13), 127u);
    EXPECT_EQ(alphaAt(23), 127u);
}

TEST(Waveform, MarkerColoursAndAlphas)
{
    // One series-2 value at the head; x 0, width 10, height 40 (H 20): the marker column is X = 9.
    // A level of 0.5 gives g = 0.5 x 20 + z; the right-pointing triangle is centred at 20 - g and
    // the second one (styles other than transient and halfwave) at Y + g = 20 + g.
    struct cCase
    {
        float value;
        uint32_t colour;
        float z;
        uint32_t alpha;
    };
    const float baseAlpha = 0.5f;
    const cCase cases[] = {
        {3.5f, 0xC72A1A, 4, 255},                                                 // kind 3: opaque
        {5.5f, 0x40C0FF, 4, uint32_t(int32_t((1 - baseAlpha - 0.1f) * 255))},     // kind 5: colour1
        {1.5f, 0x53CE3E, 5, 50},                                                  // any other kind
    };
    for (const cCase& c : cases)
    {
        sdCanvas canvas;
        canvas.create(20, 60, 0);
        cWaveformData data;
        data.fValues[0].assign(10, 0.0f);
        data.fValues[1].assign(10, 0.0f);
        data.fValues[2].assign(10, 0.0f);
        data.fValues[2][0] = c.value;
        cWaveformDrawParams params;
        params.fCanvas = &canvas;
        params.fWidth = 10;
        params.fHeight = 40;
        params.fSmooth = false;
        params.fColour1 = 0x40C0FF;
        params.fAlpha = baseAlpha;
        params.fStyle = eWaveformStyle_mix;
        params.draw(data);
        const float g = 0.5f * 20 + c.z;
        const int level = int(20 - g), lower = int(20 + g);
        // A fully covered pixel moves ((A x 255) / 65536) of the way from black.
        auto expected = [&](uint32_t iChannel) { return (iChannel * c.alpha * 255) >> 16; };
        const uint32_t pixel = expected(c.colour & 0xFF) | expected((c.colour >> 8) & 0xFF) << 8 |
                               expected((c.colour >> 16) & 0xFF) << 16 | expected(c.alpha) << 24;
        SCOPED_TRACE(testing::Message() << "value " << c.value);
        EXPECT_EQ(canvas.getPixels()[(level - 1) * 20 + 9], pixel);
        EXPECT_EQ(canvas.getPixels()[(lower - 1) * 20 + 9], pixel);
        EXPECT_EQ(canvas.getPixels()[(level - 4) * 20 + 9], 0u);
    }
}

TEST(Waveform, LinebarsFromSampleData)
{
    // Sample-built data (head 0, offset -1): no shift, the last value at the right, every bar at
    // least barWidth long. Three bars over 30 columns: spacing 10, centres at 1, 11 and 21.
    cFakeSample sample;
    sample.fChannels = {{0.0f, 0.0f, 1.0f}};
    cWaveformData data(sample, eWaveformStyle_linebars, 3);
    // Three values into three points: the counter must exceed 1, so the peaks are 0, 1 and the padding 0.
    EXPECT_EQ(data.fValues[0], (std::vector<float>{0, 1, 0}));
    data.fValues[0] = {0, 0, 1};
    sdCanvas canvas;
    canvas.create(32, 24, 0);
    cWaveformDrawParams params;
    params.fCanvas = &canvas;
    params.fWidth = 30;
    params.fHeight = 20;
    params.fStyle = eWaveformStyle_linebars;
    params.fBarWidth = 2;
    params.fColour1 = 0xFFFFFF;
    params.draw(data);
    auto at = [&](int x, int y) { return canvas.getPixels()[y * 32 + x] & 0xFF; };
    // The newest value 1: L = (1 / (1 - 1/10) + 1/10) x 20 = 24.2, beyond the whole area.
    EXPECT_EQ(at(20, 0), 253u);
    EXPECT_EQ(at(21, 19), 253u);
    // The oldest value 0: the minimum length 2, rows 9 and 10 about the centre line 10.
    EXPECT_EQ(at(1, 9), 253u);
    EXPECT_EQ(at(1, 10), 253u);
    EXPECT_EQ(at(1, 8), 0u);
    EXPECT_EQ(at(1, 11), 0u);
    EXPECT_EQ(at(3, 10), 0u);
}
