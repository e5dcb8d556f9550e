/*
 * Packs a value with zlib for SQL and unpacks it again. Packing puts the original size before the
 * zlib stream, and unpacking reads it back to size its buffer before inflating. Output buffers
 * come from sqlite3_malloc64 because SQLite takes them over and releases them with sqlite3_free;
 * only the failure paths free them here.
 */
#include "SQLiteCompressFunctions.h"

#include <sqlite3.h>
#include <zlib.h>

#include <cstdint>

namespace
{
    // Five groups of 7 bits hold 35 bits, enough for a 32-bit size; four would stop at 28.
    const int kMaxSizePrefixBytes = 5;

    void compressFunction(sqlite3_context* iContext, int, sqlite3_value** iArgs)
    {
        const Bytef* input = static_cast<const Bytef*>(sqlite3_value_blob(iArgs[0]));
        const uint32_t inputSize = static_cast<uint32_t>(sqlite3_value_bytes(iArgs[0]));

        unsigned char prefix[kMaxSizePrefixBytes];
        // The highest bits come first: 300 gives 0, 0, 0, 2, 44. Skipping the zeros stops before
        // the last byte, so size 0 keeps a one-byte prefix; 300 becomes 0x02 0xAC once the flag is
        // set.
        for (int i = kMaxSizePrefixBytes - 1; i >= 0; --i)
            prefix[i] = static_cast<unsigned char>((static_cast<uint64_t>(inputSize) >> (7 * (kMaxSizePrefixBytes - 1 - i))) & 0x7f);
        int first = 0;
        while (first < kMaxSizePrefixBytes - 1 && prefix[first] == 0)
            ++first;
        const int prefixSize = kMaxSizePrefixBytes - first;

        uLongf compressedSize = compressBound(inputSize);
        unsigned char* output = static_cast<unsigned char*>(sqlite3_malloc64(prefixSize + compressedSize));
        if (output == nullptr)
        {
            sqlite3_result_error_nomem(iContext);
            return;
        }
        for (int i = 0; i < prefixSize; ++i)
            output[i] = prefix[first + i];
        output[prefixSize - 1] |= 0x80;
        if (compress(output + prefixSize, &compressedSize, input, inputSize) != Z_OK)
        {
            sqlite3_free(output);
            sqlite3_result_error(iContext, "compress() failed in zlib", -1);
            return;
        }
        sqlite3_result_blob64(iContext, output, prefixSize + compressedSize, sqlite3_free);
    }

    // Data that is not compress() output (zlib refuses it) gives NULL, as SQLite's extension does.
    void uncompressFunction(sqlite3_context* iContext, int, sqlite3_value** iArgs)
    {
        const unsigned char* input = static_cast<const unsigned char*>(sqlite3_value_blob(iArgs[0]));
        const int inputSize = sqlite3_value_bytes(iArgs[0]);

        uint64_t declaredSize = 0;
        int i = 0;
        // 0x02 0xAC gives 2, then 2 * 128 + 44 = 300; the increment before the break leaves i at
        // the start of the zlib stream.
        for (; i < inputSize && i < kMaxSizePrefixBytes; ++i)
        {
            declaredSize = (declaredSize << 7) | (input[i] & 0x7f);
            if ((input[i] & 0x80) != 0)
            {
                ++i;
                break;
            }
        }
        // The prefix is outside input: a size no value may have is no compress() output, and is
        // never allocated.
        const int lengthLimit = sqlite3_limit(sqlite3_context_db_handle(iContext), SQLITE_LIMIT_LENGTH, -1);
        if (declaredSize > static_cast<uint64_t>(lengthLimit))
        {
            sqlite3_result_null(iContext);
            return;
        }
        // The extra byte keeps a declared size of 0 from requesting 0 bytes, for which SQLite
        // returns null, as if out of memory.
        unsigned char* output = static_cast<unsigned char*>(sqlite3_malloc64(declaredSize + 1));
        if (output == nullptr)
        {
            sqlite3_result_error_nomem(iContext);
            return;
        }
        uLongf outputSize = static_cast<uLongf>(declaredSize);
        // A declared size that is too small fails here; with one too large, outputSize comes back
        // as the real length.
        if (uncompress(output, &outputSize, input + i, static_cast<uLong>(inputSize - i)) != Z_OK)
        {
            sqlite3_free(output);
            sqlite3_result_null(iContext);
            return;
        }
        sqlite3_result_blob64(iContext, output, outputSize, sqlite3_free);
    }
}

int SQLiteCompressFunctions::registerOn(sqlite3* iDatabase)
{
    // SQLite accepts a function in an index on an expression only when it is marked deterministic.
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    int result = sqlite3_create_function(iDatabase, "compress", 1, flags, nullptr, compressFunction, nullptr, nullptr);
    if (result == SQLITE_OK)
        result = sqlite3_create_function(iDatabase, "uncompress", 1, flags, nullptr, uncompressFunction, nullptr, nullptr);
    return result;
}
