// The loaders behind the cache's kind letters and the bitmap processors behind its processor
// letters, on real small files in a temporary "app" domain.

#include "MediaTestFiles.h"
#include "ServicesTestSupport.h"

#include "codec/TQACTestWriter.h"
#include "tavrin/graphics/Font.h"
#include "tavrin/gui/draw/GUIBitmap.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/services/TavrinLogInitializer.h"
#include "tavrin/services/UserResourceLoaders.h"

using namespace QVR::Test;

namespace
{
    // Each test gets a cTavrinGlobals of its own, so the cache usage it reads comes from the
    // resources that this test loaded.
    class UserResourceLoaders : public cHermeticFolders
    {
    protected:
        void SetUp() override
        {
            cHermeticFolders::SetUp();
            fApp = domainFolder("app");
            fGlobals = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
        }

        void TearDown() override
        {
            // The order is the reverse of SetUp: the fixture lets go of its globals before the
            // base class tears down what they were built over.
            fGlobals.reset();
            cHermeticFolders::TearDown();
        }

        // Writes the content first, then asks the globals for a resource of the given kind under
        // the same name. The cast yields null when the loader built another type, so callers
        // assert the pointer before they use it. A loader that can't decode the content throws out
        // of getResource instead.
        template <typename tObject>
        std::shared_ptr<tObject> load(int iKind, const std::string& iName, const std::string& iContent)
        {
            // Nothing is put between the folder and the name, so fApp has to end in a separator.
            writeFile(fApp + iName, iContent);
            auto object = fGlobals->getSharedUserResource(iKind, "app", iName.c_str(), false, "")->getResource(false);
            return std::dynamic_pointer_cast<tObject>(object);
        }

        // Works through keys: the key of the source bitmap is wrapped, with the processor number
        // and its argument text, into a second key, and that one is loaded. The test must have
        // written the source file before, as nothing is written here.
        std::shared_ptr<cTavrinGUIBitmap> process(const std::string& iSourceName, int iProcessor,
                                                  const std::string& iArguments)
        {
            const std::string source = fGlobals->makeUserResourceKey(0, "app", iSourceName.c_str(), false, "");
            auto entry =
                fGlobals->getSharedUserResourceByKey(fGlobals->makeProcessedUserResourceKey(iProcessor, iArguments, source));
            return std::dynamic_pointer_cast<cTavrinGUIBitmap>(entry->getResource(false));
        }

        // Reads by pixel position, not by scaled position: the row length is getPixelWidth. In a
        // bitmap 8 pixels wide at scale 2, getWidth is 4, yet the point (3, 20) is at index 20 * 8
        // + 3 = 163. Nothing checks the range of iX and iY.
        static uint32_t pixel(const cTavrinGUIBitmap& iBitmap, int iX, int iY)
        {
            return iBitmap.fCanvas.getPixels()[size_t(iY) * size_t(iBitmap.fCanvas.getPixelWidth()) + size_t(iX)];
        }

        std::string fApp;
        std::shared_ptr<cTavrinGlobals> fGlobals;
    };

    // A file name and the settings expected from it. The table fills it by position, so the order
    // of the fields must match the columns there.
    struct cNameCase
    {
        const char* fName;
        // Stays at 1 without an fc setting, and also for fc0.
        int32_t fFrames;
        uint8_t fNineSlice;
        bool fIs2x;
        // The number after xp, or 0 without one.
        int32_t fExpand;
        // In the table below, add gives 2, mul 3 and screen 4; 0 means that the name sets none.
        int32_t fBlendKind;
    };
}

TEST(BitmapName, SettingsInTheName)
{
    // Settings follow a double underscore and may be run together: fc4_xp2 and fc4xp2 both give 4
    // frames and an expand of 2. The ending _2x also counts after a single underscore and without
    // an extension, while an unknown word such as foo changes nothing.
    const cNameCase cases[] = {
        {"icons__fc4_xp2_add.png", 4, 0, false, 2, 2},
        {"icons__fc4_2x.png", 4, 0, true, 0, 0},
        {"icons__fc4xp2.png", 4, 0, false, 2, 0},
        {"icons__screen_tr.png", 1, 1, false, 0, 4},
        {"icons__mul.png", 1, 0, false, 0, 3},
        {"icons__fc0.png", 1, 0, false, 0, 0},
        {"knob_2x.png", 1, 0, true, 0, 0},
        {"knob_2x", 1, 0, true, 0, 0},
        {"knob__foo.png", 1, 0, false, 0, 0},
        {"plain.png", 1, 0, false, 0, 0},
    };
    for (const cNameCase& test : cases)
    {
        SCOPED_TRACE(test.fName);
        // Set anew for each name, so a setting found in one can't show up in the next.
        int32_t frames = 1, expand = 0, blend = 0;
        uint8_t nineSlice = 0;
        bool is2x = false;
        parseBitmapName(test.fName, frames, nineSlice, is2x, expand, blend);
        EXPECT_EQ(frames, test.fFrames);
        EXPECT_EQ(nineSlice, test.fNineSlice);
        EXPECT_EQ(is2x, test.fIs2x);
        EXPECT_EQ(expand, test.fExpand);
        EXPECT_EQ(blend, test.fBlendKind);
    }
}

TEST_F(UserResourceLoaders, BitmapsFromPngAndJpegWithTheirNameSettings)
{
    // This counter is read without going through fGlobals, so the test measures the growth and not
    // the total.
    const int64_t before = getDecodedBitmapBytes();
    auto png = load<cTavrinGUIBitmap>(0, "Img/strip__fc4_add_2x.png", makePng(8, 32, 0xFF10E020u));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->fFrameCount, 4);
    EXPECT_EQ(png->fBlendKind, 2);
    EXPECT_EQ(png->fCanvas.getScale(), 2.0f);
    // 8 pixels at scale 2 make a width of 4.
    EXPECT_EQ(png->fCanvas.getWidth(), 4);
    EXPECT_EQ(pixel(*png, 3, 20), 0xFF10E020u);
    // Four bytes for each pixel: 8 * 32 * 4 = 1024, in the cache's count and in the global one
    // alike.
    EXPECT_EQ(fGlobals->getResourceCacheUsage(), 8 * 32 * 4);
    EXPECT_EQ(getDecodedBitmapBytes() - before, 8 * 32 * 4);

    auto jpeg = load<cTavrinGUIBitmap>(0, "photo.JPG", makeJpeg(16, 8, 0xFFFF0000u));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->fCanvas.getPixelWidth(), 16);
    EXPECT_EQ(jpeg->fCanvas.getPixelHeight(), 8);
    const uint32_t red = pixel(*jpeg, 8, 4);
    // JPEG is lossy, so the channels are held to bounds and not to exact values. Red is in bits 16
    // to 23, green in bits 8 to 15.
    EXPECT_GT((red >> 16) & 0xFF, 0xF0u);
    EXPECT_LT((red >> 8) & 0xFF, 0x10u);

    // A JPEG under another name is no PNG: nothing decodes it.
    EXPECT_THROW(load<cTavrinGUIBitmap>(0, "photo.jpeg", makeJpeg(4, 4, 0xFF00FF00u)), std::runtime_error);
}

TEST_F(UserResourceLoaders, FontsFromStripsAndTheDefault)
{
    // An empty file is no error for a font: the loader answers with the default one.
    auto fallback = load<cTavrinGUIFont>(1, "empty.png", "");
    ASSERT_TRUE(fallback);
    ASSERT_NE(fallback->fCanvas.getBitmap(), nullptr);
    EXPECT_EQ(fallback->fCanvas.getPixelWidth(), 1136);
    EXPECT_EQ(fallback->fBlendKind, 5);
    // Fonts count by the size of their file and not by their pixels, so the empty file adds 0 and
    // the strip below adds strip.size().
    EXPECT_EQ(fGlobals->getResourceCacheUsage(), 0);

    // A strip: black background, a 3-wide glyph, then a space marker.
    juce::PNGImageFormat format;
    const std::string strip = makeImageFile(format, 60, 16, [](int x, int y) {
        // The upper bounds are exclusive: the glyph fills columns 33 to 35 of rows 4 to 7, and the
        // space marker is a single line of 4 pixels in row 11.
        const bool glyph = x >= 33 && x < 36 && y >= 4 && y < 8;
        const bool space = x >= 38 && x < 42 && y == 11;
        return glyph || space ? 0xFFFFFFFFu : 0xFF000000u;
    });
    auto font = load<cTavrinGUIFont>(1, "small__screen_2x.png", strip);
    ASSERT_TRUE(font);
    EXPECT_EQ(font->fBlendKind, 4);
    EXPECT_EQ(font->fCanvas.getPixelWidth(), 60);
    EXPECT_NE(font->fCanvas.getBitmap()->fontTable, nullptr);
    EXPECT_EQ(font->fCanvas.getScale(), 2.0f);
    EXPECT_EQ(fGlobals->getResourceCacheUsage(), int64_t(strip.size()));
}

TEST_F(UserResourceLoaders, SamplesFromAudioFilesAndCompressedSamples)
{
    juce::WavAudioFormat wav;
    const std::string file = makeAudioFile(wav, {ramp(300, 0, 0.001f), ramp(300, 0, -0.001f)}, 48000, 24);
    auto sample = load<cTavrinSampleData>(2, "hit.wav", file);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->getFrames(), 300);
    EXPECT_EQ(sample->getSampleRate(), 48000);
    // The second channel falls by 0.001 a frame, so frame 100 holds -0.1. One step of 24-bit audio
    // is about 1.2e-7, well within the tolerance.
    EXPECT_NEAR(sample->channelBegin(1)[100], -0.1f, 1e-6);
    // 300 frames in 2 channels of 4-byte samples: 2400 bytes, though the file itself stores 3
    // bytes a sample.
    EXPECT_EQ(fGlobals->getResourceCacheUsage(), 300 * 2 * 4);

    // Upper-case ".TQAC" is the compressed format; a mono file gives one channel.
    const TQACTest::cFileSpec spec =
        TQACTest::encodeAudio(sine(2048, 0.01, 0.5f), {}, [](int) { return std::pair{3, 0}; }, 2, 22050.0f);
    const std::vector<uint8_t> tqac = TQACTest::writeFile(spec).fBytes;
    auto compressed = load<cTavrinSampleData>(2, "kick.TQAC", std::string(tqac.begin(), tqac.end()));
    ASSERT_TRUE(compressed);
    EXPECT_EQ(compressed->getChannels(), 1);
    EXPECT_EQ(compressed->getSampleRate(), 22050);
    EXPECT_EQ(compressed->getFrames(), 2048);
    // At 0.01 cycles a frame, a quarter of the wave takes 25 frames, so this is its peak of 0.5.
    // The wide tolerance leaves room for the loss in the compression.
    EXPECT_NEAR(compressed->channelBegin(0)[25], 0.5f, 0.02f);

    // A missing sample is no audio.
    EXPECT_THROW(fGlobals->getSharedUserResource(2, "app", "none.wav", false, "")->getResource(false),
                 std::runtime_error);
}

TEST_F(UserResourceLoaders, ResizingKeepsTheFrameProportions)
{
    writeFile(fApp + "strip__fc4.png", makePng(64, 256));
    // With a width alone, the height follows from the source: 256 * 32 / 64 = 128, so four frames
    // of 64 rows become four of 32.
    auto resized = process("strip__fc4.png", 0, "32");
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->fFrameCount, 4);
    EXPECT_EQ(resized->fCanvas.getPixelWidth(), 32);
    EXPECT_EQ(resized->fCanvas.getPixelHeight(), 128);

    writeFile(fApp + "knob.png", makePng(40, 20));
    // Processor 1 takes the size before scaling: 32 by 16 gives 64 by 32 pixels at scale 2.
    auto doubled = process("knob.png", 1, "32 16");
    EXPECT_EQ(doubled->fCanvas.getPixelWidth(), 64);
    EXPECT_EQ(doubled->fCanvas.getPixelHeight(), 32);
    EXPECT_EQ(doubled->fCanvas.getScale(), 2.0f);
    // The width is held between 1 and 16000, so 0 and 20000 end at the two limits and are not
    // refused.
    EXPECT_EQ(process("knob.png", 0, "0")->fCanvas.getPixelWidth(), 1);
    EXPECT_EQ(process("knob.png", 0, "20000 1")->fCanvas.getPixelWidth(), 16000);
    // 32000 x 32000 pixels would need 4 GB: refused.
    EXPECT_THROW(process("knob.png", 1, "20000 20000"), std::runtime_error);
    // The cache counts the processed bitmaps at 64-bit sizes.
    EXPECT_GT(fGlobals->getResourceCacheUsage(), int64_t(16000) * 4);
}

TEST_F(UserResourceLoaders, HalvingDoublingAndColours)
{
    writeFile(fApp + "square.png", makePng(8, 8, 0xFF808080u));
    // Five halvings are asked for, but the result stops after two: 8 to 4 to 2, at scale 0.25. An
    // empty argument halves once and 0 leaves the size alone.
    auto halved = process("square.png", 3, "5");
    EXPECT_EQ(halved->fCanvas.getPixelWidth(), 2);
    EXPECT_EQ(halved->fCanvas.getScale(), 0.25f);
    EXPECT_EQ(process("square.png", 3, "")->fCanvas.getPixelWidth(), 4);
    EXPECT_EQ(process("square.png", 3, "0")->fCanvas.getPixelWidth(), 8);

    auto doubled = process("square.png", 4, "");
    EXPECT_EQ(doubled->fCanvas.getPixelWidth(), 16);
    // The scale grows with the pixels, so the bitmap still measures 16 / 2 = 8.
    EXPECT_EQ(doubled->fCanvas.getScale(), 2.0f);

    // No colour arguments: the identity.
    EXPECT_EQ(pixel(*process("square.png", 2, ""), 3, 3), 0xFF808080u);
    // The tint 255 0 0 keeps red only.
    const uint32_t tinted = pixel(*process("square.png", 5, "255 0 0"), 3, 3);
    // The mask takes out red and leaves alpha, green and blue: the pixel must be opaque with both
    // other colours at zero. Red is checked apart, since rounding may turn 0x80 into 0x7F.
    EXPECT_EQ(tinted & 0xFF00FFFFu, 0xFF000000u);
    EXPECT_GE((tinted >> 16) & 0xFF, 0x7Fu);
    // The processed source stays as it was.
    auto source = fGlobals->getSharedUserResource(0, "app", "square.png", false, "")->getResource(false);
    EXPECT_EQ(pixel(dynamic_cast<cTavrinGUIBitmap&>(*source), 3, 3), 0xFF808080u);
}
