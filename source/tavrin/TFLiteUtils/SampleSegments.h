#pragma once
// Segments of a sample for the classifier and the encoder: {start, end} frame pairs, an end below
// 0 counting back from the end, and the mono samples they are taken from at a model's rate.

#include "tavrin/audiosample/AudioSample.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace QVR
{
    typedef std::pair<int32_t, int32_t> tSampleSegment;

    // The mono mix of the audio at iModelRate; each segment's positions converted to that rate
    // (floor(value x model rate / audio rate)). Audio and model rates must be positive when they differ.
    std::vector<float> monoAtRate(const cAudioSample& iAudio, int32_t iModelRate, std::vector<tSampleSegment>& ioSegments);

    // Copies the segment into a row of iLength values: an end below 0 counts back from the end, the
    // range is limited to 0 <= start <= end <= samples, at most iLength values are copied and the
    // rest of the row is zero.
    void copySegment(const std::vector<float>& iSamples, tSampleSegment iSegment, float* oRow, size_t iLength);
}
