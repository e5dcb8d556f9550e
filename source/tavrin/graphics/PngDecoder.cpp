/*
 * Decodes a PNG held in memory, either to RGBA bytes or in the layout of its own colour type.
 * decode runs the stages in a fixed order: header, chunks, inflating, row filters with
 * deinterlacing, and the optional conversion. Later stages rely on the sizes, palette and colour
 * key that earlier ones stored in the decoder. Any stage may set error, and decode stops at the
 * first one that does. Between the stages the image is packed, with no padding bits between rows.
 */
#include "PngDecoder.h"

#include "Bitmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{
    const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    // The seven interlace passes: column col and row row of a pass belong at x = X + col x DX and
    // y = Y + row x DY. Together the passes cover each pixel once.
    const uint32_t kAdam7X[7] = {0, 4, 0, 2, 0, 1, 0};
    const uint32_t kAdam7Y[7] = {0, 0, 4, 0, 2, 0, 1};
    const uint32_t kAdam7DX[7] = {8, 8, 4, 4, 2, 2, 1};
    const uint32_t kAdam7DY[7] = {8, 8, 8, 4, 4, 2, 2};

    uint32_t readBigEndian32(const uint8_t* iBytes)
    {
        return (uint32_t(iBytes[0]) << 24) | (uint32_t(iBytes[1]) << 16) | (uint32_t(iBytes[2]) << 8) | iBytes[3];
    }
    uint16_t readBigEndian16(const uint8_t* iBytes)
    {
        return uint16_t((iBytes[0] << 8) | iBytes[1]);
    }
    // Bit 0 is the top bit of the first byte, the opposite of the order in which the inflater
    // takes its bits.
    uint32_t readBitAt(const uint8_t* iBytes, uint64_t iBit)
    {
        return (iBytes[iBit >> 3] >> (7 - (iBit & 7))) & 1;
    }
    // Only sets bits and never clears them, so the target has to be zeroed beforehand, as
    // decodeRows does.
    void setBitAt(uint8_t* ioBytes, uint64_t iBit, uint32_t iValue)
    {
        if (iValue)
            ioBytes[iBit >> 3] |= uint8_t(1u << (7 - (iBit & 7)));
    }
    // A sample of below 8 bits, most significant bit first across the packed image.
    uint32_t readSample(const uint8_t* iBytes, uint64_t iBit, uint32_t iDepth)
    {
        uint32_t value = 0;
        for (uint32_t i = 0; i < iDepth; ++i)
            value = (value << 1) | readBitAt(iBytes, iBit + i);
        return value;
    }
    uint32_t channelsOf(uint32_t iColourType)
    {
        switch (iColourType)
        {
        case 2:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
        default:
            return 1;
        }
    }
    // Rounds up to whole bytes: 3 pixels of 4 bits take (12 + 7) / 8 = 2 bytes.
    uint64_t rowBytes(uint64_t iWidth, uint32_t iBitsPerPixel)
    {
        return (iWidth * iBitsPerPixel + 7) / 8;
    }
    // Returns whichever of left (a), up (b) and upper left (c) lies nearest to a + b - c; ties go
    // to a, then b. With 10, 20 and 10 the estimate is 20, so b wins. The arithmetic is signed
    // because the estimate can fall below 0. The order of ties is part of the format: changing it
    // corrupts images.
    uint32_t paeth(int a, int b, int c)
    {
        const int p = a + b - c;
        const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        if (pa <= pb && pa <= pc)
            return uint32_t(a);
        return uint32_t(pb <= pc ? b : c);
    }
}

uint32_t sdPngDecoder::bitsPerPixel() const
{
    return bitDepth * channelsOf(colourType);
}

void sdPngDecoder::readHeader(const uint8_t* iData, size_t iSize)
{
    // 8 bytes of signature, 4 of length, 4 of type and 13 of header data make 29.
    if (iSize < 29)
    {
        error = 27;
        return;
    }
    if (std::memcmp(iData, kSignature, 8) != 0)
    {
        error = 28;
        return;
    }
    if (std::memcmp(iData + 12, "IHDR", 4) != 0)
    {
        error = 29;
        return;
    }
    width = readBigEndian32(iData + 16);
    height = readBigEndian32(iData + 20);
    bitDepth = iData[24];
    colourType = iData[25];
    compressionMethod = iData[26];
    filterMethod = iData[27];
    interlaceMethod = iData[28];
    if (compressionMethod != 0)
        error = 32;
    else if (filterMethod != 0)
        error = 33;
    else if (interlaceMethod > 1)
        error = 34;
    else
    {
        // After this check a depth below 8 occurs only with the one-channel types 0 and 3;
        // expandToRgba relies on that when it unpacks samples.
        const uint32_t d = bitDepth;
        switch (colourType)
        {
        case 0:
            error = (d == 1 || d == 2 || d == 4 || d == 8 || d == 16) ? 0 : 37;
            break;
        case 3:
            error = (d == 1 || d == 2 || d == 4 || d == 8) ? 0 : 37;
            break;
        case 2:
        case 4:
        case 6:
            error = (d == 8 || d == 16) ? 0 : 37;
            break;
        default:
            error = 31;
        }
    }
    // Multiplied in 64 bits so that large sizes cannot wrap past the limit. Later buffer sizes are
    // computed from these two fields.
    if (error == 0 && (width == 0 || height == 0 || uint64_t(width) * height > uint64_t(kMaxImagePixels)))
        error = 93;
}

// Walks the chunks up to IEND, joins the image data and stores the palette and transparency.
void sdPngDecoder::readChunks(const uint8_t* iData, size_t iSize, std::vector<uint8_t>& oCompressed)
{
    // The first chunk after the header: 8 bytes of signature plus 25 for IHDR with its length,
    // type and checksum.
    size_t position = 33;
    for (;;)
    {
        // Makes sure that length and type can be read. The first test keeps the subtraction from
        // wrapping when the last step went past the end.
        if (position >= iSize || iSize - position < 9)
        {
            error = 30;
            return;
        }
        const uint32_t length = readBigEndian32(iData + position);
        if (length & 0x80000000u)
        {
            error = 63;
            return;
        }
        // Covers the chunk's data but not its checksum; if that is cut off, the next turn of the
        // loop ends with error 30.
        if (uint64_t(position) + 8 + length > iSize)
        {
            error = 35;
            return;
        }
        const uint8_t* type = iData + position + 4;
        const uint8_t* data = type + 4;
        // The compressed stream may be split at any byte, so the pieces are joined in file order
        // before inflating.
        if (std::memcmp(type, "IDAT", 4) == 0)
            oCompressed.insert(oCompressed.end(), data, data + length);
        else if (std::memcmp(type, "IEND", 4) == 0)
            return;
        else if (std::memcmp(type, "PLTE", 4) == 0)
        {
            paletteSize = length / 3;
            if (paletteSize > 256)
            {
                error = 38;
                return;
            }
            for (uint32_t i = 0; i < paletteSize; ++i)
            {
                // Entries are stored as RGBA and start opaque; a later tRNS chunk may lower their
                // alpha.
                std::memcpy(palette + 4 * i, data + 3 * i, 3);
                palette[4 * i + 3] = 255;
            }
        }
        else if (std::memcmp(type, "tRNS", 4) == 0)
        {
            if (colourType == 3)
            {
                // A tRNS chunk that comes before the palette also fails here unless it is empty,
                // as paletteSize is still 0.
                if (length > paletteSize)
                {
                    error = 39;
                    return;
                }
                // The list may be shorter than the palette; the remaining entries stay opaque.
                for (uint32_t i = 0; i < length; ++i)
                    palette[4 * i + 3] = data[i];
            }
            else if (colourType == 0)
            {
                if (length != 2)
                {
                    error = 40;
                    return;
                }
                keyDefined = true;
                // The key is kept as the raw sample value, at the image's own depth, and
                // expandToRgba compares it before any scaling.
                keyRed = keyGreen = keyBlue = readBigEndian16(data);
            }
            else if (colourType == 2)
            {
                if (length != 6)
                {
                    error = 41;
                    return;
                }
                keyDefined = true;
                keyRed = readBigEndian16(data);
                keyGreen = readBigEndian16(data + 2);
                keyBlue = readBigEndian16(data + 4);
            }
            else
            {
                // The colour types left here have an alpha channel of their own, so the chunk is
                // not allowed.
                error = 42;
                return;
            }
        }
        else if (!(type[0] & 32))
        {
            // An upper-case first letter marks a chunk that a decoder must understand; unknown
            // chunks with a lower-case one are passed over.
            error = 69;
            return;
        }
        // 4 bytes each for length, type and checksum surround the data.
        position += size_t(length) + 12;
    }
}

// Rebuilds one row by adding a prediction to each byte: the byte iByteWidth to the left, the one
// above, their average or the paeth choice. Predictions use rebuilt bytes, so the order runs from
// left to right and from top to bottom. Neighbours outside the image count as 0; a null iPrevious
// marks the first row. Sums wrap at 256: a filtered 250 with 10 to the left gives 4.
void sdPngDecoder::unfilterRow(uint8_t* oRow, const uint8_t* iFiltered, const uint8_t* iPrevious,
                               uint32_t iFilterType, size_t iByteWidth, size_t iLength)
{
    switch (iFilterType)
    {
    case 0:
        std::memcpy(oRow, iFiltered, iLength);
        break;
    case 1:
        for (size_t i = 0; i < iLength; ++i)
            oRow[i] = uint8_t(iFiltered[i] + (i >= iByteWidth ? oRow[i - iByteWidth] : 0));
        break;
    case 2:
        for (size_t i = 0; i < iLength; ++i)
            oRow[i] = uint8_t(iFiltered[i] + (iPrevious ? iPrevious[i] : 0));
        break;
    case 3:
        for (size_t i = 0; i < iLength; ++i)
        {
            const uint32_t left = i >= iByteWidth ? oRow[i - iByteWidth] : 0;
            const uint32_t up = iPrevious ? iPrevious[i] : 0;
            // The sum is halved at full width, before the cut to a byte: 200 and 101 give 150.
            oRow[i] = uint8_t(iFiltered[i] + ((left + up) >> 1));
        }
        break;
    case 4:
        for (size_t i = 0; i < iLength; ++i)
        {
            const int left = i >= iByteWidth ? oRow[i - iByteWidth] : 0;
            const int up = iPrevious ? iPrevious[i] : 0;
            const int upLeft = (iPrevious && i >= iByteWidth) ? iPrevious[i - iByteWidth] : 0;
            oRow[i] = uint8_t(iFiltered[i] + paeth(left, up, upLeft));
        }
        break;
    default:
        error = 36;
    }
}

// Rebuilds the rows of one pass and scatters their pixels over the full image. ioPosition moves on
// by the bytes used, so the passes must run in order.
void sdPngDecoder::deinterlacePass(const std::vector<uint8_t>& iRaw, size_t& ioPosition, int iPass,
                                   std::vector<uint8_t>& oImage)
{
    const uint32_t bpp = bitsPerPixel();
    // The pixels of a row that fall into this pass, rounded up. For the second pass, which starts
    // at x = 4, a width of 5 gives (5 + 8 - 4 - 1) / 8 = 1 and a width of 3 gives 6 / 8 = 0.
    const uint64_t passWidth = (uint64_t(width) + kAdam7DX[iPass] - kAdam7X[iPass] - 1) / kAdam7DX[iPass];
    const uint64_t passHeight = (uint64_t(height) + kAdam7DY[iPass] - kAdam7Y[iPass] - 1) / kAdam7DY[iPass];
    // An empty pass has no bytes in the stream, not even filter bytes; filteredBytes leaves it out
    // in the same way.
    if (passWidth == 0 || passHeight == 0)
        return;
    const size_t length = size_t(rowBytes(passWidth, bpp));
    const size_t byteWidth = (bpp + 7) / 8;
    std::vector<uint8_t> previous(length), current(length);
    for (uint64_t row = 0; row < passHeight && error == 0; ++row)
    {
        // Each row starts with its filter type byte. The first row of a pass has no row above it,
        // even though earlier passes have already filled parts of the image.
        unfilterRow(current.data(), &iRaw[ioPosition + 1], row ? previous.data() : nullptr, iRaw[ioPosition],
                    byteWidth, length);
        ioPosition += length + 1;
        const uint64_t y = kAdam7Y[iPass] + row * kAdam7DY[iPass];
        for (uint64_t col = 0; col < passWidth; ++col)
        {
            const uint64_t x = kAdam7X[iPass] + col * kAdam7DX[iPass];
            if (bpp >= 8)
                std::memcpy(&oImage[size_t((y * width + x) * (bpp / 8))], &current[size_t(col * (bpp / 8))], bpp / 8);
            else
                for (uint32_t b = 0; b < bpp; ++b)
                    setBitAt(oImage.data(), (y * width + x) * bpp + b, readBitAt(current.data(), col * bpp + b));
        }
        std::swap(previous, current);
    }
}

// The inflated size that the rows need, with one filter byte per row. An 8 x 8 image of 8-bit grey
// takes 8 x 9 = 72 bytes, or 64 + 15 = 79 when interlaced, as its passes have 15 rows in all. The
// pass sizes must match those in deinterlacePass, which reads without further checks.
uint64_t sdPngDecoder::filteredBytes() const
{
    const uint32_t bpp = bitsPerPixel();
    if (interlaceMethod == 0)
        return uint64_t(height) * (rowBytes(width, bpp) + 1);
    uint64_t needed = 0;
    for (int pass = 0; pass < 7; ++pass)
    {
        const uint64_t w = (uint64_t(width) + kAdam7DX[pass] - kAdam7X[pass] - 1) / kAdam7DX[pass];
        const uint64_t h = (uint64_t(height) + kAdam7DY[pass] - kAdam7Y[pass] - 1) / kAdam7DY[pass];
        if (w && h)
            needed += h * (rowBytes(w, bpp) + 1);
    }
    return needed;
}

void sdPngDecoder::decodeRows(const std::vector<uint8_t>& iRaw, std::vector<uint8_t>& oImage)
{
    const uint32_t bpp = bitsPerPixel();
    // The filtered data the rows need, checked before anything is sized from the header.
    const uint64_t needed = filteredBytes();
    if (iRaw.size() < needed)
    {
        error = 91;
        return;
    }
    oImage.assign(size_t((uint64_t(width) * height * bpp + 7) / 8), 0);
    const size_t byteWidth = (bpp + 7) / 8;
    if (interlaceMethod == 1)
    {
        size_t position = 0;
        for (int pass = 0; pass < 7 && error == 0; ++pass)
            deinterlacePass(iRaw, position, pass, oImage);
        return;
    }
    const size_t length = size_t(rowBytes(width, bpp));
    // Rows of whole bytes have no padding bits, so they are rebuilt in place, and the row above is
    // simply the previous one in the image.
    if (bpp >= 8)
    {
        for (uint32_t y = 0; y < height && error == 0; ++y)
        {
            uint8_t* row = &oImage[size_t(y) * length];
            unfilterRow(row, &iRaw[size_t(y) * (length + 1) + 1], y ? row - length : nullptr,
                        iRaw[size_t(y) * (length + 1)], byteWidth, length);
        }
        return;
    }
    // Below 8 bits the stream pads each row to a byte but the image does not: with 5 pixels of 1
    // bit, the second row starts at bit 5. The rows are therefore rebuilt in separate buffers,
    // since filters need the padded form, and then copied bit by bit.
    std::vector<uint8_t> previous(length), current(length);
    for (uint32_t y = 0; y < height && error == 0; ++y)
    {
        unfilterRow(current.data(), &iRaw[size_t(y) * (length + 1) + 1], y ? previous.data() : nullptr,
                    iRaw[size_t(y) * (length + 1)], byteWidth, length);
        const uint64_t bits = uint64_t(width) * bpp;
        for (uint64_t b = 0; b < bits; ++b)
            setBitAt(oImage.data(), uint64_t(y) * bits + b, readBitAt(current.data(), b));
        std::swap(previous, current);
    }
}

// Writes four bytes per pixel, whatever the colour type. Samples of 16 bits keep their high byte,
// smaller grey ones are stretched to 0-255: the value 2 at depth 2 becomes 2 x 255 / 3 = 170.
void sdPngDecoder::expandToRgba(const std::vector<uint8_t>& iImage, std::vector<uint8_t>& oRgba)
{
    const size_t count = size_t(width) * height;
    oRgba.assign(count * 4, 0);
    const uint8_t* in = iImage.data();
    uint8_t* out = oRgba.data();
    const uint32_t depth = bitDepth;
    for (size_t i = 0; i < count; ++i, out += 4)
    {
        switch (colourType)
        {
        case 0:
        {
            uint32_t value, grey;
            if (depth == 16)
                value = readBigEndian16(in + 2 * i), grey = value >> 8;
            else if (depth == 8)
                value = grey = in[i];
            else
                value = readSample(in, uint64_t(i) * depth, depth), grey = value * 255 / ((1u << depth) - 1);
            out[0] = out[1] = out[2] = uint8_t(grey);
            out[3] = (keyDefined && value == keyRed) ? 0 : 255;
            break;
        }
        case 2:
        {
            uint32_t r, g, b;
            if (depth == 16)
            {
                // The full 16-bit values are kept for the key, as colours that differ only in the
                // low byte must not turn transparent together.
                r = readBigEndian16(in + 6 * i), g = readBigEndian16(in + 6 * i + 2), b = readBigEndian16(in + 6 * i + 4);
                out[0] = uint8_t(r >> 8), out[1] = uint8_t(g >> 8), out[2] = uint8_t(b >> 8);
            }
            else
            {
                r = in[3 * i], g = in[3 * i + 1], b = in[3 * i + 2];
                out[0] = uint8_t(r), out[1] = uint8_t(g), out[2] = uint8_t(b);
            }
            out[3] = (keyDefined && r == keyRed && g == keyGreen && b == keyBlue) ? 0 : 255;
            break;
        }
        case 3:
        {
            const uint32_t index = depth == 8 ? in[i] : readSample(in, uint64_t(i) * depth, depth);
            // Also catches an image without a palette, as paletteSize is then 0.
            if (index >= paletteSize)
            {
                error = depth == 8 ? 46 : 47;
                return;
            }
            std::memcpy(out, palette + 4 * index, 4);
            break;
        }
        case 4:
            // Samples are big-endian, so the high bytes of grey and alpha are at offsets 0 and 2.
            if (depth == 16)
                out[0] = out[1] = out[2] = in[4 * i], out[3] = in[4 * i + 2];
            else
                out[0] = out[1] = out[2] = in[2 * i], out[3] = in[2 * i + 1];
            break;
        case 6:
            if (depth == 16)
                for (int c = 0; c < 4; ++c)
                    out[c] = in[8 * i + 2 * c];
            else
                std::memcpy(out, in + 4 * i, 4);
            break;
        }
    }
}

// Starts from a fresh decoder state, so one object can decode several images. With iConvert false,
// output keeps the packed layout of the file's own colour type and depth.
void sdPngDecoder::decode(const uint8_t* iData, size_t iSize, bool iConvert)
{
    *this = sdPngDecoder();
    if (iSize == 0 || !iData)
    {
        error = 48;
        return;
    }
    readHeader(iData, iSize);
    if (error)
        return;
    std::vector<uint8_t> compressed;
    readChunks(iData, iSize, compressed);
    if (error)
        return;
    // The rows need exactly this much inflated data: it sizes the output, and more is refused
    // rather than inflated (a small file can otherwise inflate to about 1032 times its size).
    const uint64_t needed = filteredBytes();
    std::vector<uint8_t> raw;
    sdInflater inflater;
    inflater.unwrapZlib(compressed.data(), compressed.size(), raw, size_t(needed), size_t(needed));
    // Takes over the inflater's error number, so callers have a single field to test.
    if ((error = inflater.error) != 0)
        return;
    std::vector<uint8_t> image;
    decodeRows(raw, image);
    if (error)
        return;
    // 8-bit RGBA already has the target layout, so the buffer is handed over without a copy.
    if (!iConvert || (colourType == 6 && bitDepth == 8))
        output.swap(image);
    else
    {
        expandToRgba(image, output);
        // A bad palette index can stop the conversion midway; the partial pixels are not handed
        // out.
        if (error)
            output.clear();
    }
}
