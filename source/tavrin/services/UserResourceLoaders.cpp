/*
 * Turns resource streams into bitmaps, fonts and samples, and derives new bitmaps from ones
 * already cached. registerUserResourceLoaders puts the functions into the tables that the cache
 * indexes by key letter. Each function returns a new object and reports through oSize the bytes
 * the cache charges for it. tavrinProcessBitmap gets its source through the services object by
 * key, so a source that is itself processed is resolved by the same route, one step per "|||".
 */
#include "UserResourceLoaders.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "tavrin/archives/ResourceCatalog.h"
#include "tavrin/codec/TQACReader.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/graphics/Font.h"
#include "tavrin/gui/draw/GUIBitmap.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace
{
    std::atomic<int64_t> gDecodedBitmapBytes{0};

    // Limits a side before the density is applied, so a side of a 2x resize can reach 32000
    // pixels.
    constexpr int32_t kMaxProcessedSide = 16000;
    constexpr int32_t kDefaultFontSpacing = -6666;

    std::vector<uint8_t> readStream(const std::shared_ptr<iQZResourceInputStream>& iStream)
    {
        // A null stream gives the same empty result as an empty file, and the callers handle both
        // alike.
        std::vector<uint8_t> bytes;
        if (iStream)
            readAll(*iStream, bytes);
        return bytes;
    }

    // The text from the last "." equals the extension, ignoring ASCII case.
    bool hasExtension(const std::string& iPath, const char* iExtension)
    {
        const size_t dot = iPath.rfind('.');
        if (dot == std::string::npos)
            return false;
        const std::string tail = iPath.substr(dot);
        const std::string wanted = iExtension;
        // The lengths have to be compared first, because std::equal reads as many characters from
        // wanted as tail has.
        return tail.size() == wanted.size() &&
               std::equal(tail.begin(), tail.end(), wanted.begin(), [](char iFirst, char iSecond) {
                   const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
                   return lower(iFirst) == lower(iSecond);
               });
    }

    int64_t pixelBytes(const sdCanvas& iCanvas)
    {
        // Four bytes per pixel, from the pixel size and not the scaled one. Widening before the
        // multiplication keeps large canvases from overflowing 32 bits.
        return int64_t(iCanvas.getPixelWidth()) * int64_t(iCanvas.getPixelHeight()) * 4;
    }

    int32_t clampSide(int64_t iValue) { return int32_t(std::clamp<int64_t>(iValue, 1, kMaxProcessedSide)); }

    // Argument i when present and not empty, else the default.
    int argumentOr(const std::vector<std::string>& iArguments, size_t iIndex, int iDefault)
    {
        // Only a missing or empty argument takes the default; atoi turns text that is no number
        // into 0.
        return iIndex < iArguments.size() && !iArguments[iIndex].empty() ? std::atoi(iArguments[iIndex].c_str())
                                                                          : iDefault;
    }
}

int64_t getDecodedBitmapBytes() { return gDecodedBitmapBytes.load(); }

void registerUserResourceLoaders(std::vector<tUserResourceLoader>& ioLoaders,
                                 std::vector<tUserResourceProcessor>& ioProcessors)
{
    ioLoaders.assign(3, nullptr);
    ioProcessors.assign(6, nullptr);
    ioLoaders[eUserResourceKind_bitmap] = &loadBitmapResource;
    ioLoaders[eUserResourceKind_font] = &loadFontResource;
    ioLoaders[eUserResourceKind_sample] = &loadSampleResource;
    // All six letters share one function, which tells the steps apart by the index load passes to
    // it.
    for (tUserResourceProcessor& processor : ioProcessors)
        processor = &tavrinProcessBitmap;
}

std::shared_ptr<iUserResourceBase> loadBitmapResource(const std::shared_ptr<iQZResourceInputStream>& iStream,
                                                      const std::string& iPath, const std::string& iExtra,
                                                      int64_t& oSize)
{
    const std::vector<uint8_t> bytes = readStream(iStream);
    int32_t frameCount = 1;
    cTavrinGUIBitmapSettings settings;
    bool is2x = false;
    // These settings come from the resource's path, not from the file's contents, so renaming a
    // file can change how its bitmap is treated.
    parseBitmapName(iPath, frameCount, settings.fNineSlice, is2x, settings.fExpand, settings.fBlendKind);
    settings.fIsJpeg = hasExtension(iPath, ".jpg");
    // The constructor takes the size as a 32-bit integer, so a larger file would be cut by the
    // cast.
    if (bytes.size() > size_t(INT32_MAX))
        THROW(std::runtime_error("Bitmap file too large: " + iPath));
    auto bitmap = std::make_shared<cTavrinGUIBitmap>(int32_t(bytes.size()), bytes.empty() ? nullptr : bytes.data(),
                                                     frameCount, settings);
    oSize = pixelBytes(bitmap->fCanvas);
    // Counted apart from the cache's usage: an unload takes nothing off, and a reload adds the
    // same bitmap again.
    gDecodedBitmapBytes.fetch_add(oSize);
    if (is2x)
        bitmap->fCanvas.setScale(2.0f);
    return bitmap;
}

std::shared_ptr<iUserResourceBase> loadFontResource(const std::shared_ptr<iQZResourceInputStream>& iStream,
                                                    const std::string& iPath, const std::string& iExtra,
                                                    int64_t& oSize)
{
    const std::vector<uint8_t> bytes = readStream(iStream);
    int32_t frameCount = 1;
    int32_t expand = 0;
    uint8_t nineSlice = 0;
    bool is2x = false;
    auto font = std::make_shared<cTavrinGUIFont>();
    // Of the values read from the name, a font uses only the blend kind and the 2x flag.
    parseBitmapName(iPath, frameCount, nineSlice, is2x, expand, font->fBlendKind);
    if (bytes.size() > size_t(INT32_MAX))
        THROW(std::runtime_error("Font file too large: " + iPath));
    if (bytes.empty())
        createDefaultFont(font->fCanvas.getFontHandle());
    else
        loadFontFromMemory(font->fCanvas.getFontHandle(), int32_t(bytes.size()), bytes.data(), kDefaultFontSpacing,
                           is2x ? 2.0f : 1.0f);
    // Charged by file size. The default font therefore counts as 0 bytes, and a purge passes over
    // entries of size 0.
    oSize = int64_t(bytes.size());
    return font;
}

std::shared_ptr<iUserResourceBase> loadSampleResource(const std::shared_ptr<iQZResourceInputStream>& iStream,
                                                      const std::string& iPath, const std::string& iExtra,
                                                      int64_t& oSize)
{
    std::shared_ptr<cTavrinSampleData> data;
    if (hasExtension(iPath, ".tqac"))
    {
        // This format is decoded from the stream by its reader; for other extensions the whole
        // file is read and cAudioSample gets the raw bytes.
        cTQACReader reader(iStream, nullptr);
        const std::vector<float> values = reader.decodeAll(false);
        data = std::make_shared<cTavrinSampleData>(
            QVR::cAudioSample(values, reader.isMono() ? 1 : 2, int32_t(reader.getSampleRate()), false));
    }
    else
    {
        const std::vector<uint8_t> bytes = readStream(iStream);
        data = std::make_shared<cTavrinSampleData>(QVR::cAudioSample(int64_t(bytes.size()), bytes.data()));
    }
    // Four bytes per value: 44100 stereo frames count as 352800 bytes.
    oSize = int64_t(data->getFrames()) * data->getChannels() * 4;
    return data;
}

std::shared_ptr<iUserResourceBase> tavrinProcessBitmap(iTavrinGlobals& iGlobals, const std::string& iKey, int iIndex,
                                                       int64_t& oSize)
{
    const cProcessedUserResourceKey parsed = parseProcessedUserResourceKey(iKey);
    std::shared_ptr<iUserResourceBase> sourceObject;
    // Loading the source through its own cache entry means it is charged there too. The shared
    // pointer keeps it alive during the processing even if a purge unloads that entry.
    if (!parsed.sourceKey.empty())
        sourceObject = iGlobals.getSharedUserResourceByKey(parsed.sourceKey)->getResource(false);
    // The cast gives null both for a missing source and for an object of another type, so one test
    // covers both.
    const auto* source = dynamic_cast<const cTavrinGUIBitmap*>(sourceObject.get());
    if (source == nullptr)
        THROW(std::runtime_error("tavrinProcessBitmap: no source bitmap for " + iKey));
    // The width is also a divisor in the resize step below.
    if (source->fCanvas.getPixelWidth() <= 0 || source->fCanvas.getPixelHeight() <= 0 ||
        source->fCanvas.getWidth() <= 0)
        THROW(std::runtime_error("tavrinProcessBitmap: the source bitmap is empty: " + iKey));

    auto bitmap = std::make_shared<cTavrinGUIBitmap>();
    // The source is shared with other users of its key, so the steps work on a copy and never on
    // the source.
    bitmap->fCanvas.copyFrom(source->fCanvas);
    bitmap->fFrameCount = source->fFrameCount;
    bitmap->fNineSlice = source->fNineSlice;
    bitmap->fExpand = source->fExpand;
    bitmap->fBlendKind = source->fBlendKind;
    sdCanvas& canvas = bitmap->fCanvas;
    const std::vector<std::string>& arguments = parsed.arguments;
    // Arguments are whole numbers in units of the divisor: "50" with divisor 100 becomes 0.5. The
    // default is divided as well, so 100 stands for 1.0.
    const auto fraction = [&](size_t iIndexOf, int iDefault, float iDivisor) {
        return float(argumentOr(arguments, iIndexOf, iDefault)) / iDivisor;
    };

    switch (iIndex)
    {
        case eBitmapProcessor_resize:
        case eBitmapProcessor_resize2x:
        {
            const int32_t frames = std::max(1, bitmap->fFrameCount);
            const int64_t width = argumentOr(arguments, 0, 1);
            // Without a second argument the height keeps the proportions of one frame. For a 200
            // by 100 source with 2 frames and width 64 it is 64 * 50 / 200 = 16, which makes the
            // canvas 64 by 32, or 128 by 64 pixels at density 2.
            const int64_t frameHeight =
                argumentOr(arguments, 1,
                           int(width * (source->fCanvas.getHeight() / frames) / source->fCanvas.getWidth()));
            const int64_t density = iIndex == eBitmapProcessor_resize2x ? 2 : 1;
            const int32_t pixelWidth = clampSide(width) * int32_t(density);
            const int32_t pixelHeight = clampSide(frameHeight * frames) * int32_t(density);
            // Checked before the resize, so an oversized request fails without the canvas being
            // enlarged.
            if (int64_t(pixelWidth) * pixelHeight > cTavrinGUIBitmap::kMaxPixels)
                THROW(std::runtime_error("tavrinProcessBitmap: the resized bitmap is too large: " + iKey));
            canvas.resize(pixelWidth, pixelHeight, true);
            canvas.setScale(float(density));
            break;
        }
        case eBitmapProcessor_colour:
            // With no arguments this passes 0, 1, 0, then three times 1, then three times 0.
            canvas.adjustColours(fraction(0, 0, 100), fraction(1, 100, 100), fraction(2, 0, 100),
                                 fraction(3, 100, 100), fraction(4, 100, 100), fraction(5, 100, 100),
                                 fraction(6, 0, 100), fraction(7, 0, 100), fraction(8, 0, 100));
            break;
        case eBitmapProcessor_halve:
        {
            const int count = argumentOr(arguments, 0, 1);
            for (int i = 0; i < count; ++i)
            {
                // Stops early once a side is down to 2 pixels: a 16 by 8 canvas with count 5 is
                // halved twice, to 4 by 2. A count of 0 or less leaves the copy as it was.
                if (canvas.getPixelWidth() <= 2 || canvas.getPixelHeight() <= 2)
                    break;
                // Read before halving, so the new scale is half the old one whatever halveSize
                // does to it; 2.0 becomes 1.0.
                const float scale = canvas.getScale();
                canvas.halveSize();
                canvas.setScale(scale * 0.5f);
            }
            break;
        }
        case eBitmapProcessor_double:
            if (int64_t(canvas.getPixelWidth()) * 2 * int64_t(canvas.getPixelHeight()) * 2 >
                cTavrinGUIBitmap::kMaxPixels)
                THROW(std::runtime_error("tavrinProcessBitmap: the doubled bitmap is too large: " + iKey));
            canvas.resize(canvas.getPixelWidth() * 2, canvas.getPixelHeight() * 2, false);
            canvas.setScale(2.0f);
            break;
        case eBitmapProcessor_tint:
            // The same call as the colour step with only the fourth to sixth values open. They are
            // given in 255ths, so "51" becomes 0.2 and a missing one 1.0.
            canvas.adjustColours(0, 1, 0, fraction(0, 255, 255), fraction(1, 255, 255), fraction(2, 255, 255), 0, 0,
                                 0);
            break;
        default:
            // An index without a case is only logged, and the caller gets an unchanged copy of the
            // source.
            LOG_ERROR("tavrinProcessBitmap error: %s", iKey.c_str());
            break;
    }
    // Measured after the step, since most steps change the pixel count.
    oSize = pixelBytes(canvas);
    return bitmap;
}
