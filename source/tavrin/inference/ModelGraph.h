#pragma once
// A flatbuffer model file read into plain structures: the main subgraph's tensors (with the
// constant data copied out of the file), its operators with their options, the graph's inputs
// and outputs, and the tensor maps of its signatures. Every offset, size and index of the file is
// checked while it is read, so the interpreter never looks into the file's bytes again.

#include "Tensor.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Inference
{
    class iErrorReporter
    {
    public:
        virtual ~iErrorReporter() = default;
        virtual void report(const std::string& iMessage) = 0;
    };

    // Writes each report to the log as an error line.
    iErrorReporter& defaultErrorReporter();

    // Builtin operator codes this interpreter knows (the values of the file format).
    enum eBuiltinOperator : int32_t
    {
        eOp_Add = 0,
        eOp_Concatenation = 2,
        eOp_Conv2D = 3,
        eOp_FullyConnected = 9,
        eOp_Logistic = 14,
        eOp_Mul = 18,
        eOp_Relu = 19,
        eOp_Relu6 = 21,
        eOp_Reshape = 22,
        eOp_Softmax = 25,
        eOp_Tanh = 28,
        eOp_Mean = 40,
        eOp_Sub = 41,
        eOp_Squeeze = 43,
        eOp_ArgMax = 56,
    };

    // Fused activations of the file format.
    enum eActivation : int32_t
    {
        eActivation_None = 0,
        eActivation_Relu = 1,
        eActivation_ReluN1To1 = 2,
        eActivation_Relu6 = 3,
        eActivation_Tanh = 4,
    };

    // The options of every supported operator in one record; each operator reads its own fields.
    struct cOperatorOptions
    {
        int32_t fActivation = eActivation_None;
        bool fPaddingValid = false;  // Conv2D: SAME (false) or VALID
        int32_t fStrideW = 1, fStrideH = 1;
        int32_t fDilationW = 1, fDilationH = 1;
        float fBeta = 1.0f;           // Softmax
        int32_t fAxis = 0;            // Concatenation
        bool fKeepDims = false;       // Mean
        bool fKeepNumDims = false;    // FullyConnected
        bool fHasNewShape = false;    // Reshape
        std::vector<int32_t> fNewShape;
        std::vector<int32_t> fSqueezeDims;
    };

    struct cOperatorDef
    {
        int32_t fCode = 0;             // builtin operator code
        std::string fCustomCode;       // non-empty for a custom operator
        std::vector<int32_t> fInputs;  // tensor indices; -1 for an omitted optional input
        std::vector<int32_t> fOutputs;
        cOperatorOptions fOptions;
    };

    struct cSignature
    {
        std::map<std::string, int32_t> fInputs;   // name -> tensor index
        std::map<std::string, int32_t> fOutputs;
    };

    class cModelGraph
    {
    public:
        // Null (after a report) when the bytes are no valid model or use what this interpreter
        // cannot hold (a tensor type other than float32/int32, a size beyond the limits).
        static std::unique_ptr<cModelGraph> buildFromBuffer(const uint8_t* iData, size_t iSize,
                                                            iErrorReporter& iReporter);

        std::vector<cTensor> fTensors;  // constants hold their data, the others none yet
        std::vector<cOperatorDef> fOperators;
        std::vector<int32_t> fInputs;
        std::vector<int32_t> fOutputs;
        std::map<std::string, cSignature> fSignatures;  // by signature key, main subgraph only
    };
}
