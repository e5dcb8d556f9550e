// Feeds arbitrary bytes to the waveform archive reader: damaged archives must fail with an
// exception, and no count may make it allocate more than the input could fill.

#include "tavrin/graphics/WaveformDrawing.h"

#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize)
{
    std::istringstream input(std::string(reinterpret_cast<const char*>(iData), iSize));
    WaveformDrawing::cWaveformData data;
    try
    {
        data.load(input);
    }
    catch (const std::exception&)
    {
        return 0;
    }
    size_t floats = 0;
    for (const auto& series : data.fValues)
        floats += series.size();
    if (floats * sizeof(float) > iSize)
        std::abort();
    return 0;
}
