// The waveform archive reader's fuzz body (see WaveformArchiveFuzzBody.h).

#include "WaveformArchiveFuzzBody.h"

#include "tavrin/graphics/WaveformDrawing.h"

#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

namespace QVR::Test
{
    // Loads one archive from a copy of the bytes, then checks the sizes of the loaded series
    // against the input.
    void runWaveformArchiveFuzzInput(const uint8_t* iData, size_t iSize)
    {
        std::istringstream input(std::string(reinterpret_cast<const char*>(iData), iSize));
        WaveformDrawing::cWaveformData data;
        try
        {
            data.load(input);
        }
        catch (const std::exception&)
        {
            // Refusal is a normal outcome; anything not derived from std::exception escapes to the
            // caller.
            return;
        }
        size_t floats = 0;
        for (const auto& series : data.fValues)
            floats += series.size();
        // With 10 input bytes, two floats (8 bytes) pass and three (12) abort.
        if (floats * sizeof(float) > iSize)
            std::abort();
    }
}
