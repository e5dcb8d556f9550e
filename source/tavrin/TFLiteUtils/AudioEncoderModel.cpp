/*
 * Turns segments of a sample into one int32 each with a single model run. The constructor fixes
 * rate and row length from the metadata; encode then sizes the batch, fills one row per segment
 * and copies the results out.
 */
#include "AudioEncoderModel.h"

#include "platform/common/Exceptions.h"

namespace QVR
{
    namespace
    {
        constexpr int32_t kMaxModelRate = 768000;
    }

    cAudioEncoderModel::cAudioEncoderModel(tModelBytes iModelBytes) : fModel(std::move(iModelBytes))
    {
        const juce::var metadata = readModelMetadata(fModel);
        const double rate = double(metadata["encoder"]["sample_rate"]);
        // Both values are checked as doubles before the casts, and the negated form also refuses
        // NaN. The final length uses the truncated rate: 16000.5 with duration 2 gives 32000.
        const double length = rate * double(metadata["input_data_duration"]);
        if (!(rate >= 0 && rate <= kMaxModelRate) || !(length >= 0 && length <= double(Inference::kMaxTensorElements)))
            THROW(std::runtime_error("the encoder model's sample_rate or input_data_duration is out of range"));
        fSampleRate = int32_t(rate);
        fInputLength = int32_t(double(fSampleRate) * double(metadata["input_data_duration"]));
    }

    std::vector<int32_t> cAudioEncoderModel::encode(const cAudioSample& iAudio, std::vector<tSampleSegment> iSegments)
    {
        const size_t count = iSegments.size();
        if (count == 0)
            return {};
        // The product is taken in 64 bits, so a large batch cannot wrap past the limit.
        if (int64_t(count) * fInputLength > Inference::kMaxTensorElements)
            THROW(std::invalid_argument("too many segments for one encoder batch"));
        fModel.resizeInput(0, {int32_t(count), fInputLength});
        fModel.allocate();
        const std::vector<float> samples = monoAtRate(iAudio, fSampleRate, iSegments);
        const size_t length = size_t(fInputLength);
        float* input = fModel.floatInput(0, count * length);
        std::fill_n(input, fModel.floatInputSize(0), 0.0f);
        // Row j starts at j * length: with length 32000, segment 2 starts at 64000. Whatever
        // copySegment leaves unwritten stays 0.
        for (size_t j = 0; j < count; ++j)
            copySegment(samples, iSegments[j], input + j * length, length);
        fModel.invoke();
        const Inference::cTensor* output = fModel.interpreter().output(0);
        if (!output || !output->intData() || size_t(output->elements()) < count)
            THROW(std::runtime_error("the encoder model's output 0 must hold one int32 value per segment"));
        return std::vector<int32_t>(output->intData(), output->intData() + count);
    }
}
