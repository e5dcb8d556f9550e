// Our interpreter beside TensorFlow Lite's WebAssembly build (one thread, timed by a Node script
// on the same files in the same run) and ArmNN's reference backend (CpuRef) on model files of
// audio-model size: a dense stack over a frame of features, a convolution stack over a spectrogram
// patch, a depthwise-separable block and a sequence LSTM in float32, an int8 image classifier of
// mobilenet size, a dense layer in int8, hybrid (int8 weights, float activations) and float32, and
// the LSTM in hybrid form. Time per invocation, one thread. (The WebAssembly build does not load models
// with state in variable tensors, so the LSTM has no figure of its own there.) Then single layers
// (3x3 convolution, 3x3 depthwise, dense; float32 and int8) in our interpreter beside XNNPACK with
// the same weights on one thread, each XNNPACK row with how far its outputs lie from ours. And one
// dense stack with its weights stored as float16 (halfWeights) and as float32 (floatWeights).

#include "ArmnnModel.h"
#include "BenchLayers.h"
#include "BenchRatioReporter.h"
#include "QuantizedNetworks.h"
#include "RandomOperatorModels.h"
#include "XnnpackLayer.h"

#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/HalfPrecision.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <unistd.h>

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

    // [1, 1024] -> 512 (relu) -> 256 (relu) -> 64, each weight and bias tensor made by iConstant
    // from its name and dimensions.
    std::vector<uint8_t> denseStack(cModelWriter& w, const std::function<int32_t(const std::string&, const std::vector<int32_t>&)>& iConstant)
    {
        int32_t at = w.addTensor("features", eTensorType::Float32, {1, 1024});
        const int32_t input = at;
        int32_t depth = 1024;
        for (int32_t units : {512, 256, 64})
        {
            const int32_t out = w.addTensor("dense" + std::to_string(units), eTensorType::Float32, {});
            w.addOperator(eOp_FullyConnected,
                          {at, iConstant("w" + std::to_string(units), {units, depth}), iConstant("b" + std::to_string(units), {units})},
                          {out}, activation(units == 64 ? eActivation_None : eActivation_Relu));
            at = out;
            depth = units;
        }
        w.setInputs({input});
        w.setOutputs({at});
        return shaped(w);
    }

    std::vector<uint8_t> denseModel()
    {
        cModelWriter w;
        uint32_t seed = 1;
        return denseStack(w, [&](const std::string& iName, const std::vector<int32_t>& iDims) {
            const size_t count = size_t(iDims[0]) * size_t(iDims.size() > 1 ? iDims[1] : 1);
            return w.addConstant(iName, iDims, randomValues(count, iDims.size() > 1 ? 0.05f : 0.1f, seed++));
        });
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

    // 128 x 128 pixels at half mobilenet's width: some 50 million multiply-adds.
    std::vector<uint8_t> mobileNet() { return QVR::Test::mobileNetModel(128, 0.5f, 7); }

    // int8 [1, 1024] -> FULLY_CONNECTED 512, weights per channel.
    std::vector<uint8_t> denseInt8Model()
    {
        cModelWriter w;
        cQuantization inQ, outQ, weightQ, biasQ;
        inQ.fScales = {0.02f};
        inQ.fZeroPoints = {-3};
        outQ.fScales = {0.05f};
        outQ.fZeroPoints = {2};
        std::mt19937 rng(17);
        std::uniform_int_distribution<int32_t> value(-127, 127);
        std::vector<int32_t> weights(512 * 1024), biases(512);
        for (int32_t& v : weights)
            v = value(rng);
        for (int32_t u = 0; u < 512; ++u)
        {
            weightQ.fScales.push_back(0.0004f + 0.000001f * float(u));
            weightQ.fZeroPoints.push_back(0);
            biasQ.fScales.push_back(weightQ.fScales.back() * inQ.fScales[0]);
            biasQ.fZeroPoints.push_back(0);
            biases[size_t(u)] = value(rng) * 8;
        }
        const int32_t in = w.addTensor("features", eTensorType::Int8, {1, 1024}, inQ);
        const int32_t out = w.addTensor("dense", eTensorType::Int8, {}, outQ);
        w.addOperator(eOp_FullyConnected,
                      {in, w.addQuantisedConstant("w", eTensorType::Int8, {512, 1024}, weights, weightQ),
                       w.addIntConstant("b", {512}, biases, biasQ)},
                      {out});
        w.setInputs({in});
        w.setOutputs({out});
        return shaped(w);
    }

    // float [1, 1024] -> FULLY_CONNECTED 512 (relu) with int8 weights per channel (a dynamic-range,
    // "hybrid", layer), or (iFloat) the same layer with those weights' real values in float32.
    std::vector<uint8_t> denseHybridModel(bool iFloat)
    {
        cModelWriter w;
        cQuantization weightQ;
        std::mt19937 rng(19);
        std::uniform_int_distribution<int32_t> value(-127, 127);
        std::vector<int32_t> weights(512 * 1024);
        for (int32_t& v : weights)
            v = value(rng);
        for (int32_t u = 0; u < 512; ++u)
        {
            weightQ.fScales.push_back(0.0004f + 0.000001f * float(u));
            weightQ.fZeroPoints.push_back(0);
        }
        std::vector<float> reals(weights.size());
        for (size_t i = 0; i < weights.size(); ++i)
            reals[i] = float(weights[i]) * weightQ.fScales[i / 1024];
        const int32_t in = w.addTensor("features", eTensorType::Float32, {1, 1024});
        const int32_t out = w.addTensor("dense", eTensorType::Float32, {});
        w.addOperator(eOp_FullyConnected,
                      {in, iFloat ? w.addConstant("w", {512, 1024}, reals) : w.addQuantisedConstant("w", eTensorType::Int8, {512, 1024}, weights, weightQ),
                       w.addConstant("b", {512}, randomValues(512, 0.1f, 23))},
                      {out}, activation(eActivation_Relu));
        w.setInputs({in});
        w.setOutputs({out});
        return shaped(w);
    }

    // [1, 100, 64] frames -> UNIDIRECTIONAL_SEQUENCE_LSTM of 128 cells (tanh), states in variable
    // tensors; iHybrid: its weight matrices int8, one scale each (a dynamic-range LSTM).
    std::vector<uint8_t> lstmModel(bool iHybrid = false)
    {
        constexpr int32_t kSteps = 100, kInputs = 64, kCells = 128;
        cModelWriter w;
        auto matrix = [&](const std::string& iName, int32_t iColumns, uint32_t iSeed) {
            const std::vector<float> reals = randomValues(size_t(kCells * iColumns), 0.1f, iSeed);
            if (!iHybrid)
                return w.addConstant(iName, {kCells, iColumns}, reals);
            std::vector<int32_t> steps(reals.size());
            for (size_t i = 0; i < reals.size(); ++i)
                steps[i] = int32_t(std::lround(reals[i] * 1270.0f));
            return w.addQuantisedConstant(iName, eTensorType::Int8, {kCells, iColumns}, steps, {{1.0f / 1270.0f}, {0}, 0});
        };
        std::vector<int32_t> operands(24, -1);
        operands[0] = w.addTensor("frames", eTensorType::Float32, {1, kSteps, kInputs});
        uint32_t seed = 1;
        for (int32_t gate = 0; gate < 4; ++gate)
        {
            operands[size_t(1 + gate)] = matrix("wi" + std::to_string(gate), kInputs, seed++);
            operands[size_t(5 + gate)] = matrix("wr" + std::to_string(gate), kCells, seed++);
            operands[size_t(12 + gate)] = w.addConstant("b" + std::to_string(gate), {kCells}, randomValues(size_t(kCells), 0.1f, seed++));
        }
        for (size_t at : {size_t(18), size_t(19)})
        {
            operands[at] = w.addTensor("state" + std::to_string(at), eTensorType::Float32, {1, kCells});
            w.setVariable(operands[at]);
        }
        const int32_t out = w.addTensor("sequence", eTensorType::Float32, {});
        w.addOperator(eOp_UnidirectionalSequenceLstm, operands, {out}, activation(eActivation_Tanh));
        w.setInputs({operands[0]});
        w.setOutputs({out});
        return shaped(w);
    }

    // The dense stack of denseStack with weights and biases that are float16 values: stored as
    // float16 constants each read through a DEQUANTIZE (as the converter's float16 option writes
    // them), or (iHalf false) as float32.
    std::vector<uint8_t> halfOrFloatDenseModel(bool iHalf)
    {
        std::mt19937 rng(29);
        auto halves = [&](size_t iCount) {
            // Magnitudes 2^-6 to 2^-4 of either sign.
            std::vector<int64_t> bits(iCount);
            for (int64_t& b : bits)
                b = (int64_t(rng() & 1) << 15) | (int64_t(9 + rng() % 2) << 10) | int64_t(rng() & 0x3ff);
            return bits;
        };
        cModelWriter w;
        auto constant = [&](const std::string& iName, const std::vector<int32_t>& iDims) {
            const std::vector<int64_t> bits = halves(size_t(iDims[0]) * size_t(iDims.size() > 1 ? iDims[1] : 1));
            if (!iHalf)
            {
                std::vector<float> values;
                for (int64_t b : bits)
                    values.push_back(halfToFloat(uint16_t(b)));
                return w.addConstant(iName, iDims, values);
            }
            const int32_t widened = w.addTensor(iName, eTensorType::Float32, {});
            w.addOperator(eOp_Dequantize, {w.addTypedConstant(iName + "16", eTensorType::Float16, iDims, bits)}, {widened});
            return widened;
        };
        return denseStack(w, constant);
    }

    constexpr int kModelCount = 9;

    const std::vector<uint8_t>& model(int iKind)
    {
        static const std::vector<std::vector<uint8_t>> sModels = {denseModel(), convModel(), depthwiseModel(), mobileNet(),
                                                                  lstmModel(), denseInt8Model(), denseHybridModel(false),
                                                                  denseHybridModel(true), lstmModel(true)};
        return sModels[size_t(iKind)];
    }

    // The graph input as the timing script names it: "dtype:d0,d1,...".
    std::string inputSpec(int iKind)
    {
        const std::vector<uint8_t>& bytes = model(iKind);
        const std::unique_ptr<cModelGraph> graph = cModelGraph::buildFromBuffer(bytes.data(), bytes.size(), defaultErrorReporter());
        const cTensor& input = graph->fTensors[size_t(graph->fInputs[0])];
        std::string spec = input.fType == eTensorType::Int8 ? "int8:" : "float32:";
        for (size_t i = 0; i < input.fDims.size(); ++i)
            spec += (i ? "," : "") + std::to_string(input.fDims[i]);
        return spec;
    }

    void fillInput(cTensor& ioInput)
    {
        const std::vector<float> values = randomValues(size_t(ioInput.elements()), 1.0f, 9);
        if (float* data = ioInput.floatData())
            std::copy(values.begin(), values.end(), data);
        else if (int8_t* bytes = ioInput.int8Data())
            for (size_t i = 0; i < values.size(); ++i)
                bytes[i] = int8_t(values[i] * 127.0f);
    }

    // Both runtimes are timed by the processor time of their one thread, which other load on a
    // shared machine does not inflate (on an idle one it is the wall time).
    double threadSeconds()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
    }

    // Runs iStep once per iteration and reports the thread time of the whole batch: the thread
    // clock is a system call (some 1.8 us on a virtual machine, a fifth of a short layer), so it is
    // read once before the batch and once after it rather than around every iteration.
    template <typename F>
    void timeBatch(benchmark::State& ioState, F iStep)
    {
        const double start = threadSeconds();
        for (auto _ : ioState)
            iStep();
        ioState.SetIterationTime(threadSeconds() - start);
    }

    // The folder scripts/setup installs @litertjs/core into; empty when it or Node is absent.
    std::string liteRtFolder()
    {
        std::string folder;
        if (const char* set = std::getenv("TAVRIN_LITERT_DIR"))
            folder = set;
        else if (const char* cache = std::getenv("XDG_CACHE_HOME"))
            folder = std::string(cache) + "/tavrin/litert";
        else if (const char* home = std::getenv("HOME"))
            folder = std::string(home) + "/.cache/tavrin/litert";
        if (folder.empty() || !std::filesystem::exists(folder + "/node_modules/@litertjs/core/package.json") ||
            std::system("node --version >/dev/null 2>&1") != 0)
            return {};
        return folder;
    }

    // Our interpreter's invokes of one model, timed a batch at a time.
    void timeOurInvokes(benchmark::State& ioState, const std::vector<uint8_t>& bytes)
    {
        const std::unique_ptr<cModelGraph> graph = cModelGraph::buildFromBuffer(bytes.data(), bytes.size(), defaultErrorReporter());
        const cBuiltinOpResolver resolver;
        std::unique_ptr<cInterpreter> interpreter;
        if (!graph || cInterpreterBuilder(*graph, resolver).build(interpreter) != eStatus::Ok ||
            interpreter->allocateTensors() != eStatus::Ok)
        {
            ioState.SkipWithError("our interpreter refused the model");
            return;
        }
        fillInput(*interpreter->input(0));
        timeBatch(ioState, [&] {
            interpreter->invoke();
            benchmark::DoNotOptimize(interpreter->output(0)->rawData());
        });
    }

    void ours(benchmark::State& ioState)
    {
        timeOurInvokes(ioState, model(int(ioState.range(0))));
    }

    // One network, its weights stored as float16 (read through DEQUANTIZE) and as float32.
    void weightsStoredAs(benchmark::State& ioState, bool iHalf)
    {
        timeOurInvokes(ioState, halfOrFloatDenseModel(iHalf));
    }

    void halfWeights(benchmark::State& ioState) { weightsStoredAs(ioState, true); }
    void floatWeights(benchmark::State& ioState) { weightsStoredAs(ioState, false); }

    // The Node script times a second's worth of invokes once (processor time of the Node process,
    // whose runtime runs on one thread); each iteration reports that time.
    void liteRtWasm(benchmark::State& ioState)
    {
        const std::string folder = liteRtFolder();
        if (folder.empty())
        {
            ioState.SkipWithError("Node or @litertjs/core is not installed (scripts/setup installs them)");
            return;
        }
        const int kind = int(ioState.range(0));
        const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                           ("model-runtime-bench-" + std::to_string(getpid()) + "-" + std::to_string(kind) + ".tflite");
        {
            const std::vector<uint8_t>& bytes = model(kind);
            std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
        const std::string command = "node '" TAVRIN_LITERT_TIMER "' '" + folder + "' '" + file.string() + "' 1 " +
                                    inputSpec(kind) + " 2>&1";
        std::string output;
        if (FILE* pipe = popen(command.c_str(), "r"))
        {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe))
                output += buffer;
            pclose(pipe);
        }
        std::filesystem::remove(file);
        const size_t at = output.find("seconds per invoke ");
        const double seconds = at == std::string::npos ? 0.0 : std::strtod(output.c_str() + at + 19, nullptr);
        if (!(seconds > 0))
        {
            // The runtime's own error line says why (the JavaScript trace after it says nothing more).
            size_t at = output.find("ERROR: ");
            if (at == std::string::npos)
                at = output.find("Error: ");
            const std::string reason = at == std::string::npos ? output : output.substr(at, output.find('\n', at) - at);
            ioState.SkipWithError(("TensorFlow Lite did not run the model: " + reason).c_str());
            return;
        }
        for (auto _ : ioState)
            ioState.SetIterationTime(seconds);
    }

    // One benchmark layer as a model file of one operator (no activation), its input the graph's.
    std::vector<uint8_t> layerModel(const QVRBench::tBenchLayer& iLayer)
    {
        using QVRBench::eLayerKind;
        auto perTensor = [](float iScale, int32_t iZero) {
            cQuantization q;
            q.fScales = {iScale};
            q.fZeroPoints = {iZero};
            return q;
        };
        cModelWriter w;
        const eTensorType type = iLayer.fInt8 ? eTensorType::Int8 : eTensorType::Float32;
        const cQuantization inQ = iLayer.fInt8 ? perTensor(iLayer.fInputScale, iLayer.fInputZero) : cQuantization();
        const cQuantization outQ = iLayer.fInt8 ? perTensor(iLayer.fOutputScale, iLayer.fOutputZero) : cQuantization();
        const int32_t input = w.addTensor("input", type, iLayer.inputDims(), inQ);
        const int32_t output = w.addTensor("output", type, {}, outQ);
        const std::vector<int32_t> dims = iLayer.filterDims();
        const int32_t outC = iLayer.fKind == eLayerKind::eDepthwise ? iLayer.fDepth : iLayer.fChannels;
        int32_t filter = -1, bias = -1;
        if (iLayer.fInt8)
        {
            cQuantization weightQ, biasQ;
            weightQ.fDimension = iLayer.fKind == eLayerKind::eDepthwise ? 3 : 0;
            for (float scale : iLayer.fWeightScales)
            {
                weightQ.fScales.push_back(scale);
                weightQ.fZeroPoints.push_back(0);
                biasQ.fScales.push_back(scale * iLayer.fInputScale);
                biasQ.fZeroPoints.push_back(0);
            }
            filter = w.addQuantisedConstant("filter", eTensorType::Int8, dims,
                                            std::vector<int32_t>(iLayer.fWeights.begin(), iLayer.fWeights.end()), weightQ);
            bias = w.addIntConstant("bias", {outC}, iLayer.fBias, biasQ);
        }
        else
        {
            filter = w.addConstant("filter", dims, iLayer.fFloatWeights);
            bias = w.addConstant("bias", {outC}, iLayer.fFloatBias);
        }
        const int32_t code = iLayer.fKind == eLayerKind::eConv        ? eOp_Conv2D
                             : iLayer.fKind == eLayerKind::eDepthwise ? eOp_DepthwiseConv2D
                                                                      : eOp_FullyConnected;
        w.addOperator(code, {input, filter, bias}, {output}, activation(eActivation_None));
        w.setInputs({input});
        w.setOutputs({output});
        return shaped(w);
    }

    const std::vector<uint8_t>& layerModelOf(int iLayer)
    {
        static const std::vector<std::vector<uint8_t>> sModels = [] {
            std::vector<std::vector<uint8_t>> models;
            for (const QVRBench::tBenchLayer& layer : QVRBench::benchLayers())
                models.push_back(layerModel(layer));
            return models;
        }();
        return sModels[size_t(iLayer)];
    }

    // Our interpreter on one layer's model, its input the layer's; null when it refuses the model.
    std::unique_ptr<cInterpreter> layerInterpreter(int iLayer, std::unique_ptr<cModelGraph>& oGraph, const cBuiltinOpResolver& iResolver)
    {
        const QVRBench::tBenchLayer& layer = QVRBench::benchLayers()[size_t(iLayer)];
        const std::vector<uint8_t>& bytes = layerModelOf(iLayer);
        oGraph = cModelGraph::buildFromBuffer(bytes.data(), bytes.size(), defaultErrorReporter());
        std::unique_ptr<cInterpreter> interpreter;
        if (!oGraph || cInterpreterBuilder(*oGraph, iResolver).build(interpreter) != eStatus::Ok ||
            interpreter->allocateTensors() != eStatus::Ok)
            return nullptr;
        if (layer.fInt8)
        {
            const std::vector<int8_t> values = QVRBench::benchLayerInt8Input(layer);
            std::copy(values.begin(), values.end(), interpreter->input(0)->int8Data());
        }
        else
        {
            const std::vector<float> values = QVRBench::benchLayerFloatInput(layer);
            std::copy(values.begin(), values.end(), interpreter->input(0)->floatData());
        }
        return interpreter;
    }

    void oursLayer(benchmark::State& ioState)
    {
        std::unique_ptr<cModelGraph> graph;
        const cBuiltinOpResolver resolver;
        const std::unique_ptr<cInterpreter> interpreter = layerInterpreter(int(ioState.range(0)), graph, resolver);
        if (!interpreter)
        {
            ioState.SkipWithError("our interpreter refused the layer");
            return;
        }
        timeBatch(ioState, [&] {
            interpreter->invoke();
            benchmark::DoNotOptimize(interpreter->output(0)->rawData());
        });
    }

    // XNNPACK on the same layer and input; the counter "apart" is the largest difference from our
    // output (in steps for int8, relative to the largest output for float).
    void xnnpackLayer(benchmark::State& ioState)
    {
        const int index = int(ioState.range(0));
        const QVRBench::tBenchLayer& layer = QVRBench::benchLayers()[size_t(index)];
        std::unique_ptr<QVRBench::cXnnpackLayer> xnnpack;
        try
        {
            xnnpack = std::make_unique<QVRBench::cXnnpackLayer>(layer);
        }
        catch (const std::exception& e)
        {
            ioState.SkipWithError(e.what());
            return;
        }
        const std::vector<float> floatInput = layer.fInt8 ? std::vector<float>() : QVRBench::benchLayerFloatInput(layer);
        const std::vector<int8_t> int8Input = layer.fInt8 ? QVRBench::benchLayerInt8Input(layer) : std::vector<int8_t>();
        std::vector<float> floatOutput(layer.fInt8 ? 0 : size_t(layer.outputElements()));
        std::vector<int8_t> int8Output(layer.fInt8 ? size_t(layer.outputElements()) : 0);
        const void* in = layer.fInt8 ? static_cast<const void*>(int8Input.data()) : floatInput.data();
        void* out = layer.fInt8 ? static_cast<void*>(int8Output.data()) : floatOutput.data();
        try
        {
            xnnpack->run(in, out);
        }
        catch (const std::exception& e)
        {
            ioState.SkipWithError(e.what());
            return;
        }
        timeBatch(ioState, [&] {
            xnnpack->run(in, out);
            benchmark::DoNotOptimize(out);
        });
        std::unique_ptr<cModelGraph> graph;
        const cBuiltinOpResolver resolver;
        const std::unique_ptr<cInterpreter> interpreter = layerInterpreter(index, graph, resolver);
        if (!interpreter || interpreter->invoke() != eStatus::Ok)
            return;
        double apart = 0.0, largest = 0.0;
        for (int64_t i = 0; i < layer.outputElements(); ++i)
            if (layer.fInt8)
                apart = std::max(apart, std::fabs(double(interpreter->output(0)->int8Data()[i]) - int8Output[size_t(i)]));
            else
            {
                apart = std::max(apart, std::fabs(double(interpreter->output(0)->floatData()[i]) - floatOutput[size_t(i)]));
                largest = std::max(largest, std::fabs(double(floatOutput[size_t(i)])));
            }
        ioState.counters["apart"] = layer.fInt8 || largest == 0.0 ? apart : apart / largest;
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

BENCHMARK(ours)->ArgName("model")->DenseRange(0, kModelCount - 1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(liteRtWasm)->ArgName("model")->DenseRange(0, kModelCount - 1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
// ArmNN's reference backend stops the process on int8 weights quantised per channel (an assertion
// on the bias type), so it runs the float models only.
BENCHMARK(armnnCpuRef)->ArgName("model")->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(7)->Unit(benchmark::kMicrosecond);
BENCHMARK(halfWeights)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(floatWeights)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(oursLayer)->ArgName("layer")->DenseRange(0, int(QVRBench::benchLayers().size()) - 1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(xnnpackLayer)->ArgName("layer")->DenseRange(0, int(QVRBench::benchLayers().size()) - 1)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    const char* names[kModelCount] = {"dense 1024-512-256-64", "conv 64x64 3x3x16, 3x3x32 /2", "depthwise 32x32x32 + 1x1x64",
                                      "int8 mobilenet 128x128 x0.5", "lstm 100 steps 64 -> 128", "int8 dense 1024 -> 512",
                                      "hybrid dense 1024 -> 512", "float dense 1024 -> 512", "hybrid lstm 100 steps 64 -> 128"};
    std::vector<QVRBench::tRatioRow> rows;
    for (int kind = 0; kind < kModelCount; ++kind)
    {
        const std::string ours = "ours/model:" + std::to_string(kind) + "/manual_time";
        rows.push_back({std::string(names[kind]) + " vs TensorFlow Lite wasm", ours,
                        "liteRtWasm/model:" + std::to_string(kind) + "/iterations:1/manual_time", QVRBench::eCompare::eTime,
                        "at most 1"});
        if (kind != 3 && kind != 5 && kind != 6 && kind != 8)
            rows.push_back({std::string(names[kind]) + " vs ArmNN CpuRef", ours, "armnnCpuRef/model:" + std::to_string(kind),
                            QVRBench::eCompare::eTime, "below 1"});
    }
    // The hybrid layer reads a quarter of the float one's weight bytes.
    rows.push_back({"hybrid dense 1024 -> 512 vs the same in float32", "ours/model:6/manual_time", "ours/model:7/manual_time",
                    QVRBench::eCompare::eTime, "below 1"});
    rows.push_back({"hybrid lstm 100 steps 64 -> 128 vs the float one", "ours/model:8/manual_time", "ours/model:4/manual_time",
                    QVRBench::eCompare::eTime, "below 1"});
    // Float16 weights are widened once, when tensors are allocated: the network then runs as its float32 twin.
    rows.push_back({"dense 1024-512-256-64, float16 weights vs float32", "halfWeights/manual_time", "floatWeights/manual_time",
                    QVRBench::eCompare::eTime, "at most 1.2"});
    const std::vector<QVRBench::tBenchLayer>& layers = QVRBench::benchLayers();
    for (size_t layer = 0; layer < layers.size(); ++layer)
        rows.push_back({layers[layer].fName + " vs XNNPACK", "oursLayer/layer:" + std::to_string(layer) + "/manual_time",
                        "xnnpackLayer/layer:" + std::to_string(layer) + "/manual_time", QVRBench::eCompare::eTime,
                        "at most 1.2"});
    return QVRBench::runWithRatios(argc, argv, rows);
}
