// The custom operators TensorFlow Lite's builtin resolver registers (AudioSpectrogram, Mfcc,
// NumericVerify, TFLite_Detection_PostProcess) against TensorFlow Lite itself: random models of each,
// their options in flexbuffer maps, and a public speech-command model (waveform -> AudioSpectrogram ->
// Mfcc -> conv). Skips when Node or the package is absent.

#include "CustomOperatorModels.h"
#include "LiteRtOracle.h"
#include "OracleComparison.h"

#include "TestSupport.h"

#include "tavrin/inference/model/CustomOptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    struct cCustomRun
    {
        std::string fName;
        cLoadedModel fOurs;
        bool fRan = true;  // our invoke succeeded
    };

    // Our run of the model on inputs drawn from its ranges, and the same case for TensorFlow Lite.
    void runCustomCase(const std::string& iName, const std::vector<uint8_t>& iBytes,
                 const std::vector<std::pair<float, float>>& iRanges, uint32_t iSeed, std::vector<cCustomRun>& ioPending,
                 std::vector<cLiteRtCase>& ioCases)
    {
        cCustomRun run{iName, {}};
        std::string error;
        ASSERT_TRUE(loadModel(iBytes, run.fOurs, error)) << iName << ": " << error;
        std::mt19937 rng(iSeed);
        cLiteRtCase job{iBytes, {}};
        cInterpreter& ours = *run.fOurs.fInterpreter;
        for (size_t i = 0; i < ours.inputs().size(); ++i)
        {
            cTensor& input = *ours.input(i);
            fillInput(input, iRanges.at(i), rng);
            const uint8_t* data = static_cast<const uint8_t*>(input.rawData());
            job.fInputs.push_back({liteRtTypeName(input.fType), input.fDims, {data, data + input.bytes()}});
        }
        run.fRan = ours.invoke() == eStatus::Ok;
        // Only a NumericVerify beyond its tolerance fails.
        ASSERT_TRUE(run.fRan || iName.find("NumericVerify") != std::string::npos) << iName;
        // The WebAssembly build's wrapper fails to hand back an empty result (a waveform shorter than
        // one window): those are left out.
        for (size_t k = 0; k < ours.outputs().size(); ++k)
            if (ours.output(k)->elements() == 0)
                return;
        ioCases.push_back(std::move(job));
        ioPending.push_back(std::move(run));
    }

    // TensorFlow Lite's detection results with the entries it leaves unwritten (past the detections of
    // the regular form's max_detections; past each box's classes and past the boxes found in the fast
    // form) set to ours, which are zero.
    std::vector<uint8_t> writtenOnly(const cModelGraph& iGraph, cInterpreter& iOurs, size_t iOutput, std::vector<uint8_t> iTheirs)
    {
        const cOperatorDef& op = iGraph.fOperators.at(0);
        if (op.fCustomCode != "TFLite_Detection_PostProcess" || iOutput == 3 || iTheirs.size() != iOurs.output(iOutput)->bytes())
            return iTheirs;
        cCustomOptions options;
        std::string error;
        EXPECT_TRUE(cCustomOptions::read(op.fCustomOptions, options, error)) << error;
        const int64_t maxDetections = options.integer("max_detections"), perBox = options.integer("max_classes_per_detection");
        const int64_t classes = options.integer("num_classes");
        const int64_t found = int64_t(iOurs.output(3)->floatData()[0]);
        const int64_t width = iOutput == 0 ? 4 : 1;
        const float* ours = iOurs.output(iOutput)->floatData();
        for (int64_t e = 0; e < maxDetections * perBox; ++e)
        {
            const bool written = options.flag("use_regular_nms") ? e < maxDetections : e / perBox < found && e % perBox < std::min(perBox, classes);
            if (!written)
                std::memcpy(iTheirs.data() + 4 * e * width, ours + e * width, size_t(4 * width));
        }
        return iTheirs;
    }

    void expectSameCustomResults(const std::vector<cCustomRun>& iPending, const std::vector<cLiteRtRun>& iTheirs)
    {
        ASSERT_EQ(iPending.size(), iTheirs.size());
        for (size_t n = 0; n < iPending.size(); ++n)
        {
            SCOPED_TRACE(iPending[n].fName);
            // TensorFlow Lite's NumericVerify leaves its result unwritten (ours holds the differences):
            // only whether the invoke failed is compared, and why.
            if (iPending[n].fName.find("NumericVerify") != std::string::npos)
            {
                EXPECT_EQ(iTheirs[n].fRan, iPending[n].fRan) << iTheirs[n].fError;
                if (!iPending[n].fRan)
                {
                    EXPECT_NE(iTheirs[n].fError.find("Mismatch: "), std::string::npos) << iTheirs[n].fError;
                }
                continue;
            }
            ASSERT_TRUE(iTheirs[n].fRan) << iTheirs[n].fError;
            ASSERT_EQ(iTheirs[n].fError, "");
            cInterpreter& ours = *iPending[n].fOurs.fInterpreter;
            ASSERT_EQ(iTheirs[n].fOutputs.size(), ours.outputs().size());
            for (size_t k = 0; k < ours.outputs().size(); ++k)
            {
                EXPECT_EQ(iTheirs[n].fOutputs[k].fDims, ours.output(k)->fDims) << "output " << k;
                EXPECT_EQ(compareResult(*ours.output(k), writtenOnly(*iPending[n].fOurs.fGraph, ours, k, iTheirs[n].fOutputs[k].fBytes),
                                        0, "TensorFlow Lite"),
                          "")
                    << "output " << k;
            }
        }
    }
}

TEST(CustomOperatorOracle, RandomModelsOfEachAgreeWithTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": the custom operators were not checked against TensorFlow Lite";
    std::vector<cCustomRun> pending;
    std::vector<cLiteRtCase> cases;
    for (eCustomModel kind : allCustomModels())
        for (uint32_t seed = 1; seed <= 64; ++seed)
        {
            cRandomModel model = writeCustomModel(kind, seed);
            std::string error;
            const std::vector<uint8_t> bytes = finishWithShapes(model.fWriter, error);
            ASSERT_FALSE(bytes.empty()) << model.fName << ": " << error;
            runCustomCase(model.fName, bytes, model.fInputRanges, seed, pending, cases);
        }
    expectSameCustomResults(pending, cLiteRtOracle::run(cases, makeTempDir()));
}

// A public speech-command model, whole: a second of a rising tone in noise, silence and noise alone.
TEST(CustomOperatorOracle, SpeechCommandModelAgreesWithTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": the speech-command model was not checked against TensorFlow Lite";
    std::ifstream file(std::string(TAVRIN_ML_MODELS_DIR) + "/conv_actions_frozen.tflite", std::ios::binary);
    ASSERT_TRUE(file.good());
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<cCustomRun> pending;
    std::vector<cLiteRtCase> cases;
    const char* names[] = {"rising tone in noise", "silence", "noise"};
    for (int kind = 0; kind < 3; ++kind)
    {
        cCustomRun run{names[kind], {}};
        std::string error;
        ASSERT_TRUE(loadModel(bytes, run.fOurs, error)) << error;
        cInterpreter& ours = *run.fOurs.fInterpreter;
        cLiteRtCase job{bytes, {}};
        std::mt19937 rng(uint32_t(kind) + 1);
        std::normal_distribution<float> noise(0.0f, kind == 2 ? 0.3f : 0.02f);
        for (size_t i = 0; i < ours.inputs().size(); ++i)
        {
            cTensor& input = *ours.input(i);
            if (int32_t* rate = input.intData())
                std::fill_n(rate, input.elements(), 16000);
            else
            {
                float* wave = input.floatData();
                ASSERT_NE(wave, nullptr);
                for (int64_t n = 0; n < input.elements(); ++n)
                {
                    const double t = double(n) / 16000.0;
                    const double tone = kind == 0 ? 0.5 * std::sin(2.0 * 3.14159265358979 * (300.0 + 400.0 * t) * t) : 0.0;
                    wave[n] = kind == 1 ? 0.0f : float(tone) + noise(rng);
                }
            }
            const uint8_t* data = static_cast<const uint8_t*>(input.rawData());
            job.fInputs.push_back({liteRtTypeName(input.fType), input.fDims, {data, data + input.bytes()}});
        }
        ASSERT_EQ(ours.invoke(), eStatus::Ok);
        cases.push_back(std::move(job));
        pending.push_back(std::move(run));
    }
    expectSameCustomResults(pending, cLiteRtOracle::run(cases, makeTempDir()));
}
