/*
 * Converts, compares, hashes and rewrites byte, wide and UTF-32 text through free functions that
 * keep no changing state between calls. The parsing and case-insensitive comparing overloads meet
 * in shared helpers, so C strings and std::string objects follow the same rules. UTF-8 is decoded
 * by JUCE, by ICU for normalisation, and by a table-driven decoder that reports how far it came,
 * while percent-encoding looks only at the shape of sequences. The hash first reduces wide text to
 * 16-bit units so that its result does not depend on the width of wchar_t.
 */
#include "StringUtils.h"

#include "Exceptions.h"
#include "platform/os/ClassicLocale.h"

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

// ---- Numbers and hexadecimal text

bool parseInt(const char* iText, int& oValue)
{
    char* end = nullptr;
    const long value = std::strtol(iText, &end, 10);
    // Saturate like a 32-bit long, so out-of-range texts give the same value on every platform.
    oValue = static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
    // strtol leaves end at iText when it finds no digits, so "" and "abc" store 0 and return
    // false. "12x" stores 12 and returns false as well. Leading white space is accepted, trailing
    // white space is not.
    return end != iText && *end == '\0';
}

// Going through c_str() means that an embedded NUL ends the number and whatever follows it is not
// looked at.
bool parseInt(const std::string& iText, int& oValue) { return parseInt(iText.c_str(), oValue); }

bool parseDouble(const char* iText, double& oValue)
{
    char* end = nullptr;
    oValue = QVR::OS::parseDoubleClassic(iText, &end);
    return end != iText && *end == '\0';
}

bool parseDouble(const std::string& iText, double& oValue) { return parseDouble(iText.c_str(), oValue); }

std::string toHexString(int32_t iValue, int iDigitCount)
{
    static const char kDigits[] = "0123456789abcdef";
    const int64_t extended = iValue;
    std::string text;
    // The count cuts or pads: 0x1234 with 2 digits gives "34", 0x1A with 4 gives "001a", and -1
    // with 4 gives "ffff". A count of 0 or less gives an empty text.
    for (int digit = iDigitCount - 1; digit >= 0; --digit)
    {
        // Digits beyond bit 63 repeat the sign, which a shift by 63 gives.
        const int shift = std::min(digit * 4, 63);
        text += kDigits[(extended >> shift) & 0xF];
    }
    return text;
}

std::string versionToString(uint32_t iPackedVersion)
{
    std::string text;
    // 0x00010203 gives "1.2.3"; bits 24-31 do not reach the text.
    text += static_cast<char>('0' + ((iPackedVersion >> 16) & 0xFF));
    text += '.';
    text += static_cast<char>('0' + ((iPackedVersion >> 8) & 0xFF));
    text += '.';
    text += static_cast<char>('0' + (iPackedVersion & 0xFF));
    return text;
}

// ---- Encodings

std::wstring utf8ToWide(const char* iUtf8)
{
    if (iUtf8 == nullptr)
        return std::wstring();
    // The pointer belongs to the temporary juce::String, which lives until the end of this
    // statement, so the returned wstring has copied the characters by then.
    return juce::String::fromUTF8(iUtf8).toWideCharPointer();
}

std::wstring utf8ToWide(const std::string& iUtf8)
{
    // The length spares the input a terminator, but the result is built from a null-terminated
    // pointer and so ends at an embedded NUL.
    return juce::String::fromUTF8(iUtf8.data(), static_cast<int>(iUtf8.size())).toWideCharPointer();
}

std::string ConvertToUTF8(const std::wstring& iWide)
{
    // The cast below reads wchar_t units as 32-bit characters. With a 16-bit wchar_t it would run
    // past the end of the text, so such a build has to fail here.
    static_assert(sizeof(wchar_t) == 4, "wide text holds code points here");
    const auto* begin = reinterpret_cast<const juce::juce_wchar*>(iWide.data());
    return juce::String(juce::CharPointer_UTF32(begin), juce::CharPointer_UTF32(begin + iWide.size()))
        .toStdString();
}

std::string juceStringToStd(const juce::String& iText) { return iText.toStdString(); }

int utf8Length(const char* iUtf8) { return iUtf8 == nullptr ? 0 : juce::String::fromUTF8(iUtf8).length(); }

std::string narrowString(const std::wstring& iWide)
{
    std::string text;
    text.reserve(iWide.size());
    for (wchar_t unit : iWide)
        text += static_cast<char>(static_cast<uint32_t>(unit) & 0xFF);
    return text;
}

std::wstring widenString(const std::string& iBytes)
{
    std::wstring text;
    text.reserve(iBytes.size());
    for (char byte : iBytes)
    {
        // The casts make the result independent of whether char is signed: byte 0xE9 becomes -23
        // and then 0xFFE9. Without the stop at uint16_t the sign would fill all 32 bits of
        // wchar_t. narrowString takes the low byte back, so bytes survive the round trip.
        const auto unit = static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(byte)));
        text += static_cast<wchar_t>(unit);
    }
    return text;
}

void copyToUtf32(const std::wstring& iText, size_t iMaxCharacters, uint32_t* oUnits)
{
    const size_t count = std::min(iText.size(), iMaxCharacters);
    for (size_t i = 0; i < count; ++i)
        oUnits[i] = static_cast<uint32_t>(iText[i]);
    // When the text is cut, count equals iMaxCharacters and this writes the one extra slot. Slots
    // after the terminator keep their old contents.
    oUnits[count] = 0;
}

std::wstring utf32ToWide(const uint32_t* iUnits)
{
    std::wstring text;
    // The end test looks at the full 32-bit unit and the mask comes afterwards: 0x1F600 is stored
    // as the single unit 0xF600, not as a surrogate pair.
    for (; *iUnits != 0; ++iUnits)
        text += static_cast<wchar_t>(*iUnits & 0xFFFF);
    return text;
}

namespace
{
    // Trailing bytes announced by a lead byte; 4 and 5 belong to forms that are never legal.
    int trailingBytesFor(uint8_t iLead)
    {
        // Continuation bytes 0x80-0xBF also take this branch; isLegalUtf8 then refuses them as a
        // sequence of length 1.
        if (iLead < 0xC0)
            return 0;
        if (iLead < 0xE0)
            return 1;
        if (iLead < 0xF0)
            return 2;
        if (iLead < 0xF8)
            return 3;
        if (iLead < 0xFC)
            return 4;
        return 5;
    }

    constexpr uint32_t kOffsetsFromUtf8[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                              0x03C82080u, 0xFA082080u, 0x82082080u};
    constexpr uint32_t kReplacementCharacter = 0xFFFD;
    constexpr uint32_t kMaxLegalCodePoint = 0x10FFFF;

    bool isLegalUtf8(const uint8_t* iSequence, int iLength)
    {
        // The caller must have checked that iLength bytes are present, since they are read below.
        // Lengths 5 and 6, which trailingBytesFor can announce, end here.
        if (iLength < 1 || iLength > 4)
            return false;
        const uint8_t lead = iSequence[0];
        // 0x80-0xBF cannot start a sequence, 0xC0 and 0xC1 could only encode ASCII in two bytes,
        // and leads above 0xF4 lie beyond U+10FFFF.
        if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4)
            return false;
        for (int i = 1; i < iLength; ++i)
            if (iSequence[i] < 0x80 || iSequence[i] > 0xBF)
                return false;
        if (iLength >= 2)
        {
            // For four leads the second byte has a narrower range: after 0xE0 and 0xF0 a lower one
            // would be an overlong form, after 0xED a higher one would encode a surrogate, and
            // after 0xF4 a higher one would pass U+10FFFF.
            const uint8_t second = iSequence[1];
            if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
                (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
                return false;
        }
        return true;
    }
}

eConversionResult convertUtf8ToUtf32(const uint8_t*& ioSource, const uint8_t* iSourceEnd, uint32_t*& ioTarget,
                                     uint32_t* iTargetEnd, bool iLenient)
{
    eConversionResult result = eConversionResult_ok;
    const uint8_t* source = ioSource;
    uint32_t* target = ioTarget;
    while (source < iSourceEnd)
    {
        const int trailing = trailingBytesFor(*source);
        // This must precede the legality check, which reads the whole sequence. For E2 82 at the
        // end of the data, trailing is 2 and 2 bytes remain, so the cursor stays on E2 and the
        // caller can try again once more bytes have arrived.
        if (trailing >= iSourceEnd - source)
        {
            result = eConversionResult_sourceExhausted;
            break;
        }
        if (!isLegalUtf8(source, trailing + 1))
        {
            // source has not moved yet, so the caller's cursor ends up on the first byte of the
            // refused sequence.
            result = eConversionResult_sourceIllegal;
            break;
        }
        const uint8_t* sequenceStart = source;
        uint32_t value = 0;
        for (int i = 0; i <= trailing; ++i)
        {
            value <<= 6;
            value += *source++;
        }
        // The loop added the bytes with their marker bits still set; the table holds the sum of
        // those markers for each length. For C3 A9 the loop gives (0xC3 << 6) + 0xA9 = 0x3169, and
        // 0x3169 - 0x3080 = 0xE9.
        value -= kOffsetsFromUtf8[trailing];

        // A full target is noticed only after decoding, so source goes back to the start of the
        // sequence and a call with a fresh buffer loses nothing. A target filled exactly by the
        // last character still gives ok, because the outer loop ends first.
        if (target >= iTargetEnd)
        {
            source = sequenceStart;
            result = eConversionResult_targetExhausted;
            break;
        }
        if (value > kMaxLegalCodePoint)
        {
            result = eConversionResult_sourceIllegal;
            *target++ = kReplacementCharacter;
        }
        else if (value >= 0xD800 && value <= 0xDFFF)
        {
            if (!iLenient)
            {
                source = sequenceStart;
                result = eConversionResult_sourceIllegal;
                break;
            }
            *target++ = kReplacementCharacter;
        }
        else
        {
            *target++ = value;
        }
    }
    // Both cursors are stored on every way out of the loop, so after an error the caller still
    // knows what was converted.
    ioSource = source;
    ioTarget = target;
    return result;
}

std::string percentEncodeUtf8(const char* iBytes, size_t iCount)
{
    static const char kDigits[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const uint8_t*>(iBytes);
    const auto isContinuation = [](uint8_t iByte) { return iByte >= 0x80 && iByte <= 0xBF; };

    std::string out;
    size_t i = 0;
    while (i < iCount && bytes[i] != 0)
    {
        const uint8_t lead = bytes[i++];
        if (lead < 0x80)
        {
            out += static_cast<char>(lead);
            continue;
        }
        // Whether the sequence is complete is known only after its last byte, so both spellings
        // are built side by side and one is chosen at the end.
        std::string raw(1, static_cast<char>(lead));
        std::string escaped = {'%', kDigits[lead >> 4], kDigits[lead & 0xF]};
        // Consumes one byte without a bounds check; the conditions before each call have tested i
        // against iCount.
        const auto take = [&]() {
            const uint8_t byte = bytes[i++];
            raw += static_cast<char>(byte);
            escaped += {'%', kDigits[byte >> 4], kDigits[byte & 0xF]};
        };
        bool complete = false;
        // Bit 0x40 tells a lead byte from a stray continuation byte, and bit 0x20 asks for a
        // second continuation byte. C3 A9 is copied as it is, while E2 82 followed by "x" gives
        // "%e2%82x".
        if ((lead & 0x40) != 0 && i < iCount && isContinuation(bytes[i]))
        {
            take();
            if ((lead & 0x20) == 0)
                complete = true;
            else if (i < iCount && isContinuation(bytes[i]))
            {
                take();
                // Four-byte and longer forms never complete here: they stay escaped.
                complete = (lead & 0x10) == 0;
            }
        }
        // For F0 9F 98 80 this appends "%f0%9f%98"; the byte 80 then starts a round of its own,
        // has bit 0x40 clear and adds "%80".
        out += complete ? raw : escaped;
    }
    return out;
}

std::string normalizeUtf8Nfc(const std::string& iUtf8)
{
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it must not be deleted.
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr)
        THROW(std::runtime_error(u_errorName(status)));
    // ICU turns ill-formed UTF-8 into U+FFFD here and reports no error for it.
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(iUtf8.data(), iUtf8.size()));
    const icu::UnicodeString normal = normalizer->normalize(source, status);
    if (U_FAILURE(status))
        THROW(std::runtime_error(u_errorName(status)));
    std::string out;
    normal.toUTF8String(out);
    return out;
}

// ---- Comparing, hashing and case

namespace
{
    int foldAscii(char iByte)
    {
        // The explicit signed type gives the same order where plain char is unsigned: byte 0xE9
        // counts as -23 and sorts before every ASCII character.
        const auto value = static_cast<signed char>(iByte);
        return (value >= 'A' && value <= 'Z') ? value + ('a' - 'A') : value;
    }

    uint32_t foldWide(wchar_t iUnit)
    {
        const auto value = static_cast<uint32_t>(iUnit);
        // Values past the Unicode range skip ICU, whose code point type is signed, and compare by
        // their unchanged value.
        if (value > 0x10FFFF)
            return value;
        return static_cast<uint32_t>(u_tolower(static_cast<UChar32>(value)));
    }

    template <typename tFold>
    int compareFolded(const char* iFirst, size_t iFirstLength, const char* iSecond, size_t iSecondLength, tFold iFold)
    {
        const size_t common = std::min(iFirstLength, iSecondLength);
        for (size_t i = 0; i < common; ++i)
        {
            const int difference = iFold(iFirst[i]) - iFold(iSecond[i]);
            if (difference != 0)
                return difference;
        }
        if (iFirstLength == iSecondLength)
            return 0;
        // The shorter text ends with its terminator, which compares as 0; against a NUL the
        // shorter text still comes first, so texts of different lengths never compare equal.
        const int difference = iFirstLength < iSecondLength ? -iFold(iSecond[common]) : iFold(iFirst[common]);
        // "ab" against "abc" gives -99, the negated 'c'. Against "ab" plus byte 0xE9 it gives 23,
        // since that byte counts as -23 and so lies below the terminator.
        return difference != 0 ? difference : iFirstLength < iSecondLength ? -1 : 1;
    }

    int compareWideFolded(const wchar_t* iFirst, size_t iFirstLength, const wchar_t* iSecond, size_t iSecondLength)
    {
        const size_t common = std::min(iFirstLength, iSecondLength);
        // The loop includes index common, where the shorter text supplies 0 as its terminator; the
        // length tests below keep that index from being read out of range.
        for (size_t i = 0; i <= common; ++i)
        {
            const int64_t first = i < iFirstLength ? foldWide(iFirst[i]) : 0;
            const int64_t second = i < iSecondLength ? foldWide(iSecond[i]) : 0;
            if (first != second)
            {
                const int64_t difference = first - second;
                // Folded units can use all 32 bits, so a difference such as 0xFFFFFFFF - 0 does
                // not fit an int and is reduced to its sign.
                if (difference > INT_MAX || difference < INT_MIN)
                    return difference > 0 ? 1 : -1;
                return static_cast<int>(difference);
            }
        }
        // The shorter text's terminator met a NUL of the longer one: the shorter still comes first.
        return iFirstLength == iSecondLength ? 0 : iFirstLength < iSecondLength ? -1 : 1;
    }
}

int compareNoCase(const std::string& iFirst, const std::string& iSecond)
{
    return compareFolded(iFirst.data(), iFirst.size(), iSecond.data(), iSecond.size(), foldAscii);
}

int strCompareNoCase(const char* iFirst, const char* iSecond)
{
    // strlen needs non-null, terminated texts. These end at their first NUL, whereas the
    // std::string version also compares what follows one.
    return compareFolded(iFirst, std::strlen(iFirst), iSecond, std::strlen(iSecond), foldAscii);
}

int compareNoCaseWide(const std::wstring& iFirst, const std::wstring& iSecond)
{
    return compareWideFolded(iFirst.data(), iFirst.size(), iSecond.data(), iSecond.size());
}

int wcsCompareNoCase(const wchar_t* iFirst, const wchar_t* iSecond)
{
    return compareWideFolded(iFirst, std::wcslen(iFirst), iSecond, std::wcslen(iSecond));
}

bool lessCString(const char* iFirst, const char* iSecond)
{
    const auto* first = reinterpret_cast<const unsigned char*>(iFirst);
    const auto* second = reinterpret_cast<const unsigned char*>(iSecond);
    // Testing only the first text for its end is enough: if the second ends earlier, its 0 differs
    // from the current byte and stops the loop. Equal texts end at 0 < 0, which is false, as a
    // strict order requires.
    while (*first != 0 && *first == *second)
    {
        ++first;
        ++second;
    }
    return *first < *second;
}

namespace
{
    // The text as 16-bit units: code points above U+FFFF become surrogate pairs, others keep their low 16 bits.
    std::vector<uint16_t> toUtf16Units(const std::wstring& iText)
    {
        std::vector<uint16_t> units;
        units.reserve(iText.size());
        for (wchar_t character : iText)
        {
            const auto value = static_cast<uint32_t>(character);
            if (value >= 0x10000 && value <= 0x10FFFF)
            {
                // U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D give 0xD83D and its
                // lower ten bits 0x200 give 0xDE00.
                units.push_back(static_cast<uint16_t>(0xD800 + ((value - 0x10000) >> 10)));
                units.push_back(static_cast<uint16_t>(0xDC00 + ((value - 0x10000) & 0x3FF)));
            }
            else
                units.push_back(static_cast<uint16_t>(value & 0xFFFF));
        }
        return units;
    }
}

int32_t hashWideString(const std::wstring& iText)
{
    const std::vector<uint16_t> units = toUtf16Units(iText);
    // The length counts units, so a character above U+FFFF adds two towards the limit of 15.
    const size_t length = units.size();
    uint32_t hash = 0;
    if (length <= 15)
    {
        // "ab" gives 97 * 37 + 98 = 3687.
        for (uint16_t unit : units)
            hash = hash * 37u + unit;
    }
    else
    {
        // At least 16 units are present here, so step is 2 or more and the loop advances. 16 units
        // give 8 samples and 23 give 12; texts that differ only between samples share a hash.
        const size_t step = length / 8;
        for (size_t i = 0; i < length; i += step)
            hash = hash * 39u + units[i];
    }
    return static_cast<int32_t>(hash);
}

std::string toLowerAscii(const std::string& iText)
{
    std::string text = iText;
    // Bytes of multi-byte UTF-8 sequences lie outside 'A'-'Z', so they stay intact.
    for (char& byte : text)
        if (byte >= 'A' && byte <= 'Z')
            byte = static_cast<char>(byte + ('a' - 'A'));
    return text;
}

std::string md5Hex(const void* iBytes, size_t iCount)
{
    return juce::MD5(iBytes, iCount).toHexString().toStdString();
}

std::string md5Hex(const std::string& iBytes) { return md5Hex(iBytes.data(), iBytes.size()); }

// ---- Replacing, escaping, splitting

void replaceAll(std::string& ioText, const std::string& iSearch, const std::string& iReplacement)
{
    // An empty search text would match at every position and the loop would never end.
    if (iSearch.empty())
        return;
    size_t position = 0;
    while ((position = ioText.find(iSearch, position)) != std::string::npos)
    {
        ioText.replace(position, iSearch.size(), iReplacement);
        // Stepping over the replacement lets "a" be replaced by "aa" without looping for ever.
        // Matches formed by the edit itself are left: removing "ab" from "aabb" gives "ab".
        position += iReplacement.size();
    }
}

std::string replaceAllCopy(const std::string& iText, const std::string& iSearch, const std::string& iReplacement)
{
    std::string text = iText;
    replaceAll(text, iSearch, iReplacement);
    return text;
}

std::string escapeSpacesAndPlus(const std::string& iText)
{
    // Neither replacement contains the other's search character, so the two passes do not disturb
    // each other: "a +" gives "a%20%2B".
    std::string text = replaceAllCopy(iText, " ", "%20");
    replaceAll(text, "+", "%2B");
    return text;
}

std::string quoteString(const std::string& iText)
{
    static const std::regex kBackslash("\\\\", std::regex::ECMAScript);
    static const std::regex kQuote("\"", std::regex::ECMAScript);
    // In an ECMAScript format only '$' is special, so these replacements are literal.
    std::string text = std::regex_replace(iText, kBackslash, "\\\\");
    // Quotes have to come second, or the backslashes added for them would be doubled by the step
    // above. The text \" first becomes \\" and then \\\".
    text = std::regex_replace(text, kQuote, "\\\"");
    return "\"" + text + "\"";
}

void splitString(std::vector<std::string>& oPieces, const std::string& iText, const std::string& iDelimiter)
{
    // find would match an empty delimiter at start again and again without moving on.
    if (iDelimiter.empty())
    {
        oPieces.push_back(iText);
        return;
    }
    size_t start = 0;
    for (;;)
    {
        const size_t found = iText.find(iDelimiter, start);
        if (found == std::string::npos)
        {
            // start may equal the text's length here, which substr allows: "a," split at "," gives
            // "a" and an empty piece.
            oPieces.push_back(iText.substr(start));
            return;
        }
        oPieces.push_back(iText.substr(start, found - start));
        start = found + iDelimiter.size();
    }
}

std::vector<std::string> splitString(const std::string& iText, const std::string& iDelimiter)
{
    std::vector<std::string> pieces;
    splitString(pieces, iText, iDelimiter);
    return pieces;
}

void trimSpaces(char* ioText)
{
    const size_t length = std::strlen(ioText);
    size_t first = 0;
    while (first < length && ioText[first] == ' ')
        ++first;
    size_t last = length;
    // The bound last > first stops a text of spaces alone from being scanned below first; it ends
    // up empty.
    while (last > first && ioText[last - 1] == ' ')
        --last;
    // The ranges can overlap, which memmove allows and memcpy does not. For "  ab " two characters
    // move to the front and the terminator goes to index 2.
    std::memmove(ioText, ioText + first, last - first);
    ioText[last - first] = '\0';
}

void trimSpaces(std::string& ioText)
{
    const size_t first = ioText.find_first_not_of(' ');
    // Covers empty texts and texts of spaces alone; substr would throw for a start of npos.
    if (first == std::string::npos)
    {
        ioText.clear();
        return;
    }
    const size_t last = ioText.find_last_not_of(' ');
    ioText = ioText.substr(first, last - first + 1);
}
