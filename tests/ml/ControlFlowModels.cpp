#include "ControlFlowModels.h"

#include <flatbuffers/flexbuffers.h>

#include "tavrin/inference/model/ModelWriter.h"

using namespace Inference;

namespace QVR::Test
{
    namespace
    {
        // A condition subgraph: (counter, values) -> counter < limit.
        void addCountCondition(cModelWriter& ioWriter, int32_t iLimit, const std::vector<int32_t>& iValueDims)
        {
            const int32_t counter = ioWriter.addTensor("counter", eTensorType::Int32, {1});
            const int32_t values = ioWriter.addTensor("values", eTensorType::Float32, iValueDims);
            const int32_t decision = ioWriter.addTensor("go", eTensorType::Bool, {1});
            if (iLimit >= 0)
                ioWriter.addOperator(eOp_Less, {counter, ioWriter.addIntConstant("limit", {1}, {iLimit})}, {decision});
            else
            {
                // counter - 1 < counter holds for every counter this test reaches.
                const int32_t before = ioWriter.addTensor("before", eTensorType::Int32, {1});
                ioWriter.addOperator(eOp_Sub, {counter, ioWriter.addIntConstant("one", {1}, {1})}, {before});
                ioWriter.addOperator(eOp_Less, {before, counter}, {decision});
            }
            ioWriter.setInputs({counter, values});
            ioWriter.setOutputs({decision});
        }

        // RELU of the result, or a RESHAPE of it to iReshapeTo when that is given.
        void addTail(cModelWriter& ioWriter, int32_t iResult, int32_t iOut, const std::vector<int32_t>& iReshapeTo)
        {
            if (iReshapeTo.empty())
                ioWriter.addOperator(eOp_Relu, {iResult}, {iOut});
            else
                ioWriter.addOperator(eOp_Reshape,
                                     {iResult, ioWriter.addIntConstant("final_shape", {int32_t(iReshapeTo.size())}, iReshapeTo)},
                                     {iOut});
        }
    }

    std::vector<uint8_t> countingWhileModel(int32_t iLimit, int32_t iWidth)
    {
        cModelWriter w;
        const int32_t counter = w.addTensor("counter", eTensorType::Int32, {1});
        const int32_t values = w.addTensor("values", eTensorType::Float32, {iWidth});
        const int32_t counted = w.addTensor("counted", eTensorType::Int32, {1});
        const int32_t result = w.addTensor("result", eTensorType::Float32, {iWidth});
        cOperatorOptions loop;
        loop.fCondSubgraph = 1;
        loop.fBodySubgraph = 2;
        w.addOperator(eOp_While, {counter, values}, {counted, result}, loop);
        w.setInputs({counter, values});
        w.setOutputs({counted, result});

        w.addSubgraph();
        addCountCondition(w, iLimit, {iWidth});

        w.addSubgraph();
        const int32_t bodyCounter = w.addTensor("counter", eTensorType::Int32, {1});
        const int32_t bodyValues = w.addTensor("values", eTensorType::Float32, {iWidth});
        const int32_t next = w.addTensor("next", eTensorType::Int32, {1});
        const int32_t doubled = w.addTensor("doubled", eTensorType::Float32, {iWidth});
        w.addOperator(eOp_Add, {bodyCounter, w.addIntConstant("one", {1}, {1})}, {next});
        w.addOperator(eOp_Add, {bodyValues, bodyValues}, {doubled});
        w.setInputs({bodyCounter, bodyValues});
        w.setOutputs({next, doubled});
        return w.finish();
    }

    std::vector<uint8_t> growingWhileModel(int32_t iLimit, const std::vector<int32_t>& iReshapeTo)
    {
        cModelWriter w;
        const int32_t counter = w.addTensor("counter", eTensorType::Int32, {1});
        const int32_t values = w.addTensor("values", eTensorType::Float32, {1, 2});
        const int32_t counted = w.addTensor("counted", eTensorType::Int32, {1});
        const int32_t grown = w.addTensor("grown", eTensorType::Float32, {1, 2});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {1, 2});
        cOperatorOptions loop;
        loop.fCondSubgraph = 1;
        loop.fBodySubgraph = 2;
        w.addOperator(eOp_While, {counter, values}, {counted, grown}, loop);
        addTail(w, grown, out, iReshapeTo);
        w.setInputs({counter, values});
        w.setOutputs({out});

        w.addSubgraph();
        addCountCondition(w, iLimit, {1, 2});

        w.addSubgraph();
        const int32_t bodyCounter = w.addTensor("counter", eTensorType::Int32, {1});
        const int32_t bodyValues = w.addTensor("values", eTensorType::Float32, {1, 2});
        const int32_t next = w.addTensor("next", eTensorType::Int32, {1});
        const int32_t asFloat = w.addTensor("as_float", eTensorType::Float32, {1});
        const int32_t row = w.addTensor("row", eTensorType::Float32, {1, 2});
        const int32_t joined = w.addTensor("joined", eTensorType::Float32, {2, 2});
        w.addOperator(eOp_Add, {bodyCounter, w.addIntConstant("one", {1}, {1})}, {next});
        w.addOperator(eOp_Cast, {bodyCounter}, {asFloat});
        w.addOperator(eOp_BroadcastTo, {asFloat, w.addIntConstant("row_shape", {2}, {1, 2})}, {row});
        cOperatorOptions rows;
        rows.fAxis = 0;
        w.addOperator(eOp_Concatenation, {bodyValues, row}, {joined}, rows);
        w.setInputs({bodyCounter, bodyValues});
        w.setOutputs({next, joined});
        return w.finish();
    }

    std::vector<uint8_t> choosingIfModel(bool iOtherShape, const std::vector<int32_t>& iReshapeTo)
    {
        cModelWriter w;
        const int32_t choice = w.addTensor("choice", eTensorType::Bool, {1});
        const int32_t x = w.addTensor("x", eTensorType::Float32, {4});
        const int32_t chosen = w.addTensor("chosen", eTensorType::Float32, {4});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {4});
        cOperatorOptions branches;
        branches.fThenSubgraph = 1;
        branches.fElseSubgraph = 2;
        w.addOperator(eOp_If, {choice, x}, {chosen}, branches);
        addTail(w, chosen, out, iReshapeTo);
        w.setInputs({choice, x});
        w.setOutputs({out});

        w.addSubgraph();
        const int32_t thenX = w.addTensor("x", eTensorType::Float32, {4});
        const int32_t sum = w.addTensor("sum", eTensorType::Float32, {4});
        w.addOperator(eOp_Add, {thenX, thenX}, {sum});
        w.setInputs({thenX});
        w.setOutputs({sum});

        w.addSubgraph();
        const int32_t elseX = w.addTensor("x", eTensorType::Float32, {4});
        const int32_t other = w.addTensor("other", eTensorType::Float32, {iOtherShape ? 8 : 4});
        if (iOtherShape)
            w.addOperator(eOp_Concatenation, {elseX, elseX}, {other});
        else
            w.addOperator(eOp_Mul, {elseX, elseX}, {other});
        w.setInputs({elseX});
        w.setOutputs({other});
        return w.finish();
    }

    std::vector<uint8_t> callOnceModel()
    {
        cModelWriter w;
        const int32_t x = w.addTensor("x", eTensorType::Float32, {2});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {2});
        cOperatorOptions once;
        once.fInitSubgraph = 1;
        w.addOperator(eOp_CallOnce, {}, {}, once);
        w.addOperator(eOp_Add, {x, x}, {out});
        w.setInputs({x});
        w.setOutputs({out});

        w.addSubgraph();
        const int32_t a = w.addConstant("a", {2}, {1.5f, -2.0f});
        const int32_t b = w.addConstant("b", {2}, {0.25f, 4.0f});
        const int32_t sum = w.addTensor("sum", eTensorType::Float32, {2});
        w.addOperator(eOp_Add, {a, b}, {sum});
        return w.finish();
    }

    // x [2, 5] -> STABLEHLO_COMPOSITE "odml.scaled" (decomposition: LOGISTIC(x * x + x)) -> y.
    std::vector<uint8_t> compositeModel()
    {
        cModelWriter w;
        const int32_t x = w.addTensor("x", eTensorType::Float32, {2, 5});
        const int32_t y = w.addTensor("y", eTensorType::Float32, {2, 5});
        cOperatorOptions o;
        o.fCompositeName = "odml.scaled";
        flexbuffers::Builder attributes;
        attributes.Map([&] { attributes.Int("factor", 1); });
        attributes.Finish();
        o.fCompositeAttributes = attributes.GetBuffer();
        o.fDecompositionSubgraph = w.addSubgraph();
        const int32_t a = w.addTensor("a", eTensorType::Float32, {2, 5});
        const int32_t square = w.addTensor("square", eTensorType::Float32, {2, 5});
        const int32_t sum = w.addTensor("sum", eTensorType::Float32, {2, 5});
        const int32_t result = w.addTensor("result", eTensorType::Float32, {2, 5});
        w.addOperator(eOp_Mul, {a, a}, {square});
        w.addOperator(eOp_Add, {square, a}, {sum});
        w.addOperator(eOp_Logistic, {sum}, {result});
        w.setInputs({a});
        w.setOutputs({result});
        w.selectSubgraph(0);
        w.addOperator(eOp_StablehloComposite, {x}, {y}, o);
        w.setInputs({x});
        w.setOutputs({y});
        return w.finish();
    }

    // x [3, 10], k (int32) -> TOPK_V2 -> values + values, indices + indices; the results [3, iK] in
    // the file. (The WebAssembly build hands back no values for a result of open shape that is a
    // graph output itself, so both go through an ADD.)
    std::vector<uint8_t> runTimeTopKModel(int32_t iK)
    {
        cModelWriter w;
        const int32_t x = w.addTensor("x", eTensorType::Float32, {3, 10});
        const int32_t k = w.addTensor("k", eTensorType::Int32, {});
        const int32_t values = w.addTensor("values", eTensorType::Float32, {3, iK});
        const int32_t indices = w.addTensor("indices", eTensorType::Int32, {3, iK});
        const int32_t doubled = w.addTensor("doubled", eTensorType::Float32, {3, iK});
        const int32_t twice = w.addTensor("twice", eTensorType::Int32, {3, iK});
        w.addOperator(eOp_TopKV2, {x, k}, {values, indices});
        w.addOperator(eOp_Add, {values, values}, {doubled});
        w.addOperator(eOp_Add, {indices, indices}, {twice});
        w.setInputs({x, k});
        w.setOutputs({doubled, twice});
        return w.finish();
    }
}
