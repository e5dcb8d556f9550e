#pragma once
// Meta texts: the text kept in "<name>.meta" that gives a float parameter its default, how its raw
// value (normally 0..1) maps to its range (one of 31 scale types), how it is shown (a printf
// format, labels, or a display scale), how it is smoothed, and a default text.
//
// Text forms: `{ default, type, min, max, p1, p2, p3 "@@S<ramp>, <smooth>", "<csv rows>" }`, with
// the rows @def, @tdef, @format, @displayScale (a nested meta text) and then labels (text, value).
// The parser never fails. Format and label texts come from outside, so they are used as printf
// formats only when they hold exactly one float conversion.

#include "Model.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Model
{
    // Smoothing state of a float parameter (values in units of 1/16384 of the raw value).
    struct cParamSmoothing
    {
        float fRampTime = 0.01f;   // seconds for a full unit range
        float fSmoothTime = 0.2f;
        float fSnap = 0.016384f;
        float fSmoothed = 0.0f;
        float fCoefficient = 1.0f;
        float fMaxStep = 1.0f;
        bool fReset = true;
        float fRate = kNoRate;  // reads per second

        static constexpr float kNoRate = -666.0f;
    };

    struct cLabel
    {
        std::string fText;
        float fValue = 0.0f;
    };
    typedef std::vector<cLabel> tLabels;

    struct cScaleRecord;
    typedef float (*tScaleFunction)(float iValue, const cScaleRecord& iScale, const tLabels* iLabels);

    struct cScaleRecord
    {
        int fType = 24;
        tScaleFunction fFunction = nullptr;  // none: the value itself
        tScaleFunction fInverse = nullptr;   // only types 0, 24, 26 and 28 have one
        float fMin = 0.0f;
        float fMax = 1.0f;
        float fP1 = 0.5f;
        float fP2 = 0.25f;
        float fP3 = 0.75f;
    };

    // Chooses the scale functions of iScale.fType (a type 0..30).
    void chooseScaleFunctions(cScaleRecord& ioScale);

    struct cScaleTypeData
    {
        cScaleRecord fScale;
        std::shared_ptr<const tLabels> fLabels;

        float scale(float iValue) const;
    };

    class cMetaData
    {
    public:
        float scale(float iRaw) const;
        // The inverse of the scale function; the value itself when the type has none.
        float unscale(float iScaled) const;
        // The display scale's function when the meta text has "@displayScale", else scale.
        float displayScale(float iRaw) const;

        // Display text of a raw value, at most iSize - 1 characters; returns the length written.
        int formatValue(char* oBuffer, size_t iSize, float iRaw) const;
        std::string formatValue(float iRaw) const;

        float fDefault = 0.0f;
        cScaleRecord fScale;
        std::shared_ptr<const tLabels> fLabels;
        std::shared_ptr<const std::string> fFormat;
        std::shared_ptr<const std::string> fDefaultText;
        std::shared_ptr<cParamSmoothing> fSmoothing;
        std::shared_ptr<const cScaleTypeData> fDisplayScale;
    };

    // With iParseLabels false the quoted part is skipped: labels, format, default text and display
    // scale stay as they were.
    void parseMetaSpec(const char* iText, cMetaData& ioMeta, bool iParseLabels);
    inline void parseMetaSpec(const std::string& iText, cMetaData& ioMeta, bool iParseLabels)
    {
        parseMetaSpec(iText.c_str(), ioMeta, iParseLabels);
    }

    // How many float conversions (e, E, f, F, g, G, a, A with flags, width and precision) the
    // text holds besides "%%", or -1 when it holds any other conversion.
    int countFloatConversions(const char* iFormat);

    // A null format gives "%f"; a negative ramp time gives no smoothing part, a negative
    // smoothing time only the ramp time.
    std::string formatMetaSpec(float iDefault, int iType, float iMin, float iMax, float iP1, const char* iFormat,
                               float iRampTime, float iSmoothTime);
    std::string makeMetaSpec(float iDefault, int iType, float iMin, float iMax, float iP1, const char* iFormat);
    std::string makeType11MetaSpec(float iMin, float iMiddle, float iMax, float iDefault, const char* iFormat);
    std::string makeDefMetaSpec(const std::string& iText);

    // The default that means "this parameter has no meta text".
    constexpr float kNoMetaDefault = -9876.0f;

    // Adds the parameter to its sets (and to "State" with iAddToState) and writes "<name>.meta"
    // unless it exists or iDefault is kNoMetaDefault.
    void declareParamMeta(const tStore& iStore, bool iAddToSets, const std::string& iSetName,
                          const std::string& iParamName, float iDefault, bool iAddToState);
    void declareParamDefMeta(const tStore& iStore, bool iAddToSets, const std::string& iSetName,
                             const std::string& iParamName, const std::string& iDefaultText, bool iAddToState);
    // Parses "<name of iId>.meta" whole, with labels; false when it does not exist.
    bool readParamMeta(const tStore& iStore, int iId, cMetaData& oMeta);
}
