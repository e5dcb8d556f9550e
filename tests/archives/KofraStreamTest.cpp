/*
 * Checks the streams that archive entries are read through, from the bottom up: the file, a window
 * onto part of it, and the layered stream that undoes the scrambling and verifies the CRCs named
 * by its layer string. Stored bytes are made with layered, written to a file and read back, whole,
 * from the middle, after damage and from two threads. Windows keep no position of their own but
 * share the calling thread's position in the file. The last test compares the scrambling itself
 * with a byte-by-byte calculation from its key words.
 */
#include "ArchiveTestSupport.h"
#include "tavrin/archives/KofraCRCInputStream.h"
#include "tavrin/archives/KofraCompositeInputStream.h"
#include "tavrin/archives/KofraScramble.h"

#include <algorithm>
#include <limits>
#include <thread>

using namespace KofraTest;

namespace
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // The file stream and a window use different words for running out of bytes, so the expected
    // text also tells which of the two bounds stopped a read.
    const std::string kFileEnd = "xQZEOFException: End of file error (trying to read beyond end of file)";
    const std::string kDataEnd = "xQZEOFException: End of file error (trying to read beyond end of data)";
    const std::string kFileSeek = "xQZEOFException: Seek error (file position unreachable)";
    const std::string kCrc = "xQZFormatException: CRC error (data is corrupt)";
    const std::string kLayers = "xQZFormatException: Invalid format (invalid composite stream format)";
    const std::string kNoRandom = "xQZException: Random access not support by stream";

    std::string fileWith(const std::string& iBytes)
    {
        std::string path = QVR::Test::makeTempDir() + "/stream.bin";
        QVR::Test::writeWholeFile(path, iBytes);
        return path;
    }

    // Moves the stream: its position is left behind the last byte read, which several tests rely
    // on for their next step.
    std::string readFrom(iKofraInputStream& iStream, int64_t iPosition, int64_t iCount)
    {
        std::string bytes(static_cast<size_t>(iCount), '\0');
        iStream.seek(iPosition);
        iStream.read(iCount, bytes.data());
        return bytes;
    }

    // A layered stream stored as a whole file, read through a window as archive entries are.
    struct cLayeredFile
    {
        explicit cLayeredFile(const std::string& iStored)
            : fOpened(fileWith(iStored)), fWindow(*fOpened.fStream, 0, fOpened.fStream->getSize()), fStream(fWindow)
        {
        }
        // Members are built in this order and destroyed in reverse. The window is made over the
        // opened file and the layered stream over the window, so changing the order would use a
        // member before it exists.
        cOpenedFile fOpened;
        cKofraPartialInputStream fWindow;
        cKofraCompositeInputStream fStream;
    };
}

TEST(KofraFileStream, BoundsOfSeekReadAndReadAt)
{
    cOpenedFile opened(fileWith("0123456789"));
    iKofraInputStream& file = *opened.fStream;
    // Shared by the calls below. The huge and negative counts must be refused before anything is
    // copied, as only 16 bytes fit.
    char buffer[16] = {};
    struct cCase
    {
        const char* fWhat;
        std::function<void()> fCall;
        std::string fExpected;
    };
    // Position 10 is a valid place to stand in a file of 10 bytes, but nothing can be read there.
    // With kMax, position plus count would overflow, so the bound has to be tested without that
    // sum.
    const cCase cases[] = {
        {"seek before the start", [&] { file.seek(-1); }, kFileSeek},
        {"seek past the end", [&] { file.seek(11); }, kFileSeek},
        {"seek to the end, read 0", [&] { file.seek(10), file.read(0, buffer); }, "no failure"},
        {"seek to the end, read 1", [&] { file.seek(10), file.read(1, buffer); }, kFileEnd},
        {"readAt across the end", [&] { file.readAt(8, 3, buffer); }, kFileEnd},
        {"readAt at a huge position", [&] { file.readAt(kMax, 1, buffer); }, kFileEnd},
        {"readAt of a huge count", [&] { file.readAt(1, kMax, buffer); }, kFileEnd},
        {"readAt of a negative count", [&] { file.readAt(1, -1, buffer); }, kFileEnd},
        {"readAt before the start", [&] { file.readAt(-1, 1, buffer); }, kFileEnd},
    };
    for (const cCase& oneCase : cases)
        EXPECT_EQ(oneCase.fExpected, failureOf(oneCase.fCall)) << oneCase.fWhat;

    // Gives the position a known value, as the cases above have moved it. After readAt it must
    // still be 2.
    file.seek(2);
    EXPECT_EQ(4, file.readAt(3, 4, buffer));
    EXPECT_EQ("3456", std::string(buffer, 4));
    EXPECT_EQ(2, file.getPosition()) << "readAt leaves the position alone";
    EXPECT_EQ("23", readFrom(file, 2, 2));
    EXPECT_EQ(4, file.getPosition());
    EXPECT_EQ(10, file.getSize());
}

TEST(KofraFileStream, EveryThreadHasItsOwnPosition)
{
    const std::string bytes = patternBytes(1 << 16);
    cOpenedFile opened(fileWith(bytes));
    iKofraInputStream& file = *opened.fStream;
    // Moves this thread's position away from 0, so a new thread that took it over would be
    // noticed.
    file.seek(100);

    std::atomic<int> mismatches{0};
    auto reader = [&](int64_t iStart) {
        if (file.getPosition() != 0)
            ++mismatches;  // a thread starts at 0 whatever others did
        for (int round = 0; round < 2000; ++round)
        {
            // The modulus keeps position + 16 inside the 65,536 bytes, so a failed comparison
            // can't come from the end of the file.
            const int64_t position = (iStart + round * 7) % 60000;
            file.seek(position);
            char chunk[16];
            file.read(16, chunk);
            if (std::string(chunk, 16) != bytes.substr(static_cast<size_t>(position), 16) ||
                file.getPosition() != position + 16)
                ++mismatches;
        }
    };
    // The starts are 30,000 apart and the ranges read never meet. If the threads shared a
    // position, one would get bytes from the other's range.
    std::thread first(reader, 0), second(reader, 30000);
    first.join();
    second.join();
    EXPECT_EQ(0, mismatches.load());
    // Still where it was put before the threads ran, although both moved theirs thousands of
    // times.
    EXPECT_EQ(100, file.getPosition());
}

TEST(KofraWindow, RangeBoundsAndSharedPosition)
{
    cOpenedFile opened(fileWith("0123456789"));
    iKofraInputStream& file = *opened.fStream;
    // The parent has 10 bytes. A window is checked when it is made, so a bad range fails here and
    // not at the first read.
    EXPECT_EQ(kSeek, failureOf([&] { cKofraPartialInputStream(file, 0, -1); }));
    EXPECT_EQ(kSeek, failureOf([&] { cKofraPartialInputStream(file, 8, 3); })) << "past the parent's end";
    EXPECT_EQ(kSeek, failureOf([&] { cKofraPartialInputStream(file, -4, 2); }));
    EXPECT_EQ(kSeek, failureOf([&] { cKofraPartialInputStream(file, kMax, kMax); })) << "offset + size overflows";

    cKofraPartialInputStream window(file, 2, 5);  // "23456"
    EXPECT_EQ(0, window.getPosition());
    // Making the window has moved the file to the window's start, which is why the window stands
    // at 0 without a seek.
    EXPECT_EQ(2, window.getFilePosition());
    EXPECT_EQ("345", readFrom(window, 1, 3));
    EXPECT_EQ(4, window.getPosition());
    char buffer[8];
    // The window stands at 4 of 5, so one byte is left. The file has more bytes after it, but a
    // window must not give them out.
    EXPECT_EQ(kDataEnd, failureOf([&] { window.read(2, buffer); }));
    EXPECT_EQ(kSeek, failureOf([&] { window.seek(6); }));
    EXPECT_EQ(kDataEnd, failureOf([&] { window.readAt(3, 3, buffer); }));
    window.readAt(3, 2, buffer);
    EXPECT_EQ("56", std::string(buffer, 2));

    // Windows over one stream share the thread's position in it.
    cKofraPartialInputStream other(file, 6, 4);  // "6789", moves the file to 6
    // A window's position is the file's position less the window's start, here 6 - 2 = 4.
    EXPECT_EQ(4, window.getPosition());
    EXPECT_EQ("6", readFrom(other, 0, 1));
    // The file at 1 puts the window at -1. The byte exists in the file, but it lies outside the
    // window and must be refused.
    EXPECT_EQ(kDataEnd, failureOf([&] { file.seek(1), window.read(1, buffer); })) << "parent moved before the window";
}

TEST(KofraLayers, EveryLayerStringReadsBackTheContent)
{
    const std::string content = patternBytes(200000, 7);  // several set-up pieces of 64 KiB
    // The order of letters matters: "xC" takes the CRC of the scrambled bytes, while "Cx"
    // scrambles the CRC along with the content. The reader has to undo the last letter first.
    for (const std::string layers : {"", "C", "c", "x", "xC", "Cx", "xc", "CC"})
    {
        const std::string stored = layered(layers, content);
        cLayeredFile file(stored);
        EXPECT_EQ(static_cast<int64_t>(content.size()), file.fStream.getSize()) << layers;
        EXPECT_EQ(content, readFrom(file.fStream, 0, file.fStream.getSize())) << layers;
        if (layers.find('x') != std::string::npos)
        {
            // Looks for 64 bytes of the content in the stored bytes. Without this, a scrambling
            // that changed nothing would still pass the comparison above.
            EXPECT_EQ(std::string::npos, stored.find(content.substr(1000, 64))) << "stored scrambled: " << layers;
        }
        // Reading again from the middle, after the whole content was read once.
        EXPECT_EQ(content.substr(123457, 9000), readFrom(file.fStream, 123457, 9000)) << layers;
    }
}

TEST(KofraLayers, ForwardSeekOnEndCheckedLayerStillVerifiesEveryByte)
{
    const std::string content = patternBytes(150000, 3);
    for (const std::string layers : {"c", "xc"})
    {
        // The read covers 100,000 to 150,000 and so reaches the end, where the CRC is compared. It
        // can match only if the skipped bytes were counted too.
        cLayeredFile good(layered(layers, content));
        EXPECT_EQ(content.substr(100000), readFrom(good.fStream, 100000, 50000)) << layers;

        std::string stored = layered(layers, content);
        // A third of the way in is about byte 50,000 of the content, well before the seek target
        // 149,900. The 100 bytes asked for are themselves intact.
        stored[stored.size() / 3] ^= 0x40;  // in bytes the reader skips over
        cLayeredFile bad(stored);
        char buffer[100];
        EXPECT_EQ(kCrc, failureOf([&] { bad.fStream.seek(149900), bad.fStream.read(100, buffer); })) << layers;
    }
}

TEST(KofraLayers, BadCrcFailsAtSetUpOrAtTheEnd)
{
    std::string stored = layered("C", "some content");
    // Changes the last byte of the stored CRC and leaves the content as it was.
    stored.back() ^= 1;
    cLayeredFile checkedAtSetUp(stored);
    // Asking for the size is enough to fail: with 'C' the whole content is verified before the
    // first answer is given.
    EXPECT_EQ(kCrc, failureOf([&] { checkedAtSetUp.fStream.getSize(); })) << "first operation";
    EXPECT_EQ(kCrc, failureOf([&] { checkedAtSetUp.fStream.getSize(); })) << "and every later one";

    // 'C' and 'c' store the same bytes, so changing the letter alone moves the check from set-up
    // to the end. The CRC stays wrong.
    stored[0] = 'c';
    cLayeredFile checkedAtEnd(stored);
    EXPECT_EQ(12, checkedAtEnd.fStream.getSize());
    // Eight of the 12 bytes are handed out although the CRC is wrong, because the end has not been
    // reached. A caller of a 'c' stream can rely on the content only after reading to its end.
    EXPECT_EQ("some con", readFrom(checkedAtEnd.fStream, 0, 8));
    char buffer[4];
    EXPECT_EQ(kCrc, failureOf([&] { checkedAtEnd.fStream.read(4, buffer); })) << "the read that reaches the end";
    // Seeking back to bytes that were readable before must not help: the failure stays with the
    // stream.
    EXPECT_EQ(kCrc, failureOf([&] { readFrom(checkedAtEnd.fStream, 0, 2); })) << "corrupt bytes are not read again";
}

TEST(KofraLayers, DamagedLayerStrings)
{
    struct cCase
    {
        const char* fWhat;
        std::string fStored;
        std::string fExpected;
    };
    // "CCC" runs to the end of the window in search of the NUL. In the last case the CRC needs 4
    // bytes and only 3 are there, which would leave a content of negative size.
    const cCase cases[] = {
        {"unknown letter", std::string("Q\0abc", 5), kLayers},
        {"letters without a NUL", "CCC", kDataEnd},
        {"empty window", "", kDataEnd},
        {"a stack of 17 layers", std::string(17, 'x') + std::string(1, '\0') + "abc", kLayers},
        {"CRC layer over 3 bytes", std::string("C\0abc", 5), kSeek},
    };
    for (const cCase& oneCase : cases)
    {
        // Made outside failureOf, so building the stream must not throw. The layer string is
        // judged at the first operation, here getSize.
        cLayeredFile file(oneCase.fStored);
        EXPECT_EQ(oneCase.fExpected, failureOf([&] { file.fStream.getSize(); })) << oneCase.fWhat;
    }
    cLayeredFile empty(layered("C", ""));
    EXPECT_EQ(0, empty.fStream.getSize()) << "a CRC layer over exactly 4 bytes is empty";
    cLayeredFile plain(layered("", "abc"));
    EXPECT_EQ("abc", readFrom(plain.fStream, 0, 3));
}

TEST(KofraLayers, RandomAccessOnlyWhereEveryByteIsVerifiedOrPlain)
{
    const std::string content = "random access content";
    char buffer[6] = {};
    struct cCase
    {
        std::string fLayers;
        std::string fExpected;
    };
    // "xC" is refused although its CRC is verified at set-up: the scrambled layer on its own rules
    // out random access.
    for (const cCase& oneCase : {cCase{"", "no failure"}, cCase{"C", "no failure"}, cCase{"c", kNoRandom},
                                 cCase{"x", kNoRandom}, cCase{"xC", kNoRandom}})
    {
        // A new stream for each case, so that no earlier read can have passed the end check of
        // 'c'.
        cLayeredFile file(layered(oneCase.fLayers, content));
        EXPECT_EQ(oneCase.fExpected, failureOf([&] { file.fStream.readAt(7, 6, buffer); })) << oneCase.fLayers;
        // A refused readAt must leave the stream usable.
        EXPECT_EQ("access", readFrom(file.fStream, 7, 6)) << "seek then read works: " << oneCase.fLayers;
    }
    cLayeredFile endChecked(layered("c", content));
    // Reading to the end passes the CRC check, and from then on the same 'c' stream allows the
    // readAt that was refused above.
    readFrom(endChecked.fStream, 0, static_cast<int64_t>(content.size()));
    endChecked.fStream.readAt(7, 6, buffer);
    EXPECT_EQ("access", std::string(buffer, 6)) << "once the end check has passed";
}

TEST(KofraLayers, TwoThreadsReadAtOneVerifiedStream)
{
    const std::string content = patternBytes(1 << 18, 11);
    for (const std::string layers : {"", "C"})
    {
        // No call is made on the stream before the threads start, so its set-up happens while both
        // are running.
        cLayeredFile file(layered(layers, content));
        std::atomic<int> mismatches{0};
        auto reader = [&](int64_t iStart) {
            std::string chunk(4096, '\0');
            // Each thread takes every second block of 4,096 bytes. With starts 0 and 4,096 the two
            // together cover the whole content.
            for (int64_t position = iStart; position + 4096 <= static_cast<int64_t>(content.size()); position += 8192)
            {
                file.fStream.readAt(position, 4096, chunk.data());
                if (chunk != content.substr(static_cast<size_t>(position), 4096))
                    ++mismatches;
            }
        };
        std::thread first(reader, 0), second(reader, 4096);  // both may make the first call
        first.join();
        second.join();
        EXPECT_EQ(0, mismatches.load()) << layers;
    }
}

TEST(KofraScramble, PiecesAtAnyOffsetGiveTheKeyStreamOfTheirPositions)
{
    // Byte p of the stream is XORed with byte p % 4 of the key of word p / 4, whatever the pieces.
    std::string plain(1000, '\0');
    for (size_t k = 0; k < plain.size(); ++k)
        plain[k] = static_cast<char>(k * 7 + 3);
    std::string expected = plain;
    // Calculated one byte at a time from the key words, as the reference for the pieces below. The
    // low byte of a word comes first: byte 5 uses bits 8 to 15 of word 1.
    for (size_t p = 0; p < expected.size(); ++p)
        expected[p] = static_cast<char>(static_cast<uint8_t>(expected[p]) ^
                                        static_cast<uint8_t>(Kofra::scrambleState(p / 4) >> (8 * (p % 4))));

    // This is 2^34 - 6, byte 2 of word 2^32 - 2. The first 6 bytes use the last two indexes that
    // fit in 32 bits; from the seventh on the index is 2^32, which a 32-bit variable would turn
    // into 0.
    const int64_t base = (int64_t{1} << 32) * 4 - 6;  // word indexes past 32 bits
    // Zero bytes XORed with the key give the key itself, so the result can be compared with the
    // key words directly.
    std::string far(40, '\0');
    Kofra::scramble(base, reinterpret_cast<uint8_t*>(far.data()), far.size());
    for (size_t k = 0; k < far.size(); ++k)
    {
        const uint64_t p = static_cast<uint64_t>(base) + k;
        ASSERT_EQ(static_cast<uint8_t>(far[k]), static_cast<uint8_t>(Kofra::scrambleState(p / 4) >> (8 * (p % 4)))) << k;
    }

    // Sizes that are not multiples of 4 make pieces begin inside a word: with 5, the second piece
    // starts at byte 1 of word 1.
    for (const size_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 13u, 64u, 999u, 1000u})
    {
        std::string bytes = plain;
        for (size_t at = 0; at < bytes.size(); at += piece)
        {
            // The last piece may be shorter: with 13, 76 pieces cover 988 bytes and 12 are left.
            const size_t count = std::min(piece, bytes.size() - at);
            Kofra::scramble(static_cast<int64_t>(at), reinterpret_cast<uint8_t*>(&bytes[at]), count);
        }
        EXPECT_EQ(bytes, expected) << "pieces of " << piece;
        // Done in one call, so it also shows that the pieces of the way there need not match those
        // of the way back.
        Kofra::scramble(0, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(bytes, plain) << "scrambling twice gives the bytes back";
    }
}
