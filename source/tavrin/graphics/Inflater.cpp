/*
 * Inflates a zlib stream into a byte vector. unwrapZlib checks the two header bytes and hands the
 * rest to a cInflateRun, which walks the deflate blocks bit by bit. A block is either copied as
 * stored bytes, or its two Huffman trees are filled first and codedBlock then decodes literals and
 * back-references with them. The output vector doubles as the history that back-references copy
 * from. The steps return 0 or an error number, and the first non-zero one ends the run and ends up
 * in the inflater's error.
 */
#include "PngDecoder.h"

#include <algorithm>

namespace
{
    // Indexed by length symbol minus 257; the copy length is the base plus the value of the extra
    // bits. Symbol 266 has index 9, base 13 and one extra bit, so it stands for 13 or 14.
    const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    const uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    const uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    // A dynamic block sends the lengths of its code-length code in this order and may leave out
    // the tail; lengths not sent stay 0.
    const uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    // Must stay above every symbol and link. The largest tree has 288 symbols, so its links end at
    // 288 + 287 = 575.
    constexpr uint16_t kUnused = 32767;

    // Canonical Huffman codes as a table of node pairs: entry 2 x node + bit is a symbol (below the
    // symbol count), a link (symbol count + pair index) or kUnused.
    class sdHuffmanTree
    {
    public:
        // Numbers the codes canonically, shorter ones first and equal lengths in symbol order,
        // then threads each code into the pairs from its top bit down. Lengths 2, 1, 2 give symbol
        // 1 the code 0, symbol 0 the code 10 and symbol 2 the code 11; pair 0 then holds symbol 1
        // and a link 3 + 1 = 4, pair 1 holds symbols 0 and 2. Returns 55 when the lengths do not
        // form a usable code.
        int build(const uint32_t* iLengths, uint32_t iCount, uint32_t iMaxLength)
        {
            fCount = iCount;
            fPairs.assign(size_t(iCount) * 2, kUnused);
            std::vector<uint32_t> lengthCount(iMaxLength + 1, 0), nextCode(iMaxLength + 1, 0);
            // The clamp only keeps the index inside the table; a length above the maximum is
            // refused in the symbol loop.
            for (uint32_t i = 0; i < iCount; ++i)
                ++lengthCount[std::min(iLengths[i], iMaxLength)];
            // Symbols of length 0 have no code and must not push up the first code of length 1.
            lengthCount[0] = 0;
            for (uint32_t bits = 1; bits <= iMaxLength; ++bits)
                nextCode[bits] = (nextCode[bits - 1] + lengthCount[bits - 1]) << 1;
            // Pair 0 is the root, so new pairs are numbered from 1.
            uint32_t usedPairs = 1;
            for (uint32_t symbol = 0; symbol < iCount; ++symbol)
            {
                const uint32_t length = iLengths[symbol];
                if (length == 0)
                    continue;
                if (length > iMaxLength)
                    return 55;
                const uint32_t code = nextCode[length]++;
                uint32_t node = 0;
                for (uint32_t i = 0; i < length; ++i)
                {
                    const uint32_t bit = (code >> (length - 1 - i)) & 1;
                    uint16_t& entry = fPairs[2 * node + bit];
                    if (i + 1 == length)
                    {
                        // A taken slot means that the lengths ask for more codes than the tree can
                        // hold.
                        if (entry != kUnused)
                            return 55;
                        entry = uint16_t(symbol);
                    }
                    else if (entry == kUnused)
                    {
                        if (usedPairs >= iCount)
                            return 55;
                        entry = uint16_t(iCount + usedPairs);
                        node = usedPairs++;
                    }
                    else if (entry < iCount)
                        return 55;
                    else
                        node = entry - iCount;
                }
            }
            // An incomplete code is accepted: its gaps stay kUnused, and decodeSymbol reports 11
            // if the data runs into one.
            return 0;
        }
        uint32_t fCount = 0;
        std::vector<uint16_t> fPairs;
    };

    // One pass over one deflate stream. The input and the output vector are borrowed and must
    // outlive the run; fPosition counts bits from the start of the input and is shared by all
    // block readers.
    class cInflateRun
    {
    public:
        cInflateRun(const uint8_t* iData, size_t iSize, std::vector<uint8_t>& oOutput, size_t iMaxOutput)
            : fData(iData), fBits(uint64_t(iSize) * 8), fOutput(oOutput), fMaxOutput(iMaxOutput)
        {
        }

        int inflateBlocks()
        {
            bool final = false;
            while (!final)
            {
                if (fPosition + 3 > fBits)
                    return 52;
                final = readBit();
                const uint32_t type = readBits(2);
                int result;
                if (type == 3)
                    return 20;
                if (type == 0)
                    result = storedBlock();
                else
                {
                    // Either call fills fLiterals and fDistances, which codedBlock then reads, so
                    // the trees of the previous block never carry over.
                    result = type == 1 ? useFixedCodes() : readDynamicCodes();
                    if (result == 0)
                        result = codedBlock();
                }
                if (result)
                    return result;
            }
            return 0;
        }

    private:
        uint32_t readBit()
        {
            // Bits leave each byte from the low end. There is no range check here, so callers test
            // the position first.
            const uint32_t bit = (fData[fPosition >> 3] >> (fPosition & 7)) & 1;
            ++fPosition;
            return bit;
        }
        // Least significant first; the caller checked that the bits are there.
        uint32_t readBits(uint32_t iCount)
        {
            uint32_t value = 0;
            for (uint32_t i = 0; i < iCount; ++i)
                value |= readBit() << i;
            return value;
        }
        bool bitsLeft(uint32_t iCount) const { return fPosition + iCount <= fBits; }

        // Follows links from the root, one bit per step, until it meets a symbol. The length of a
        // code is unknown beforehand, so the end of the data is tested before each bit.
        int decodeSymbol(const sdHuffmanTree& iTree, uint32_t& oSymbol)
        {
            uint32_t node = 0;
            for (;;)
            {
                if (fPosition >= fBits)
                    return 10;
                const uint16_t entry = iTree.fPairs[2 * node + readBit()];
                if (entry < iTree.fCount)
                {
                    oSymbol = entry;
                    return 0;
                }
                // Must come before the link arithmetic, which would turn the marker into a pair
                // index far outside the table.
                if (entry == kUnused)
                    return 11;
                node = entry - iTree.fCount;
            }
        }

        int storedBlock()
        {
            // Stored data starts at the next byte boundary: from bit 13, (13 + 7) >> 3 gives byte
            // 2.
            size_t p = size_t((fPosition + 7) >> 3);
            const size_t size = size_t(fBits >> 3);
            if (p + 4 > size)
                return 52;
            const uint32_t length = fData[p] | (fData[p + 1] << 8);
            const uint32_t inverse = fData[p + 2] | (fData[p + 3] << 8);
            // The second field is the complement of the length, so a length of 5 must come with
            // 65530.
            if (length + inverse != 65535)
                return 21;
            p += 4;
            if (p + length > size)
                return 23;
            if (!roomFor(length))
                return 94;
            fOutput.insert(fOutput.end(), fData + p, fData + p + length);
            fPosition = uint64_t(p + length) * 8;
            return 0;
        }

        int useFixedCodes()
        {
            // The last two literal symbols and the last two distances are never valid in data, but
            // they need their lengths here: they complete the code and take part in its numbering.
            // Both sets are constant and complete, so the results of build are not checked.
            uint32_t lengths[288];
            std::fill(lengths, lengths + 144, 8);
            std::fill(lengths + 144, lengths + 256, 9);
            std::fill(lengths + 256, lengths + 280, 7);
            std::fill(lengths + 280, lengths + 288, 8);
            uint32_t distances[32];
            std::fill(distances, distances + 32, 5);
            fLiterals.build(lengths, 288, 15);
            fDistances.build(distances, 32, 15);
            return 0;
        }

        int readDynamicCodes()
        {
            if (!bitsLeft(14))
                return 49;
            // The largest counts are 31 + 257 = 288 and 31 + 1 = 32; together they exactly fill
            // the 320 lengths below.
            const uint32_t literalCount = readBits(5) + 257;
            const uint32_t distanceCount = readBits(5) + 1;
            const uint32_t codeLengthCount = readBits(4) + 4;
            if (!bitsLeft(codeLengthCount * 3))
                return 49;
            uint32_t codeLengthLengths[19] = {};
            for (uint32_t i = 0; i < codeLengthCount; ++i)
                codeLengthLengths[kCodeLengthOrder[i]] = readBits(3);
            sdHuffmanTree codeLengths;
            if (int result = codeLengths.build(codeLengthLengths, 19, 7))
                return result;

            // Literal and distance lengths form one run, so a repeat may cross from the first
            // group into the second.
            const uint32_t total = literalCount + distanceCount;
            uint32_t lengths[320] = {};
            uint32_t i = 0;
            while (i < total)
            {
                uint32_t symbol = 0;
                if (int result = decodeSymbol(codeLengths, symbol))
                    return result;
                if (symbol <= 15)
                {
                    lengths[i++] = symbol;
                    continue;
                }
                uint32_t repeat, value = 0, extra, base;
                int overrun;
                if (symbol == 16)
                {
                    // Symbol 16 repeats the previous length, so it cannot come first.
                    if (i == 0)
                        return 54;
                    value = lengths[i - 1];
                    extra = 2, base = 3, overrun = 13;
                }
                else if (symbol == 17)
                    extra = 3, base = 3, overrun = 14;
                else if (symbol == 18)
                    extra = 7, base = 11, overrun = 15;
                else
                    return 16;
                if (!bitsLeft(extra))
                    return 50;
                // Symbol 18 with extra bits of value 5 writes 11 + 5 = 16 zeros.
                repeat = base + readBits(extra);
                if (i + repeat > total)
                    return overrun;
                for (uint32_t k = 0; k < repeat; ++k)
                    lengths[i++] = value;
            }
            // Symbol 256 ends a block; without a code for it, codedBlock could stop only on an
            // error.
            if (lengths[256] == 0)
                return 64;
            uint32_t literals[288] = {};
            std::copy(lengths, lengths + literalCount, literals);
            uint32_t distances[32] = {};
            std::copy(lengths + literalCount, lengths + total, distances);
            if (int result = fLiterals.build(literals, 288, 15))
                return result;
            return fDistances.build(distances, 32, 15);
        }

        int codedBlock()
        {
            for (;;)
            {
                uint32_t symbol = 0;
                if (int result = decodeSymbol(fLiterals, symbol))
                    return result;
                if (symbol < 256)
                {
                    if (!roomFor(1))
                        return 94;
                    fOutput.push_back(uint8_t(symbol));
                }
                else if (symbol == 256)
                    return 0;
                else if (symbol <= 285)
                {
                    const uint32_t li = symbol - 257;
                    if (!bitsLeft(kLengthExtra[li]))
                        return 51;
                    const uint32_t length = kLengthBase[li] + readBits(kLengthExtra[li]);
                    uint32_t di = 0;
                    if (int result = decodeSymbol(fDistances, di))
                        return result;
                    // The fixed distance code can yield 30 and 31, which have no entry in the
                    // distance tables.
                    if (di > 29)
                        return 18;
                    if (!bitsLeft(kDistanceExtra[di]))
                        return 51;
                    const uint32_t distance = kDistanceBase[di] + readBits(kDistanceExtra[di]);
                    // A reference must not reach back before the first output byte.
                    if (distance > fOutput.size())
                        return 90;
                    if (!roomFor(length))
                        return 94;
                    size_t from = fOutput.size() - distance;
                    // Copies byte by byte because source and target may overlap: after "ab",
                    // distance 2 and length 5 append "ababa". The index stays valid when the
                    // vector reallocates, as an iterator would not.
                    for (uint32_t k = 0; k < length; ++k)
                        fOutput.push_back(fOutput[from++]);
                }
                // 286 and 287 carry no meaning and are passed over.
            }
        }

        // The subtraction cannot wrap, because each growth of the output is tested here first and
        // so never passes fMaxOutput.
        bool roomFor(size_t iBytes) const { return iBytes <= fMaxOutput - fOutput.size(); }

        const uint8_t* fData;
        uint64_t fBits;
        uint64_t fPosition = 0;
        std::vector<uint8_t>& fOutput;
        size_t fMaxOutput;
        sdHuffmanTree fLiterals;
        sdHuffmanTree fDistances;
    };
}

void sdInflater::unwrapZlib(const uint8_t* iData, size_t iSize, std::vector<uint8_t>& oOutput, size_t iSizeHint,
                            size_t iMaxOutput)
{
    // Cleared before the header checks, so a refused header leaves the output empty; an error
    // inside the blocks leaves the bytes decoded up to that point.
    oOutput.clear();
    if (iSize < 2)
    {
        error = 53;
        return;
    }
    // The two bytes, read as a big-endian number, must divide by 31: 78 9C is 30876 = 31 x 996.
    if ((iData[0] * 256 + iData[1]) % 31 != 0)
    {
        error = 24;
        return;
    }
    // The low four bits must name deflate (8); the high four give the window size, where 7 stands
    // for the largest, 32 KB.
    if ((iData[0] & 15) != 8 || (iData[0] >> 4) > 7)
    {
        error = 25;
        return;
    }
    // This bit announces a preset dictionary, which is not supported.
    if (iData[1] & 32)
    {
        error = 26;
        return;
    }
    // DEFLATE expands at most about 1032 : 1, so the hint never reserves more than the data can fill.
    oOutput.reserve(std::min(iSizeHint, (iSize - 2) * 1032 + 64));
    cInflateRun run(iData + 2, iSize - 2, oOutput, iMaxOutput);
    error = run.inflateBlocks();
}
