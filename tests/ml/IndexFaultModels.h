#pragma once
// Models of the index operators with their indices as graph input 0, each with indices inside the
// values and indices outside, and what the failure on the latter reports: for our interpreter's
// test and for the check that TensorFlow Lite fails there too.

#include "tavrin/inference/model/ModelWriter.h"

#include <functional>
#include <vector>

namespace QVR::Test
{
    // One operator whose indices are graph input 0, of the given dimensions.
    struct cIndexCase
    {
        const char* fName;
        std::vector<int32_t> fIndexDims;
        std::function<void(Inference::cModelWriter&, int32_t, int32_t)> fWrite;  // indices, result
        std::vector<int32_t> fGood, fBad;
        const char* fExpected;
        bool fInt32Only = false;  // the model takes int32 indices only (int32 ids, an int32 shape)
        // TensorFlow Lite sizes the result only while running (its WebAssembly build gives such a
        // result back wrong): its failure is checked, not its values.
        bool fSizedWhileRunning = false;
    };

    inline void writeIndexModel(Inference::cModelWriter& w, const cIndexCase& iCase, Inference::eTensorType iIndexType)
    {
        const int32_t indices = w.addTensor("indices", iIndexType, iCase.fIndexDims);
        const int32_t out = w.addTensor("out", Inference::eTensorType::Float32, {});
        iCase.fWrite(w, indices, out);
        w.setInputs({indices});
        w.setOutputs({out});
    }

    inline const std::vector<cIndexCase>& indexCases()
    {
        static const std::vector<cIndexCase> sCases = {
            {"GATHER past the axis", {3},
             [](Inference::cModelWriter& w, int32_t i, int32_t o) {
                 w.addOperator(Inference::eOp_Gather, {w.addConstant("p", {4, 2}, {1, 2, 3, 4, 5, 6, 7, 8}), i}, {o});
             },
             {0, 3, 1}, {0, 4, 1}, "GATHER: index 4 (entry 1 of the indices, into axis 0) is outside [0, 4)"},
            {"GATHER below 0", {3},
             [](Inference::cModelWriter& w, int32_t i, int32_t o) {
                 Inference::cOperatorOptions axis;
                 axis.fAxis = 1;
                 w.addOperator(Inference::eOp_Gather, {w.addConstant("p", {2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}), i}, {o}, axis);
             },
             {0, 3, 1}, {0, 1, -1}, "GATHER: index -1 (entry 2 of the indices, into axis 1) is outside [0, 4)"},
            {"GATHER_ND", {2, 2},
             [](Inference::cModelWriter& w, int32_t i, int32_t o) {
                 w.addOperator(Inference::eOp_GatherNd, {w.addConstant("p", {3, 2}, {1, 2, 3, 4, 5, 6}), i}, {o});
             },
             {0, 1, 2, 0}, {0, 1, 1, 2},
             "GATHER_ND: index 2 (coordinate 1 of index tuple 1) is outside [0, 2)"},
            {"EMBEDDING_LOOKUP", {2},
             [](Inference::cModelWriter& w, int32_t i, int32_t o) {
                 w.addOperator(Inference::eOp_EmbeddingLookup, {i, w.addConstant("p", {3, 2}, {1, 2, 3, 4, 5, 6})}, {o});
             },
             {2, 0}, {7, 0}, "EMBEDDING_LOOKUP: index 7 (entry 0 of the ids) is outside [0, 3)", true},
            {"SCATTER_ND", {2, 1},
             [](Inference::cModelWriter& w, int32_t i, int32_t o) {
                 w.addOperator(Inference::eOp_ScatterNd,
                               {i, w.addConstant("u", {2, 2}, {1, 2, 3, 4}), w.addIntConstant("s", {2}, {4, 2})}, {o});
             },
             {0, 3}, {0, 4}, "SCATTER_ND: index 4 (coordinate 0 of index tuple 1) is outside [0, 4)", true},
            {"SPARSE_TO_DENSE", {2},
             [](Inference::cModelWriter& w, int32_t i, int32_t o) {
                 w.addOperator(Inference::eOp_SparseToDense,
                               {i, w.addIntConstant("s", {1}, {4}), w.addConstant("v", {2}, {1, 2}),
                                w.addConstant("d", {}, {9})},
                               {o});
             },
             {0, 3}, {0, -7}, "SPARSE_TO_DENSE: index -7 (coordinate 0 of index tuple 1) is outside [0, 4)"},
            // Negative segment ids are left out, as are negative lengths. TensorFlow Lite checks only
            // the first length against the dimension (and reads past the values for a later one):
            // ours fails on any.
            {"UNSORTED_SEGMENT_SUM", {3},
             [](Inference::cModelWriter& w, int32_t i, int32_t o) {
                 w.addOperator(Inference::eOp_UnsortedSegmentSum,
                               {w.addConstant("d", {3}, {1, 2, 4}), i, w.addIntConstant("n", {}, {3})}, {o});
             },
             {0, -1, 0}, {0, 3, 1},
             "UNSORTED_SEGMENT_SUM: segment id 3 (entry 1 of the segment ids) is not below the segment count 3", true,
             true},
            {"REVERSE_SEQUENCE", {2},
             [](Inference::cModelWriter& w, int32_t i, int32_t o) {
                 Inference::cOperatorOptions dims;
                 dims.fSeqDim = 1;
                 w.addOperator(Inference::eOp_ReverseSequence, {w.addConstant("d", {2, 3}, {1, 2, 3, 4, 5, 6}), i}, {o},
                               dims);
             },
             {-1, 2}, {4, 2}, "REVERSE_SEQUENCE: length 4 (entry 0 of the lengths) is longer than the sequence dimension's 3"},
        };
        return sCases;
    }
}
