// HASHTABLE_LOOKUP (rows of a value table by sorted int32 keys, with a hit for each key found) and
// EMBEDDING_LOOKUP_SPARSE (weighted rows of an embedding table combined per cell of a sparse
// tensor: their sum, their mean by the weights, or their sum over the root of the squared weights).

#include "tavrin/inference/model/Quantization.h"
#include "tavrin/inference/interpreter/ResourceStore.h"
#include "tavrin/inference/support/TypedKernelSupport.h"

#include <cmath>
#include <cstring>

namespace Inference
{
    namespace
    {
        using namespace KernelSupport;

        bool isVector(const cTensor& iTensor, eTensorType iType)
        {
            return iTensor.fType == iType && iTensor.fDims.size() == 1;
        }

        // Inputs: the keys to look up, the table's keys (sorted), its values (one row per key).
        // Outputs: the rows found (zeros, or empty strings, where a key is missing) and the hits.
        eStatus prepareHashtableLookup(cOpContext& c)
        {
            if (requireCounts(c, 3, 3, 2) != eStatus::Ok)
                return eStatus::Error;
            const cTensor& lookup = *c.input(0);
            const cTensor& keys = *c.input(1);
            const cTensor& values = *c.input(2);
            cTensor& out = *c.output(0);
            cTensor& hits = *c.output(1);
            if (!isVector(lookup, eTensorType::Int32) || !isVector(keys, eTensorType::Int32))
                return c.fail("the lookups and the keys must be int32 vectors");
            if (values.fDims.empty() || values.fDims[0] != keys.fDims[0])
                return c.fail("the values " + dimsText(values.fDims) + " need one row per key " + dimsText(keys.fDims));
            if (values.fType == eTensorType::String && values.fDims.size() != 1)
                return c.fail("string values must be a vector");
            if (values.fType == eTensorType::Resource || out.fType != values.fType)
                return c.fail("the result must have the values' type");
            if (hits.fType != eTensorType::UInt8 || holdsQuantisedValues(hits))
                return c.fail("the hits must be plain uint8");
            if (values.fType == eTensorType::String && values.fConstant)
            {
                size_t longest = 0;
                for (const std::string& text : values.fStrings)
                    longest = std::max(longest, text.size());
                if (double(longest) * double(lookup.fDims[0]) > double(kMaxStringResultBytes))
                    return c.fail("the strings found could exceed " + std::to_string(kMaxStringResultBytes) + " bytes");
            }
            out.fDims = values.fDims;
            out.fDims[0] = lookup.fDims[0];
            hits.fDims = lookup.fDims;
            return eStatus::Ok;
        }

        // The position of the key among the sorted keys, or -1: halving as a binary search does.
        int64_t findKey(const int32_t* iKeys, int64_t iCount, int32_t iKey)
        {
            int64_t low = 0, high = iCount;
            while (low < high)
            {
                const int64_t middle = (low + high) / 2;
                if (iKey < iKeys[middle])
                    high = middle;
                else if (iKey > iKeys[middle])
                    low = middle + 1;
                else
                    return middle;
            }
            return -1;
        }

        void evalHashtableLookup(cOpContext& c)
        {
            const cTensor& lookup = *c.input(0);
            const cTensor& keys = *c.input(1);
            const cTensor& values = *c.input(2);
            cTensor& out = *c.output(0);
            uint8_t* hits = c.output(1)->uint8Data();
            const int64_t rows = keys.elements();
            const size_t rowBytes = size_t(elementCount({values.fDims.begin() + 1, values.fDims.end()})) * elementSize(values.fType);
            const auto* from = static_cast<const uint8_t*>(values.rawData());
            auto* to = static_cast<uint8_t*>(out.rawData());
            int64_t bytes = 0;
            for (int64_t i = 0; i < lookup.elements(); ++i)
            {
                const int64_t row = findKey(keys.intData(), rows, lookup.intData()[i]);
                hits[i] = row >= 0 ? 1 : 0;
                if (values.fType == eTensorType::String)
                {
                    out.fStrings[size_t(i)] = row >= 0 ? values.fStrings[size_t(row)] : std::string();
                    if ((bytes += int64_t(out.fStrings[size_t(i)].size())) > kMaxStringResultBytes)
                        return cResourceAccess::failRun(c, "HASHTABLE_LOOKUP: the strings found exceed " +
                                                               std::to_string(kMaxStringResultBytes) + " bytes");
                }
                else if (row >= 0)
                    std::memcpy(to + size_t(i) * rowBytes, from + size_t(row) * rowBytes, rowBytes);
                else
                    std::memset(to + size_t(i) * rowBytes, 0, rowBytes);
            }
        }

        // Inputs: ids (the row of each entry), indices (each entry's place in the sparse tensor),
        // the sparse tensor's dense shape, the entries' weights and the embedding table. The result
        // has the dense shape without its last dimension, then the rows' dimensions.
        enum : int32_t
        {
            eCombiner_Sum = 0,
            eCombiner_Mean = 1,
            eCombiner_SqrtN = 2,
        };

        // The result's dimensions for the dense shape's values; false (after a report) for a
        // dense shape unfit or a result too large.
        bool sparseResultDims(cOpContext& c, const int32_t* iDense, std::vector<int32_t>& oDims)
        {
            const cTensor& table = *c.input(4);
            const int64_t lookupRank = c.input(1)->fDims[1];
            oDims.clear();
            for (int64_t k = 0; k + 1 < lookupRank; ++k)
                oDims.push_back(iDense[k]);
            oDims.insert(oDims.end(), table.fDims.begin() + 1, table.fDims.end());
            if (elementCount(oDims) < 0)
            {
                c.fail("EMBEDDING_LOOKUP_SPARSE: the dense shape " + dimsText(oDims) + " is negative or too large");
                return false;
            }
            return true;
        }

        eStatus prepareEmbeddingLookupSparse(cOpContext& c)
        {
            if (requireCounts(c, 5, 5, 1) != eStatus::Ok)
                return eStatus::Error;
            const cTensor& ids = *c.input(0);
            const cTensor& indices = *c.input(1);
            const cTensor& dense = *c.input(2);
            const cTensor& weights = *c.input(3);
            const cTensor& table = *c.input(4);
            cTensor& out = *c.output(0);
            if (!isVector(ids, eTensorType::Int32) || indices.fType != eTensorType::Int32 || indices.fDims.size() != 2 ||
                !isVector(dense, eTensorType::Int32))
                return c.fail("the ids, indices [entries, rank] and dense shape must be int32");
            if (!isVector(weights, eTensorType::Float32) || !isFloat(&table) || table.fDims.size() < 2 || !isFloat(&out))
                return c.fail("the weights (a vector), the table (two or more dimensions) and the result must be float32");
            if (indices.fDims[0] != ids.fDims[0] || weights.fDims[0] != ids.fDims[0])
                return c.fail("the ids " + dimsText(ids.fDims) + ", indices " + dimsText(indices.fDims) + " and weights " +
                              dimsText(weights.fDims) + " must have one entry each");
            if (indices.fDims[1] < 1 || dense.fDims[0] != indices.fDims[1])
                return c.fail("the dense shape " + dimsText(dense.fDims) + " must have one dimension per index " +
                              dimsText(indices.fDims));
            const int32_t combiner = c.fOp.fOptions.fCombiner;
            if (combiner < eCombiner_Sum || combiner > eCombiner_SqrtN)
                return c.fail("unknown combiner " + std::to_string(combiner));
            // The shape follows the dense shape's values: known now, or when the operator runs.
            std::vector<int32_t> dims;
            if ((dense.fConstant || dense.fKnown) && !sparseResultDims(c, dense.intData(), dims))
                return eStatus::Error;
            if (dense.fConstant || dense.fKnown)
                out.fDims = dims;
            return eStatus::Ok;
        }

        int64_t embeddingLookupSparseWork(const cOpContext& c)
        {
            const cTensor& table = *c.input(4);
            const int64_t rowSize = table.fDims[0] ? table.shapeElements() / table.fDims[0] : 0;
            return workOf({c.input(0)->shapeElements(), rowSize}) + std::max<int64_t>(0, c.output(0)->shapeElements()) +
                   c.input(1)->shapeElements();
        }

        void finishCell(int32_t iCombiner, int32_t iEntries, float iTotal, float iSquares, int64_t iSize, float* ioCell)
        {
            if (iCombiner == eCombiner_Sum || iEntries == 0)
                return;
            const float divisor = iCombiner == eCombiner_Mean ? iTotal : std::sqrt(iSquares);
            for (int64_t k = 0; k < iSize; ++k)
                ioCell[k] /= divisor;
        }

        void evalEmbeddingLookupSparse(cOpContext& c)
        {
            const cTensor& ids = *c.input(0);
            const cTensor& indices = *c.input(1);
            const int32_t* dense = c.input(2)->intData();
            const float* weights = c.input(3)->floatData();
            const cTensor& table = *c.input(4);
            cTensor& out = *c.output(0);
            std::vector<int32_t> dims;
            if (!sparseResultDims(c, dense, dims))
                return cResourceAccess::failRun(c, "EMBEDDING_LOOKUP_SPARSE cannot give its result");
            out.fDims = dims;
            out.resizeStorage(out.shapeElements());
            float* result = out.floatData();
            std::fill(result, result + out.elements(), 0.0f);
            const int32_t rank = indices.fDims[1], rows = table.fDims[0];
            const int64_t rowSize = rows ? table.elements() / rows : 0;
            const int32_t combiner = c.fOp.fOptions.fCombiner;
            // Entries of one cell come one after another; a cell is finished when the next entry
            // is for another one.
            int64_t cell = 0;
            int32_t entries = 0;
            float total = 0.0f, squares = 0.0f;
            for (int64_t i = 0; i < ids.elements(); ++i)
            {
                const int32_t id = ids.intData()[i];
                if (id < 0 || id >= rows)
                    return cResourceAccess::failRun(c, "EMBEDDING_LOOKUP_SPARSE: id " + std::to_string(id) +
                                                           " is outside the table's rows [0, " + std::to_string(rows) + ")");
                int64_t bucket = 0, stride = 1;
                for (int32_t k = rank - 2; k >= 0; --k)
                {
                    const int32_t index = indices.intData()[i * rank + k];
                    if (index < 0 || index >= dense[k])
                        return cResourceAccess::failRun(c, "EMBEDDING_LOOKUP_SPARSE: index " + std::to_string(index) +
                                                               " of entry " + std::to_string(i) +
                                                               " is outside the dense shape");
                    bucket += index * stride;
                    stride *= dense[k];
                }
                const int64_t at = bucket * rowSize;
                if (at != cell)
                {
                    finishCell(combiner, entries, total, squares, rowSize, result + cell);
                    entries = 0;
                    total = squares = 0.0f;
                    cell = at;
                }
                ++entries;
                const float w = weights[i];
                squares += w * w;
                total += w;
                const float* row = table.floatData() + int64_t(id) * rowSize;
                for (int64_t k = 0; k < rowSize; ++k)
                    result[cell + k] += row[k] * w;
            }
            finishCell(combiner, entries, total, squares, rowSize, result + cell);
        }

        // Its values may be strings.
        const cKernel kHashtableLookup = [] {
            cKernel kernel{"HASHTABLE_LOOKUP", prepareHashtableLookup, evalHashtableLookup, true, true};
            kernel.fTakesStrings = true;
            return kernel;
        }();
        // Runs only while invoking, as its result's shape may follow a dense shape computed then.
        const cKernel kEmbeddingLookupSparse{"EMBEDDING_LOOKUP_SPARSE", prepareEmbeddingLookupSparse,
                                             evalEmbeddingLookupSparse, true, true, embeddingLookupSparseWork, true};
    }

    void addLookupKernels(std::map<int32_t, const cKernel*>& ioKernels)
    {
        ioKernels[eOp_HashtableLookup] = &kHashtableLookup;
        ioKernels[eOp_EmbeddingLookupSparse] = &kEmbeddingLookupSparse;
    }
}
