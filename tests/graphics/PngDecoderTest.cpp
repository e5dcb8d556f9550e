// The PNG decoder and its inflater against libpng over every colour type, depth and interlace
// method, and against a table of broken files with their error numbers.

#include "GraphicsTestSupport.h"
#include "PngTestFiles.h"

#include "tavrin/graphics/PngDecoder.h"

#include <gtest/gtest.h>

using namespace QVR::Test;

namespace
{
    // One format to test; transparency asks makeImage for a tRNS chunk, which PNG allows for types
    // 0, 2 and 3 only.
    struct cFormat
    {
        uint32_t colourType;
        uint32_t depth;
        bool transparency;
    };

    uint32_t channelsOf(uint32_t iColourType)
    {
        return iColourType == 2 ? 3 : iColourType == 4 ? 2 : iColourType == 6 ? 4 : 1;
    }

    // A deterministic test image of the format; samples packed without row padding.
    cPngImage makeImage(const cFormat& iFormat, uint32_t iWidth, uint32_t iHeight, bool iInterlaced)
    {
        cPngImage image;
        image.width = iWidth;
        image.height = iHeight;
        image.bitDepth = iFormat.depth;
        image.colourType = iFormat.colourType;
        image.interlaced = iInterlaced;
        const uint64_t bits = uint64_t(iWidth) * iHeight * iFormat.depth * channelsOf(iFormat.colourType);
        image.samples.resize(size_t((bits + 7) / 8));
        uint32_t state = 12345;
        // A linear congruential generator with a fixed start gives the same bytes on each run.
        // Bits 16 to 23 are taken because the lowest bits of such a generator repeat after short
        // periods.
        for (auto& byte : image.samples)
        {
            state = state * 1103515245 + 12345;
            byte = uint8_t(state >> 16);
        }
        // The decoder's raw output is compared with these samples byte for byte, so spare bits
        // have to be known. 13 x 7 at 1 bit is 91 bits; 91 % 8 is 3, and the mask 0xE0 keeps the
        // top three bits of the last byte.
        if (bits % 8)
            image.samples.back() &= uint8_t(0xFF00 >> (bits % 8));  // bits past the image are 0
        if (iFormat.colourType == 3)
        {
            // The palette has an entry for each possible index, so random samples can't point past
            // it.
            const uint32_t entries = iFormat.depth == 8 ? 256 : (1u << iFormat.depth);
            for (uint32_t i = 0; i < entries; ++i)
                image.palette.insert(image.palette.end(), {uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 13 + 5)});
            // At most three alphas, 0, 100 and 200. Where the palette is longer, the remaining
            // entries count as opaque, so the short tRNS case is covered too.
            if (iFormat.transparency)
                for (uint32_t i = 0; i < std::min(entries, 3u); ++i)
                    image.transparency.push_back(uint8_t(i * 100));
        }
        else if (iFormat.transparency)
        {
            // The key is the first pixel's own value, so some pixels match it.
            const uint32_t depth = iFormat.depth;
            // Below 8 bits only the first sample is ever asked for, since such a format is grey
            // with a single key value. It sits in the top bits of byte 0: at depth 2 the shift is
            // 6.
            auto sample = [&](uint32_t iIndex) -> uint16_t {
                if (depth == 16)
                    return uint16_t((image.samples[2 * iIndex] << 8) | image.samples[2 * iIndex + 1]);
                if (depth == 8)
                    return image.samples[iIndex];
                return uint16_t(image.samples[0] >> (8 - depth));
            };
            const int keys = iFormat.colourType == 2 ? 3 : 1;
            for (int k = 0; k < keys; ++k)
            {
                const uint16_t v = sample(uint32_t(k));
                // tRNS holds 16 bits per key value, high byte first, even for an 8-bit image.
                image.transparency.insert(image.transparency.end(), {uint8_t(v >> 8), uint8_t(v)});
            }
            // Repeat pixel 0 a few times so the key is hit whatever the generator gave.
            const size_t pixelBytes = depth >= 8 ? depth / 8 * keys : 0;
            // Overwrites pixels 5, 14, 23 and so on, as long as a whole pixel fits. Below 8 bits
            // pixelBytes is 0 and the loop doesn't run; a 1 x 1 image is too small for it.
            for (size_t p = 5; pixelBytes && p * pixelBytes + pixelBytes <= image.samples.size(); p += 9)
                std::copy(image.samples.begin(), image.samples.begin() + long(pixelBytes),
                          image.samples.begin() + long(p * pixelBytes));
        }
        return image;
    }

    // Holds all 15 pairs of colour type and depth that PNG allows, and seven of them again with
    // transparency.
    const cFormat kFormats[] = {
        {0, 1, false}, {0, 2, false}, {0, 4, false}, {0, 8, false}, {0, 16, false}, {0, 2, true}, {0, 8, true},
        {0, 16, true}, {2, 8, false}, {2, 16, false}, {2, 8, true},  {2, 16, true}, {3, 1, false}, {3, 2, false},
        {3, 4, false}, {3, 8, false}, {3, 8, true},   {3, 2, true},  {4, 8, false}, {4, 16, false}, {6, 8, false},
        {6, 16, false}};

    std::vector<uint8_t> pngBytesOf(const std::string& iText)
    {
        return std::vector<uint8_t>(iText.begin(), iText.end());
    }

    // Uses a fresh decoder, so no state carries over between files, and asks for conversion to
    // RGBA.
    int decodeError(const std::string& iFile)
    {
        sdPngDecoder decoder;
        decoder.decode(reinterpret_cast<const uint8_t*>(iFile.data()), iFile.size(), true);
        return decoder.error;
    }

    // A 1 x 1 8-bit grey image around the given zlib data.
    std::string greyPixelPng(const std::string& iZlib)
    {
        // Decoding needs two inflated bytes, the filter type and the pixel, so a stream that
        // breaks earlier shows the inflater's own error.
        return pngFile(ihdrData(1, 1, 8, 0), "", iZlib);
    }
}

TEST(PngDecoder, EveryFormatMatchesLibpng)
{
    // At 13 pixels, rows of 1, 2 or 4 bits end inside a byte; at 1 x 1, six of the seven interlace
    // passes are empty.
    for (const cFormat& format : kFormats)
        for (auto [width, height] : {std::pair{13u, 7u}, {1u, 1u}, {9u, 10u}})
        {
            // Holds the output of the plain file for the interlaced one that follows. The loop has
            // to take false first, and makeImage has to give both the same samples.
            std::vector<uint8_t> plain;
            for (bool interlaced : {false, true})
            {
                SCOPED_TRACE(testing::Message() << "type " << format.colourType << " depth " << format.depth
                                                << " tRNS " << format.transparency << " " << width << "x" << height
                                                << " interlaced " << interlaced);
                const cPngImage image = makeImage(format, width, height, interlaced);
                const std::string file = encodePng(image);
                uint32_t w = 0, h = 0;
                std::vector<uint8_t> reference;
                ASSERT_TRUE(decodePngWithLibpng(file, w, h, reference));

                sdPngDecoder decoder;
                decoder.decode(reinterpret_cast<const uint8_t*>(file.data()), file.size(), true);
                ASSERT_EQ(decoder.error, 0);
                EXPECT_EQ(decoder.width, width);
                EXPECT_EQ(decoder.height, height);
                EXPECT_EQ(decoder.output, reference);
                if (interlaced)
                {
                    EXPECT_EQ(decoder.output, plain);
                }
                plain = decoder.output;

                // Without conversion: the generator's own samples, de-interlaced and packed.
                decoder.decode(reinterpret_cast<const uint8_t*>(file.data()), file.size(), false);
                ASSERT_EQ(decoder.error, 0);
                // Without conversion rows aren't padded to bytes: 13 x 7 at 1 bit gives 12 bytes,
                // where padded rows would take 14.
                EXPECT_EQ(decoder.output, image.samples);
            }
        }
}

TEST(PngDecoder, BlockKindsSplitDataAndIgnoredChecks)
{
    // 8-bit RGBA rows of a 5 x 3 image with filter byte 0.
    std::string raw;
    // Each row is 21 bytes, the filter type and 5 pixels of 4 bytes. Filter 0 leaves the bytes as
    // they are, so the expected output can be cut straight from raw.
    for (int y = 0; y < 3; ++y)
    {
        raw += '\0';
        for (int i = 0; i < 20; ++i)
            raw += char(y * 40 + i * 3);
    }
    const std::string ihdr = ihdrData(5, 3, 8, 6);
    // Level 0 makes zlib store the data uncompressed, and Z_FIXED forces the fixed codes, so each
    // block type gets its own stream.
    const std::string stored = zlibCompress(raw, 0, Z_DEFAULT_STRATEGY);
    const std::string fixed = zlibCompress(raw, 9, Z_FIXED);
    // Three copies make 189 bytes, nine rows of 21, as the 5 x 9 image below needs.
    const std::string dynamic = zlibCompress(raw + raw + raw, 9, Z_DEFAULT_STRATEGY);
    std::string expected;
    // Row y starts at y * 21; the extra 1 skips its filter byte.
    for (int y = 0; y < 3; ++y)
        expected += raw.substr(size_t(y) * 21 + 1, 20);
    // The last file has its 4-byte Adler-32 checksum replaced by XXXX and must decode all the
    // same, as must the one with extra ancillary chunks.
    for (const std::string& file :
         {pngFile(ihdr, "", stored), pngFile(ihdr, "", fixed), pngFile(ihdr, "", fixed, 3),
          pngFile(ihdr, pngChunk("tEXt", "Comment\0x") + pngChunk("gAMA", "abcd"), stored),
          pngFile(ihdr, "", stored.substr(0, stored.size() - 4) + "XXXX")})
    {
        sdPngDecoder decoder;
        decoder.decode(reinterpret_cast<const uint8_t*>(file.data()), file.size(), true);
        ASSERT_EQ(decoder.error, 0);
        EXPECT_EQ(decoder.output, pngBytesOf(expected));
    }
    // A dynamic block (longer data, so zlib chooses dynamic codes) decodes: only the first three rows are read.
    const std::string tall = pngFile(ihdrData(5, 9, 8, 6), "", dynamic);
    EXPECT_EQ(decodeError(tall), 0);

    // A wrong CRC changes nothing here; libpng rejects the same file.
    std::string badCrc = kPngSignature + pngChunk("IHDR", ihdr) + pngChunk("IDAT", fixed, true) + pngChunk("IEND", "");
    EXPECT_EQ(decodeError(badCrc), 0);
    uint32_t w, h;
    std::vector<uint8_t> ignored;
    EXPECT_FALSE(decodePngWithLibpng(badCrc, w, h, ignored));
}

TEST(PngDecoder, BrokenFilesGiveTheirErrorNumbers)
{
    const std::string good = encodePng(makeImage({2, 8, false}, 6, 4, false));
    // The control case: a sound stream in the same 1 x 1 wrapper, checked at the end to give error
    // 0.
    const std::string grey = greyPixelPng(zlibCompress(std::string("\0\x80", 2), 9, Z_DEFAULT_STRATEGY));
    // The compressed data is sound in itself, so an error comes from the header or from the size
    // it asks for.
    auto withIhdr = [](const std::string& iIhdr) {
        return pngFile(iIhdr, "", zlibCompress(std::string(64, '\0'), 9, Z_DEFAULT_STRATEGY));
    };
    auto withChunks = [](const std::string& iIhdr, const std::string& iMiddle, const std::string& iRaw) {
        return pngFile(iIhdr, iMiddle, zlibCompress(iRaw, 9, Z_DEFAULT_STRATEGY));
    };
    // Three entries, so indices 0 to 2 are valid and 3 is the first one past the end.
    const std::string palette3 = pngChunk("PLTE", std::string(9, '\x40'));
    std::string huge;
    appendBigEndian32(huge, 0x80000010u);

    // Hand-made DEFLATE streams.
    cBitWriter btype3, backReference, distance30, endsInCode, lengthExtra, storedMismatch, storedShort, headerShort,
        firstRepeat, noEndCode, repeat16Past, repeat17Past, repeat18Past, offTree, overSubscribed, lengthsShort,
        dynamicShort, noFinal;
    // A block starts with the final flag in one bit and the type in two; type 3 is reserved.
    // DEFLATE packs plain numbers from the low bit and Huffman codes from the top bit, so the
    // order matters when a code isn't all zeros.
    btype3.put(1, 1), btype3.put(3, 2);
    // Length symbol 257 copies 3 bytes and distance code 0 goes back 1, but nothing has been
    // output yet.
    backReference.put(1, 1), backReference.put(1, 2), backReference.putFixed(257), backReference.put(0, 5);
    // The literal comes first so that there is something to copy from; the fault is then symbol 30
    // alone, as DEFLATE defines distances for 0 to 29 only.
    distance30.put(1, 1), distance30.put(1, 2), distance30.putFixed(65), distance30.putFixed(257),
        distance30.putCode(30, 5);
    // Just the block header, with no symbol and no end-of-block code after it.
    endsInCode.put(1, 1), endsInCode.put(1, 2);
    lengthExtra.put(1, 1), lengthExtra.put(1, 2), lengthExtra.putFixed(65);
    for (int i = 0; i < 2; ++i)
        lengthExtra.putFixed(65);
    lengthExtra.putFixed(265);  // one extra bit, which the byte padding may or may not supply
    // After 3 header bits, 5 bits fill the byte. NLEN has to be the complement of LEN, so 5 would
    // need 0xFFFA.
    storedMismatch.put(1, 1), storedMismatch.put(0, 2), storedMismatch.put(0, 5), storedMismatch.put(5, 16),
        storedMismatch.put(5, 16);
    // LEN and NLEN agree on 100 bytes, but only one follows.
    storedShort.put(1, 1), storedShort.put(0, 2), storedShort.put(0, 5), storedShort.put(100, 16),
        storedShort.put(0xFFFF - 100, 16), storedShort.put(7, 8);
    // Ends after one of the four bytes of LEN and NLEN.
    headerShort.put(1, 1), headerShort.put(0, 2), headerShort.put(0, 5), headerShort.put(1, 8);
    // An empty stored block that is valid but not the last, so the reader looks for another block
    // header and finds the input at its end.
    noFinal.put(0, 1), noFinal.put(0, 2), noFinal.put(0, 5), noFinal.put(0, 16), noFinal.put(0xFFFF, 16);
    // Dynamic headers: HLIT 0 (257), HDIST 0 (1), HCLEN 0 (4 lengths: for 16, 17, 18, 0).
    auto dynamicHeader = [](cBitWriter& ioBits, uint32_t i16, uint32_t i17, uint32_t i18, uint32_t i0) {
        // A length of 0 means the symbol has no code. Codes of equal length are given out in
        // symbol order, so with 1 bit each for 0 and 16, symbol 0 gets "0" and 16 gets "1". The
        // header then promises 257 + 1 = 258 code lengths, the limit the repeat cases below run
        // past.
        ioBits.put(1, 1), ioBits.put(2, 2), ioBits.put(0, 5), ioBits.put(0, 5), ioBits.put(0, 4);
        ioBits.put(i16, 3), ioBits.put(i17, 3), ioBits.put(i18, 3), ioBits.put(i0, 3);
    };
    dynamicHeader(firstRepeat, 1, 0, 0, 1);  // codes: 0 -> "0", 16 -> "1"
    // Symbol 16 repeats the previous length, and here there is none.
    firstRepeat.putCode(1, 1), firstRepeat.put(0, 2);
    dynamicHeader(noEndCode, 0, 0, 1, 1);  // 0 -> "0", 18 -> "1"; 138 + 120 zeros = 258
    // Symbol 18 writes 11 zeros plus its 7-bit number: 127 gives 138 and 109 gives 120. That fills
    // all 258 places and leaves symbol 256, the end of block, without a code.
    noEndCode.putCode(1, 1), noEndCode.put(127, 7), noEndCode.putCode(1, 1), noEndCode.put(109, 7);
    dynamicHeader(repeat18Past, 0, 0, 1, 1);
    // Twice 138 is 276, past the 258 places.
    repeat18Past.putCode(1, 1), repeat18Past.put(127, 7), repeat18Past.putCode(1, 1), repeat18Past.put(127, 7);
    dynamicHeader(repeat16Past, 2, 0, 2, 2);  // 0 -> "00", 16 -> "01", 18 -> "10"
    // 138 + 118 zeros and one single 0 fill 257 places; symbol 16 then repeats 3 + 3 = 6 times
    // where one place is left.
    repeat16Past.putCode(2, 2), repeat16Past.put(127, 7), repeat16Past.putCode(2, 2), repeat16Past.put(107, 7),
        repeat16Past.putCode(0, 2), repeat16Past.putCode(1, 2), repeat16Past.put(3, 2);
    dynamicHeader(repeat17Past, 0, 2, 2, 2);  // 0 -> "00", 17 -> "01", 18 -> "10"
    // 138 + 119 zeros fill 257 places; symbol 17 then adds 3 + 7 = 10 more.
    repeat17Past.putCode(2, 2), repeat17Past.put(127, 7), repeat17Past.putCode(2, 2), repeat17Past.put(108, 7),
        repeat17Past.putCode(1, 2), repeat17Past.put(7, 3);
    dynamicHeader(offTree, 0, 0, 0, 1);  // only 0 -> "0"
    // Only "0" is a code, so a 1 bit leads to no symbol.
    offTree.putCode(1, 1);
    // Three symbols ask for a 1-bit code and only two such codes exist.
    dynamicHeader(overSubscribed, 1, 1, 1, 0);
    dynamicHeader(lengthsShort, 0, 0, 1, 1);
    // The header takes 29 bits and the code for 18 one more, so filling up to 32 leaves two of the
    // seven extra bits.
    lengthsShort.putCode(1, 1);
    // Stops after HLIT, with HDIST and HCLEN still to come.
    dynamicShort.put(1, 1), dynamicShort.put(2, 2), dynamicShort.put(0, 5);

    struct cCase
    {
        const char* name;
        std::string file;
        // The exact number expected, so renumbering an error in the decoder breaks this table.
        int error;
    };
    // Signature and IHDR take 33 bytes and IEND takes 12, which explains the cuts: 20 bytes off
    // the end also removes the CRC of IDAT and the Adler-32. A PLTE of 771 bytes has 257 entries,
    // and the 2-bit sample 0xC0 is index 3 of a palette of three. The first two zlib bytes, read
    // as one number, must divide by 31: 0x7802 leaves 1, while 0x7709 and 0x783F pass and fail on
    // method 7 and on the dictionary bit.
    const std::vector<cCase> cases = {
        {"empty", "", 48},
        {"shorter than the header", good.substr(0, 20), 27},
        {"bad signature", "\x88" + good.substr(1), 28},
        {"first chunk not IHDR", kPngSignature + pngChunk("IHDX", ihdrData(1, 1, 8, 0)), 29},
        {"compression method", withIhdr(ihdrData(1, 1, 8, 0, 1)), 32},
        {"filter method", withIhdr(ihdrData(1, 1, 8, 0, 0, 1)), 33},
        {"interlace method", withIhdr(ihdrData(1, 1, 8, 0, 0, 0, 2)), 34},
        {"colour type", withIhdr(ihdrData(1, 1, 8, 5)), 31},
        {"depth for RGB", withIhdr(ihdrData(1, 1, 4, 2)), 37},
        {"depth for palette", withIhdr(ihdrData(1, 1, 16, 3)), 37},
        {"zero width", withIhdr(ihdrData(0, 1, 8, 0)), 93},
        {"beyond the bitmap limit", withIhdr(ihdrData(100000, 100000, 1, 0)), 93},
        {"beyond the image limit", withIhdr(ihdrData(16384, 16384, 8, 0)), 93},
        {"inflates past the rows", greyPixelPng(zlibCompress(std::string(1 << 20, '\0'), 9, Z_DEFAULT_STRATEGY)), 94},
        {"stored block past the rows", greyPixelPng(zlibCompress(std::string(64, '\0'), 0, Z_DEFAULT_STRATEGY)), 94},
        {"truncated in IDAT", good.substr(0, good.size() - 20), 35},
        {"no IEND", good.substr(0, good.size() - 12), 30},
        {"length with bit 31", good.substr(0, 33) + huge + "IDATdata", 63},
        {"palette over 256", withChunks(ihdrData(1, 1, 8, 3), pngChunk("PLTE", std::string(771, '\1')), std::string(2, '\0')), 38},
        {"tRNS past the palette", withChunks(ihdrData(1, 1, 8, 3), palette3 + pngChunk("tRNS", "1234"), std::string(2, '\0')), 39},
        {"tRNS size for grey", withChunks(ihdrData(1, 1, 8, 0), pngChunk("tRNS", "123"), std::string(2, '\0')), 40},
        {"tRNS size for RGB", withChunks(ihdrData(1, 1, 8, 2), pngChunk("tRNS", "1234"), std::string(4, '\0')), 41},
        {"tRNS with alpha", withChunks(ihdrData(1, 1, 8, 6), pngChunk("tRNS", "12"), std::string(5, '\0')), 42},
        {"index past the palette, 8 bits", withChunks(ihdrData(1, 1, 8, 3), palette3, std::string("\0\3", 2)), 46},
        {"index past the palette, 2 bits", withChunks(ihdrData(1, 1, 2, 3), palette3, std::string("\0\xC0", 2)), 47},
        {"no palette", withChunks(ihdrData(1, 1, 8, 3), "", std::string("\0\0", 2)), 46},
        {"unknown critical chunk", withChunks(ihdrData(1, 1, 8, 0), pngChunk("ABCD", "x"), std::string(2, '\0')), 69},
        {"second IHDR", withChunks(ihdrData(1, 1, 8, 0), pngChunk("IHDR", ihdrData(1, 1, 8, 0)), std::string(2, '\0')), 69},
        {"filter type 5", withChunks(ihdrData(1, 1, 8, 0), "", std::string("\5\0", 2)), 36},
        {"rows cut short", withChunks(ihdrData(4, 4, 8, 0), "", std::string(10, '\0')), 91},
        {"a large image in a small file", withIhdr(ihdrData(8000, 8000, 8, 0)), 91},
        {"no IDAT", pngFile(ihdrData(1, 1, 8, 0), "", "").substr(0, 33) + pngChunk("IEND", ""), 53},
        {"zlib data of one byte", greyPixelPng("\x78"), 53},
        {"zlib check", greyPixelPng("\x78\x02\x00\x00"), 24},
        {"zlib method", greyPixelPng(std::string("\x77\x09", 2) + "zz"), 25},
        {"zlib preset dictionary", greyPixelPng("\x78\x3F\x00\x00"), 26},
        {"block type 3", greyPixelPng(btype3.zlib()), 20},
        {"back-reference before the start", greyPixelPng(backReference.zlib()), 90},
        {"distance symbol 30", greyPixelPng(distance30.zlib()), 18},
        {"input ends inside a code", greyPixelPng(endsInCode.zlib()), 10},
        {"stored LEN and NLEN", greyPixelPng(storedMismatch.zlib()), 21},
        {"stored block past the data", greyPixelPng(storedShort.zlib()), 23},
        {"stored header past the data", greyPixelPng(headerShort.zlib()), 52},
        {"no final block", greyPixelPng(noFinal.zlib()), 52},
        {"first code length repeats", greyPixelPng(firstRepeat.zlib()), 54},
        {"no end-of-block code", greyPixelPng(noEndCode.zlib()), 64},
        {"repeat 16 past the end", greyPixelPng(repeat16Past.zlib()), 13},
        {"repeat 17 past the end", greyPixelPng(repeat17Past.zlib()), 14},
        {"repeat 18 past the end", greyPixelPng(repeat18Past.zlib()), 15},
        {"code off the tree", greyPixelPng(offTree.zlib()), 11},
        {"over-subscribed lengths", greyPixelPng(overSubscribed.zlib()), 55},
        {"code-length extra bits past the data", greyPixelPng(lengthsShort.zlib()), 50},
        {"dynamic header past the data", greyPixelPng(dynamicShort.zlib()), 49},
    };
    for (const cCase& c : cases)
        EXPECT_EQ(decodeError(c.file), c.error) << c.name;
    EXPECT_EQ(decodeError(grey), 0);
    // An 8 x 8 image, so its rows have room for the literals before the length.
    const int lengthError = decodeError(pngFile(ihdrData(8, 8, 8, 0), "", lengthExtra.zlib()));
    // Both numbers are accepted because the result depends on the padding; 10 is also what the
    // table expects for input that ends inside a code.
    EXPECT_TRUE(lengthError == 51 || lengthError == 10) << lengthError;
}

TEST(PngDecoder, TruncatedAndGarbledStreamsFailCleanly)
{
    // Every prefix and many single-byte changes of real files: an error number or a full image,
    // never a read outside the input (run under -fsanitize=address to see it).
    for (const cFormat& format : {cFormat{6, 8, false}, cFormat{3, 4, true}, cFormat{0, 16, true}})
    {
        // Interlaced, so cuts and changes also fall into the data of the smaller passes.
        const std::string file = encodePng(makeImage(format, 11, 9, true));
        for (size_t n = 0; n < file.size(); ++n)
        {
            sdPngDecoder decoder;
            decoder.decode(reinterpret_cast<const uint8_t*>(file.data()), n, true);
            // Only the never-checked CRC of IEND may be missing.
            if (n + 4 < file.size())
            {
                EXPECT_NE(decoder.error, 0) << n << " of " << file.size();
                EXPECT_TRUE(decoder.output.empty());
            }
        }
        uint32_t state = 99;
        for (int round = 0; round < 3000; ++round)
        {
            std::string garbled = file;
            state = state * 1664525 + 1013904223;
            // Starting at 33 leaves signature and IHDR intact, so the image keeps its size. The
            // XOR value lies between 1 and 128, never 0, so the byte really changes.
            garbled[33 + (state >> 8) % (garbled.size() - 33)] ^= char(1 + (state & 0x7F));
            sdPngDecoder decoder;
            decoder.decode(reinterpret_cast<const uint8_t*>(garbled.data()), garbled.size(), true);
            // Some changes go unnoticed, such as one in a CRC, so success is allowed, but then the
            // output has to be complete.
            if (decoder.error == 0)
            {
                EXPECT_EQ(decoder.output.size(), size_t(decoder.width) * decoder.height * 4);
            }
        }
    }
}
