// Bounded byte readers and writers, and the token and line scanners.

#include "platform/common/StringReadWrite.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "TestSupport.h"

// Each reader stores the value and returns the position after the bytes it took, so calls can be
// chained. The bytes 78 56 34 12 read as 0x12345678 in little-endian order and as 0x78563412 in
// big-endian order.
TEST(StringReadWrite, ReadsBothByteOrders)
{
    const uint8_t data[] = {0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x90, 0x01};
    const uint8_t* end = data + sizeof data;

    uint32_t value = 0;
    EXPECT_EQ(readUInt32LE(data, end, value), data + 4);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(readUInt32BE(data, end, value), data + 4);
    EXPECT_EQ(value, 0x78563412u);

    uint64_t wide = 0;
    EXPECT_EQ(readUInt64LE(data, end, wide), data + 8);
    EXPECT_EQ(wide, 0x90ABCDEF12345678ull);

    // Exactly enough bytes left is enough.
    EXPECT_EQ(readUInt32LE(data + 5, end, value), end);
    // The last four bytes are CD AB 90 01, lowest first.
    EXPECT_EQ(value, 0x0190ABCDu);
}

TEST(StringReadWrite, WritesLittleEndian)
{
    uint8_t buffer[6] = {};
    // The write starts one byte in and ends one byte early, so the zeros on both sides show that
    // nothing outside the four bytes is touched.
    EXPECT_EQ(writeUInt32LE(buffer + 1, buffer + 5, 0xA1B2C3D4u), buffer + 5);
    const uint8_t expected[6] = {0x00, 0xD4, 0xC3, 0xB2, 0xA1, 0x00};
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof buffer), 0);

    uint32_t back = 0;
    readUInt32LE(buffer + 1, buffer + 5, back);
    EXPECT_EQ(back, 0xA1B2C3D4u);
}

// The bounds check has to come before any change: after a throw, the output values, the data and
// the caller's position must all be as they were. Each case offers one byte too few, or none at
// all.
TEST(StringReadWrite, PassingTheEndThrowsAndChangesNothing)
{
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct tCase
    {
        const char* fName;
        size_t fAvailable;
        // The common pointer type lets readers and the writer share one table, though they return
        // different pointer types.
        std::function<const void*(const uint8_t*)> fCall;
    };
    uint32_t value32 = 0xDEADBEEF;
    uint64_t value64 = 0xDEADBEEFDEADBEEFull;
    const tCase cases[] = {
        {"readUInt32LE", 3, [&](const uint8_t* iEnd) { return readUInt32LE(data, iEnd, value32); }},
        {"readUInt32BE", 3, [&](const uint8_t* iEnd) { return readUInt32BE(data, iEnd, value32); }},
        {"readUInt64LE", 7, [&](const uint8_t* iEnd) { return readUInt64LE(data, iEnd, value64); }},
        {"readUInt32LE at the end", 0, [&](const uint8_t* iEnd) { return readUInt32LE(data, iEnd, value32); }},
        {"writeUInt32LE", 3, [&](const uint8_t* iEnd) { return writeUInt32LE(data, iEnd, 0u); }},
    };
    for (const tCase& c : cases)
    {
        const void* cursor = data;
        try
        {
            // The assignment happens only if the call returns, so after a throw the cursor still
            // points to the start.
            cursor = c.fCall(data + c.fAvailable);
            ADD_FAILURE() << c.fName << " did not throw";
        }
        catch (const xEOFException& e)
        {
            EXPECT_STREQ(e.what(), "End of file error") << c.fName;
        }
        EXPECT_EQ(cursor, data) << c.fName;
        EXPECT_EQ(value32, 0xDEADBEEFu) << c.fName;
        EXPECT_EQ(value64, 0xDEADBEEFDEADBEEFull) << c.fName;
        const uint8_t original[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(std::memcmp(data, original, sizeof data), 0) << c.fName;
    }
}

TEST(StringReadWrite, EndOfDataReportNamesTheReaderSite)
{
    QVR::Test::cCapturedLog log;
    const uint8_t data[2] = {};
    uint32_t value = 0;
    EXPECT_THROW(readUInt32LE(data, data + 2, value), xEOFException);
    const std::vector<std::string> lines = log.lines();
    size_t site = lines.size();
    // The index equal to the number of lines means "not found"; the loop ends at the first match.
    for (size_t i = 0; i < lines.size() && site == lines.size(); ++i)
        if (lines[i].find("Exception xEOFException() thrown at ") != std::string::npos)
            site = i;
    ASSERT_LT(site, lines.size()) << log.text();
    // The expected text contains the line number in the header, so moving the throwing code there
    // means changing this string too.
    EXPECT_NE(lines[site].find("source/platform/common/StringReadWrite.h:32"), std::string::npos) << lines[site];
    ASSERT_LT(site + 1, lines.size());
    EXPECT_NE(lines[site + 1].find("traceStack"), std::string::npos) << lines[site + 1];
}

// The token replaces the previous content, and the returned pointer stands on the delimiter, not
// behind it, so the caller has to step over it. With no delimiters the token runs to the end.
TEST(StringReadWrite, ReadTokenStopsAtAnyDelimiterOrTheEnd)
{
    struct tCase
    {
        const char* fText;
        const char* fDelimiters;
        const char* fToken;
        size_t fStop;
    };
    const tCase cases[] = {
        {"abc def", " ", "abc", 3},
        {"key=value;x", "=;", "key", 3},
        {"no-delimiter", ",", "no-delimiter", 12},
        {",lead", ",", "", 0},
        {"", ",", "", 0},
        {"any", "", "any", 3},
    };
    for (const tCase& c : cases)
    {
        std::string token = "previous";
        const char* stop = readToken(c.fText, token, c.fDelimiters);
        EXPECT_EQ(token, c.fToken) << c.fText;
        EXPECT_EQ(static_cast<size_t>(stop - c.fText), c.fStop) << c.fText;
    }
}

// CR LF counts as one break, but LF CR does not: "ab\n\rcd" goes on at the CR, offset 3. Ctrl-Z
// (0x1A) also ends a line, and without any break the result is the end of the text.
TEST(StringReadWrite, SkipLineHandlesEveryBreak)
{
    struct tCase
    {
        const char* fText;
        size_t fNext;
    };
    // The literal after \x1a is split because c and d are hex digits and would otherwise become
    // part of the escape.
    const tCase cases[] = {
        {"ab\r\ncd", 4}, {"ab\ncd", 3},    {"ab\rcd", 3}, {"ab\x1a" "cd", 3}, {"ab\n\rcd", 3},
        {"\r\r\n", 1},   {"\x1a\n", 1},    {"ab", 2},     {"", 0},
    };
    for (const tCase& c : cases)
        EXPECT_EQ(static_cast<size_t>(skipLine(c.fText) - c.fText), c.fNext) << '"' << c.fText << '"';
}
