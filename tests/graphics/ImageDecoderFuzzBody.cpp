// The image decoders' fuzz body (see ImageDecoderFuzzBody.h).

#include "ImageDecoderFuzzBody.h"

#include "tavrin/graphics/Canvas.h"
#include "tavrin/graphics/Font.h"
#include "tavrin/graphics/ImageLoader.h"
#include "tavrin/graphics/PngDecoder.h"
#include "tavrin/graphics/SdFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace QVR::Test
{
    bool runImageDecoderFuzzInput(const uint8_t* iData, size_t iSize)
    {
        // The 1 MiB cap also keeps the casts to int32_t below exact.
        if (iSize > (1u << 20))
            return false;
        sdPngDecoder decoder;
        // The size picks the path: an even one converts to RGBA, an odd one keeps the file's own
        // format. The length check below therefore applies to even sizes only.
        decoder.decode(iData, iSize, iSize % 2 == 0);
        if (decoder.error == 0 && iSize % 2 == 0 &&
            decoder.output.size() != size_t(decoder.width) * decoder.height * 4)
            std::abort();

        sdCanvas image;
        const bool loaded = image.loadImageFromMemory(int32_t(iSize), iData);
        if (loaded)
        {
            const sdBitmap& bitmap = *image.getBitmap();
            // Touches every pixel the bitmap claims to have, so a buffer that is too small shows
            // up under a sanitizer; passing the sum to blit keeps the reads from being optimised
            // away.
            uint32_t sum = 0;
            for (int64_t i = 0; i < int64_t(bitmap.width) * bitmap.height; ++i)
                sum += bitmap.pixels[i];
            sdCanvas target;
            target.create(16, 16, 0);
            target.blitAll(image, 0, 0, eBlendKind_auto, 200, kTintNone);
            // Squeezes the whole image into 7 x 9 pixels, where blitAll above draws it without a
            // target size.
            target.blit(image, {0, 0, 7, 9}, {0, 0, image.getWidth(), image.getHeight()}, eBlendKind_auto, 255, sum | 1);
        }
        sdCanvas font;
        const bool fontLoaded =
            loadFontFromMemory(font.getFontHandle(), int32_t(iSize), iData, kFontSpacingDefault, iSize % 3 ? 1.0f : 2.0f);
        if (fontLoaded)
        {
            sdCanvas target;
            target.create(64, 24, 0);
            // The low two bits of the size vary the text flags from input to input.
            target.drawTextInRect("Fuzz \x7F\xE9 text\nwrapped", font, 0, 0, {0, 0, 60, 20}, 0xFFFFFF,
                                  kTextWrap | kTextClipToBox | (iSize & 3), 1, eBlendKind_mask, 255);
        }
        return loaded || fontLoaded;
    }
}
