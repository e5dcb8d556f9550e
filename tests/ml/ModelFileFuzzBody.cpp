// The model file reader's fuzz body (see ModelFileFuzzBody.h).

#include "ModelFileFuzzBody.h"

#include "tavrin/inference/interpreter/Interpreter.h"

#include <memory>

namespace
{
    using namespace Inference;

    // Refused models are the normal case here: their reports would only fill the log.
    class cQuietReporter : public iErrorReporter
    {
    public:
        // The report's text is dropped; callers learn of a refusal from the null graph or the
        // status that comes with it.
        void report(const std::string&) override {}
    };

    // Invoking is bounded so that a small file claiming huge computed tensors does not spend the
    // run on one input.
    constexpr int64_t kMaxInvokedElements = int64_t(1) << 22;

    // A trap rather than an assert or a returned error, so a broken promise stops the process in
    // builds with NDEBUG too, and cannot be mistaken for a model that was merely refused.
    void check(bool iCondition)
    {
        if (!iCondition)
            __builtin_trap();
    }

    // Checks one subgraph against its own tensor list; iSubgraphs is the count for the whole
    // model, because an operator may call a subgraph other than its own.
    void checkIndices(const cSubgraphDef& iGraph, size_t iSubgraphs)
    {
        const int32_t count = int32_t(iGraph.fTensors.size());
        // An index of -1 marks an optional operand left out, which is allowed for operator inputs
        // and nowhere else. With no tensors at all, every other index fails.
        auto inside = [count](int32_t iIndex, bool iMayBeOmitted) {
            return (iIndex >= 0 && iIndex < count) || (iMayBeOmitted && iIndex == -1);
        };
        for (int32_t index : iGraph.fInputs)
            check(inside(index, false));
        for (int32_t index : iGraph.fOutputs)
            check(inside(index, false));
        for (const cOperatorDef& op : iGraph.fOperators)
        {
            for (int32_t index : op.fInputs)
                check(inside(index, true));
            for (int32_t index : op.fOutputs)
                check(inside(index, false));
            for (const auto& called : calledSubgraphs(op))
                check(called.second >= 0 && size_t(called.second) < iSubgraphs);
        }
    }

    void checkIndices(const cModelGraph& iGraph)
    {
        for (size_t k = 0; k < iGraph.subgraphCount(); ++k)
            checkIndices(iGraph.subgraph(k), iGraph.subgraphCount());
        // Signatures are held to the tensor list of the model graph itself, not to that of a
        // called subgraph.
        const int32_t count = int32_t(iGraph.fTensors.size());
        // The flag is ignored here: a signature cannot leave a tensor out, so -1 fails like any
        // other index outside the list.
        auto inside = [count](int32_t iIndex, bool) { return iIndex >= 0 && iIndex < count; };
        for (const auto& signature : iGraph.fSignatures)
        {
            for (const auto& input : signature.second.fInputs)
                check(inside(input.second, false));
            for (const auto& output : signature.second.fOutputs)
                check(inside(output.second, false));
        }
    }
}

namespace QVR::Test
{
    bool runModelFileFuzzInput(const uint8_t* iData, size_t iSize)
    {
        cQuietReporter reporter;
        const std::unique_ptr<cModelGraph> graph = cModelGraph::buildFromBuffer(iData, iSize, reporter);
        if (!graph)
            return false;
        // The indices are checked before the interpreter is built, so a bad one traps here and not
        // later as a stray memory access. Graph and resolver are declared before the interpreter
        // and so are destroyed after it.
        checkIndices(*graph);
        const cBuiltinOpResolver resolver;
        std::unique_ptr<cInterpreter> interpreter;
        if (cInterpreterBuilder(*graph, resolver, reporter).build(interpreter) != eStatus::Ok)
            return false;
        check(interpreter != nullptr);
        if (interpreter->allocateTensors() != eStatus::Ok)
            return false;
        // Counted after allocateTensors, when computed shapes have their sizes. Elements are
        // summed over the tensors of every subgraph.
        int64_t total = 0;
        for (size_t i = 0; i < interpreter->tensorsSize(); ++i)
        {
            cTensor* tensor = interpreter->tensor(int32_t(i));
            check(tensor != nullptr);
            total += tensor->elements();
        }
        // Starts at 1, since the loop above has counted the main graph's tensors.
        for (size_t k = 1; k < graph->subgraphCount(); ++k)
        {
            cInterpreter* subgraph = interpreter->subgraph(int32_t(k));
            check(subgraph != nullptr);
            for (size_t i = 0; i < subgraph->tensorsSize(); ++i)
                total += subgraph->tensor(int32_t(i))->elements();
        }
        // Exactly 2^22 elements, such as one 2048 x 2048 tensor, still run; one more and the input
        // counts as not invoked.
        if (total > kMaxInvokedElements)
            return false;
        for (size_t position = 0; position < interpreter->inputs().size(); ++position)
        {
            cTensor* input = interpreter->input(position);
            check(input != nullptr);
            // A graph input may itself be a constant; its values come from the file and stay as
            // they are.
            if (input->fConstant)
                continue;
            // The first accessor to give a pointer decides the type, and a tensor for which none
            // does is left unfilled. The patterns repeat, so a run can be reproduced: floats go
            // from -0.5 to 1.0, int8 from -128 to 102 (10 * 23 - 128), int16 from -30000 to 30000.
            if (float* values = input->floatData())
                for (int64_t i = 0; i < input->elements(); ++i)
                    values[i] = float(i % 7) * 0.25f - 0.5f;
            else if (int32_t* values = input->intData())
                for (int64_t i = 0; i < input->elements(); ++i)
                    values[i] = int32_t(i % 5);
            else if (int8_t* values = input->int8Data())
                for (int64_t i = 0; i < input->elements(); ++i)
                    values[i] = int8_t(int(i % 11) * 23 - 128);
            else if (uint8_t* values = input->uint8Data())
                for (int64_t i = 0; i < input->elements(); ++i)
                    values[i] = uint8_t(i % 11 * 23);
            else if (int16_t* values = input->int16Data())
                for (int64_t i = 0; i < input->elements(); ++i)
                    values[i] = int16_t(int(i % 13) * 5000 - 30000);
            else if (int64_t* values = input->int64Data())
                for (int64_t i = 0; i < input->elements(); ++i)
                    values[i] = i % 5 - 2;
            else if (bool* values = input->boolData())
                for (int64_t i = 0; i < input->elements(); ++i)
                    values[i] = i % 3 == 0;
        }
        // The status is not looked at: an invoke may end in an error, and the function still
        // returns true. What counts is that it neither traps nor touches memory it should not.
        interpreter->invoke();
        for (size_t position = 0; position < interpreter->outputs().size(); ++position)
            check(interpreter->output(position) != nullptr);
        return true;
    }
}
