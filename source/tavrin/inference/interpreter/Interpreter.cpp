#include "Interpreter.h"

#include "tavrin/inference/model/OperatorNames.h"
#include "tavrin/inference/model/Quantization.h"
#include "ArenaPlan.h"
#include "ResourceStore.h"

#include <algorithm>
#include <cstring>

namespace Inference
{
    cBuiltinOpResolver::cBuiltinOpResolver() : fKernels(builtinKernels()), fCustomKernels(customKernels()) {}

    const cKernel* cBuiltinOpResolver::findOp(int32_t iCode) const
    {
        auto found = fKernels.find(iCode);
        return found == fKernels.end() ? nullptr : found->second;
    }

    const cKernel* cBuiltinOpResolver::findCustomOp(const std::string& iName) const
    {
        auto found = fCustomKernels.find(iName);
        return found == fCustomKernels.end() ? nullptr : found->second;
    }

    namespace
    {
        // "A, B and C", of the custom operators run here.
        std::string customOperatorList()
        {
            std::string list;
            size_t k = 0;
            for (const auto& entry : customKernels())
            {
                ++k;
                list += (k == 1 ? "" : k == customKernels().size() ? " and " : ", ") + entry.first;
            }
            return list;
        }

        // Why an operator the resolver lacks is refused, naming it.
        std::string refusalOf(const cOperatorDef& iOp, size_t iPosition)
        {
            const std::string at = "operator " + std::to_string(iPosition) + ": ";
            if (!iOp.fCustomCode.empty())
                return at + (iOp.fCustomCode.compare(0, 4, "Flex") == 0 ? "TensorFlow (Flex) operator " : "custom operator ") +
                       iOp.fCustomCode + " is not run here; only builtin operators and the custom operators " +
                       customOperatorList() + " are";
            const char* name = builtinOperatorName(iOp.fCode);
            if (!name)
                return at + "builtin operator code " + std::to_string(iOp.fCode) +
                       " is unknown here (StableHLO operators and codes newer than this interpreter are not run)";
            return at + "builtin operator " + name + " (code " + std::to_string(iOp.fCode) +
                   ") has no kernel in this interpreter";
        }

        // Variable tensors start from zero, as TensorFlow Lite's do: an int8 state at its zero point
        // (real zero), any other at zero bytes. Preparing again in the middle of an invoke keeps the
        // state of storage that keeps its size.
        void resetVariable(cTensor& ioTensor)
        {
            if (ioTensor.bytes() > 0)
                std::memset(ioTensor.rawData(), 0, ioTensor.bytes());
            const std::vector<int32_t>& zeroPoints = ioTensor.fQuantization.fZeroPoints;
            if (int8_t* values = ioTensor.int8Data(); values && !zeroPoints.empty())
                std::fill_n(values, ioTensor.elements(), int8_t(zeroPoints[0]));
        }
    }

    cInterpreterBuilder::cInterpreterBuilder(const cModelGraph& iModel, const cBuiltinOpResolver& iResolver,
                                             iErrorReporter& iReporter)
        : fModel(iModel), fResolver(iResolver), fReporter(iReporter)
    {
    }

    eStatus cInterpreterBuilder::build(std::unique_ptr<cInterpreter>& oInterpreter)
    {
        oInterpreter.reset();
        auto set = std::make_unique<cInterpreter::cSubgraphSet>();
        std::unique_ptr<cInterpreter> interpreter(new cInterpreter(fModel, fReporter));
        interpreter->fSignatures = fModel.fSignatures;
        set->fGraphs.push_back(interpreter.get());
        for (size_t k = 1; k < fModel.subgraphCount(); ++k)
        {
            set->fOwned.emplace_back(new cInterpreter(fModel.subgraph(k), fReporter));
            set->fGraphs.push_back(set->fOwned.back().get());
        }
        set->fInitialised.assign(set->fGraphs.size(), false);
        int64_t constantBytes = 0;
        for (size_t k = 0; k < fModel.subgraphCount(); ++k)
            for (const cTensor& tensor : fModel.subgraph(k).fTensors)
                if (tensor.fConstant)
                    constantBytes += int64_t(tensor.bytes());
        set->fConstantBytes = constantBytes;
        set->fBounds = cModelBounds::forConstantBytes(constantBytes);
        set->fResources = std::make_shared<cResourceStore>();
        for (size_t k = 0; k < set->fGraphs.size(); ++k)
        {
            cInterpreter& graph = *set->fGraphs[k];
            graph.fSet = set.get();
            const std::vector<cOperatorDef>& operators = fModel.subgraph(k).fOperators;
            for (const cOperatorDef& op : operators)
            {
                const cKernel* kernel = op.fCustomCode.empty() ? fResolver.findOp(op.fCode) : fResolver.findCustomOp(op.fCustomCode);
                if (!kernel)
                {
                    fReporter.report((k == 0 ? std::string() : "subgraph " + std::to_string(k) + ": ") +
                                     refusalOf(op, size_t(&op - operators.data())));
                    return eStatus::Error;
                }
                auto integer = op.fCustomCode.empty() ? integerKernels().find(op.fCode) : integerKernels().end();
                graph.fNodes.push_back(
                    {&op, kernel, {}, nullptr, integer == integerKernels().end() ? nullptr : integer->second, false, nullptr});
            }
        }
        interpreter->fOwnSet = std::move(set);
        oInterpreter = std::move(interpreter);
        return eStatus::Ok;
    }

    cInterpreter::cInterpreter(const cSubgraphDef& iGraph, iErrorReporter& iReporter)
        : fTensors(iGraph.fTensors),
          fInputs(iGraph.fInputs),
          fOutputs(iGraph.fOutputs),
          fReporter(iReporter)
    {
    }

    cInterpreter* cInterpreter::subgraph(int32_t iIndex)
    {
        return fSet && iIndex >= 0 && size_t(iIndex) < fSet->fGraphs.size() ? fSet->fGraphs[size_t(iIndex)] : nullptr;
    }

    cTensor* cInterpreter::tensor(int32_t iIndex)
    {
        return iIndex >= 0 && size_t(iIndex) < fTensors.size() ? &fTensors[size_t(iIndex)] : nullptr;
    }

    cTensor* cInterpreter::input(size_t iPosition)
    {
        return iPosition < fInputs.size() ? tensor(fInputs[iPosition]) : nullptr;
    }

    cTensor* cInterpreter::output(size_t iPosition)
    {
        return iPosition < fOutputs.size() ? tensor(fOutputs[iPosition]) : nullptr;
    }

    std::map<std::string, int32_t> cInterpreter::signatureOutputs(const std::string& iKey) const
    {
        auto found = fSignatures.find(iKey);
        return found == fSignatures.end() ? std::map<std::string, int32_t>() : found->second.fOutputs;
    }

    eStatus cInterpreter::resizeInputTensor(size_t iInputPosition, const std::vector<int32_t>& iDims)
    {
        cTensor* target = input(iInputPosition);
        if (!target)
        {
            fReporter.report("the model has no input " + std::to_string(iInputPosition));
            return eStatus::Error;
        }
        if (elementCount(iDims) < 0)
        {
            fReporter.report("invalid dimensions for input " + std::to_string(iInputPosition));
            return eStatus::Error;
        }
        if (fAllocated && target->fDims == iDims && target->elements() == target->shapeElements())
            return eStatus::Ok;
        target->fDims = iDims;
        fAllocated = false;
        fRunDims.clear();
        return eStatus::Ok;
    }

    eStatus cInterpreter::allocateTensors()
    {
        if (fBusy)
        {
            fReporter.report("a subgraph cannot be allocated while it runs");
            return eStatus::Error;
        }
        const bool resized = !fAllocated;
        fRunDims.clear();  // shapes of an earlier run: the operators waiting for them wait again
        if (fOwnSet)
        {
            // The work the model's weights buy grows with the inputs it is given.
            int64_t inputElements = 0;
            for (int32_t index : fInputs)
                if (const cTensor* given = tensor(index); given && !given->fConstant)
                    inputElements += std::max<int64_t>(0, given->shapeElements());
            fOwnSet->fBounds = cModelBounds::forModel(fOwnSet->fConstantBytes, inputElements);
        }
        fBusy = true;
        const eStatus status = allocateNodes(fInputs);
        fBusy = false;
        if (status == eStatus::Ok && resized)
            for (cTensor& tensor : fTensors)
                if (tensor.fVariable && !tensor.fConstant)
                    resetVariable(tensor);
        return status;
    }

    eStatus cInterpreter::allocateNodes(const std::vector<int32_t>& iKeep)
    {
        fAllocated = false;
        fPrepared = 0;
        std::vector<std::pair<int32_t, cTensor>> kept;  // copies own their values
        for (int32_t index : iKeep)
            if (index >= 0 && size_t(index) < fTensors.size() && !fTensors[size_t(index)].fConstant &&
                !fTensors[size_t(index)].fVariable && fTensors[size_t(index)].elements() > 0)
                kept.emplace_back(index, fTensors[size_t(index)]);
        releasePlaces();
        for (cTensor& tensor : fTensors)
            tensor.fKnown = false;
        // Where each tensor's life starts and ends, from the graph alone: the operator that writes
        // it first and the last one that reads it.
        const size_t tensorCount = fTensors.size();
        fFirstUse.assign(tensorCount, -1);
        fLastUse.assign(tensorCount, -1);
        std::vector<bool> computed(tensorCount, false);
        for (size_t position = 0; position < fNodes.size(); ++position)
        {
            for (int32_t index : fNodes[position].fDef->fOutputs)
            {
                computed[size_t(index)] = true;
                if (fFirstUse[size_t(index)] < 0)
                    fFirstUse[size_t(index)] = int32_t(position);
            }
            for (int32_t index : fNodes[position].fDef->fInputs)
                if (index >= 0)
                    fLastUse[size_t(index)] = int32_t(position);
        }
        for (size_t i = 0; i < tensorCount; ++i)
            if (!computed[i])
            {
                fFirstUse[i] = 0;
                fLastUse[i] = kWholeRun;
            }
        for (int32_t index : fInputs)
            if (index >= 0 && size_t(index) < tensorCount)
            {
                fFirstUse[size_t(index)] = 0;
                fLastUse[size_t(index)] = kWholeRun;
            }
        for (int32_t index : fOutputs)
            if (index >= 0 && size_t(index) < tensorCount)
                fLastUse[size_t(index)] = kWholeRun;
        // First every computed shape, from the dimensions alone (each operator's inputs have their
        // final shapes by then: the model's operators only read what earlier ones computed), and
        // the bytes alive at each operator (the least the planned block can take); storage only
        // when the plan fits.
        int64_t live = 0, work = 0;
        const cModelBounds limits = bounds();
        auto bytesOf = [&](const cTensor& iTensor) {
            // A string element costs a string object and its text (64 bytes), whatever its value.
            const int64_t elements = iTensor.shapeElements();
            const int64_t size = iTensor.fType == eTensorType::String ? 64 : std::max<int64_t>(1, int64_t(elementSize(iTensor.fType)));
            return elements < 0 || elements > limits.fTensorBytes / size ? int64_t(-1) : elements * size;
        };
        auto count = [&](const cTensor& iTensor) {
            const int64_t bytes = bytesOf(iTensor);
            if (bytes < 0 || bytes > limits.fTensorBytes - live)
                return false;
            live += bytes;
            return true;
        };
        for (size_t i = 0; i < fTensors.size(); ++i)
            if (!fTensors[i].fConstant && !computed[i] && !count(fTensors[i]))
            {
                fReporter.report("tensor " + std::to_string(i) + " is too large for the tensors of this model");
                return eStatus::Error;
            }
        std::vector<bool> ended(tensorCount, false);  // no longer alive at the operator being prepared
        fFoldedBytes = 0;
        for (size_t position = 0; position < fNodes.size(); ++position)
        {
            cNode& node = fNodes[position];
            if (checkOperandTypes(node, position) != eStatus::Ok || makeFloatFrame(node) != eStatus::Ok)
                return eStatus::Error;
            cOpContext context = node.fFrame ? cOpContext{node.fFrame->fOp, node.fFrame->fTensors, fReporter, nullptr, this}
                                             : cOpContext{*node.fDef, fTensors, fReporter, nullptr, this};
            fShapesAtRun = false;
            fValuesAtRun = false;
            if (node.fKernel->fPrepare(context) != eStatus::Ok)
            {
                fReporter.report(std::string("Node ") + node.fKernel->fName + " failed to prepare");
                return eStatus::Error;
            }
            node.fPreparesWhenRunning = fValuesAtRun;
            fPrepared = position + 1;
            if (node.fKernel->fCallsSubgraphs || node.fKernel->fShapesWhileRunning || node.fPreparesWhenRunning)
                for (size_t k = 0; k < node.fDef->fOutputs.size(); ++k)
                {
                    const int32_t index = node.fDef->fOutputs[k];
                    auto ran = fRunDims.find(index);
                    if (ran != fRunDims.end())
                    {
                        fTensors[size_t(index)].fDims = ran->second;
                        if (node.fFrame)
                            node.fFrame->fTensors[node.fDef->fInputs.size() + k].fDims = ran->second;
                    }
                    else if (fShapesAtRun)
                        fPrepared = position;  // not run yet: the operators after it wait for its shapes
                }
            // A node computed here once does not count into the work of each invoke.
            const bool folds = foldable(node);
            int64_t unrun = work;
            if (!addWork(node, context, folds ? unrun : work))
                return eStatus::Error;
            if (!folds)
                node.fFolded = false;
            node.fRunsInteger = false;
            node.fState.reset();
            if (node.fFrame && node.fInteger && !node.fPreparesWhenRunning)
            {
                // The shapes the float kernel worked out are the quantised tensors' as well.
                const size_t inputs = node.fDef->fInputs.size();
                for (size_t k = 0; k < node.fDef->fOutputs.size(); ++k)
                    fTensors[size_t(node.fDef->fOutputs[k])].fDims = node.fFrame->fTensors[inputs + k].fDims;
                cOpContext own{*node.fDef, fTensors, fReporter, nullptr, this};
                if (node.fInteger->fPrepare(own) == eStatus::Ok)
                {
                    node.fRunsInteger = true;
                    node.fFrame.reset();
                }
            }
            int64_t frameBytes = 0;
            if (node.fFrame)
            {
                // The results take the shapes the kernel gave its float copies, and those copies
                // count against the limit as well (alive while the operator runs).
                const size_t inputs = node.fDef->fInputs.size();
                for (size_t k = 0; k < node.fDef->fOutputs.size(); ++k)
                {
                    const cTensor& local = node.fFrame->fTensors[inputs + k];
                    fTensors[size_t(node.fDef->fOutputs[k])].fDims = local.fDims;
                    const int64_t before = live;
                    if (!count(local))
                    {
                        fReporter.report(std::string("Node ") + node.fKernel->fName + " gives too large an output");
                        return eStatus::Error;
                    }
                    frameBytes += live - before;
                }
                for (size_t k = 0; k < inputs; ++k)
                {
                    const int64_t before = live;
                    if (node.fDef->fInputs[k] >= 0 && !node.fFrame->fTensors[k].fConstant &&
                        !count(node.fFrame->fTensors[k]))
                    {
                        fReporter.report("tensor " + std::to_string(node.fDef->fInputs[k]) +
                                         " is too large for the tensors of this model");
                        return eStatus::Error;
                    }
                    frameBytes += live - before;
                }
            }
            if (folds)
                fold(node);
            else if (!node.fFrame && !node.fKernel->fCallsSubgraphs && !node.fKernel->fDrawsRandom && !node.fPreparesWhenRunning)
                computeWhenKnown(node);
            node.fCheckedDims.clear();
            for (const std::vector<int32_t>* list : {&node.fDef->fInputs, &node.fDef->fOutputs})
                for (int32_t index : *list)
                    node.fCheckedDims.push_back(index < 0 ? std::vector<int32_t>() : fTensors[size_t(index)].fDims);
            for (int32_t index : node.fDef->fOutputs)
                if (fFirstUse[size_t(index)] == int32_t(position) && !count(fTensors[size_t(index)]))
                {
                    fReporter.report(std::string("Node ") + node.fKernel->fName + " gives too large an output");
                    return eStatus::Error;
                }
            // What this operator read for the last time (and what nothing reads) is free after it.
            live -= frameBytes;
            for (const std::vector<int32_t>* list : {&node.fDef->fInputs, &node.fDef->fOutputs})
                for (int32_t index : *list)
                    if (index >= 0 && !ended[size_t(index)] && !fTensors[size_t(index)].fConstant &&
                        fLastUse[size_t(index)] != kWholeRun && fLastUse[size_t(index)] <= int32_t(position))
                    {
                        ended[size_t(index)] = true;
                        live -= std::max<int64_t>(0, bytesOf(fTensors[size_t(index)]));
                    }
            if (fPrepared == position)
            {
                fPrepared = position + 1;
                break;
            }
        }
        // The results of the operators not prepared yet have no shapes to give storage.
        std::vector<bool> waiting(fTensors.size(), false);
        for (size_t position = fPrepared; position < fNodes.size(); ++position)
            for (int32_t index : fNodes[position].fDef->fOutputs)
                waiting[size_t(index)] = true;
        fWork = work;
        if (!placeTensors(waiting))
            return eStatus::Error;
        std::vector<bool> restored(tensorCount, false);
        for (auto& [index, values] : kept)
        {
            cTensor& tensor = fTensors[size_t(index)];
            if (tensor.bytes() == values.bytes() && tensor.fType == values.fType)
            {
                if (values.bytes())
                    std::memcpy(tensor.rawData(), values.rawData(), values.bytes());
                tensor.fStrings = std::move(values.fStrings);
                restored[size_t(index)] = true;
            }
        }
        // Only the tensors read before anything writes them (graph inputs the caller has not
        // written, tensors no operator gives a value) start at zero: a new block is zero already,
        // one used before holds the values of its last plan.
        if (!fArenaFresh)
            for (size_t i = 0; i < tensorCount; ++i)
                if (!computed[i] && !restored[i] && fTensors[i].placed() && fTensors[i].bytes() > 0)
                    std::memset(fTensors[i].rawData(), 0, fTensors[i].bytes());
        fAllocated = true;
        return eStatus::Ok;
    }

    void cInterpreter::releasePlaces()
    {
        for (cTensor& tensor : fTensors)
            if (tensor.placed())
                tensor.releaseStorage();
        for (cNode& node : fNodes)
            if (node.fFrame)
                for (cTensor& tensor : node.fFrame->fTensors)
                    if (tensor.placed())
                        tensor.releaseStorage();
    }

    bool cInterpreter::placeTensors(const std::vector<bool>& iWaiting)
    {
        // The tensors that share the block: every computed one but the variables and strings (and
        // the results of operators not prepared yet), alive from the operator that writes it to the
        // last prepared one that reads it, or to the end when one prepared later or the caller
        // reads it; then the float copies of the operators prepared, alive while theirs runs.
        std::vector<cTensor*> shared;
        std::vector<cArenaRequest> requests;
        int64_t own = 0;
        const int32_t prepared = int32_t(fPrepared);
        for (size_t i = 0; i < fTensors.size(); ++i)
        {
            cTensor& tensor = fTensors[i];
            if (tensor.fConstant || iWaiting[i])
                continue;
            if (tensor.fVariable || tensor.fType == eTensorType::String || tensor.shapeElements() <= 0)
            {
                own += tensor.fType == eTensorType::String ? 64 * tensor.shapeElements() : int64_t(tensor.placeBytes(tensor.shapeElements()));
                continue;
            }
            const int32_t first = std::max(0, fFirstUse[i]);
            int32_t last = fLastUse[i] < first ? first : fLastUse[i];
            if (last >= prepared || fPreserveAll)
                last = kWholeRun;
            shared.push_back(&tensor);
            requests.push_back({int64_t(tensor.placeBytes(tensor.shapeElements())), first, last});
        }
        for (size_t position = 0; position < fPrepared; ++position)
            if (cNode& node = fNodes[position]; node.fFrame)
                for (cTensor& tensor : node.fFrame->fTensors)
                    if (!tensor.fConstant && tensor.shapeElements() > 0 && tensor.fType != eTensorType::String)
                    {
                        shared.push_back(&tensor);
                        requests.push_back({int64_t(tensor.placeBytes(tensor.shapeElements())), int32_t(position), int32_t(position)});
                    }
        own += fFoldedBytes;
        const cArenaPlan plan = planArena(requests);
        // The subgraphs' interpreters plan apart, within one bound.
        int64_t others = 0;
        for (const cInterpreter* graph : fSet ? fSet->fGraphs : std::vector<cInterpreter*>())
            if (graph != this)
                others += graph->fTensorBytes;
        const int64_t limit = bounds().fTensorBytes;
        if (plan.fBytes > limit - others - own)
        {
            fReporter.report("the tensors of this model need " + std::to_string(plan.fBytes + own + others) +
                             " bytes at their peak (with those of its other subgraphs), more than its bound of " +
                             std::to_string(limit) + " bytes");
            return false;
        }
        fArenaFresh = false;
        if (plan.fBytes > fArenaBytes || plan.fBytes < fArenaBytes / 2)
        {
            fArenaBlock.reset();
            fArenaBase = nullptr;
            fArenaBytes = 0;
            const int64_t bytes = (plan.fBytes + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment;
            if (bytes)
            {
                fArenaBlock.reset(static_cast<unsigned char*>(std::calloc(size_t(bytes + kArenaAlignment), 1)));
                if (!fArenaBlock)
                {
                    fReporter.report("the tensors of this model need " + std::to_string(bytes) +
                                     " bytes at their peak, which the system did not give");
                    return false;
                }
                const uintptr_t at = reinterpret_cast<uintptr_t>(fArenaBlock.get());
                fArenaBase = fArenaBlock.get() + (uintptr_t(kArenaAlignment) - at % uintptr_t(kArenaAlignment)) % uintptr_t(kArenaAlignment);
            }
            fArenaBytes = bytes;
            fArenaFresh = true;
        }
        unsigned char* base = fArenaBase;
        for (size_t k = 0; k < shared.size(); ++k)
            shared[k]->placeStorage(base + plan.fOffsets[k]);
        for (cTensor& tensor : fTensors)
            if (!tensor.fConstant && !iWaiting[size_t(&tensor - fTensors.data())] && !tensor.placed())
            {
                const bool fresh = tensor.elements() != tensor.shapeElements();
                tensor.resizeStorage(tensor.shapeElements());
                if (fresh && tensor.fVariable)
                    resetVariable(tensor);
            }
        for (size_t position = 0; position < fPrepared; ++position)
            if (cNode& node = fNodes[position]; node.fFrame)
                for (cTensor& tensor : node.fFrame->fTensors)
                    if (!tensor.fConstant && !tensor.placed())
                        tensor.resizeStorage(tensor.shapeElements());
        fTensorBytes = plan.fBytes + own;
        return true;
    }

    bool cInterpreter::foldable(const cNode& iNode) const
    {
        if (!iNode.fKernel->fOnceOnConstants || iNode.fPreparesWhenRunning)
            return false;
        for (int32_t index : iNode.fDef->fInputs)
            if (index >= 0 && (!fTensors[size_t(index)].fConstant || fTensors[size_t(index)].fVariable ||
                               fTensors[size_t(index)].fSparsity))
                return false;
        for (int32_t index : iNode.fDef->fOutputs)
            if (fTensors[size_t(index)].fVariable ||
                fTensors[size_t(index)].fType == eTensorType::String || fTensors[size_t(index)].shapeElements() < 0)
                return false;
        return true;
    }

    void cInterpreter::fold(cNode& ioNode)
    {
        bool kept = ioNode.fFolded;
        for (int32_t index : ioNode.fDef->fOutputs)
        {
            const cTensor& result = fTensors[size_t(index)];
            kept = kept && result.fConstant && !result.placed() && result.elements() == result.shapeElements();
        }
        if (!kept)
        {
            for (int32_t index : ioNode.fDef->fOutputs)
            {
                cTensor& result = fTensors[size_t(index)];
                if (result.placed())
                    result.releaseStorage();
                result.fConstant = false;
                result.resizeStorage(result.shapeElements());
            }
            if (ioNode.fFrame)
            {
                for (cTensor& local : ioNode.fFrame->fTensors)
                    if (!local.fConstant)
                        local.resizeStorage(local.shapeElements());
                runInFloatFrame(ioNode);
            }
            else
            {
                cOpContext context{*ioNode.fDef, fTensors, fReporter, nullptr, this};
                ioNode.fKernel->fEval(context);
            }
            for (int32_t index : ioNode.fDef->fOutputs)
                fTensors[size_t(index)].fConstant = true;
        }
        for (int32_t index : ioNode.fDef->fOutputs)
            fFoldedBytes += int64_t(fTensors[size_t(index)].bytes());
        // Its float copies are needed no more.
        ioNode.fFrame.reset();
        ioNode.fFolded = true;
    }

    void cInterpreter::computeWhenKnown(cNode& ioNode)
    {
        int64_t elements = 0;
        for (int32_t index : ioNode.fDef->fOutputs)
        {
            const cTensor& tensor = fTensors[size_t(index)];
            if (tensor.fKnown)
                return;  // its kernel's prepare computed it
            elements += std::max<int64_t>(0, tensor.shapeElements());
        }
        if (elements > kMaxKnownElements)
            return;
        for (int32_t index : ioNode.fDef->fInputs)
            if (index >= 0 && !fTensors[size_t(index)].fConstant && !fTensors[size_t(index)].fKnown)
                return;
        for (int32_t index : ioNode.fDef->fOutputs)
            fTensors[size_t(index)].resizeStorage(fTensors[size_t(index)].shapeElements());
        // A kernel that fails on these values leaves its results unknown: the invoke fails there,
        // with its report.
        class cQuiet : public iErrorReporter
        {
        public:
            void report(const std::string&) override {}
        } quiet;
        cOpContext context{*ioNode.fDef, fTensors, quiet, nullptr, this};
        // The form that runs the operator: its integer one takes the quantised tensors as stored.
        (ioNode.fRunsInteger ? ioNode.fInteger : ioNode.fKernel)->fEval(context);
        if (fRunFailed)
        {
            fRunFailed = false;
            return;
        }
        for (int32_t index : ioNode.fDef->fOutputs)
            fTensors[size_t(index)].fKnown = true;
    }

    eStatus cInterpreter::checkOperandTypes(const cNode& iNode, size_t iPosition)
    {
        for (const std::vector<int32_t>* list : {&iNode.fDef->fInputs, &iNode.fDef->fOutputs})
            for (int32_t index : *list)
            {
                if (index < 0)
                    continue;
                const cTensor& tensor = fTensors[size_t(index)];
                const bool plain = tensor.fType == eTensorType::Float32 || tensor.fType == eTensorType::Int32;
                if ((tensor.fType == eTensorType::String && !iNode.fKernel->fTakesStrings) ||
                    (!iNode.fKernel->fChecksTypes && !plain && !holdsQuantisedValues(tensor)))
                {
                    fReporter.report("operator " + std::to_string(iPosition) + " (" + iNode.fKernel->fName +
                                     "): tensor " + std::to_string(index) + " has type " + typeName(tensor.fType) +
                                     (holdsQuantisedValues(tensor) || tensor.fType == eTensorType::String ||
                                              tensor.fType == eTensorType::Float16
                                          ? ""
                                          : " without quantisation parameters") +
                                     ", which this operator does not take");
                    return eStatus::Error;
                }
            }
        return eStatus::Ok;
    }

    // Dimensions are public and a graph input can be resized: an operand whose shape or storage is
    // not what prepare checked would let the kernel index past it.
    eStatus cInterpreter::checkOperands(const cNode& iNode, size_t iPosition, bool iInputsOnly)
    {
        size_t at = 0;
        for (const std::vector<int32_t>* list : {&iNode.fDef->fInputs, &iNode.fDef->fOutputs})
            for (int32_t index : *list)
            {
                const std::vector<int32_t>& checked = iNode.fCheckedDims[at++];
                if (index < 0 || (iInputsOnly && list == &iNode.fDef->fOutputs))
                    continue;
                const cTensor& tensor = fTensors[size_t(index)];
                // A sparse constant's storage holds only its values, which DENSIFY alone reads.
                const bool sparseValues = tensor.fSparsity && iNode.fDef->fCode == eOp_Densify;
                if (tensor.fDims != checked || (tensor.elements() != tensor.shapeElements() && !sparseValues) ||
                    (tensor.fType == eTensorType::String && tensor.fStrings.size() != size_t(tensor.elements())))
                {
                    fReporter.report("operator " + std::to_string(iPosition) + " (" + iNode.fKernel->fName +
                                     "): tensor " + std::to_string(index) +
                                     " no longer has the shape it was allocated with");
                    return eStatus::Error;
                }
            }
        return eStatus::Ok;
    }

    eStatus cInterpreter::invoke()
    {
        if (!fAllocated)
        {
            fReporter.report("Invoke called on model that is not ready");
            return eStatus::Error;
        }
        if (fBusy)
        {
            fReporter.report("a subgraph cannot be invoked while it runs");
            return eStatus::Error;
        }
        if (fSet && fOwnSet)
            fSet->fRunWork = fWork;
        fBusy = true;
        fRunFailed = false;
        eStatus status = eStatus::Ok;
        for (size_t i = 0; i < fNodes.size() && status == eStatus::Ok; ++i)
        {
            cNode& node = fNodes[i];
            if (i >= fPrepared)
            {
                fReporter.report("operator " + std::to_string(i) + " (" + node.fKernel->fName + ") was not prepared");
                status = eStatus::Error;
                break;
            }
            if (node.fFolded)
                continue;
            if (checkOperands(node, i, node.fPreparesWhenRunning) != eStatus::Ok)
            {
                status = eStatus::Error;
                break;
            }
            if (node.fPreparesWhenRunning)
            {
                if (runPreparingFirst(node, i) != eStatus::Ok)
                {
                    status = eStatus::Error;
                    break;
                }
            }
            else if (node.fRunsInteger)
            {
                cOpContext context{*node.fDef, fTensors, fReporter, &node.fState, this};
                node.fInteger->fEval(context);
            }
            else if (node.fFrame)
                runInFloatFrame(node);
            else
            {
                cOpContext context{*node.fDef, fTensors, fReporter, &node.fState, this};
                node.fKernel->fEval(context);
            }
            if (fRunFailed)
            {
                fReporter.report("operator " + std::to_string(i) + " (" + node.fKernel->fName + ") failed");
                status = eStatus::Error;
            }
            else if (node.fPreparesWhenRunning ||
                     (!node.fFrame && (node.fKernel->fCallsSubgraphs || node.fKernel->fShapesWhileRunning)))
                status = allocateForResults(node);
        }
        fBusy = false;
        return status;
    }

    eStatus cInterpreter::allocateForResults(const cNode& iNode)
    {
        const size_t inputs = iNode.fDef->fInputs.size();
        bool changed = false;
        for (size_t k = 0; k < iNode.fDef->fOutputs.size(); ++k)
            changed = changed || fTensors[size_t(iNode.fDef->fOutputs[k])].fDims != iNode.fCheckedDims[inputs + k];
        const size_t after = size_t(&iNode - fNodes.data()) + 1;
        if (!changed && (fPrepared > after || after == fNodes.size()))
            return eStatus::Ok;
        // The values computed so far that operators after it read (its results among them) keep
        // their shapes and go back into the storage the new plan gives them.
        for (int32_t index : iNode.fDef->fOutputs)
            fRunDims[index] = fTensors[size_t(index)].fDims;
        const int32_t position = int32_t(after) - 1;
        std::vector<int32_t> alive;
        for (size_t i = 0; i < fTensors.size(); ++i)
            if (!fTensors[i].fConstant && !fTensors[i].fVariable && fFirstUse[i] <= position && fLastUse[i] > position)
                alive.push_back(int32_t(i));
        if (allocateNodes(alive) != eStatus::Ok)
        {
            fReporter.report(std::string("the operators after ") + iNode.fKernel->fName +
                             " could not be prepared for the shapes of its results");
            return eStatus::Error;
        }
        return eStatus::Ok;
    }

    bool cInterpreter::addWork(const cNode& iNode, const cOpContext& iContext, int64_t& ioTotal)
    {
        // Kernels walk the dimensions of their operands even where another dimension is empty, so
        // each operand counts its loop extent, within the element bound of one tensor, and an
        // operator costs at least kElementWork each step of them (its own count, multiply-adds or
        // window steps, may be more); every operator costs kOperatorWork besides, for what running
        // it takes whatever its sizes.
        int64_t extents = 0;
        for (const std::vector<int32_t>* list : {&iContext.fOp.fInputs, &iContext.fOp.fOutputs})
            for (int32_t index : *list)
            {
                if (index < 0)
                    continue;
                const cTensor& tensor = iContext.fTensors[size_t(index)];
                const int64_t extent = loopExtent(tensor.fDims);
                if (extent < 0)
                {
                    fReporter.report(std::string("Node ") + iNode.fKernel->fName + ": the dimensions of tensor " +
                                     std::to_string(index) + " span more than " + std::to_string(kMaxTensorElements) +
                                     " steps, an empty dimension counted as one");
                    return false;
                }
                extents += extent;
            }
        const int64_t own = iNode.fKernel->fWork ? iNode.fKernel->fWork(iContext) : 0;
        int64_t work = own < 0 ? own : kOperatorWork + std::max(own, extents * kElementWork);
        const int64_t limit = bounds().fWork;
        if (work < 0 || work > limit - ioTotal)
        {
            fReporter.report(std::string("Node ") + iNode.fKernel->fName +
                             " takes the model's work per invoke beyond " + std::to_string(limit) +
                             " multiply-adds");
            return false;
        }
        ioTotal += work;
        return true;
    }

    eStatus cInterpreter::runPreparingFirst(cNode& ioNode, size_t iPosition)
    {
        const cOperatorDef& def = *ioNode.fDef;
        cFloatFrame* frame = ioNode.fFrame.get();
        std::vector<cTensor>& tensors = frame ? frame->fTensors : fTensors;
        const cOperatorDef& op = frame ? frame->fOp : def;
        if (frame)
            for (size_t k = 0; k < def.fInputs.size(); ++k)
                if (def.fInputs[k] >= 0 && !frame->fTensors[k].fConstant)
                    copyOperand(fTensors[size_t(def.fInputs[k])], frame->fTensors[k]);
        // The inputs hold their values now: prepare reads them as it reads those known while allocating.
        std::vector<cTensor*> marked;
        for (int32_t index : op.fInputs)
            if (index >= 0 && !tensors[size_t(index)].fConstant && !tensors[size_t(index)].fKnown)
            {
                tensors[size_t(index)].fKnown = true;
                marked.push_back(&tensors[size_t(index)]);
            }
        auto unmark = [&] {
            for (cTensor* tensor : marked)
                tensor->fKnown = false;
        };
        const std::string at = "operator " + std::to_string(iPosition) + " (" + ioNode.fKernel->fName + ")";
        cOpContext context{op, tensors, fReporter, &ioNode.fState, this};
        if (ioNode.fKernel->fPrepare(context) != eStatus::Ok)
        {
            unmark();
            fReporter.report(at + " cannot run on the values its inputs hold");
            return eStatus::Error;
        }
        // Its results, sized for these values, within the model's bounds with everything planned.
        int64_t planned = 0, bytes = 0;
        for (const cInterpreter* graph : fSet ? fSet->fGraphs : std::vector<cInterpreter*>{this})
            planned += graph->fTensorBytes;
        const cModelBounds limits = bounds();
        for (int32_t index : op.fOutputs)
        {
            const cTensor& result = tensors[size_t(index)];
            const int64_t elements = result.shapeElements();
            if (elements < 0 || (result.elements() != elements &&
                                 (bytes += int64_t(result.placeBytes(elements))) > limits.fTensorBytes - planned))
            {
                unmark();
                fReporter.report(at + " gives too large an output for the tensors of this model");
                return eStatus::Error;
            }
        }
        int64_t work = fSet ? fSet->fRunWork : 0;
        if (!addWork(ioNode, context, work))
        {
            unmark();
            return eStatus::Error;
        }
        if (fSet)
            fSet->fRunWork = work;
        for (int32_t index : op.fOutputs)
            tensors[size_t(index)].resizeStorage(tensors[size_t(index)].shapeElements());
        ioNode.fKernel->fEval(context);
        unmark();
        if (frame)
        {
            const size_t inputs = def.fInputs.size();
            for (size_t k = 0; k < def.fOutputs.size(); ++k)
            {
                cTensor& result = fTensors[size_t(def.fOutputs[k])];
                result.fDims = frame->fTensors[inputs + k].fDims;
                result.resizeStorage(result.shapeElements());
                copyOperand(frame->fTensors[inputs + k], result);
            }
        }
        return eStatus::Ok;
    }

    eStatus cInterpreter::makeFloatFrame(cNode& ioNode)
    {
        ioNode.fFrame.reset();
        if (ioNode.fKernel->fRawValues)
            return eStatus::Ok;
        const cOperatorDef& def = *ioNode.fDef;
        bool quantised = false;
        for (const std::vector<int32_t>* list : {&def.fInputs, &def.fOutputs})
            for (int32_t index : *list)
                if (index >= 0 && holdsQuantisedValues(fTensors[size_t(index)]))
                    quantised = true;
        if (!quantised)
            return eStatus::Ok;
        auto frame = std::make_shared<cFloatFrame>();
        frame->fOp = def;
        int32_t at = 0;
        for (std::vector<int32_t>* list : {&frame->fOp.fInputs, &frame->fOp.fOutputs})
            for (int32_t& index : *list)
            {
                const int32_t local = at++;
                cTensor copy;
                if (index >= 0)
                {
                    const cTensor& real = fTensors[size_t(index)];
                    if (!channelsMatch(real))
                    {
                        fReporter.report("tensor " + std::to_string(index) +
                                         " has per-channel parameters that do not match its dimensions");
                        return eStatus::Error;
                    }
                    copy = dequantisedShape(real);
                    if (real.fKnown)
                    {
                        // Values computed while allocating (a shape) are there for prepare as well.
                        copy.fKnown = true;
                        copy.resizeStorage(real.elements());
                    }
                    if (real.fConstant || real.fKnown)
                        copyOperand(real, copy);
                    index = local;
                }
                frame->fTensors.push_back(std::move(copy));
            }
        ioNode.fFrame = std::move(frame);
        return eStatus::Ok;
    }

    void cInterpreter::runInFloatFrame(cNode& ioNode)
    {
        cFloatFrame& frame = *ioNode.fFrame;
        const cOperatorDef& def = *ioNode.fDef;
        for (size_t k = 0; k < def.fInputs.size(); ++k)
            if (def.fInputs[k] >= 0 && !frame.fTensors[k].fConstant)
                copyOperand(fTensors[size_t(def.fInputs[k])], frame.fTensors[k]);
        cOpContext context{frame.fOp, frame.fTensors, fReporter, &ioNode.fState, this};
        ioNode.fKernel->fEval(context);
        const size_t inputs = def.fInputs.size();
        for (size_t k = 0; k < def.fOutputs.size(); ++k)
            copyOperand(frame.fTensors[inputs + k], fTensors[size_t(def.fOutputs[k])]);
        // The states the kernel moved on go back (requantised) into their variable tensors.
        for (size_t k = 0; k < inputs; ++k)
            if (def.fInputs[k] >= 0 && frame.fTensors[k].fVariable && !frame.fTensors[k].fConstant)
                copyOperand(frame.fTensors[k], fTensors[size_t(def.fInputs[k])]);
    }

    cTensor* cOpContext::input(size_t iPosition) const
    {
        if (iPosition >= fOp.fInputs.size() || fOp.fInputs[iPosition] < 0)
            return nullptr;
        return &fTensors[size_t(fOp.fInputs[iPosition])];
    }

    cTensor* cOpContext::output(size_t iPosition) const
    {
        if (iPosition >= fOp.fOutputs.size())
            return nullptr;
        return &fTensors[size_t(fOp.fOutputs[iPosition])];
    }

    eStatus cOpContext::fail(const std::string& iText) const
    {
        fReporter.report(iText);
        return eStatus::Error;
    }

    eStatus cOpContext::prepareWhenRunning(bool iShapesKnown) const
    {
        if (fInterpreter)
        {
            fInterpreter->fValuesAtRun = true;
            fInterpreter->fShapesAtRun = fInterpreter->fShapesAtRun || !iShapesKnown;
        }
        return eStatus::Ok;
    }

    void cOpContext::failRun(const std::string& iText) const
    {
        fReporter.report(iText);
        if (fInterpreter)
            fInterpreter->fRunFailed = true;
    }
}
