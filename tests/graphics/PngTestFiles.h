/*
 * Assembles PNG files and DEFLATE streams in memory as byte strings, so a test can control every
 * field. Header bytes from ihdrData and a zlib stream go into pngFile, which wraps each in a chunk
 * through pngChunk. The zlib stream comes either from zlibCompress, which runs the real
 * compressor, or from cBitWriter, which spells out blocks bit by bit. Values are written without
 * validation, so malformed files can be built the same way.
 */
#pragma once
// Hand-built PNG files and DEFLATE streams for the decoder tests.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace QVR::Test
{
    inline void appendBigEndian32(std::string& ioOut, uint32_t iValue)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            ioOut.push_back(char((iValue >> shift) & 0xFF));
    }

    // One chunk with its CRC (correct unless iBreakCrc).
    inline std::string pngChunk(const std::string& iType, const std::string& iData, bool iBreakCrc = false)
    {
        std::string out;
        appendBigEndian32(out, uint32_t(iData.size()));
        const std::string body = iType + iData;
        out += body;
        // The CRC covers the type and data but not the length field. Inverting it changes every
        // bit, so the broken variant can never match by chance.
        uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
        appendBigEndian32(out, iBreakCrc ? ~crc : crc);
        return out;
    }

    inline std::string ihdrData(uint32_t iWidth, uint32_t iHeight, int iDepth, int iColourType, int iCompression = 0,
                                int iFilter = 0, int iInterlace = 0)
    {
        std::string data;
        appendBigEndian32(data, iWidth);
        appendBigEndian32(data, iHeight);
        data += char(iDepth);
        data += char(iColourType);
        data += char(iCompression);
        data += char(iFilter);
        data += char(iInterlace);
        return data;
    }

    inline const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

    // A whole file: signature, IHDR, the middle chunks, IDAT(s) of the zlib data, IEND.
    inline std::string pngFile(const std::string& iIhdr, const std::string& iMiddle, const std::string& iZlib,
                               size_t iIdatSplit = 0)
    {
        std::string out = kPngSignature + pngChunk("IHDR", iIhdr) + iMiddle;
        // A split of 0, or one at or past the end, gives a single IDAT, so neither half is ever
        // empty. Ten bytes split at 4 give chunks of 4 and 6.
        if (iIdatSplit && iIdatSplit < iZlib.size())
            out += pngChunk("IDAT", iZlib.substr(0, iIdatSplit)) + pngChunk("IDAT", iZlib.substr(iIdatSplit));
        else
            out += pngChunk("IDAT", iZlib);
        return out + pngChunk("IEND", "");
    }

    // zlib with a chosen level and strategy (level 0 gives stored blocks, Z_FIXED fixed codes).
    inline std::string zlibCompress(const std::string& iRaw, int iLevel, int iStrategy)
    {
        z_stream stream = {};
        deflateInit2(&stream, iLevel, Z_DEFLATED, 15, 8, iStrategy);
        // The bound depends on the level and strategy set above, and is what lets a single
        // Z_FINISH call complete the stream.
        std::string out(deflateBound(&stream, uLong(iRaw.size())) + 16, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(iRaw.data()));
        stream.avail_in = uInt(iRaw.size());
        stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
        stream.avail_out = uInt(out.size());
        deflate(&stream, Z_FINISH);
        out.resize(stream.total_out);
        deflateEnd(&stream);
        return out;
    }

    // DEFLATE bits, least significant first; Huffman codes go most significant bit first.
    class cBitWriter
    {
    public:
        void put(uint32_t iValue, int iBits)
        {
            for (int i = 0; i < iBits; ++i)
                putBit((iValue >> i) & 1);
        }
        // putCode(6, 3) writes 1, 1, 0, whereas put(6, 3) writes 0, 1, 1.
        void putCode(uint32_t iCode, int iLength)
        {
            for (int i = iLength - 1; i >= 0; --i)
                putBit((iCode >> i) & 1);
        }
        // A fixed-code literal/length symbol.
        void putFixed(uint32_t iSymbol)
        {
            // The four ranges follow the fixed code's lengths: 144 becomes 0x190 in nine bits, and
            // end-of-block 256 becomes seven zero bits. Extra bits and distance codes are written
            // separately by the caller.
            if (iSymbol < 144)
                putCode(0x30 + iSymbol, 8);
            else if (iSymbol < 256)
                putCode(0x190 + iSymbol - 144, 9);
            else if (iSymbol < 280)
                putCode(iSymbol - 256, 7);
            else
                putCode(0xC0 + iSymbol - 280, 8);
        }
        // The bytes with the zlib header in front.
        std::string zlib() const { return std::string("\x78\x01", 2) + fBytes; }

    private:
        void putBit(uint32_t iBit)
        {
            // A fresh zero byte starts at every eighth bit, so unused high bits of the last byte
            // stay zero. Bits 1, 0, 1 give 0x05.
            if (fCount % 8 == 0)
                fBytes.push_back('\0');
            if (iBit)
                fBytes.back() = char(fBytes.back() | (1 << (fCount % 8)));
            ++fCount;
        }
        std::string fBytes;
        int fCount = 0;
    };
}
