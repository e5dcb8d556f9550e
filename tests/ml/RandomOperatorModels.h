#pragma once
// Random small models of one builtin operator each (random shapes within small limits, random
// weights, fused activations, paddings, strides and quantisation), for the test that runs them
// through our interpreter and through a second runtime, and for the model file fuzz corpus. A seed
// gives the same model every time, so a failing case reproduces from its printed name.

#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/ModelWriter.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QVR::Test
{
    // The numbers a model computes with: float32, or int8/uint8 quantised per tensor, or int8 with
    // per-channel weights; or plain int32, int64 or bool values (the operators that take them); or
    // int16 quantised symmetrically (zero point 0), for the operators with 16-bit integer kernels.
    enum class eNumbers
    {
        Float,
        Int8,
        UInt8,
        Int8PerChannel,
        Int32,
        Int64,
        Bool,
        Int16,
    };
    const char* numbersName(eNumbers iNumbers);
    // Every kind above, in that order.
    const std::vector<eNumbers>& allNumbers();

    struct cRandomModel
    {
        std::string fName;  // operator, numbers, seed and the drawn options
        Inference::cModelWriter fWriter;
        std::vector<std::pair<float, float>> fInputRanges;  // real values of each graph input
    };

    // A model file our interpreter has read, its tensors allocated.
    struct cLoadedModel
    {
        // What the interpreter reports, kept as long as it is (an invoke reports to it as well).
        std::shared_ptr<Inference::iErrorReporter> fReporter;
        std::unique_ptr<Inference::cModelGraph> fGraph;
        std::unique_ptr<Inference::cInterpreter> fInterpreter;
    };
    // False, with what our interpreter reported in oError, when it refuses the file.
    bool loadModel(const std::vector<uint8_t>& iBytes, cLoadedModel& oModel, std::string& oError);

    // The model with the shapes of its computed tensors as our interpreter works them out written
    // in (a second runtime reads them from the file); empty when our interpreter refuses the model.
    std::vector<uint8_t> finishWithShapes(Inference::cModelWriter& ioWriter, std::string& oError);

    // The sparse layout of dense values (row-major over iDims, iElementSize bytes each): its dimensions
    // and blocks (of iBlockSizes along the dimensions of iBlockMap) visited in iOrder, the levels
    // marked in iCompressed kept as CSR of the positions under which some value is not zero, their
    // segments and indices stored as iIndexType; oValues gets the bytes of the values it names.
    Inference::cSparsity sparseLayout(const std::vector<int32_t>& iDims, const std::vector<uint8_t>& iDense,
                                      size_t iElementSize, const std::vector<int32_t>& iOrder,
                                      const std::vector<int32_t>& iBlockMap, const std::vector<int32_t>& iBlockSizes,
                                      const std::vector<bool>& iCompressed, uint8_t iIndexType,
                                      std::vector<uint8_t>& oValues);

    // The operators the generator writes.
    const std::vector<int32_t>& randomModelOperators();
    // Whether the operator has weights that take per-channel scales.
    bool hasPerChannelForm(int32_t iCode);
    // Nothing when the operator has no model of these numbers (a QUANTIZE of float numbers) or the
    // code names no builtin operator. An operator without a registered kernel still gets its model.
    std::optional<cRandomModel> writeRandomModel(int32_t iCode, eNumbers iNumbers, uint32_t iSeed);
}
