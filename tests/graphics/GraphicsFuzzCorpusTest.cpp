// The fuzz bodies of the image decoders and the waveform archive reader over small files made here
// (PNG of every colour type, interlaced and with transparency, a font strip, BMP and TGA rows,
// waveform archives), and deterministic damage of each.

#include "FuzzMutations.h"
#include "GraphicsTestSupport.h"
#include "ImageDecoderFuzzBody.h"
#include "WaveformArchiveFuzzBody.h"

#include "tavrin/graphics/WaveformDrawing.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{
    // Copies by iterators, so zero bytes inside the text are kept.
    QVR::Test::tFuzzBytes bytesOf(const std::string& iText) { return QVR::Test::tFuzzBytes(iText.begin(), iText.end()); }

    // Builds a PNG from a fixed byte pattern, so each run gets the same file. iType has to be 0,
    // 2, 3, 4 or 6: the slots of kChannels for 1 and 5 hold 0 and would leave the samples empty.
    QVR::Test::tFuzzBytes png(uint32_t iWidth, uint32_t iHeight, uint32_t iDepth, uint32_t iType, bool iInterlaced,
                              std::vector<uint8_t> iPalette = {}, std::vector<uint8_t> iTransparency = {})
    {
        static const uint32_t kChannels[] = {1, 0, 3, 1, 2, 0, 4};
        QVR::Test::cPngImage image;
        image.width = iWidth;
        image.height = iHeight;
        image.bitDepth = iDepth;
        image.colourType = iType;
        image.interlaced = iInterlaced;
        // Packed without row padding, as encodePng reads them, with the total rounded up to whole
        // bytes: 5 x 3 at 16 bits and one channel is 240 bits, so 30 bytes.
        image.samples.resize((size_t(iWidth) * iHeight * iDepth * kChannels[iType] + 7) / 8);
        for (size_t i = 0; i < image.samples.size(); ++i)
            image.samples[i] = uint8_t(i * 37 + 11);
        image.palette = std::move(iPalette);
        image.transparency = std::move(iTransparency);
        return bytesOf(QVR::Test::encodePng(image));
    }
}

TEST(ImageDecoderFuzzCorpus, SeedsAndTheirDamageDecodeOrFailCleanly)
{
    // Sixteen entries, one for each value of a 4-bit index, so the undamaged palette seed can't
    // point past its palette.
    std::vector<uint8_t> palette;
    for (int i = 0; i < 16 * 3; ++i)
        palette.push_back(uint8_t(i * 5));
    // The key of the 6 x 5 RGB seed is 11, 48, 85, the first three bytes of the sample pattern, so
    // its first pixel matches the key.
    const std::vector<QVR::Test::tFuzzBytes> seeds = {
        png(3, 2, 8, 6, false),
        png(5, 3, 16, 0, true, {}, {0x12, 0x34}),
        png(4, 4, 4, 3, false, palette, {0x00, 0x80, 0xFF}),
        png(6, 5, 8, 2, true, {}, {0, 11, 0, 48, 0, 85}),
        png(2, 3, 8, 4, false),
        bytesOf(QVR::Test::stripPng(40, 10, 2)),
        bytesOf(QVR::Test::bmp(2, 2, 24, std::string("\x01\x02\x03\x04\x05\x06\0\0\x07\x08\x09\x0A\x0B\x0C\0\0", 16))),
        bytesOf(QVR::Test::bmp(2, -2, 32, std::string(16, '\x40'))),
        bytesOf(QVR::Test::tga(2, 1, 32, 0x20, "\x01\x02\x03\x80\x04\x05\x06\x07")),
        bytesOf(QVR::Test::tga(3, 2, 8, 0, "\x10\x20\x30\x40\x50\x60")),
    };
    // A seed that is refused before any damage would make the counts below meaningless, so it ends
    // the test.
    for (size_t i = 0; i < seeds.size(); ++i)
        ASSERT_TRUE(QVR::Test::runImageDecoderFuzzInput(seeds[i].data(), seeds[i].size())) << i;
    int runs = 0, accepted = 0;
    QVR::Test::runFuzzCorpus(seeds, 120, 20261216, [&](const uint8_t* iData, size_t iSize) {
        accepted += QVR::Test::runImageDecoderFuzzInput(iData, iSize);
        ++runs;
    });
    // With 1200 runs, for example, accepted would have to lie between 121 and 1199.
    EXPECT_GT(accepted, runs / 10) << "the damage should leave many images readable";
    EXPECT_LT(accepted, runs) << "and break others";
}

TEST(WaveformArchiveFuzzCorpus, SeedsAndTheirDamageLoadOrFailCleanly)
{
    std::vector<QVR::Test::tFuzzBytes> seeds;
    WaveformDrawing::cWaveformData peaks;
    std::vector<float> planar(300);
    // The ramp runs from -0.4 to about 0.56, so the input has both signs.
    for (size_t i = 0; i < planar.size(); ++i)
        planar[i] = float(i % 23) / 23.0f - 0.4f;
    peaks.buildPeaks(planar, 24);
    WaveformDrawing::cWaveformData live;
    // The two lists differ in length and nothing is put at index 1, so the archive isn't uniform.
    live.fValues[0] = {0.1f, -0.2f, 0.3f};
    live.fValues[2] = {1.0f};
    live.fHead = 2;
    live.fOffset = -1.0f;
    WaveformDrawing::cWaveformData empty;
    // The seeds are written by save itself; the default-built object adds the case without data.
    for (const WaveformDrawing::cWaveformData* data : {&peaks, &live, &empty})
    {
        std::ostringstream out;
        data->save(out);
        seeds.push_back(bytesOf(out.str()));
    }
    QVR::Test::runFuzzCorpus(seeds, 200, 20261216, &QVR::Test::runWaveformArchiveFuzzInput);
}
