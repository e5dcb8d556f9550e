#pragma once
// The resources of one model, which all its subgraphs share and which keep their values from one
// invoke to the next: variables (under the id VAR_HANDLE gives their container and shared name)
// and hash tables (under their table id). Both kinds share one space of ids.

#include "Interpreter.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace Inference
{
    // A table from int64 keys to string values, or from string keys to int64 values: the pairs of
    // types hash tables take.
    struct cHashTable
    {
        eTensorType fKeyType = eTensorType::Int64;
        eTensorType fValueType = eTensorType::String;
        // Only the first import fills the table: an initialisation that runs again adds nothing.
        bool fImported = false;
        std::unordered_map<int64_t, std::string> fByNumber;
        std::unordered_map<std::string, int64_t> fByText;

        size_t size() const { return fKeyType == eTensorType::Int64 ? fByNumber.size() : fByText.size(); }
    };

    struct cResourceStore
    {
        std::map<std::pair<std::string, std::string>, int32_t> fVariableIds;  // (container, shared name) -> id
        std::map<int32_t, cTensor> fVariables;  // the values assigned so far
        std::map<int32_t, cHashTable> fTables;
        int64_t fVariableCost = 0;  // the elements the variables hold (see resourceCost)
        int64_t fTableCost = 0;     // the bytes the tables' entries hold
    };

    // The most the resources of one model may hold: as many elements as its tensors together in
    // variables, and as many bytes in hash tables, since a loop may assign or import without end.
    constexpr int64_t kMaxVariableCost = kMaxTotalTensorElements;
    constexpr int64_t kMaxTableCost = int64_t(1) << 30;

    // The most bytes of strings one result may gather (a string result has no fixed size: a few
    // long strings found many times would otherwise ask for any amount of memory).
    constexpr int64_t kMaxStringResultBytes = int64_t(1) << 28;

    // What a variable holding the tensor's value costs, in elements (strings by their objects and
    // bytes, and the variable itself as a thousand).
    int64_t resourceCost(const cTensor& iTensor);

    // What the resource kernels reach of the interpreter running them.
    struct cResourceAccess
    {
        static cResourceStore& store(const cOpContext& iContext);
        // Reports the failure of the operator while it runs (the invoke then fails).
        static void failRun(const cOpContext& iContext, const std::string& iText);
    };

    // Checks that input iPosition is a resource id: a RESOURCE (or int32) tensor of one element.
    eStatus requireResourceInput(cOpContext& iContext, size_t iPosition);
    int32_t resourceIdOf(const cTensor& iTensor);
    // Makes output iPosition a RESOURCE tensor of one id.
    eStatus prepareResourceOutput(cOpContext& iContext, size_t iPosition);

    // A kernel of this family: it checks its operand types itself and runs only while invoking,
    // as its values live in the store (or follow values computed then); iTakesStrings for the
    // kernels with string operands.
    inline cKernel resourceKernel(const char* iName, eStatus (*iPrepare)(cOpContext&), void (*iEval)(cOpContext&),
                                  bool iTakesStrings, int64_t (*iWork)(const cOpContext&) = nullptr)
    {
        cKernel kernel{iName, iPrepare, iEval, true, true, iWork, true};
        kernel.fTakesStrings = iTakesStrings;
        return kernel;
    }

    // HASHTABLE, HASHTABLE_FIND, HASHTABLE_IMPORT and HASHTABLE_SIZE (HashTableKernels.cpp).
    void addHashTableKernels(std::map<int32_t, const cKernel*>& ioKernels);
}
