/*
 * Turns a sample and its frame ranges into rows of mono values at a model's rate. The mono mix and
 * the ranges are converted together first, so the ranges given to copySegment() must be the
 * converted ones.
 */
#include "SampleSegments.h"

#include "platform/common/Exceptions.h"
#include "tavrin/sampleanalyzer/SampleFeatures.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace QVR
{
    namespace
    {
        int32_t convertPosition(int32_t iValue, int32_t iFrom, int32_t iTo)
        {
            // Rounding down rather than towards zero keeps a negative end negative: -1 from 44100
            // to 16000 gives -0.36, which becomes -1, where 0 would mean an empty segment.
            const double converted = std::floor(double(iValue) * double(iTo) / double(iFrom));
            return int32_t(std::max<double>(std::numeric_limits<int32_t>::min(),
                                            std::min<double>(std::numeric_limits<int32_t>::max(), converted)));
        }
    }

    std::vector<float> monoAtRate(const cAudioSample& iAudio, int32_t iModelRate, std::vector<tSampleSegment>& ioSegments)
    {
        std::vector<float> samples = iAudio.getMonoSamples(0, -1);
        const int32_t audioRate = iAudio.getSampleRate();
        if (audioRate != iModelRate)
        {
            if (audioRate < 1 || iModelRate < 1)
                THROW(std::invalid_argument("the sample rate of the audio or of the model is not positive"));
            SampleAnalysis::resampleChannels(audioRate, iModelRate, samples, 1);
            for (tSampleSegment& segment : ioSegments)
                segment = {convertPosition(segment.first, audioRate, iModelRate),
                           convertPosition(segment.second, audioRate, iModelRate)};
        }
        return samples;
    }

    void copySegment(const std::vector<float>& iSamples, tSampleSegment iSegment, float* oRow, size_t iLength)
    {
        const int64_t count = int64_t(iSamples.size());
        int64_t end = iSegment.second < 0 ? int64_t(iSegment.second) + count : int64_t(iSegment.second);
        end = std::min(std::max<int64_t>(end, 0), count);
        // Limiting start by end makes a reversed range an empty one. With 100 samples, {90, -1}
        // and a row of 16, end is 99, nine values are copied and seven are zero.
        const int64_t start = std::min(std::max<int64_t>(iSegment.first, 0), end);
        const size_t copied = size_t(std::min<int64_t>(end - start, int64_t(iLength)));
        std::copy_n(iSamples.begin() + start, copied, oRow);
        std::fill(oRow + copied, oRow + iLength, 0.0f);
    }
}
