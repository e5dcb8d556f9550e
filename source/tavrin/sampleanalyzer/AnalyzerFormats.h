#pragma once
// What the sample analyzer hands out: batches of records as Lua table constructor text, the
// spectrogram export files, and the calibration suggestion.
//
// Texts from outside (paths, names, domains, the extension) are written as Lua string literals
// that read back as the same bytes, and non-finite numbers as 1/0, -1/0 and 0/0, so that a batch
// is always a table and a file name never becomes code.

#include "AnalyzerSample.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class iTavrinGlobals;

namespace QVR::SampleAnalysis
{
    extern const char* const kBatchHeader;  // "{\n[\"sampleData\"] = {\n"

    // "},\n[\"batchStatus\"] = { endOfDomain = <quoted domain> }\n}"
    void appendBatchStatus(std::string& ioText, const std::string& iEndOfDomain);
    // Keyed by iKey, or by the quoted normalized path when iKey is -1. An unsupported sample is
    // logged and its measures replaced by the values that mark it (-1, 0 loudness, four -1 coordinates).
    std::string formatRecord(cAnalyzerSample& ioSample, int32_t iKey);
    // A float as a stream writes it (6 significant digits), or its Lua expression when not finite.
    void appendLuaFloat(std::string& ioText, float iValue);

    // The three files of an export run, collected sample by sample.
    class cSpectrogramExport
    {
    public:
        void add(const cAnalyzerSample& iSample, int32_t iBuckets, int32_t iFrames);
        // "spectrograms.bin", ".info" and ".csv", flat in the domain "user".
        void save(iTavrinGlobals& ioServices) const;

        const std::vector<uint8_t>& binary() const { return fBinary; }
        std::vector<uint8_t> info() const;
        const std::string& csv() const { return fCsv; }

    private:
        std::vector<uint8_t> fBinary;
        std::string fCsv;
        int32_t fFeatureSize = 0;
        int32_t fCount = 0;
    };

    // Per measured axis: the shift that moves its smallest value to 0 and the largest range as scale.
    std::string calibrationText(const std::vector<int32_t>& iAxes, const std::vector<std::pair<float, float>>& iRanges,
                                float iMaxRange);
}
