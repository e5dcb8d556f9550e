#pragma once
// The signatures that open each kind of ZIP record, as the little-endian 32-bit values the records
// hold: one spelling for the reader and every writer.

#include <cstdint>

namespace ZipSignature
{
    constexpr uint32_t kLocalHeader = 0x04034b50;
    constexpr uint32_t kDirectoryRecord = 0x02014b50;
    constexpr uint32_t kEnd = 0x06054b50;
    constexpr uint32_t kZip64End = 0x06064b50;
    constexpr uint32_t kZip64Locator = 0x07064b50;
}
