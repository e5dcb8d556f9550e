// HASHTABLE, HASHTABLE_IMPORT, HASHTABLE_FIND and HASHTABLE_SIZE: tables from int64 keys to string
// values or from string keys to int64 values, kept under their table id in the model's resource
// store. A table is made empty the first time its HASHTABLE runs, filled by its first import
// alone (the converter's initialisation may run again), and read by finds that give a default
// value for the keys it lacks.

#include "tavrin/inference/support/KernelSupport.h"
#include "tavrin/inference/interpreter/ResourceStore.h"
#include "tavrin/inference/model/TensorTypeCodes.h"

namespace Inference
{
    namespace
    {
        using namespace KernelSupport;

        // Exactly one side of an accepted pair is a string. evalImport and evalFind rely on this
        // when they pick the map, and the string side, from the key type alone.
        bool tableTypes(eTensorType iKey, eTensorType iValue)
        {
            return (iKey == eTensorType::Int64 && iValue == eTensorType::String) ||
                   (iKey == eTensorType::String && iValue == eTensorType::Int64);
        }

        const char* const kTableTypes = "int64 keys with string values or string keys with int64 values";

        // The type codes are checked here, before a run, so that evalHashTable can convert them
        // again without looking at the result.
        eStatus prepareHashTable(cOpContext& c)
        {
            if (requireCounts(c, 0, 0, 1) != eStatus::Ok || prepareResourceOutput(c, 0) != eStatus::Ok)
                return eStatus::Error;
            const cOperatorOptions& o = c.fOp.fOptions;
            eTensorType key, value;
            if (!tensorTypeOfCode(int8_t(o.fKeyType), key) || !tensorTypeOfCode(int8_t(o.fValueType), value) ||
                !tableTypes(key, value))
                return c.fail(std::string("a hash table takes ") + kTableTypes + ", not types " +
                              std::to_string(o.fKeyType) + " and " + std::to_string(o.fValueType));
            return eStatus::Ok;
        }

        void evalHashTable(cOpContext& c)
        {
            const cOperatorOptions& o = c.fOp.fOptions;
            cResourceStore& store = cResourceAccess::store(c);
            // Variables and hash tables share one space of ids, so an id already held by a
            // variable is refused instead of naming two resources.
            if (store.fVariables.count(o.fTableId))
                return cResourceAccess::failRun(c, "HASHTABLE: resource " + std::to_string(o.fTableId) +
                                                       " is a variable, not a hash table");
            // A table already under this id is left as it is, with its entries and the types it
            // was made with; tableOf compares those types when the table is used.
            if (!store.fTables.count(o.fTableId))
            {
                cHashTable& table = store.fTables[o.fTableId];
                tensorTypeOfCode(int8_t(o.fKeyType), table.fKeyType);
                tensorTypeOfCode(int8_t(o.fValueType), table.fValueType);
            }
            // The output carries just the id. The other operators look the table up in the store
            // by it, so HASHTABLE has to run before them.
            c.output(0)->resourceData()[0] = o.fTableId;
        }

        // The table of the id in input 0, its types those of the keys and values; null after a report.
        cHashTable* tableOf(cOpContext& c, const char* iName, eTensorType iKey, eTensorType iValue)
        {
            // The id is a tensor value read during the run, which is why the table's existence and
            // types are checked here and not in the prepare functions.
            const int32_t id = resourceIdOf(*c.input(0));
            cResourceStore& store = cResourceAccess::store(c);
            // A lookup with find, unlike operator[], doesn't create an empty table for an unknown
            // id.
            auto found = store.fTables.find(id);
            if (found == store.fTables.end())
            {
                cResourceAccess::failRun(c, std::string(iName) + ": resource " + std::to_string(id) +
                                                (store.fVariables.count(id) ? " is a variable, not a hash table"
                                                                            : " is no hash table the model made"));
                return nullptr;
            }
            cHashTable& table = found->second;
            // Number keys and text keys live in separate maps, so a mismatched type would search
            // the wrong one and miss without any report.
            if (table.fKeyType != iKey || table.fValueType != iValue)
            {
                cResourceAccess::failRun(c, std::string(iName) + ": hash table " + std::to_string(id) + " maps " +
                                                typeName(table.fKeyType) + " to " + typeName(table.fValueType) +
                                                ", not " + typeName(iKey) + " to " + typeName(iValue));
                return nullptr;
            }
            return &table;
        }

        // Import has no output; its whole effect is on the store.
        eStatus prepareImport(cOpContext& c)
        {
            if (requireCounts(c, 3, 3, 0) != eStatus::Ok || requireResourceInput(c, 0) != eStatus::Ok)
                return eStatus::Error;
            const cTensor& keys = *c.input(1);
            const cTensor& values = *c.input(2);
            if (!tableTypes(keys.fType, values.fType))
                return c.fail(std::string("a hash table takes ") + kTableTypes);
            // evalImport pairs keys and values by flat index and loops over the count of keys, so
            // equal shapes keep its reads of the values in bounds.
            if (keys.fDims != values.fDims)
                return c.fail("keys " + dimsText(keys.fDims) + " and values " + dimsText(values.fDims) +
                              " must have one shape");
            return eStatus::Ok;
        }

        // Fills the table entry by entry, charging each to a total kept for the store as a whole,
        // not per table. If the limit stops it, the entries already added stay in the table and
        // stay charged, and fImported remains false.
        void evalImport(cOpContext& c)
        {
            const cTensor& keys = *c.input(1);
            const cTensor& values = *c.input(2);
            cHashTable* table = tableOf(c, "HASHTABLE_IMPORT", keys.fType, values.fType);
            // A repeated import is no error: it returns with the table unchanged, even if its keys
            // and values differ from the first ones.
            if (!table || table->fImported)
                return;
            cResourceStore& store = cResourceAccess::store(c);
            // Each entry costs its string and the map's own storage; a key given twice keeps its first value.
            constexpr int64_t kEntryCost = 64;
            for (int64_t i = 0; i < keys.elements(); ++i)
            {
                // The string is the key or the value, depending on the table's kind, and it is the
                // part whose size varies. Key 7 with value "cat" costs 64 + 3 = 67.
                const std::string& text = keys.fType == eTensorType::String ? keys.fStrings[size_t(i)] : values.fStrings[size_t(i)];
                const int64_t cost = kEntryCost + int64_t(text.size());
                // Subtracting from the limit avoids overflow in adding the cost to the total. The
                // test comes before the insertion, so an entry that doesn't fit is never stored; a
                // repeated key has to pass it too, although it would add nothing.
                if (cost > kMaxTableCost - store.fTableCost)
                    return cResourceAccess::failRun(c, "HASHTABLE_IMPORT: the model's hash tables would hold more than " +
                                                           std::to_string(kMaxTableCost) + " bytes");
                // emplace leaves an existing key alone and reports false, which keeps duplicates
                // from being charged below.
                const bool added = keys.fType == eTensorType::Int64
                                       ? table->fByNumber.emplace(keys.int64Data()[i], text).second
                                       : table->fByText.emplace(text, values.int64Data()[i]).second;
                if (added)
                    store.fTableCost += cost;
            }
            // Set after the last entry, so that only a completed import blocks later ones.
            table->fImported = true;
        }

        // Checks the key type against the output type, since the table itself isn't known until
        // the run; evalFind then holds the table to the same pair.
        eStatus prepareFind(cOpContext& c)
        {
            if (requireCounts(c, 3, 3, 1) != eStatus::Ok || requireResourceInput(c, 0) != eStatus::Ok)
                return eStatus::Error;
            const cTensor& keys = *c.input(1);
            const cTensor& fallback = *c.input(2);
            cTensor& out = *c.output(0);
            if (!tableTypes(keys.fType, out.fType))
                return c.fail(std::string("a hash table takes ") + kTableTypes);
            // evalFind reads element 0 of the default, so there must be at least one; further
            // elements are accepted and ignored.
            if (fallback.fType != out.fType || fallback.shapeElements() < 1)
                return c.fail(std::string("the default value must be one ") + typeName(out.fType));
            out.fDims = keys.fDims;
            return eStatus::Ok;
        }

        void evalFind(cOpContext& c)
        {
            const cTensor& keys = *c.input(1);
            const cTensor& fallback = *c.input(2);
            cTensor& out = *c.output(0);
            // Matching the table against the key and output types also settles which tensor
            // accessors the loops below may use.
            const cHashTable* table = tableOf(c, "HASHTABLE_FIND", keys.fType, out.fType);
            if (!table)
                return;
            if (keys.fType == eTensorType::Int64)
            {
                // Counts the bytes of the whole result, because one long value can be copied for
                // many keys: a 1,000-byte string found 5,000 times makes 5,000,000 bytes. The
                // default value counts as well.
                int64_t bytes = 0;
                for (int64_t i = 0; i < keys.elements(); ++i)
                {
                    auto found = table->fByNumber.find(keys.int64Data()[i]);
                    const std::string& value = found == table->fByNumber.end() ? fallback.fStrings[0] : found->second;
                    bytes += int64_t(value.size());
                    // Checked before the copy, so the value that passes the limit is not written;
                    // the results before it already are.
                    if (bytes > kMaxStringResultBytes)
                        return cResourceAccess::failRun(c, "HASHTABLE_FIND: the values found exceed " +
                                                               std::to_string(kMaxStringResultBytes) + " bytes");
                    out.fStrings[size_t(i)] = value;
                }
            }
            else
                for (int64_t i = 0; i < keys.elements(); ++i)
                {
                    // Int64 values have a fixed size, so the output's shape bounds the result and
                    // no byte count is needed.
                    auto found = table->fByText.find(keys.fStrings[size_t(i)]);
                    out.int64Data()[i] = found == table->fByText.end() ? fallback.int64Data()[0] : found->second;
                }
        }

        eStatus prepareSize(cOpContext& c)
        {
            if (requireCounts(c, 1, 1, 1) != eStatus::Ok || requireResourceInput(c, 0) != eStatus::Ok)
                return eStatus::Error;
            if (c.output(0)->fType != eTensorType::Int64)
                return c.fail("the size is an INT64");
            c.output(0)->fDims = {1};
            return eStatus::Ok;
        }

        // Looks the table up directly instead of through tableOf, as this operator has no key or
        // value tensors whose types could be compared; both kinds of table are counted. Duplicate
        // keys were dropped at import, so keys 1, 1, 2 give a size of 2, and a table not yet
        // imported gives 0.
        void evalSize(cOpContext& c)
        {
            const int32_t id = resourceIdOf(*c.input(0));
            const cResourceStore& store = cResourceAccess::store(c);
            auto found = store.fTables.find(id);
            if (found == store.fTables.end())
                return cResourceAccess::failRun(c, "HASHTABLE_SIZE: resource " + std::to_string(id) +
                                                       " is no hash table the model made");
            c.output(0)->int64Data()[0] = int64_t(found->second.size());
        }

        const cKernel kHashTable = resourceKernel("HASHTABLE", prepareHashTable, evalHashTable, true);
        const cKernel kImport = resourceKernel("HASHTABLE_IMPORT", prepareImport, evalImport, true);
        const cKernel kFind = resourceKernel("HASHTABLE_FIND", prepareFind, evalFind, true);
        const cKernel kSize = resourceKernel("HASHTABLE_SIZE", prepareSize, evalSize, true);
    }

    // Stores the addresses of the constants above, which live as long as the program, so the
    // pointers in the map stay valid. An entry already present for one of these operators is
    // replaced.
    void addHashTableKernels(std::map<int32_t, const cKernel*>& ioKernels)
    {
        ioKernels[eOp_Hashtable] = &kHashTable;
        ioKernels[eOp_HashtableFind] = &kFind;
        ioKernels[eOp_HashtableImport] = &kImport;
        ioKernels[eOp_HashtableSize] = &kSize;
    }
}
