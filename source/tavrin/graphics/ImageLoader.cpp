/*
 * Turns the bytes of an sdFile into a bitmap of 32-bit pixels with alpha in the top byte, then
 * red, green and blue. loadImage looks at the first twelve bytes and picks a decoder: PNG goes
 * through sdPngDecoder on the file's in-memory data, while BMP and TGA share a reader that seeks
 * to fixed header offsets. Both decoders finish their checks before they call makeBitmap, so a
 * refused image leaves the caller's record as it was.
 */
#include "ImageLoader.h"

#include "PngDecoder.h"
#include "SdFile.h"

#include <memory>
#include <vector>

namespace
{
    // Little-endian and sign-extended: the bytes FE FF give -2, which is how a negative BMP height
    // reaches loadBmpOrTga.
    int32_t readInt16At(sdFile& iSource, int32_t iOffset)
    {
        uint8_t bytes[2] = {};
        iSource.seek(iOffset);
        iSource.read(bytes, 2);
        return int16_t(bytes[0] | (bytes[1] << 8));
    }
    uint8_t readByteAt(sdFile& iSource, int32_t iOffset)
    {
        uint8_t byte = 0;
        iSource.seek(iOffset);
        iSource.read(&byte, 1);
        return byte;
    }

    // Allocates into the caller's record or a new heap record.
    sdBitmap* makeBitmap(sdBitmap* ioTarget, int32_t iWidth, int32_t iHeight, uint32_t iFlags)
    {
        if (!ioTarget)
            return allocateBitmap(iWidth, iHeight, iFlags);
        // Flags other than kBitmapRecordOwned are dropped, so an alpha flag from an earlier image
        // cannot stick to an opaque new one.
        ioTarget->flags &= kBitmapRecordOwned;
        allocateBitmapPixels(*ioTarget, iWidth, iHeight, iFlags);
        return ioTarget;
    }

    sdBitmap* loadPng(sdFile& iSource, sdBitmap* ioTarget)
    {
        const int32_t size = iSource.getSize();
        // The decoder takes the whole file from memory, so the bytes that loadImage has already
        // read do not matter here.
        if (size <= 0 || !iSource.getData())
            return nullptr;
        sdPngDecoder decoder;
        decoder.decode(iSource.getData(), size_t(size), true);
        const size_t count = size_t(decoder.width) * decoder.height;
        if (decoder.error != 0 || decoder.output.size() < count * 4)
            return nullptr;
        const uint8_t* rgba = decoder.output.data();
        bool anyAlpha = false;
        // The alpha flag follows the pixels, not the colour type: an RGBA image whose alpha is 255
        // throughout counts as opaque.
        for (size_t i = 0; i < count && !anyAlpha; ++i)
            anyAlpha = rgba[4 * i + 3] != 255;
        sdBitmap* bitmap =
            makeBitmap(ioTarget, int32_t(decoder.width), int32_t(decoder.height), anyAlpha ? uint32_t(kBitmapHasAlpha) : 0u);
        for (size_t i = 0; i < count; ++i, rgba += 4)
            bitmap->pixels[i] = (uint32_t(rgba[3]) << 24) | (uint32_t(rgba[0]) << 16) | (uint32_t(rgba[1]) << 8) | rgba[2];
        return bitmap;
    }

    // BMP and TGA: fixed header offsets, rows of 8, 24 or 32 bits.
    sdBitmap* loadBmpOrTga(sdFile& iSource, sdBitmap* ioTarget, bool iIsBmp)
    {
        const int32_t width = readInt16At(iSource, iIsBmp ? 18 : 12);
        int32_t height = readInt16At(iSource, iIsBmp ? 22 : 14);
        const int32_t bits = readByteAt(iSource, iIsBmp ? 28 : 16);
        bool bottomUp = true;
        if (iIsBmp && height < 0)
        {
            height = -height;
            bottomUp = false;
        }
        // In TGA, bit 5 of this byte set means that the first stored row is the top one.
        if (!iIsBmp)
            bottomUp = !(readByteAt(iSource, 17) & 0x20);
        // Sizes come from outside: both must be positive, the depth one we convert, the pixel count
        // within the image limit and every row inside the file.
        if (width <= 0 || height <= 0 || (bits != 8 && bits != 24 && bits != 32) ||
            int64_t(width) * height > kMaxImagePixels)
            return nullptr;
        const int64_t rowSize = int64_t(width) * bits / 8;
        // BMP rows are padded to a multiple of 4 bytes, TGA rows are not. A 24-bit BMP row of 5
        // pixels has 15 bytes, remainder 3, so 1 byte of padding.
        const int64_t padRemainder = (int64_t(bits / 8) * width) % 4;
        const int64_t padding = iIsBmp && padRemainder ? 4 - padRemainder : 0;
        const int32_t dataOffset = iIsBmp ? 54 : 18;
        // The last row is counted without its padding: a 5 x 2 BMP of 24 bits needs 54 + 16 + 15 =
        // 85 bytes.
        if (dataOffset + (height - 1) * (rowSize + padding) + rowSize > iSource.getSize())
            return nullptr;

        sdBitmap* bitmap = makeBitmap(ioTarget, width, height, bits == 32 ? uint32_t(kBitmapHasAlpha) : 0u);
        std::vector<uint8_t> row(size_t(rowSize) + 1);
        iSource.seek(dataOffset);
        for (int32_t i = 0; i < height; ++i)
        {
            iSource.read(row.data(), int32_t(rowSize));
            uint32_t* out = bitmap->row(bottomUp ? height - 1 - i : i);
            const uint8_t* in = row.data();
            if (bits == 32)
                for (int32_t x = 0; x < width; ++x, in += 4)
                    out[x] = (uint32_t(in[3]) << 24) | (uint32_t(in[2]) << 16) | (uint32_t(in[1]) << 8) | in[0];
            else if (bits == 24)
                for (int32_t x = 0; x < width; ++x, in += 3)
                    out[x] = 0xFF000000u | (uint32_t(in[2]) << 16) | (uint32_t(in[1]) << 8) | in[0];
            else if (bits == 8)
                for (int32_t x = 0; x < width; ++x)
                    out[x] = (uint32_t(in[x]) << 16) | (uint32_t(in[x]) << 8) | in[x];
            if (padding)
                iSource.skip(int32_t(padding));
        }
        return bitmap;
    }
}

sdBitmap* loadImage(sdFile& iSource, sdBitmap* ioTarget)
{
    uint8_t header[12] = {};
    if (iSource.read(header, 12) < 12)
        return nullptr;
    if (header[0] == 0x89 && header[1] == 'P' && header[2] == 'N' && header[3] == 'G')
        return loadPng(iSource, ioTarget);
    if (header[0] == 'B' && header[1] == 'M')
        return loadBmpOrTga(iSource, ioTarget, true);
    // TGA has no signature, so a zero first byte followed by 0 or 1 is taken as one, after the
    // formats with a signature.
    if (header[0] == 0 && (header[1] == 0 || header[1] == 1))
        return loadBmpOrTga(iSource, ioTarget, false);
    return nullptr;
}
