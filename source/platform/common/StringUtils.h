#pragma once
// Stateless helpers on byte/UTF-8 text (std::string), wide text (std::wstring) and arrays of
// 32-bit code units: numbers, hexadecimal text, encodings, normalisation, comparison, hashing,
// replacing, escaping, splitting and trimming.
//
// Wide text: wchar_t is 32 bits here and holds code points. Where a result is made of unit values
// that stored data depends on (widenString, utf32ToWide, hashWideString) the functions give the
// 16-bit unit values the same text has on a 16-bit wchar_t system, so both produce the same data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace juce
{
    class String;
}

// iText, or "" for a null pointer.
inline const char* orEmpty(const char* iText) { return iText != nullptr ? iText : ""; }

// ---- Numbers and hexadecimal text

// strtol base 10 over the whole text; the value is stored in any case (saturated to 32 bits).
// True only when at least one character was used and nothing follows the number.
bool parseInt(const char* iText, int& oValue);
bool parseInt(const std::string& iText, int& oValue);
// strtod over the whole text (always with '.' as the decimal point), same rule.
bool parseDouble(const char* iText, double& oValue);
bool parseDouble(const std::string& iText, double& oValue);

// iDigitCount lower-case hex digits of the value sign-extended to 64 bits, most significant first.
std::string toHexString(int32_t iValue, int iDigitCount);
// "a.b.c" from bits 16-23, 8-15 and 0-7, each part written as the single character '0' + part.
std::string versionToString(uint32_t iPackedVersion);

// ---- Encodings

std::wstring utf8ToWide(const char* iUtf8);
std::wstring utf8ToWide(const std::string& iUtf8);
std::string ConvertToUTF8(const std::wstring& iWide);
inline std::string wideToUtf8(const std::wstring& iWide) { return ConvertToUTF8(iWide); }
std::string juceStringToStd(const juce::String& iText);
// Number of code points, as the JUCE string class counts them.
int utf8Length(const char* iUtf8);

// Keeps the low 8 bits of every unit (for text known to be ASCII).
std::string narrowString(const std::wstring& iWide);
// Every byte becomes one unit by sign extension into 16 bits: 0x80-0xFF give 0xFF80-0xFFFF.
std::wstring widenString(const std::string& iBytes);

// Writes at most iMaxCharacters characters and then a 0; oUnits must hold iMaxCharacters + 1 units.
void copyToUtf32(const std::wstring& iText, size_t iMaxCharacters, uint32_t* oUnits);
// Keeps the low 16 bits of every unit up to the terminating 0.
std::wstring utf32ToWide(const uint32_t* iUnits);

enum eConversionResult
{
    eConversionResult_ok = 0,
    eConversionResult_sourceExhausted = 1,
    eConversionResult_targetExhausted = 2,
    eConversionResult_sourceIllegal = 3,
};

// UTF-8 to UTF-32 with the legality rules of the Unicode reference converter; both cursors are
// advanced past what was converted. iLenient replaces encoded surrogates by U+FFFD instead of stopping.
eConversionResult convertUtf8ToUtf32(const uint8_t*& ioSource, const uint8_t* iSourceEnd, uint32_t*& ioTarget,
                                     uint32_t* iTargetEnd, bool iLenient);

// Copy of at most iCount bytes (stopping at a NUL) in which every byte that is not part of a
// complete two- or three-byte UTF-8 sequence is written as "%" and two lower-case hex digits.
std::string percentEncodeUtf8(const char* iBytes, size_t iCount);

// Unicode normalisation form C; an ICU failure throws std::runtime_error with ICU's error name.
std::string normalizeUtf8Nfc(const std::string& iUtf8);

// ---- Comparing, hashing and case

// 'A'-'Z' folded to 'a'-'z' only; compared as signed 8-bit values; first minus second at the first difference.
int compareNoCase(const std::string& iFirst, const std::string& iSecond);
int strCompareNoCase(const char* iFirst, const char* iSecond);
// Units folded with ICU's locale-free lower-case mapping, compared as unsigned values.
int compareNoCaseWide(const std::wstring& iFirst, const std::wstring& iSecond);
int wcsCompareNoCase(const wchar_t* iFirst, const wchar_t* iSecond);
// Strict weak order of C strings by unsigned bytes.
bool lessCString(const char* iFirst, const char* iSecond);
struct cLessCString
{
    bool operator()(const char* iFirst, const char* iSecond) const { return lessCString(iFirst, iSecond); }
};

// Over the text's 16-bit units: up to 15 units h = h*37 + u over all, else h = h*39 + u over
// every (length/8)-th unit; wraps at 32 bits.
int32_t hashWideString(const std::wstring& iText);
std::string toLowerAscii(const std::string& iText);
// MD5 digest as 32 lower-case hex characters.
std::string md5Hex(const std::string& iBytes);
std::string md5Hex(const void* iBytes, size_t iCount);

// ---- Replacing, escaping, splitting

// Left to right, continuing after each inserted replacement; an empty search text changes nothing.
void replaceAll(std::string& ioText, const std::string& iSearch, const std::string& iReplacement);
std::string replaceAllCopy(const std::string& iText, const std::string& iSearch, const std::string& iReplacement);
// " " becomes "%20", then "+" becomes "%2B".
std::string escapeSpacesAndPlus(const std::string& iText);
// Backslashes doubled, double quotes escaped with a backslash, the whole enclosed in double quotes.
std::string quoteString(const std::string& iText);
// Appends the pieces between occurrences of the delimiter (empty pieces included; an empty text
// gives one empty piece; an empty delimiter gives the text itself).
void splitString(std::vector<std::string>& oPieces, const std::string& iText, const std::string& iDelimiter);
std::vector<std::string> splitString(const std::string& iText, const std::string& iDelimiter);
// Removes leading and trailing ' ' in place.
void trimSpaces(char* ioText);
void trimSpaces(std::string& ioText);
