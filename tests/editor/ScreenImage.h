#pragma once
// An RGB picture of (part of) the test's X display, three bytes a pixel, rows from the top.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QVR::Test
{
    struct cScreenImage
    {
        int fWidth = 0;
        int fHeight = 0;
        std::vector<uint8_t> fRgb;
        // 0x00RRGGBB
        uint32_t at(int iX, int iY) const
        {
            const size_t i = 3 * (static_cast<size_t>(iY) * static_cast<size_t>(fWidth) + static_cast<size_t>(iX));
            return (static_cast<uint32_t>(fRgb[i]) << 16) | (static_cast<uint32_t>(fRgb[i + 1]) << 8) | fRgb[i + 2];
        }
    };
}
