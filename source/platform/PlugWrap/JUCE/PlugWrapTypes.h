#pragma once
// Value types that cross the wrapper interfaces between the engine and its host adapter.

#include "platform/common/MidiEvent.h"

#include <cstdint>
#include <map>
#include <string>

namespace PlugWrap
{
    // Model object names to value texts; ordered byte-wise by key.
    typedef std::map<std::string, std::string> tPlugState;

    // One changed area of a GUI's ARGB buffer: 32-bit words 0xAARRGGBB, little-endian in memory.
    struct PixelRefRect
    {
        int32_t fX = 0;
        int32_t fY = 0;
        int32_t fWidth = 0;
        int32_t fHeight = 0;
        int32_t fRowStrideBytes = 0;
        uint32_t* fPixels = nullptr;  // the buffer pixel at fX, fY
    };
    typedef PixelRefRect cPaintRect;

    struct cPoint
    {
        float fX = 0.0f;
        float fY = 0.0f;
    };
}
