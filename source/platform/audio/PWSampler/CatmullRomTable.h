#pragma once
// The interpolation weights of the drum sampler voices: 256 fractions of a frame, 4 weights each
// (the samples at index - 1, index, index + 1 and index + 2).

namespace Block
{
    constexpr int kCatmullRomRows = 256;

    typedef float tCatmullRomRow[4];

    // Built on first use, shared by every engine of the process.
    const tCatmullRomRow* catmullRomTable();
}
