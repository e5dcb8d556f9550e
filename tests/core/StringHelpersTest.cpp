// String and encoding helpers: numbers, hex, encodings, normalisation, comparison, hashing, editing.

#include "platform/common/StringUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstring>
#include <string>
#include <vector>

// The result says whether the whole text was a number, yet the value is written even when the
// answer is false: "12abc" gives false and 12, "" gives false and 0. A leading blank is accepted,
// a trailing one is not. A number too large for an int still counts as parsed and is clamped to
// INT_MAX or INT_MIN.
TEST(StringHelpers, ParseIntNeedsTheWholeText)
{
    struct tCase
    {
        const char* fText;
        bool fResult;
        int fValue;
    };
    const tCase cases[] = {
        {"42", true, 42},       {"-7", true, -7},      {"+3", true, 3},
        {" 15", true, 15},      {"12abc", false, 12},  {"", false, 0},
        {"abc", false, 0},      {"12 ", false, 12},    {"99999999999", true, INT_MAX},
        {"-99999999999", true, INT_MIN},
    };
    for (const tCase& c : cases)
    {
        // Starting at -1, a value no case expects, shows that parseInt writes its output even for
        // "" and "abc", where 0 is expected.
        int value = -1;
        EXPECT_EQ(parseInt(c.fText, value), c.fResult) << c.fText;
        EXPECT_EQ(value, c.fValue) << c.fText;
        // The std::string overload is held only to the same result; its value is not compared
        // here.
        int fromString = -1;
        EXPECT_EQ(parseInt(std::string(c.fText), fromString), c.fResult) << c.fText;
    }
}

// Same contract as parseInt: "1.5x" returns false but still leaves 1.5 in the output, and
// exponents such as "-2e3" belong to the number.
TEST(StringHelpers, ParseDoubleNeedsTheWholeText)
{
    struct tCase
    {
        const char* fText;
        bool fResult;
        double fValue;
    };
    const tCase cases[] = {
        {"1.5", true, 1.5}, {"-2e3", true, -2000.0}, {" 0.25", true, 0.25}, {"1.5x", false, 1.5}, {"", false, 0.0},
    };
    for (const tCase& c : cases)
    {
        double value = -1;
        EXPECT_EQ(parseDouble(c.fText, value), c.fResult) << c.fText;
        EXPECT_DOUBLE_EQ(value, c.fValue) << c.fText;
    }
}

TEST(StringHelpers, ParseDoubleIgnoresTheProcessLocale)
{
    // With a null name setlocale only queries. The name is copied into a string because a later
    // setlocale call may overwrite the storage it points to.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    const char* commaLocale = nullptr;
    // Systems spell the same locale differently, so the first name that can be set wins and stays
    // active for the parse below. If none is installed the pointer stays null and the locale is
    // unchanged, so skipping needs no restore.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
        if ((commaLocale = std::setlocale(LC_NUMERIC, name)) != nullptr)
            break;
    if (commaLocale == nullptr)
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    double value = 0;
    // Under a decimal comma, a parser that follows the locale would stop at the dot and see 2 with
    // ".5" left over. The result is kept in a variable so that the locale is put back before
    // anything is checked.
    const bool parsed = parseDouble("2.5", value);
    // The locale belongs to the whole process, so leaving it changed would reach the tests that
    // run afterwards.
    std::setlocale(LC_NUMERIC, previous.c_str());
    EXPECT_TRUE(parsed);
    EXPECT_DOUBLE_EQ(value, 2.5);
}

// The digit count sets the exact length of the text. The value is sign-extended and its lowest
// digits are written: 0x0ABC with 2 digits loses the a and gives "bc", 255 with 4 is padded to
// "00ff", and -1 keeps giving f even at 18 digits, beyond the width of 64 bits.
TEST(StringHelpers, ToHexStringTakesDigitsOfTheSignExtendedValue)
{
    struct tCase
    {
        int32_t fValue;
        int fDigits;
        const char* fText;
    };
    const tCase cases[] = {
        {255, 4, "00ff"},
        {-1, 10, "ffffffffff"},
        {0x12345678, 8, "12345678"},
        {0x0ABC, 2, "bc"},
        {-2, 16, "fffffffffffffffe"},
        {-1, 18, "ffffffffffffffffff"},
        {0x7FFFFFFF, 10, "007fffffff"},
        {5, 0, ""},
    };
    for (const tCase& c : cases)
        EXPECT_EQ(toHexString(c.fValue, c.fDigits), c.fText) << c.fValue << " with " << c.fDigits;
}

// Each of the three low bytes is added to '0' to make one character, so 0x0A becomes ':' and 0x0B
// becomes ';'. The top byte is left out: the 0xFF in the last case does not show in the text.
TEST(StringHelpers, VersionToStringWritesOneCharacterPerPart)
{
    EXPECT_EQ(versionToString(0x010203), "1.2.3");
    EXPECT_EQ(versionToString(0x040006), "4.0.6");
    EXPECT_EQ(versionToString(0xFF0A0B00), ":.;.0");  // parts above 9 give the characters after '9'
}

// Bytes are widened as signed values cut to 16 bits, not decoded as Latin-1: 0xE9 becomes 0xFFE9,
// while 0x7F, the highest positive one, stays 0x7F. Narrowing gets the byte back from the low half
// of the unit.
TEST(StringHelpers, WidenAndNarrowGiveSixteenBitUnits)
{
    const std::wstring wide = widenString("A\xE9\x7F\x80");
    ASSERT_EQ(wide.size(), 4u);
    EXPECT_EQ(static_cast<uint32_t>(wide[0]), 0x41u);
    EXPECT_EQ(static_cast<uint32_t>(wide[1]), 0xFFE9u);
    EXPECT_EQ(static_cast<uint32_t>(wide[2]), 0x7Fu);
    EXPECT_EQ(static_cast<uint32_t>(wide[3]), 0xFF80u);
    EXPECT_EQ(narrowString(wide), "A\xE9\x7F\x80");

    std::string allBytes;
    // Every byte value except NUL makes the round trip, so both the plain and the sign-extended
    // half are covered.
    for (int byte = 1; byte < 256; ++byte)
        allBytes += static_cast<char>(byte);
    EXPECT_EQ(narrowString(widenString(allBytes)), allBytes);
}

// One wide character holds one code point, so the 14 bytes become 8 characters, with the accented
// letter at 3, the snowman at 5 and the clef at 7. The clef, 0x1D11E, fits one element only where
// wchar_t has 32 bits. utf8Length counts code points too, not bytes.
TEST(StringHelpers, Utf8AndWideRoundTripThroughCodePoints)
{
    const std::string utf8 = "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9D\x84\x9E";  // e-acute, snowman, G clef
    const std::wstring wide = utf8ToWide(utf8);
    ASSERT_EQ(wide.size(), 8u);
    EXPECT_EQ(static_cast<uint32_t>(wide[3]), 0xE9u);
    EXPECT_EQ(static_cast<uint32_t>(wide[5]), 0x2603u);
    EXPECT_EQ(static_cast<uint32_t>(wide[7]), 0x1D11Eu);
    EXPECT_EQ(ConvertToUTF8(wide), utf8);
    EXPECT_EQ(wideToUtf8(wide), utf8);
    EXPECT_EQ(utf8ToWide(utf8.c_str()), wide);
    EXPECT_EQ(utf8Length(utf8.c_str()), 8);
    EXPECT_EQ(ConvertToUTF8(L""), "");
}

// The limit counts characters without the terminator, so the target needs one element more: 511
// characters fill 0 to 510 and the zero goes to 511. A shorter text writes its own zero and leaves
// the rest of the target alone, as the untouched marker in element 3 shows.
TEST(StringHelpers, Utf32CopiesAreBoundedAndMasked)
{
    const std::wstring text(600, L'x');
    std::vector<uint32_t> units(512, 0xAAAAAAAA);
    copyToUtf32(text, 511, units.data());
    EXPECT_EQ(units[510], static_cast<uint32_t>('x'));
    EXPECT_EQ(units[511], 0u);

    std::vector<uint32_t> shortCopy(8, 0xAAAAAAAA);
    copyToUtf32(L"ab", 7, shortCopy.data());
    EXPECT_EQ(shortCopy[1], static_cast<uint32_t>('b'));
    EXPECT_EQ(shortCopy[2], 0u);
    EXPECT_EQ(shortCopy[3], 0xAAAAAAAAu);

    // The way back stops at the first zero, so 0x42 is not read, and keeps only the low 16 bits of
    // each unit: 0x1F600 comes out as 0xF600.
    const uint32_t wide[] = {0x41, 0x1F600, 0xE9, 0, 0x42};
    const std::wstring back = utf32ToWide(wide);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(static_cast<uint32_t>(back[1]), 0xF600u);
    EXPECT_EQ(static_cast<uint32_t>(back[2]), 0xE9u);
}

// The converter moves both the source and the target position, and on any failure leaves them just
// after the last complete character. In "cut sequence" the A is consumed and written, and the
// source stops at offset 1, where the unfinished sequence starts.
TEST(StringHelpers, ConvertUtf8ToUtf32Results)
{
    struct tCase
    {
        const char* fName;
        std::string fSource;
        // Room is counted in UTF-32 units, not bytes. With room for 1, the three-byte character
        // after the A is not consumed, so a caller could go on from there with a fresh target.
        size_t fTargetRoom;
        bool fLenient;
        eConversionResult fResult;
        size_t fSourceUsed;
        std::vector<uint32_t> fOutput;
    };
    const tCase cases[] = {
        {"ascii and two-byte", "A\xC3\xA9", 4, false, eConversionResult_ok, 3, {0x41, 0xE9}},
        {"four-byte", "\xF0\x9F\x98\x80", 4, false, eConversionResult_ok, 4, {0x1F600}},
        {"cut sequence", "A\xE2\x82", 4, false, eConversionResult_sourceExhausted, 1, {0x41}},
        {"target full", "AB", 1, false, eConversionResult_targetExhausted, 1, {0x41}},
        {"target full inside multibyte", "A\xE2\x82\xAC", 1, false, eConversionResult_targetExhausted, 1, {0x41}},
        {"overlong two-byte", "A\xC0\x80", 4, false, eConversionResult_sourceIllegal, 1, {0x41}},
        {"overlong three-byte", "\xE0\x9F\xBF", 4, false, eConversionResult_sourceIllegal, 0, {}},
        {"above the last code point", "\xF4\x90\x80\x80", 4, false, eConversionResult_sourceIllegal, 0, {}},
        {"lead byte above F4", "\xF5\x80\x80\x80", 4, false, eConversionResult_sourceIllegal, 0, {}},
        {"stray continuation", "\x80", 4, false, eConversionResult_sourceIllegal, 0, {}},
        {"non-continuation trailer", "\xED\x41\x80", 4, false, eConversionResult_sourceIllegal, 0, {}},
        {"non-continuation after F4", "\xF4\x41\x80\x80", 4, false, eConversionResult_sourceIllegal, 0, {}},
        // An encoded surrogate already fails the legality test (0xED allows at most 0x9F), lenient or not.
        {"surrogate, strict", "A\xED\xA0\x80", 4, false, eConversionResult_sourceIllegal, 1, {0x41}},
        {"surrogate, lenient", "A\xED\xA0\x80", 4, true, eConversionResult_sourceIllegal, 1, {0x41}},
        {"last code point below the surrogates", "\xED\x9F\xBF", 4, false, eConversionResult_ok, 3, {0xD7FF}},
    };
    for (const tCase& c : cases)
    {
        const auto* begin = reinterpret_cast<const uint8_t*>(c.fSource.data());
        // The source pointer and the cursor are changed by the call, so the start is kept apart to
        // measure how many bytes were used.
        const uint8_t* source = begin;
        std::vector<uint32_t> target(c.fTargetRoom, 0);
        uint32_t* cursor = target.data();
        const eConversionResult result =
            convertUtf8ToUtf32(source, begin + c.fSource.size(), cursor, target.data() + target.size(), c.fLenient);
        EXPECT_EQ(result, c.fResult) << c.fName;
        EXPECT_EQ(static_cast<size_t>(source - begin), c.fSourceUsed) << c.fName;
        // Only the units up to the cursor are compared, which leaves out the zeros that merely
        // fill the unused room.
        EXPECT_EQ(std::vector<uint32_t>(target.data(), cursor), c.fOutput) << c.fName;
    }
}

// Complete two- and three-byte sequences pass through unchanged, while stray or cut-off bytes are
// escaped one by one in lower-case hex. A four-byte sequence is escaped as well, even when
// complete. The character after a broken sequence is kept: "\xE9x" gives "%e9x".
TEST(StringHelpers, PercentEncodeKeepsCompleteShortSequencesOnly)
{
    struct tCase
    {
        std::string fBytes;
        // The count can cut a sequence: 3 bytes of "ab\xC3\xA9" end after the lead byte, which
        // gives "ab%c3". A NUL ends the text earlier than the count, as the last case shows.
        size_t fCount;
        const char* fEncoded;
    };
    const tCase cases[] = {
        {"Abc 1", 5, "Abc 1"},
        {"caf\xC3\xA9", 5, "caf\xC3\xA9"},
        {"\xE2\x82\xAC", 3, "\xE2\x82\xAC"},
        {"\xE9", 1, "%e9"},
        {"\xE9x", 2, "%e9x"},
        {"\x80\xBF", 2, "%80%bf"},
        {"\xE2\x82", 2, "%e2%82"},
        {"\xE2\x82x", 3, "%e2%82x"},
        {"\xF0\x9F\x98\x80", 4, "%f0%9f%98%80"},
        {"ab\xC3\xA9", 3, "ab%c3"},
        {std::string("a\0\xE9", 3), 3, "a"},
    };
    for (const tCase& c : cases)
        EXPECT_EQ(percentEncodeUtf8(c.fBytes.data(), c.fCount), c.fEncoded) << c.fEncoded;
}

// A base letter followed by a combining mark becomes one code point: e with U+0301 turns into
// U+00E9. Text that is already composed, such as the o with diaeresis here, and plain ASCII come
// back unchanged.
TEST(StringHelpers, NormalizeUtf8NfcComposes)
{
    EXPECT_EQ(normalizeUtf8Nfc("e\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(normalizeUtf8Nfc("A\xCC\x8A" "ngstr\xC3\xB6m"), "\xC3\x85ngstr\xC3\xB6m");
    EXPECT_EQ(normalizeUtf8Nfc("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");  // Hangul jamo to a syllable
    EXPECT_EQ(normalizeUtf8Nfc("plain"), "plain");
    EXPECT_EQ(normalizeUtf8Nfc(""), "");
}

TEST(StringHelpers, NarrowComparisonsFoldAsciiOnly)
{
    struct tCase
    {
        const char* fFirst;
        const char* fSecond;
        int fSign;
    };
    const tCase cases[] = {
        {"Hello", "hELLO", 0}, {"abc", "abcd", -1}, {"abcd", "ABC", 1}, {"b", "A", 1},
        {"", "", 0},           {"\xC9", "\xE9", -1},  // only A-Z fold
        {"\xE9", "a", -1},     // signed bytes: 0xE9 is below 'a'
    };
    // The table fixes only the direction of the order, so results are reduced to -1, 0 or 1.
    const auto sign = [](int iValue) { return (iValue > 0) - (iValue < 0); };
    for (const tCase& c : cases)
    {
        EXPECT_EQ(sign(compareNoCase(c.fFirst, c.fSecond)), c.fSign) << c.fFirst << " / " << c.fSecond;
        EXPECT_EQ(sign(strCompareNoCase(c.fFirst, c.fSecond)), c.fSign) << c.fFirst << " / " << c.fSecond;
    }
    // Here the exact value counts: the result is the difference of the first unequal characters,
    // -2 for this pair.
    EXPECT_EQ(compareNoCase("a", "c"), 'a' - 'c');
    EXPECT_EQ(toLowerAscii("ABC\xC9z"), "abc\xC9z");

    // A NUL inside a longer text does not make it equal to the shorter one.
    const std::pair<std::string, std::string> shorterFirst[] = {
        {"", std::string("\0\0xx", 4)}, {"a", std::string("A\0", 2)}, {std::string("a\0", 2), std::string("a\0\0", 3)}};
    // When one text is the start of the other after folding, length decides, and the order must
    // flip with the arguments. The strings are built with explicit lengths, since a plain literal
    // would end at its first NUL.
    for (const auto& [shorter, longer] : shorterFirst)
    {
        EXPECT_LT(compareNoCase(shorter, longer), 0) << longer.size();
        EXPECT_GT(compareNoCase(longer, shorter), 0) << longer.size();
    }
}

// Accented Latin, Greek and Cyrillic capitals match their small letters although the test sets no
// locale. A character without case, such as U+1F600, is ordered by its value.
TEST(StringHelpers, WideComparisonUsesALocaleFreeMapping)
{
    struct tCase
    {
        const wchar_t* fFirst;
        const wchar_t* fSecond;
        int fSign;
    };
    const tCase cases[] = {
        {L"\u00C9COLE", L"\u00E9cole", 0},
        {L"\u0391\u0392\u0393", L"\u03B1\u03B2\u03B3", 0},
        {L"\u0416", L"\u0436", 0},
        {L"Sample.KOFRA", L"sample.kofra", 0},
        {L"abc", L"ABCD", -1},
        {L"b", L"A", 1},
        {L"\U0001F600", L"a", 1},
    };
    const auto sign = [](int iValue) { return (iValue > 0) - (iValue < 0); };
    for (const tCase& c : cases)
    {
        EXPECT_EQ(sign(compareNoCaseWide(c.fFirst, c.fSecond)), c.fSign);
        EXPECT_EQ(sign(wcsCompareNoCase(c.fFirst, c.fSecond)), c.fSign);
    }
    // As in the narrow test, the length arguments keep the NULs inside the texts, and the shorter
    // text must come first.
    const std::pair<std::wstring, std::wstring> shorterFirst[] = {
        {L"", std::wstring(L"\0\0\0\0xxtxt", 9)}, {L"a", std::wstring(L"A\0", 2)}};
    for (const auto& [shorter, longer] : shorterFirst)
    {
        EXPECT_LT(compareNoCaseWide(shorter, longer), 0) << longer.size();
        EXPECT_GT(compareNoCaseWide(longer, shorter), 0) << longer.size();
    }
}

// Bytes are compared as unsigned here, so 0xE9 comes after 'a', the reverse of compareNoCase.
// Equal texts give false, as a strict ordering for sorted containers needs.
TEST(StringHelpers, LessCStringOrdersUnsignedBytes)
{
    EXPECT_TRUE(lessCString("a", "b"));
    EXPECT_FALSE(lessCString("b", "a"));
    EXPECT_FALSE(lessCString("same", "same"));
    EXPECT_TRUE(lessCString("", "a"));
    EXPECT_TRUE(lessCString("ab", "abc"));
    EXPECT_TRUE(lessCString("a", "\xE9"));
    EXPECT_FALSE(lessCString("\xE9", "a"));
}

// Up to 15 units, each step multiplies the hash by 37 and adds the next unit: "ab" gives 97 * 37 +
// 98 = 3687. From 16 units on the factor is 39 and only some units count; steps of 2 for 16 units
// and 5 for 40 both fit length / 8. The sum wraps at 32 bits, hence the negative values.
TEST(StringHelpers, HashWideStringOverSixteenBitUnits)
{
    EXPECT_EQ(hashWideString(L""), 0);
    EXPECT_EQ(hashWideString(L"a"), 97);
    EXPECT_EQ(hashWideString(L"ab"), 97 * 37 + 98);
    EXPECT_EQ(hashWideString(L"abcdefghijklmno"), -246183400);   // 15 units: every one, times 37
    EXPECT_EQ(hashWideString(L"abcdefghijklmnop"), -1760298840);  // 16 units: positions 0, 2, ... 14, times 39
    EXPECT_EQ(hashWideString(std::wstring(40, L'x')), 385565440);  // every fifth unit

    // A 16-unit text hashes only its even positions.
    std::wstring text = L"abcdefghijklmnop";
    const int32_t original = hashWideString(text);
    // Positions 1 and 15 are odd and so not sampled, which is why two different texts may share a
    // hash; position 14 below is the last one that counts.
    text[1] = L'Z';
    text[15] = L'Z';
    EXPECT_EQ(hashWideString(text), original);
    text[14] = L'Z';
    EXPECT_NE(hashWideString(text), original);

    // The units of the 16-bit form: a widened high byte, and a code point above U+FFFF as two surrogates.
    EXPECT_EQ(hashWideString(widenString("\xE9")), 0xFFE9);
    // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten,
    // 0x200, give 0xDE00. They are hashed as two units.
    EXPECT_EQ(hashWideString(L"\U0001F600"), 0xD83D * 37 + 0xDE00);
}

TEST(StringHelpers, Md5HexOfKnownTexts)
{
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // The overload with pointer and length must agree with the string one, and both must read past
    // the NUL: the digest differs from that of "a" alone.
    EXPECT_EQ(md5Hex(std::string("a\0b", 3)), md5Hex("a\0b", 3));
    EXPECT_NE(md5Hex(std::string("a\0b", 3)), md5Hex("a"));
}

// The search goes on after the inserted text, so replacing "a" by "aa" ends, and "aaaa" with "aa"
// to "a" gives "aa" rather than shrinking on to "a". An empty search text changes nothing. The
// copying form must give the same result as the one that edits in place.
TEST(StringHelpers, ReplaceAllNeverRescansReplacements)
{
    struct tCase
    {
        const char* fText;
        const char* fSearch;
        const char* fReplacement;
        const char* fResult;
    };
    const tCase cases[] = {
        {"aaa", "a", "aa", "aaaaaa"},
        {"abcabc", "bc", "X", "aXaX"},
        {"xyz", "q", "r", "xyz"},
        {"aaaa", "aa", "a", "aa"},
        {"abc", "", "X", "abc"},
    };
    for (const tCase& c : cases)
    {
        std::string text = c.fText;
        replaceAll(text, c.fSearch, c.fReplacement);
        EXPECT_EQ(text, c.fResult) << c.fText << " " << c.fSearch;
        EXPECT_EQ(replaceAllCopy(c.fText, c.fSearch, c.fReplacement), c.fResult);
    }
}

TEST(StringHelpers, EscapingAndQuoting)
{
    EXPECT_EQ(escapeSpacesAndPlus("a b+c"), "a%20b%2Bc");
    // An existing percent sign is left as it is, so text that already holds %20 is not escaped
    // twice.
    EXPECT_EQ(escapeSpacesAndPlus("%20+"), "%20%2B");

    // The input is two characters, a backslash and a quote. Each gets a backslash in front, and
    // the enclosing quotes bring the length to 2 * 2 + 2 = 6.
    const std::string quoted = quoteString("\\\"");
    EXPECT_EQ(quoted, "\"\\\\\\\"\"");
    EXPECT_EQ(quoted.size(), 6u);
    // The $1 must come out literally, not be taken for a reference in a replacement pattern.
    EXPECT_EQ(quoteString("C:\\dir\\a \"b\" $1"), "\"C:\\\\dir\\\\a \\\"b\\\" $1\"");
    EXPECT_EQ(quoteString(""), "\"\"");
}

// There is one piece more than there are delimiters, so even an empty text gives one empty piece.
// Delimiters are matched from the left: in "a--b---c" the first two of the three dashes split, and
// the third stays in "-c". An empty delimiter leaves the text whole.
TEST(StringHelpers, SplitStringKeepsEmptyPieces)
{
    struct tCase
    {
        const char* fText;
        const char* fDelimiter;
        std::vector<std::string> fPieces;
    };
    const tCase cases[] = {
        {"a,b", ",", {"a", "b"}},
        {"word,,other", ",", {"word", "", "other"}},
        {"", ",", {""}},
        {",a,", ",", {"", "a", ""}},
        {"whole", ",", {"whole"}},
        {"a--b---c", "--", {"a", "b", "-c"}},
        {"a|b", "", {"a|b"}},
    };
    for (const tCase& c : cases)
        EXPECT_EQ(splitString(c.fText, c.fDelimiter), c.fPieces) << c.fText;

    // The overload with an output vector appends, so what the vector held before stays in front.
    std::vector<std::string> pieces = {"kept"};
    splitString(pieces, "x|y", "|");
    EXPECT_EQ(pieces, (std::vector<std::string>{"kept", "x", "y"}));
}

// Only the space character is trimmed; a tab stays, and it also shields whatever lies behind it.
TEST(StringHelpers, TrimSpacesRemovesOnlyBlanks)
{
    struct tCase
    {
        const char* fText;
        const char* fTrimmed;
    };
    const tCase cases[] = {
        {"  two words  ", "two words"}, {"   ", ""}, {"", ""}, {"\tx ", "\tx"}, {"x", "x"},
    };
    for (const tCase& c : cases)
    {
        // The char overload edits the buffer in place, so each literal is copied first. A new case
        // must fit 32 bytes with its terminator.
        char buffer[32];
        std::strcpy(buffer, c.fText);
        trimSpaces(buffer);
        EXPECT_STREQ(buffer, c.fTrimmed) << '"' << c.fText << '"';
        std::string text = c.fText;
        trimSpaces(text);
        EXPECT_EQ(text, c.fTrimmed);
    }
}
