// The custom operators beyond the comparison with TensorFlow Lite: other custom and Flex operators
// refused by name, options that are no flexbuffer map or lack what an operator needs refused naming
// the operator, and the failures while running (a NumericVerify beyond its tolerance, an Mfcc band
// above the spectrum's top) reported with the results of the values before them kept.

#include "CollectingReporter.h"
#include "CustomOperatorModels.h"

#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/ModelWriter.h"

#include <gtest/gtest.h>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    // [64, 1] -> one custom operator of that name and options -> float32.
    std::vector<uint8_t> oneCustom(const std::string& iName, const std::vector<uint8_t>& iOptions)
    {
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {64, 1});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addCustomOperator(iName, {in}, {out}, iOptions);
        w.setInputs({in});
        w.setOutputs({out});
        return w.finish();
    }

    // What building and allocating report; empty when both succeed.
    std::string refusal(const std::vector<uint8_t>& iBytes)
    {
        cCollectingReporter reporter;
        const std::unique_ptr<cModelGraph> graph = cModelGraph::buildFromBuffer(iBytes.data(), iBytes.size(), reporter);
        if (!graph)
            return reporter.fText;
        std::unique_ptr<cInterpreter> interpreter;
        if (cInterpreterBuilder(*graph, cBuiltinOpResolver(), reporter).build(interpreter) != eStatus::Ok ||
            interpreter->allocateTensors() != eStatus::Ok)
            return reporter.fText;
        return "";
    }

    const std::vector<uint8_t> kSpectrogramOptions =
        flexMap({{"window_size", cFlexEntry::Integer, 16}, {"stride", cFlexEntry::Integer, 8}, {"magnitude_squared", cFlexEntry::Flag, 1}});
}

TEST(CustomOperators, OthersAreRefusedByName)
{
    EXPECT_EQ(refusal(oneCustom("AudioSpectrogram", kSpectrogramOptions)), "");
    const std::string custom = refusal(oneCustom("MyOwnOp", kSpectrogramOptions));
    EXPECT_NE(custom.find("custom operator MyOwnOp is not run here"), std::string::npos) << custom;
    EXPECT_NE(custom.find("AudioSpectrogram, Mfcc, NumericVerify and TFLite_Detection_PostProcess"), std::string::npos) << custom;
    const std::string flex = refusal(oneCustom("FlexAudioSpectrogram", kSpectrogramOptions));
    EXPECT_NE(flex.find("TensorFlow (Flex) operator FlexAudioSpectrogram is not run here"), std::string::npos) << flex;
    // Names are matched whole, as the resolver registers them.
    EXPECT_NE(refusal(oneCustom("audiospectrogram", kSpectrogramOptions)).find("custom operator audiospectrogram"),
              std::string::npos);
}

TEST(CustomOperators, OptionsThatAreNoMapOrLackWhatIsNeededAreRefused)
{
    const struct
    {
        const char* fName;
        std::vector<uint8_t> fOptions;
        const char* fReason;
    } cases[] = {
        {"AudioSpectrogram", {}, "AudioSpectrogram: it has no options"},
        {"AudioSpectrogram", {0x01, 0x02, 0x03, 0x04, 0x05}, "AudioSpectrogram: its options are no valid flexbuffer"},
        // A flexbuffer holding one number, not a map.
        {"AudioSpectrogram", {0x07, 0x04, 0x01}, "AudioSpectrogram: its options are no flexbuffer map"},
        {"AudioSpectrogram", flexMap({{"stride", cFlexEntry::Integer, 8}}), "window_size 0 is not between 2 and 2^30"},
        {"AudioSpectrogram", flexMap({{"window_size", cFlexEntry::Integer, 16}}), "stride 0 is not a positive"},
        {"AudioSpectrogram", flexMap({{"window_size", cFlexEntry::Integer, 1}, {"stride", cFlexEntry::Integer, 1}}),
         "window_size 1 is not between 2"},
        {"TFLite_Detection_PostProcess", kSpectrogramOptions, "TFLite_Detection_PostProcess: max_classes_per_detection 0"},
    };
    for (const auto& c : cases)
    {
        const std::string reason = refusal(oneCustom(c.fName, c.fOptions));
        EXPECT_NE(reason.find(c.fReason), std::string::npos) << c.fReason << " / " << reason;
    }
    // Damaged bytes of a valid map are refused or read, never read outside the map.
    std::vector<uint8_t> options = kSpectrogramOptions;
    for (size_t i = 0; i < options.size(); ++i)
        for (uint8_t value : {uint8_t(0x00), uint8_t(0xff), uint8_t(options[i] ^ 0x10)})
        {
            std::vector<uint8_t> damaged = options;
            damaged[i] = value;
            refusal(oneCustom("AudioSpectrogram", damaged));
        }
}

TEST(CustomOperators, MfccAndDetectionOptionsOutsideTheirRangesAreRefused)
{
    const auto mfcc = [](double iLower, double iUpper, int iChannels, int iCoefficients) {
        cModelWriter w;
        const int32_t in = w.addTensor("spectrum", eTensorType::Float32, {1, 4, 129});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addCustomOperator("Mfcc", {in, w.addIntConstant("rate", {}, {16000})}, {out},
                            flexMap({{"lower_frequency_limit", cFlexEntry::Real, iLower},
                                     {"upper_frequency_limit", cFlexEntry::Real, iUpper},
                                     {"filterbank_channel_count", cFlexEntry::Integer, double(iChannels)},
                                     {"dct_coefficient_count", cFlexEntry::Integer, double(iCoefficients)}}));
        w.setInputs({in});
        w.setOutputs({out});
        return w.finish();
    };
    EXPECT_EQ(refusal(mfcc(20, 4000, 40, 13)), "");
    EXPECT_NE(refusal(mfcc(4000, 20, 40, 13)).find("Mfcc: the frequency limits 4000 and 20 do not make a band"), std::string::npos);
    EXPECT_NE(refusal(mfcc(-5, 4000, 40, 13)).find("do not make a band"), std::string::npos);
    EXPECT_NE(refusal(mfcc(20, 4000, 0, 1)).find("filterbank_channel_count 0"), std::string::npos);
    EXPECT_NE(refusal(mfcc(20, 4000, 10, 13)).find("dct_coefficient_count 13 is not between 1 and the filterbank's"),
              std::string::npos);
}

TEST(CustomOperators, NumericVerifyBeyondItsToleranceFailsTheInvoke)
{
    for (const bool failing : {false, true})
    {
        SCOPED_TRACE(failing ? "log_if_failed" : "only reporting");
        cModelWriter w;
        cQuantization q;
        q.fScales = {0.5f};
        q.fZeroPoints = {3};
        const int32_t quantised = w.addTensor("quantised", eTensorType::Int8, {4}, q);
        const int32_t reference = w.addTensor("reference", eTensorType::Float32, {4});
        const int32_t out = w.addTensor("difference", eTensorType::Float32, {});
        w.addCustomOperator("NumericVerify", {quantised, reference}, {out},
                            flexMap({{"tolerance", cFlexEntry::Real, 0.5}, {"log_if_failed", cFlexEntry::Flag, failing ? 1.0 : 0.0}}));
        w.setInputs({quantised, reference});
        w.setOutputs({out});
        const std::vector<uint8_t> bytes = w.finish();
        cCollectingReporter reporter;
        const std::unique_ptr<cModelGraph> graph = cModelGraph::buildFromBuffer(bytes.data(), bytes.size(), reporter);
        ASSERT_NE(graph, nullptr);
        std::unique_ptr<cInterpreter> interpreter;
        ASSERT_EQ(cInterpreterBuilder(*graph, cBuiltinOpResolver(), reporter).build(interpreter), eStatus::Ok);
        ASSERT_EQ(interpreter->allocateTensors(), eStatus::Ok) << reporter.fText;
        const int8_t stored[] = {3, 5, 7, -1};  // 0, 1, 2, -2
        std::copy(stored, stored + 4, interpreter->input(0)->int8Data());
        // Within a quarter (0.5 of a step of 0.5) but the third.
        const float floats[] = {0.1f, 0.9f, 2.5f, -2.0f};
        std::copy(floats, floats + 4, interpreter->input(1)->floatData());
        EXPECT_EQ(interpreter->invoke(), failing ? eStatus::Error : eStatus::Ok);
        const float* difference = interpreter->output(0)->floatData();
        EXPECT_FLOAT_EQ(difference[0], -0.1f);
        EXPECT_FLOAT_EQ(difference[1], 0.1f);
        EXPECT_FLOAT_EQ(difference[2], -0.5f);
        if (failing)
        {
            EXPECT_NE(reporter.fText.find("NumericVerify: 2.500000 is quantised to 7 (scale 0.500000, zero point 3)"),
                      std::string::npos)
                << reporter.fText;
        }
        else
            EXPECT_FLOAT_EQ(difference[3], 0.0f);
    }
}

TEST(CustomOperators, AnMfccBandAboveTheSpectrumFailsTheInvoke)
{
    cModelWriter w;
    const int32_t in = w.addTensor("spectrum", eTensorType::Float32, {1, 2, 65});
    const int32_t rate = w.addTensor("rate", eTensorType::Int32, {1});
    const int32_t out = w.addTensor("out", eTensorType::Float32, {});
    w.addCustomOperator("Mfcc", {in, rate}, {out},
                        flexMap({{"lower_frequency_limit", cFlexEntry::Integer, 20},
                                 {"upper_frequency_limit", cFlexEntry::Integer, 4000},
                                 {"filterbank_channel_count", cFlexEntry::Integer, 20},
                                 {"dct_coefficient_count", cFlexEntry::Integer, 13}}));
    w.setInputs({in, rate});
    w.setOutputs({out});
    const std::vector<uint8_t> bytes = w.finish();
    cCollectingReporter reporter;
    const std::unique_ptr<cModelGraph> graph = cModelGraph::buildFromBuffer(bytes.data(), bytes.size(), reporter);
    ASSERT_NE(graph, nullptr);
    std::unique_ptr<cInterpreter> interpreter;
    ASSERT_EQ(cInterpreterBuilder(*graph, cBuiltinOpResolver(), reporter).build(interpreter), eStatus::Ok);
    ASSERT_EQ(interpreter->allocateTensors(), eStatus::Ok) << reporter.fText;
    std::fill_n(interpreter->input(0)->floatData(), 130, 1.0f);
    for (const int32_t sampleRate : {16000, 8000, 7000, 0})
    {
        SCOPED_TRACE(sampleRate);
        reporter.fText.clear();
        interpreter->input(1)->intData()[0] = sampleRate;
        // 4 kHz is the top bin at 8 kHz: still inside the spectrum there, above it at 7 kHz.
        EXPECT_EQ(interpreter->invoke(), sampleRate >= 8000 ? eStatus::Ok : eStatus::Error);
        const std::string expected = sampleRate == 7000 ? "Mfcc: upper_frequency_limit 4000 lies beyond the spectrogram's top bin at sample rate 7000"
                                     : sampleRate == 0  ? "Mfcc: sample rate 0 is not positive"
                                                        : "";
        EXPECT_NE(reporter.fText.find(expected), std::string::npos) << reporter.fText;
    }
}
