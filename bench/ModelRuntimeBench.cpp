// Our interpreter beside ArmNN's reference backend (CpuRef) on the same model files of audio-model
// size: a dense stack over a frame of features, a convolution stack over a spectrogram patch and a
// depthwise-separable block, float32. Time per invocation.

#include "ArmnnModel.h"
#include "BenchRatioReporter.h"
#include "RandomOperatorModels.h"

#include "tavrin/inference/Interpreter.h"

#include <memory>
#include <random>
#include <stdexcept>

using namespace Inference;

namespace
{
    std::vector<float> randomValues(size_t iCount, float iRange, uint32_t iSeed)
    {
        std::mt19937 rng(iSeed);
        std::uniform_real_distribution<float> real(-iRange, iRange);
        std::vector<float> values(iCount);
        for (float& v : values)
            v = real(rng);
        return values;
    }

    // Both runtimes get the file with every tensor's shape written in.
    std::vector<uint8_t> shaped(cModelWriter& ioWriter)
    {
        std::string error;
        std::vector<uint8_t> bytes = QVR::Test::finishWithShapes(ioWriter, error);
        if (bytes.empty())
            throw std::runtime_error("our interpreter refused a benchmark model: " + error);
        return bytes;
    }

    cOperatorOptions activation(int32_t iActivation)
    {
        cOperatorOptions o;
        o.fActivation = iActivation;
        return o;
    }

    // [1, 1024] -> 512 (relu) -> 256 (relu) -> 64.
    std::vector<uint8_t> denseModel()
    {
        cModelWriter w;
        int32_t at = w.addTensor("features", eTensorType::Float32, {1, 1024});
        const int32_t input = at;
        int32_t depth = 1024, seed = 1;
        for (int32_t units : {512, 256, 64})
        {
            const int32_t out = w.addTensor("dense" + std::to_string(units), eTensorType::Float32, {});
            w.addOperator(eOp_FullyConnected,
                          {at, w.addConstant("w" + std::to_string(units), {units, depth}, randomValues(size_t(units * depth), 0.05f, seed++)),
                           w.addConstant("b" + std::to_string(units), {units}, randomValues(size_t(units), 0.1f, seed++))},
                          {out}, activation(units == 64 ? eActivation_None : eActivation_Relu));
            at = out;
            depth = units;
        }
        w.setInputs({input});
        w.setOutputs({at});
        return shaped(w);
    }

    // [1, 64, 64, 1] spectrogram patch -> conv 3x3 x16 (relu) -> conv 3x3 stride 2 x32 (relu).
    std::vector<uint8_t> convModel()
    {
        cModelWriter w;
        const int32_t input = w.addTensor("spectrogram", eTensorType::Float32, {1, 64, 64, 1});
        const int32_t first = w.addTensor("conv1", eTensorType::Float32, {});
        const int32_t second = w.addTensor("conv2", eTensorType::Float32, {});
        cOperatorOptions o = activation(eActivation_Relu);
        w.addOperator(eOp_Conv2D, {input, w.addConstant("f1", {16, 3, 3, 1}, randomValues(144, 0.3f, 1)),
                                   w.addConstant("b1", {16}, randomValues(16, 0.1f, 2))}, {first}, o);
        o.fStrideW = o.fStrideH = 2;
        w.addOperator(eOp_Conv2D, {first, w.addConstant("f2", {32, 3, 3, 16}, randomValues(32 * 144, 0.1f, 3)),
                                   w.addConstant("b2", {32}, randomValues(32, 0.1f, 4))}, {second}, o);
        w.setInputs({input});
        w.setOutputs({second});
        return shaped(w);
    }

    // [1, 32, 32, 32] -> depthwise 3x3 (relu6) -> pointwise 1x1 x64 (relu6).
    std::vector<uint8_t> depthwiseModel()
    {
        cModelWriter w;
        const int32_t input = w.addTensor("features", eTensorType::Float32, {1, 32, 32, 32});
        const int32_t depthwise = w.addTensor("depthwise", eTensorType::Float32, {});
        const int32_t pointwise = w.addTensor("pointwise", eTensorType::Float32, {});
        cOperatorOptions o = activation(eActivation_Relu6);
        w.addOperator(eOp_DepthwiseConv2D, {input, w.addConstant("dw", {1, 3, 3, 32}, randomValues(288, 0.3f, 1)),
                                            w.addConstant("db", {32}, randomValues(32, 0.1f, 2))}, {depthwise}, o);
        w.addOperator(eOp_Conv2D, {depthwise, w.addConstant("pw", {64, 1, 1, 32}, randomValues(64 * 32, 0.2f, 3)),
                                   w.addConstant("pb", {64}, randomValues(64, 0.1f, 4))}, {pointwise}, o);
        w.setInputs({input});
        w.setOutputs({pointwise});
        return shaped(w);
    }

    struct cModels
    {
        std::vector<uint8_t> fDense, fConv, fDepthwise;
    };

    const std::vector<uint8_t>& model(int iKind)
    {
        static const cModels sModels = [] {
            cModels models;
            for (auto [write, target] : {std::pair<std::vector<uint8_t> (*)(), std::vector<uint8_t>*>{denseModel, &models.fDense},
                                         {convModel, &models.fConv},
                                         {depthwiseModel, &models.fDepthwise}})
                *target = write();
            return models;
        }();
        return iKind == 0 ? sModels.fDense : iKind == 1 ? sModels.fConv : sModels.fDepthwise;
    }

    void ours(benchmark::State& ioState)
    {
        const std::vector<uint8_t>& bytes = model(int(ioState.range(0)));
        const std::unique_ptr<cModelGraph> graph = cModelGraph::buildFromBuffer(bytes.data(), bytes.size(), defaultErrorReporter());
        const cBuiltinOpResolver resolver;
        std::unique_ptr<cInterpreter> interpreter;
        if (!graph || cInterpreterBuilder(*graph, resolver).build(interpreter) != eStatus::Ok ||
            interpreter->allocateTensors() != eStatus::Ok)
        {
            ioState.SkipWithError("our interpreter refused the model");
            return;
        }
        cTensor& input = *interpreter->input(0);
        const std::vector<float> values = randomValues(size_t(input.elements()), 1.0f, 9);
        std::copy(values.begin(), values.end(), input.floatData());
        for (auto _ : ioState)
        {
            interpreter->invoke();
            benchmark::DoNotOptimize(interpreter->output(0)->rawData());
        }
    }

    void armnnCpuRef(benchmark::State& ioState)
    {
        if (!QVR::Test::cArmnnModel::available())
        {
            ioState.SkipWithError("ArmNN is not installed");
            return;
        }
        const std::vector<uint8_t>& bytes = model(int(ioState.range(0)));
        std::unique_ptr<QVR::Test::cArmnnModel> armnn;
        try
        {
            armnn = std::make_unique<QVR::Test::cArmnnModel>(bytes);
        }
        catch (const std::exception& e)
        {
            ioState.SkipWithError(e.what());
            return;
        }
        const std::unique_ptr<cModelGraph> graph = cModelGraph::buildFromBuffer(bytes.data(), bytes.size(), defaultErrorReporter());
        const std::vector<float> values =
            randomValues(size_t(graph->fTensors[size_t(graph->fInputs[0])].shapeElements()), 1.0f, 9);
        std::vector<uint8_t> output(armnn->outputBytes(0));
        for (auto _ : ioState)
        {
            armnn->run({values.data()}, {output.data()});
            benchmark::DoNotOptimize(output.data());
        }
    }
}

BENCHMARK(ours)->ArgName("model")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(armnnCpuRef)->ArgName("model")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    const std::vector<QVRBench::tRatioRow> rows = {
        {"dense 1024-512-256-64", "ours/model:0", "armnnCpuRef/model:0", QVRBench::eCompare::eTime, "below 1"},
        {"conv 64x64 3x3x16, 3x3x32 /2", "ours/model:1", "armnnCpuRef/model:1", QVRBench::eCompare::eTime, "below 1"},
        {"depthwise 32x32x32 + 1x1x64", "ours/model:2", "armnnCpuRef/model:2", QVRBench::eCompare::eTime, "below 1"},
    };
    return QVRBench::runWithRatios(argc, argv, rows);
}
