#pragma once
// The CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320) that checks archive content.

#include <cstdint>

// Continues iPrevious over the bytes [iBegin, iEnd): the running value is inverted on entry and
// on exit, so chained calls give the CRC of the concatenated data, and the CRC of data on its own
// starts from 0. An empty range returns iPrevious.
uint32_t crc32Update(const void* iBegin, const void* iEnd, uint32_t iPrevious);
