#pragma once
// Audio of a resource named by domain, path and flat flag. A path whose last extension is ".tqac"
// (any letter case) is a TQAC sample; anything else is an audio file, or with a sample rate given a
// stretch of raw little-endian float32 data. Nothing is kept between calls.

#include "tavrin/audiosample/AudioSample.h"

#include <cstdint>
#include <string>

namespace QVR
{
    // The path's text from its last "." on, lowercased (ASCII); empty without a ".".
    std::string getLowerExtension(const std::string& iPath);

    // Whole file: first frame 0 and -1 for frame count, channel count and sample rate. With a sample
    // rate given, frame count x channel count floats from byte first frame x channel count x 4 are
    // read as planar data; a range past the stored data throws std::runtime_error naming it.
    cAudioSample getAudioSampleFromTavrinResource(const std::string& iDomain, const std::string& iPath, bool iFlat,
                                                  int32_t iFirstFrame, int32_t iFrameCount, int32_t iChannels,
                                                  int32_t iSampleRate);

    // Only ".tqac" (header and index read, nothing decoded) and ".wav" paths; any other throws
    // "getAudioSampleInfoFromTavrinResource: not a .tqac or .wav file: <path>".
    cAudioSampleInfo getAudioSampleInfoFromTavrinResource(const std::string& iDomain, const std::string& iPath,
                                                          bool iFlat);
}
