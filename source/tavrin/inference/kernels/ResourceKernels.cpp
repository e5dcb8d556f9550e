// VAR_HANDLE, READ_VARIABLE and ASSIGN_VARIABLE: variables that live in the model's resource store,
// so every subgraph of the model sees the same values and they last from one invoke to the next.
// A variable exists once it is assigned; it takes the type and shape of each value assigned to it.
//
// These kernels, and those of the hash tables, run only while invoking (cKernel::fCallsSubgraphs):
// their values are never constants, and a variable read may give another shape than allocating
// foresaw, which has the operators after it prepared again.

#include "tavrin/inference/support/KernelSupport.h"
#include "tavrin/inference/interpreter/ResourceStore.h"

#include <cstring>

namespace Inference
{
    cResourceStore& cResourceAccess::store(const cOpContext& iContext)
    {
        return *iContext.fInterpreter->fSet->fResources;
    }

    void cResourceAccess::failRun(const cOpContext& iContext, const std::string& iText)
    {
        iContext.fail(iText);
        iContext.fInterpreter->fRunFailed = true;
    }

    int64_t resourceCost(const cTensor& iTensor)
    {
        // A variable's own keeping counts as well, so that ids computed in a loop cannot make
        // variables of nothing without end.
        constexpr int64_t kVariableCost = 1024;
        int64_t cost = kVariableCost + iTensor.elements();
        for (const std::string& text : iTensor.fStrings)
            cost += 8 + int64_t(text.size()) / 4;
        return cost;
    }

    eStatus requireResourceInput(cOpContext& iContext, size_t iPosition)
    {
        const cTensor* id = iContext.input(iPosition);
        if (!id || (id->fType != eTensorType::Resource && id->fType != eTensorType::Int32))
            return iContext.fail("input " + std::to_string(iPosition) + " must be a RESOURCE tensor");
        if (id->shapeElements() != 1)
            return iContext.fail("input " + std::to_string(iPosition) + " must hold one resource id, not " +
                                 KernelSupport::dimsText(id->fDims));
        return eStatus::Ok;
    }

    int32_t resourceIdOf(const cTensor& iTensor)
    {
        int32_t id = 0;
        std::memcpy(&id, iTensor.rawData(), sizeof(id));
        return id;
    }

    eStatus prepareResourceOutput(cOpContext& iContext, size_t iPosition)
    {
        cTensor* out = iContext.output(iPosition);
        if (out->fType != eTensorType::Resource)
            return iContext.fail(std::string("the result must be a RESOURCE tensor, not ") + typeName(out->fType));
        out->fDims.clear();
        return eStatus::Ok;
    }

    namespace
    {
        using namespace KernelSupport;

        // VAR_HANDLE: the id of the variable of its container and shared name, the same in every
        // subgraph that names them.
        eStatus prepareVarHandle(cOpContext& c)
        {
            if (requireCounts(c, 0, 0, 1) != eStatus::Ok || prepareResourceOutput(c, 0) != eStatus::Ok)
                return eStatus::Error;
            cResourceStore& store = cResourceAccess::store(c);
            const auto name = std::make_pair(c.fOp.fOptions.fContainer, c.fOp.fOptions.fSharedName);
            store.fVariableIds.emplace(name, int32_t(store.fVariableIds.size()));
            return eStatus::Ok;
        }

        void evalVarHandle(cOpContext& c)
        {
            const cResourceStore& store = cResourceAccess::store(c);
            c.output(0)->resourceData()[0] =
                store.fVariableIds.at(std::make_pair(c.fOp.fOptions.fContainer, c.fOp.fOptions.fSharedName));
        }

        // READ_VARIABLE: the value last assigned; a variable never assigned fails the invoke.
        eStatus prepareReadVariable(cOpContext& c)
        {
            if (requireCounts(c, 1, 1, 1) != eStatus::Ok || requireResourceInput(c, 0) != eStatus::Ok)
                return eStatus::Error;
            cTensor* out = c.output(0);
            if (out->fType == eTensorType::Resource)
                return c.fail("a variable holds no RESOURCE values");
            // The shape of the value the variable holds now; until it holds one, the model's.
            const cTensor* id = c.input(0);
            if (id->fConstant || id->fKnown)
            {
                const cResourceStore& store = cResourceAccess::store(c);
                auto found = store.fVariables.find(resourceIdOf(*id));
                if (found != store.fVariables.end() && found->second.fType == out->fType)
                    out->fDims = found->second.fDims;
            }
            return eStatus::Ok;
        }

        void evalReadVariable(cOpContext& c)
        {
            const int32_t id = resourceIdOf(*c.input(0));
            const cResourceStore& store = cResourceAccess::store(c);
            auto found = store.fVariables.find(id);
            if (found == store.fVariables.end())
                return cResourceAccess::failRun(c, "READ_VARIABLE: variable " + std::to_string(id) +
                                                       (store.fTables.count(id) ? " is a hash table" : " was never assigned"));
            const cTensor& value = found->second;
            cTensor& out = *c.output(0);
            if (value.fType != out.fType)
                return cResourceAccess::failRun(c, "READ_VARIABLE: variable " + std::to_string(id) + " holds " +
                                                       typeName(value.fType) + " values, its result is " +
                                                       typeName(out.fType));
            out.fDims = value.fDims;
            out.resizeStorage(value.elements());
            if (value.bytes())
                std::memcpy(out.rawData(), value.rawData(), value.bytes());
            out.fStrings = value.fStrings;
        }

        // ASSIGN_VARIABLE: the variable takes the value (with its type and shape), existing from now on.
        eStatus prepareAssignVariable(cOpContext& c)
        {
            if (requireCounts(c, 2, 2, 0) != eStatus::Ok || requireResourceInput(c, 0) != eStatus::Ok)
                return eStatus::Error;
            if (c.input(1)->fType == eTensorType::Resource)
                return c.fail("a variable holds no RESOURCE values");
            return eStatus::Ok;
        }

        void evalAssignVariable(cOpContext& c)
        {
            const int32_t id = resourceIdOf(*c.input(0));
            cResourceStore& store = cResourceAccess::store(c);
            if (store.fTables.count(id))
                return cResourceAccess::failRun(c, "ASSIGN_VARIABLE: resource " + std::to_string(id) +
                                                       " is a hash table, not a variable");
            const cTensor& value = *c.input(1);
            auto found = store.fVariables.find(id);
            const int64_t before = found == store.fVariables.end() ? 0 : resourceCost(found->second);
            const int64_t cost = resourceCost(value);
            if (cost - before > kMaxVariableCost - store.fVariableCost)
                return cResourceAccess::failRun(c, "ASSIGN_VARIABLE: the model's variables would hold more than " +
                                                       std::to_string(kMaxVariableCost) + " elements");
            cTensor& variable = store.fVariables[id];
            variable = value;
            variable.fConstant = variable.fKnown = false;
            store.fVariableCost += cost - before;
        }

        const cKernel kVarHandle = resourceKernel("VAR_HANDLE", prepareVarHandle, evalVarHandle, false);
        const cKernel kReadVariable = resourceKernel("READ_VARIABLE", prepareReadVariable, evalReadVariable, true);
        const cKernel kAssignVariable = resourceKernel("ASSIGN_VARIABLE", prepareAssignVariable, evalAssignVariable, true);
    }

    void addResourceKernels(std::map<int32_t, const cKernel*>& ioKernels)
    {
        ioKernels[eOp_VarHandle] = &kVarHandle;
        ioKernels[eOp_ReadVariable] = &kReadVariable;
        ioKernels[eOp_AssignVariable] = &kAssignVariable;
        addHashTableKernels(ioKernels);
    }
}
