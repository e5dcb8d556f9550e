#pragma once
// A PNG decoder of our own, with its own inflater: the whole file in memory, out as 8-bit RGBA
// (straight alpha) or as the image's own samples. Chunk CRCs and the zlib checksum are not checked.
//
// Error numbers (0 = success): 10 input ends inside a Huffman code, 11 code leads off the tree,
// 13/14/15 code-length repeat (16/17/18) past the end, 16 bad code-length symbol, 18 distance
// symbol 30/31, 20 block type 3, 21 stored LEN/NLEN mismatch, 23 stored block past the data,
// 24 zlib header check, 25 zlib method or window, 26 preset dictionary, 27 file too short for
// the header, 28 bad signature, 29 first chunk not IHDR, 30 chunk header past the end, 31 bad
// colour type, 32 compression method, 33 filter method, 34 interlace method, 35 chunk data past
// the end, 36 bad filter type, 37 bad bit depth for the colour type, 38 palette over 256
// entries, 39 tRNS longer than the palette, 40/41 tRNS size for grey/RGB, 42 tRNS with an alpha
// channel, 46/47 palette index beyond the palette (8 bits / fewer), 48 no input, 49 dynamic
// header past the data, 50 code-length extra bits past the data, 51 length/distance extra bits
// past the data, 52 block header past the data, 53 zlib data under 2 bytes, 54 repeat code 16
// with no previous length, 55 over-subscribed code lengths, 63 chunk length with bit 31, 64 no
// end-of-block code, 69 unknown critical chunk, 90 back-reference before the output start,
// 91 decompressed data shorter than the rows need, 93 width or height 0 or more pixels than
// kMaxImagePixels, 94 decompressed data longer than the rows need.

#include <cstddef>
#include <cstdint>
#include <vector>

class sdPngDecoder
{
public:
    void decode(const uint8_t* iData, size_t iSize, bool iConvert);

    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitDepth = 0;
    uint32_t colourType = 0;
    uint32_t compressionMethod = 0;
    uint32_t filterMethod = 0;
    uint32_t interlaceMethod = 0;
    bool keyDefined = false;
    uint16_t keyRed = 0;
    uint16_t keyGreen = 0;
    uint16_t keyBlue = 0;
    uint32_t paletteSize = 0;
    uint8_t palette[256 * 4] = {};
    int error = 0;
    std::vector<uint8_t> output;

private:
    void readHeader(const uint8_t* iData, size_t iSize);
    void readChunks(const uint8_t* iData, size_t iSize, std::vector<uint8_t>& oCompressed);
    void unfilterRow(uint8_t* oRow, const uint8_t* iFiltered, const uint8_t* iPrevious, uint32_t iFilterType,
                     size_t iByteWidth, size_t iLength);
    void decodeRows(const std::vector<uint8_t>& iRaw, std::vector<uint8_t>& oImage);
    void deinterlacePass(const std::vector<uint8_t>& iRaw, size_t& ioPosition, int iPass, std::vector<uint8_t>& oImage);
    void expandToRgba(const std::vector<uint8_t>& iImage, std::vector<uint8_t>& oRgba);
    uint32_t bitsPerPixel() const;
    // The filter bytes and filtered rows of the whole image (all seven passes when interlaced).
    uint64_t filteredBytes() const;
};

// The DEFLATE inflater behind the decoder.
class sdInflater
{
public:
    // Unwraps the zlib stream (RFC 1950) and inflates it into oOutput; iSizeHint pre-sizes the output.
    // Data that would inflate to more than iMaxOutput bytes stops with error 94.
    void unwrapZlib(const uint8_t* iData, size_t iSize, std::vector<uint8_t>& oOutput, size_t iSizeHint,
                    size_t iMaxOutput = SIZE_MAX);
    int error = 0;
};
