#include "Crc32.h"

#include <array>

namespace
{
    std::array<uint32_t, 256> makeCrcTable()
    {
        std::array<uint32_t, 256> table{};
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit)
                value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
            table[i] = value;
        }
        return table;
    }

    const std::array<uint32_t, 256>& crcTable()
    {
        static const std::array<uint32_t, 256> table = makeCrcTable();
        return table;
    }

    inline uint32_t step(const std::array<uint32_t, 256>& iTable, uint32_t iCrc, uint8_t iByte)
    {
        return iTable[(iCrc ^ iByte) & 0xFF] ^ (iCrc >> 8);
    }
}

uint32_t crc32Update(const void* iBegin, const void* iEnd, uint32_t iPrevious)
{
    const auto& table = crcTable();
    const uint8_t* p = static_cast<const uint8_t*>(iBegin);
    const uint8_t* end = static_cast<const uint8_t*>(iEnd);
    uint32_t crc = ~iPrevious;
    while (end - p >= 4)
    {
        crc = step(table, crc, p[0]);
        crc = step(table, crc, p[1]);
        crc = step(table, crc, p[2]);
        crc = step(table, crc, p[3]);
        p += 4;
    }
    while (p < end)
        crc = step(table, crc, *p++);
    return ~crc;
}
