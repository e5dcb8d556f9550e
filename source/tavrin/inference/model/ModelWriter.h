#pragma once
// Writes small flatbuffer model files of the operators the interpreter knows: for models made at
// run time (tests, benchmarks, stand-in models of the example domains).

#include "ModelGraph.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Inference
{
    // Tensors, operators, inputs and outputs go into the current subgraph: the main one (0) until
    // addSubgraph or selectSubgraph chooses another. Constants' buffers and signatures (of the main
    // subgraph) belong to the whole model.
    class cModelWriter
    {
    public:
        cModelWriter() : fGraphs(1) {}
        // Adds an empty subgraph, makes it the current one and gives its index.
        int32_t addSubgraph();
        void selectSubgraph(int32_t iIndex) { fGraphs.at(size_t(iIndex)); fCurrent = size_t(iIndex); }
        int32_t currentSubgraph() const { return int32_t(fCurrent); }

        int32_t addTensor(const std::string& iName, eTensorType iType, const std::vector<int32_t>& iDims,
                          const cQuantization& iQuantization = cQuantization());
        int32_t addConstant(const std::string& iName, const std::vector<int32_t>& iDims, const std::vector<float>& iValues);
        int32_t addIntConstant(const std::string& iName, const std::vector<int32_t>& iDims,
                               const std::vector<int32_t>& iValues,
                               const cQuantization& iQuantization = cQuantization());
        // int8 or uint8 values (each in the low byte of iValues' entries) with their scales.
        int32_t addQuantisedConstant(const std::string& iName, eTensorType iType, const std::vector<int32_t>& iDims,
                                     const std::vector<int32_t>& iValues, const cQuantization& iQuantization);
        // int4 values (each in [-8, 7]) packed two a byte, the first in the low nibble.
        int32_t addInt4Constant(const std::string& iName, const std::vector<int32_t>& iDims,
                                const std::vector<int32_t>& iValues, const cQuantization& iQuantization = cQuantization());
        // Integer or bool values of any element type but float (each stored in the type's size).
        int32_t addTypedConstant(const std::string& iName, eTensorType iType, const std::vector<int32_t>& iDims,
                                 const std::vector<int64_t>& iValues, const cQuantization& iQuantization = cQuantization());
        // A sparse constant of its dense dimensions: the layout and the raw bytes of the values it names
        // (written as given, so tests can write damaged layouts too).
        int32_t addSparseConstant(const std::string& iName, eTensorType iType, const std::vector<int32_t>& iDims,
                                  const cSparsity& iSparsity, const std::vector<uint8_t>& iValues,
                                  const cQuantization& iQuantization = cQuantization());
        // A constant of strings (packed as model files hold them).
        int32_t addStringConstant(const std::string& iName, const std::vector<int32_t>& iDims,
                                  const std::vector<std::string>& iStrings);
        // Replaces a tensor's dimensions (to write the shapes an interpreter worked out).
        void setDims(int32_t iTensor, const std::vector<int32_t>& iDims) { graph().fTensors.at(size_t(iTensor)).fDims = iDims; }
        size_t tensorCount() const { return fGraphs[fCurrent].fTensors.size(); }
        // Marks a tensor as a variable one (the state an LSTM keeps between invokes).
        void setVariable(int32_t iTensor) { graph().fTensors.at(size_t(iTensor)).fVariable = true; }
        // A tensor of a raw file-format type code (for models this interpreter must refuse).
        int32_t addRawTypeTensor(const std::string& iName, int8_t iFileType, const std::vector<int32_t>& iDims);
        void addOperator(int32_t iCode, const std::vector<int32_t>& iInputs, const std::vector<int32_t>& iOutputs,
                         const cOperatorOptions& iOptions = cOperatorOptions());
        // For models this runtime must refuse: the last operator's options written in the table of
        // another operator code, and the version an operator code is written with (else 1, and 2
        // for BROADCAST_TO, whose first version was never given a kernel).
        void writeOptionsAs(int32_t iCode) { graph().fOperators.back().fOptionsCode = iCode; }
        void setVersion(int32_t iCode, int32_t iVersion) { fVersions[iCode] = iVersion; }
        // A custom operator of that name with its options as they are to be stored (a flexbuffer map).
        void addCustomOperator(const std::string& iName, const std::vector<int32_t>& iInputs,
                               const std::vector<int32_t>& iOutputs, const std::vector<uint8_t>& iCustomOptions);
        void setInputs(const std::vector<int32_t>& iInputs) { graph().fInputs = iInputs; }
        void setOutputs(const std::vector<int32_t>& iOutputs) { graph().fOutputs = iOutputs; }
        void addSignature(const std::string& iKey, const std::map<std::string, int32_t>& iInputs,
                          const std::map<std::string, int32_t>& iOutputs);
        std::vector<uint8_t> finish() const;

    private:
        struct cTensorSpec
        {
            std::string fName;
            int8_t fFileType;
            std::vector<int32_t> fDims;
            std::vector<uint8_t> fData;
            cQuantization fQuantization;
            bool fVariable = false;
            std::shared_ptr<const cSparsity> fSparsity = nullptr;
        };
        struct cOperatorSpec
        {
            int32_t fCode;
            std::vector<int32_t> fInputs, fOutputs;
            cOperatorOptions fOptions;
            std::string fCustomCode;  // non-empty for a custom operator
            std::vector<uint8_t> fCustomOptions;
            int32_t fOptionsCode = -1;  // the operator code whose options table is written; -1: fCode's
        };
        struct cGraphSpec
        {
            std::vector<cTensorSpec> fTensors;
            std::vector<cOperatorSpec> fOperators;
            std::vector<int32_t> fInputs, fOutputs;
        };
        cGraphSpec& graph() { return fGraphs[fCurrent]; }
        std::vector<cGraphSpec> fGraphs;
        size_t fCurrent = 0;
        std::map<std::string, cSignature> fSignatures;
        std::map<int32_t, int32_t> fVersions;
    };
}
