#pragma once
// The sample-domain analyzer: every audio file of some resource domains, or an explicit list of
// regions, measured one after the other on a procedure job's thread (identity, header, loudness,
// peak, centroid, DrumFactor, category from the file name, map coordinates by the projection
// network), and handed to the script as batches of Lua table text in a Model string that the
// script empties to ask for the next. In export mode the spectrograms go to three files instead of
// coordinates.
//
// The analyzer waits for the script to take each batch, so it must never run on the message thread.

#include "AnalyzerFormats.h"
#include "AnalyzerSample.h"
#include "SampleFeatures.h"

#include "platform/audio/analysis/NeuralNetwork.h"
#include "platform/common/Model.h"
#include "tavrin/lua/LuaValue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class cDrumFactorModel;
class cSpectralAnalyzer;
class cSpectralBands;

namespace Model
{
    class iProgress;
}

namespace QVR::SampleAnalysis
{
    // The rate every sample is resampled to before analysis.
    inline constexpr int32_t kAnalysisRate = 44100;

    class cSampleDomainAnalyzer
    {
    public:
        static constexpr const char* kCategoryNames[10] = {"Kick", "Snare", "Clap", "HHO",  "HHC",
                                                           "Cymbal", "Tom", "FX", "Perc", "Unknown"};

        // iArguments as a procedure receives them: position 0 (the job table) is not read; 1 domains,
        // 2 explicit entries, 3 settings, 4 output name, 5 batch size. Mistyped or missing values
        // throw the binding's type-mismatch error; settings that could not work (axis lists too short,
        // axes outside the coordinates, a batch size below 1, hops below 1) std::invalid_argument.
        cSampleDomainAnalyzer(const Lua::LuaValueList& iArguments, Model::iProgress& iProgress,
                              const Model::tStore& iModel);
        ~cSampleDomainAnalyzer();
        cSampleDomainAnalyzer(const cSampleDomainAnalyzer&) = delete;
        cSampleDomainAnalyzer& operator=(const cSampleDomainAnalyzer&) = delete;

        // The whole run; iDump exports spectrograms instead of computing coordinates. A stop request
        // ends it ("Stopped" from the progress handler); an output name the Model does not declare
        // fails before anything is analysed.
        void analyze(bool iDump);

        const std::vector<cAnalyzerEntry>& getEntries() const { return fEntries; }
        const cSpectrogramLayout& getLayout() const { return fLayout; }
        const cAxisTransformations& getAxisTransformations() const { return fAxes; }
        int32_t getCoordinateCount() const { return fCoordinateCount; }
        bool hasNumericKeys() const { return fNumericKeys; }

    private:
        bool nextSample();
        bool prepareSample();
        void readHeader(bool iCompressed);
        void readFilenameTags();
        void analyzeSignal(cSpectralAnalyzer& ioAnalyzer, cSpectralBands& ioBands, cDrumFactorModel& ioDrumFactor);
        void computeCoordinates();
        void writeBatch(std::string& ioText, int iOutput, const std::string& iEndOfDomain);
        float modelFloat(const std::string& iName, float iDefault) const;

        void readSettings(const Lua::LuaValue& iSettings);

        Model::iProgress& fProgress;
        Model::tStore fModel;
        std::string fOutputName;
        int32_t fBatchSize = 1;
        bool fNumericKeys = false;
        std::vector<cAnalyzerEntry> fEntries;
        int32_t fEntryIndex = -1;
        std::string fEndOfDomain;
        std::unique_ptr<cAnalyzerSample> fCurrent;
        std::vector<uint8_t> fCurrentBytes;  // the current file, read once
        bool fCurrentCompressed = false;

        cSpectrogramLayout fLayout;
        float fHearingWeightFactor = 0.0f;
        bool fPlainNormalization = false;
        std::string fTsneWeightsFilename;
        std::string fDrumWeightsFilename;
        cTsneNetwork fTsneNetwork;
        int32_t fCoordinateCount = 0;
        cAxisTransformations fAxes;
        bool fRecalculateCalibration = false;
        std::vector<int32_t> fCalibrationAxes;
        std::vector<std::pair<float, float>> fCalibrationRanges;
        float fMaxRange = 0.0f;
        std::string fTimeWindowParamName;
        std::string fHighBoostParamName;
        std::string fEnvThresName;
        std::string fPeakThresName;
        std::string fSilenceLengthName;
    };
}
