// Parsing, formatting and writing of meta specs.

#include "ModelMeta.h"

#include "CsvTable.h"
#include "ModelUtils.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace Model
{
    namespace
    {
        // Numbers a spec can hold, in the fixed order default, type, fMin, fMax, fP1, fP2, fP3;
        // parseSpec picks them out of its array by that position.
        constexpr int kNumberCount = 7;
        // Longest text readQuotedPart collects, counted after backslashes are removed; whatever
        // follows in the spec is not parsed.
        constexpr size_t kMaxQuotedLength = 4095;
        // Nested display scales deeper than this are ignored.
        constexpr int kMaxNesting = 8;

        // False for the terminating zero as well, so the digit loops below stop at the end of the
        // text without a separate check.
        bool isDigit(char iChar) { return iChar >= '0' && iChar <= '9'; }

        // A number: optional '-', digits, optionally '.' and digits, optionally e or E, an optional
        // sign and digits. Returns the end, or null when no number starts at iText.
        const char* readNumber(const char* iText, double& oValue)
        {
            const char* p = iText;
            if (*p == '-')
                ++p;
            if (!isDigit(*p))
                return nullptr;
            while (isDigit(*p))
                ++p;
            if (*p == '.')
            {
                ++p;
                while (isDigit(*p))
                    ++p;
            }
            if (*p == 'e' || *p == 'E')
            {
                // The exponent is scanned with its own pointer and accepted only if a digit
                // follows, so for "2e" or "2e+" the number is 2 and the returned end is at the
                // 'e'.
                const char* exponent = p + 1;
                if (*exponent == '+' || *exponent == '-')
                    ++exponent;
                if (isDigit(*exponent))
                {
                    while (isDigit(*exponent))
                        ++exponent;
                    p = exponent;
                }
            }
            // The scan above fixes where the number ends, so from_chars sees exactly that stretch.
            // On an out-of-range result it leaves oValue unmodified, which is why a value is
            // assigned here: "-1e999" gives -HUGE_VAL.
            const auto result = std::from_chars(iText, p, oValue, std::chars_format::general);
            if (result.ec == std::errc::result_out_of_range)
                oValue = (*iText == '-') ? -HUGE_VAL : HUGE_VAL;
            else if (result.ec != std::errc())
                return nullptr;
            return p;
        }

        // Up to iMax numbers separated by ", "; a separator after the last number read is consumed.
        int readNumberList(const char*& ioText, double* oValues, int iMax)
        {
            int count = 0;
            while (count < iMax)
            {
                // A failed read ends the list without an error. In `0.5, 24, "@format` the
                // separator after 24 is already consumed, so the count is 2 and ioText is left on
                // the quote, where parseSpec looks for the next part.
                const char* end = readNumber(ioText, oValues[count]);
                if (end == nullptr)
                    break;
                ++count;
                ioText = end;
                // Both characters are required: "1,2" yields only 1, with ioText left on the
                // comma.
                if (ioText[0] == ',' && ioText[1] == ' ')
                    ioText += 2;
                else
                    break;
            }
            return count;
        }

        float parseDecimal(const char* iText)
        {
            while (*iText == ' ' || *iText == '\t')
                ++iText;
            // from_chars accepts a minus but no leading plus, so the plus is skipped by hand.
            if (*iText == '+')
                ++iText;
            double value = 0.0;
            const auto result = std::from_chars(iText, iText + std::strlen(iText), value, std::chars_format::general);
            // Text after the number is ignored, and an empty or non-numeric cell counts as 0, so a
            // label row needs no value.
            return result.ec == std::errc() ? static_cast<float>(value) : 0.0f;
        }

        // The smoothing string `"@@S<ramp>, <smooth>"` at ioText, with what follows it up to the next part.
        void readSmoothing(const char*& ioText, cParamSmoothing* ioSmoothing)
        {
            // Skips the four characters `"@@S` that the caller has already matched.
            const char* p = ioText + 4;
            double times[2];
            const int count = readNumberList(p, times, 2);
            // Anything left before the closing quote is dropped, then one comma and any spaces, so
            // that a following quoted part starts exactly at ioText. This happens even when
            // ioSmoothing is null, because the caller still has to get past the string.
            while (*p != '\0' && *p != '"')
                ++p;
            if (*p == '"')
                ++p;
            if (*p == ',')
                ++p;
            while (*p == ' ')
                ++p;
            ioText = p;
            if (ioSmoothing != nullptr)
            {
                // Times that are absent get the same 0.01 and 0.2 that parseSpec uses when there
                // is no smoothing string; `"@@S0.05"` gives 0.05 and 0.2. The count also keeps
                // unset entries of times from being read.
                ioSmoothing->fRampTime = count >= 1 ? static_cast<float>(times[0]) : 0.01f;
                ioSmoothing->fSmoothTime = count >= 2 ? static_cast<float>(times[1]) : 0.2f;
                ioSmoothing->fRate = cParamSmoothing::kNoRate;
            }
        }

        // The text of the quoted part at ioText (which holds the opening quote); a backslash takes
        // the next character literally.
        std::string readQuotedPart(const char*& ioText)
        {
            std::string text;
            const char* p = ioText + 1;
            // Ends at the first unescaped quote, at the end of the text or at the length limit; a
            // missing closing quote is not an error.
            while (*p != '\0' && *p != '"' && text.size() < kMaxQuotedLength)
            {
                // A backslash that is the very last character has nothing to escape and is kept as
                // itself.
                if (*p == '\\' && p[1] != '\0')
                    ++p;
                text.push_back(*p++);
            }
            ioText = p;
            return text;
        }

        // Declared ahead because parseQuotedRows and parseSpec call each other for nested display
        // scales.
        void parseSpec(const char* iText, cMetaData& ioMeta, bool iParseLabels, int iDepth);

        // Reads the unescaped quoted part as CSV rows. The keyword rows are each optional but are
        // tested once, in the order @def, @tdef, @format, @displayScale; the first row that
        // doesn't fit starts the labels, and all rows after it become labels too. A keyword row
        // out of order therefore ends up as a label.
        void parseQuotedRows(const std::string& iText, cMetaData& ioMeta, int iDepth)
        {
            const cCsvTable table(iText.data(), static_cast<int>(iText.size()), ',', '"', '\r', '\n');
            const int rows = table.getNumRows();
            int row = 0;
            if (row < rows && std::strcmp(table.getCell(row, 0), "@def") == 0)
                ioMeta.fDefaultText = std::make_shared<const std::string>(table.getCell(row++, 1));
            // Writes the same field as @def, so when both rows are present the @tdef text wins.
            if (row < rows && std::strcmp(table.getCell(row, 0), "@tdef") == 0)
                ioMeta.fDefaultText = std::make_shared<const std::string>(table.getCell(row++, 1));
            if (row < rows && std::strcmp(table.getCell(row, 0), "@format") == 0)
                ioMeta.fFormat = std::make_shared<const std::string>(table.getCell(row++, 1));
            if (row < rows && std::strcmp(table.getCell(row, 0), "@displayScale") == 0)
            {
                // The second cell is a complete spec of its own, parsed one level deeper. Only its
                // scale and labels are kept; its default, format and own display scale are
                // discarded.
                if (iDepth < kMaxNesting)
                {
                    cMetaData nested;
                    parseSpec(table.getCell(row, 1), nested, true, iDepth + 1);
                    auto display = std::make_shared<cScaleTypeData>();
                    display->fScale = nested.fScale;
                    display->fLabels = nested.fLabels;
                    ioMeta.fDisplayScale = display;
                }
                // Advances past the row even when it was nested too deeply, otherwise it would be
                // taken for a label.
                ++row;
            }
            // With no rows left fLabels stays null, so an empty list is never stored here.
            if (row < rows)
            {
                auto labels = std::make_shared<tLabels>();
                for (; row < rows; ++row)
                    labels->push_back(cLabel{table.getCell(row, 0), parseDecimal(table.getCell(row, 1))});
                ioMeta.fLabels = labels;
            }
        }

        // Reads a spec front to back: the numbers after "{ ", then an optional smoothing string,
        // then one quoted part with CSV rows. Each stage leaves p at the start of the next.
        // Malformed input isn't reported; parts that are missing fall back to defaults, and null
        // is treated as empty text.
        void parseSpec(const char* iText, cMetaData& ioMeta, bool iParseLabels, int iDepth)
        {
            const char* p = iText != nullptr ? iText : "";
            double numbers[kNumberCount] = {};
            int count = 0;
            if (p[0] == '{' && p[1] == ' ')
            {
                p += 2;
                count = readNumberList(p, numbers, kNumberCount);
            }

            // Smoothing is written only if the caller supplied an fSmoothing object; none is
            // created here.
            if (std::strncmp(p, "\"@@S", 4) == 0)
                readSmoothing(p, ioMeta.fSmoothing.get());
            else if (ioMeta.fSmoothing)
            {
                ioMeta.fSmoothing->fRampTime = 0.01f;
                ioMeta.fSmoothing->fSmoothTime = 0.2f;
                ioMeta.fSmoothing->fRate = cParamSmoothing::kNoRate;
            }

            if (iParseLabels)
            {
                // Cleared first so that a reused ioMeta keeps nothing from an earlier spec.
                // Without iParseLabels these four fields stay as they were.
                ioMeta.fDefaultText.reset();
                ioMeta.fFormat.reset();
                ioMeta.fDisplayScale.reset();
                ioMeta.fLabels.reset();
                if (*p == '"')
                    parseQuotedRows(readQuotedPart(p), ioMeta, iDepth);
            }

            ioMeta.fDefault = count >= 1 ? static_cast<float>(numbers[0]) : 0.0f;
            cScaleRecord& scale = ioMeta.fScale;
            // A lone number, as in "{ 0.5", changes the default and sets type 24 but leaves the
            // range and parameters already in ioMeta. No numbers at all resets them to the
            // defaults below.
            bool keepRange = count == 1;
            scale.fType = 24;
            if (count >= 2)
            {
                const double type = numbers[1];
                // Only whole numbers from 0 to 30 are accepted, checked before the cast because
                // converting an out-of-range double to int is undefined. A type such as 31 or 2.5
                // leaves type 24 and the existing range, and the range numbers in the text are
                // ignored.
                if (type >= 0.0 && type <= 30.0 && type == std::floor(type))
                    scale.fType = static_cast<int>(type);
                else
                    keepRange = true;
            }
            if (!keepRange)
            {
                // Each missing number is filled in separately: "{ 0, 24, -60, 12" gives the range
                // -60 to 12 with 0.5, 0.25 and 0.75 for the parameters.
                scale.fMin = count >= 3 ? static_cast<float>(numbers[2]) : 0.0f;
                scale.fMax = count >= 4 ? static_cast<float>(numbers[3]) : 1.0f;
                scale.fP1 = count >= 5 ? static_cast<float>(numbers[4]) : 0.5f;
                scale.fP2 = count >= 6 ? static_cast<float>(numbers[5]) : 0.25f;
                scale.fP3 = count >= 7 ? static_cast<float>(numbers[6]) : 0.75f;
            }
            // These two types have a fixed range that overrides any limits given in the text.
            if (scale.fType == 25 || scale.fType == 27)
            {
                scale.fMin = -1.0f;
                scale.fMax = 1.0f;
            }
            // Called last, once type, range and parameters have their final values.
            chooseScaleFunctions(scale);
        }

        // One cell of the quoted part: CSV-quoted when it holds a separator, quote or line end, then
        // with quote and backslash escaped for the meta text's own quoting. Plain texts pass unchanged.
        void appendSpecCell(std::string& ioSpec, const std::string& iText)
        {
            std::string cell;
            // The two layers are undone in reverse on reading: readQuotedPart strips the
            // backslashes, then cCsvTable resolves the CSV quotes. The text a"b becomes "a""b" as
            // a cell and \"a\"\"b\" in the spec. A backslash alone needs no CSV quoting but is
            // still doubled by the second loop.
            if (iText.find_first_of(",\"\r\n") != std::string::npos)
            {
                cell.push_back('"');
                for (const char c : iText)
                {
                    if (c == '"')
                        cell.push_back('"');
                    cell.push_back(c);
                }
                cell.push_back('"');
            }
            else
                cell = iText;
            for (const char c : cell)
            {
                if (c == '"' || c == '\\')
                    ioSpec.push_back('\\');
                ioSpec.push_back(c);
            }
        }

        std::string printG(double iValue)
        {
            char text[64];
            // %g keeps six significant digits, so 0.123456789 is written as 0.123457.
            std::snprintf(text, sizeof text, "%g", iValue);
            return text;
        }

        // Truncates to fit and returns the length without the terminator. iSize must be at least
        // 1, since iSize - 1 would wrap around at 0.
        size_t copyText(char* oBuffer, size_t iSize, const char* iText)
        {
            const size_t length = std::min(std::strlen(iText), iSize - 1);
            std::memcpy(oBuffer, iText, length);
            oBuffer[length] = '\0';
            return length;
        }

        // A text without conversions as printf would print it: "%%" is one "%".
        size_t copyPrintedText(char* oBuffer, size_t iSize, const char* iText)
        {
            size_t length = 0;
            for (const char* p = iText; *p != '\0' && length + 1 < iSize; ++p)
            {
                // Skips the first of the pair and copies the second, so "100%%" comes out as
                // "100%". The caller has already established that every percent sign is paired.
                if (p[0] == '%' && p[1] == '%')
                    ++p;
                oBuffer[length++] = *p;
            }
            oBuffer[length] = '\0';
            return length;
        }
    }

    // Updates ioMeta in place rather than starting afresh, so its previous contents matter for a
    // spec with a single number or an unusable type.
    void parseMetaSpec(const char* iText, cMetaData& ioMeta, bool iParseLabels)
    {
        parseSpec(iText, ioMeta, iParseLabels, 0);
    }

    // Decides whether a text from a spec can be handed to snprintf with one double. Returns the
    // number of float conversions, or -1 as soon as anything else follows a percent sign: "%5.2f
    // dB" gives 1, "100%%" gives 0, and "%s", "%*f" or a trailing "%" give -1.
    int countFloatConversions(const char* iFormat)
    {
        int count = 0;
        for (const char* p = iFormat; *p != '\0'; ++p)
        {
            if (*p != '%')
                continue;
            ++p;
            if (*p == '%')
                continue;
            // strchr also finds the terminating zero of its set, so the end of the text must be
            // ruled out first; the same holds for the conversion letter below.
            while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr)
                ++p;
            // Widths and precisions beyond three digits only serve to stall the printer.
            const auto skipShortNumber = [&p] {
                // The loop stops at the fourth digit, which makes the result false: "%100f"
                // passes, "%1000f" doesn't. No digits at all is fine, as in "%f" or "%.f".
                int digits = 0;
                while (isDigit(*p) && digits <= 3)
                    ++p, ++digits;
                return digits <= 3;
            };
            if (!skipShortNumber())
                return -1;
            if (*p == '.')
            {
                ++p;
                if (!skipShortNumber())
                    return -1;
            }
            // An 'l' has no effect on a float conversion, so "%lf" still takes a double. 'L' is
            // not accepted, as it would expect a long double.
            if (*p == 'l')
                ++p;
            if (*p == '\0' || std::strchr("eEfFgGaA", *p) == nullptr)
                return -1;
            ++count;
        }
        return count;
    }

    // Writes the display text for a raw value and returns its length without the terminator.
    // fFormat takes precedence over the labels, and with neither the value is printed with two
    // decimals.
    int cMetaData::formatValue(char* oBuffer, size_t iSize, float iRaw) const
    {
        if (oBuffer == nullptr || iSize == 0)
            return 0;
        const double value = displayScale(iRaw);
        // A format or label without a conversion is shown as its text; one with exactly one float
        // conversion is applied to the value; any other is not used as a format.
        const char* format = "%0.2f";
        if (fFormat || (fLabels && !fLabels->empty()))
        {
            const char* text;
            if (fFormat)
                text = fFormat->c_str();
            else
            {
                const float x = std::min(std::max(iRaw, 0.0f), 1.0f);
                // Labels are picked by position, spread evenly over the raw range 0 to 1 and
                // rounded to the nearest; their stored values play no part. With three labels, 0.7
                // gives 2 * 0.7 + 0.5 = 1.9, hence index 1, while 0.8 gives 2.1, hence index 2.
                const size_t index = std::min(static_cast<size_t>(static_cast<float>(fLabels->size() - 1) * x + 0.5f),
                                              fLabels->size() - 1);
                text = (*fLabels)[index].fText.c_str();
            }
            const int conversions = countFloatConversions(text);
            if (conversions == 0)
                return static_cast<int>(copyPrintedText(oBuffer, iSize, text));
            // A label that can't serve as a format, such as "%d", is shown literally, whereas an
            // unusable fFormat falls through to "%0.2f".
            if (conversions == 1)
                format = text;
            else if (!fFormat)
                return static_cast<int>(copyText(oBuffer, iSize, text));
        }
        const int written = std::snprintf(oBuffer, iSize, format, value);
        if (written < 0)
        {
            oBuffer[0] = '\0';
            return 0;
        }
        // snprintf returns the length the full text would have had, so it is capped to what fitted
        // in the buffer.
        return static_cast<int>(std::min(static_cast<size_t>(written), iSize - 1));
    }

    // Goes through a fixed buffer, so results are cut at 511 characters.
    std::string cMetaData::formatValue(float iRaw) const
    {
        char text[512];
        const int length = formatValue(text, sizeof text, iRaw);
        return std::string(text, static_cast<size_t>(length));
    }

    // Writes the parts in the order parseSpec expects, for example `{ 0.5, 24, 0, 1, 0.5,
    // "@format,%f" }`. Only five numbers are written, so fP2 and fP3 read back as 0.25 and 0.75.
    std::string formatMetaSpec(float iDefault, int iType, float iMin, float iMax, float iP1, const char* iFormat,
                               float iRampTime, float iSmoothTime)
    {
        std::string spec = "{ " + printG(iDefault) + ", " + std::to_string(iType) + ", " + printG(iMin) + ", " +
                           printG(iMax) + ", " + printG(iP1);
        // A negative time means not given. A smooth time without a ramp time is dropped, because
        // the string has no way to hold the second value alone.
        if (iRampTime >= 0.0f && iSmoothTime >= 0.0f)
            spec += ", \"@@S" + printG(iRampTime) + ", " + printG(iSmoothTime) + "\"";
        else if (iRampTime >= 0.0f)
            spec += ", \"@@S" + printG(iRampTime) + "\"";
        spec += ", \"@format,";
        appendSpecCell(spec, iFormat != nullptr ? iFormat : "%f");
        spec += "\" }";
        return spec;
    }

    std::string makeMetaSpec(float iDefault, int iType, float iMin, float iMax, float iP1, const char* iFormat)
    {
        return formatMetaSpec(iDefault, iType, iMin, iMax, iP1, iFormat, -1.0f, -1.0f);
    }

    // The middle value travels as the fifth number and is read back as fP1.
    std::string makeType11MetaSpec(float iMin, float iMiddle, float iMax, float iDefault, const char* iFormat)
    {
        return makeMetaSpec(iDefault, 11, iMin, iMax, iMiddle, iFormat);
    }

    // Holds no numbers, so it reads back with default 0, type 24 and the range 0 to 1, plus iText
    // as fDefaultText.
    std::string makeDefMetaSpec(const std::string& iText)
    {
        std::string spec = "{ \"@def,";
        appendSpecCell(spec, iText);
        spec += "\" }";
        return spec;
    }

    namespace
    {
        void addToSets(const tStore& iStore, bool iAddToSets, const std::string& iSetName,
                       const std::string& iParamName, bool iAddToState)
        {
            // iAddToSets governs both sets: iAddToState has no effect without it.
            if (!iAddToSets)
                return;
            if (iAddToState)
                addToParamSet(iStore, "State", iParamName);
            addToParamSet(iStore, iSetName, iParamName);
        }
    }

    void declareParamMeta(const tStore& iStore, bool iAddToSets, const std::string& iSetName,
                          const std::string& iParamName, float iDefault, bool iAddToState)
    {
        addToSets(iStore, iAddToSets, iSetName, iParamName, iAddToState);
        // An exact comparison, so a caller who wants no meta must pass kNoMetaDefault itself. The
        // null format makes the spec use "%f".
        if (iDefault != kNoMetaDefault)
            findOrCreateStringSubParam(iStore, iParamName, "meta",
                                       makeMetaSpec(iDefault, 24, 0.0f, 1.0f, 0.5f, nullptr));
    }

    void declareParamDefMeta(const tStore& iStore, bool iAddToSets, const std::string& iSetName,
                             const std::string& iParamName, const std::string& iDefaultText, bool iAddToState)
    {
        addToSets(iStore, iAddToSets, iSetName, iParamName, iAddToState);
        findOrCreateStringSubParam(iStore, iParamName, "meta", makeDefMetaSpec(iDefaultText));
    }

    // Returns false and leaves oMeta untouched when the parameter has no string "meta"
    // sub-parameter. Otherwise the spec is parsed over oMeta's current contents, labels included;
    // pass a fresh object unless an earlier range may carry over.
    bool readParamMeta(const tStore& iStore, int iId, cMetaData& oMeta)
    {
        const int metaId = findSubParam(iStore, iId, "meta", false, kKindString);
        if (metaId < 0)
            return false;
        std::string text;
        iStore->getString(metaId, text);
        parseMetaSpec(text, oMeta, true);
        return true;
    }
}
