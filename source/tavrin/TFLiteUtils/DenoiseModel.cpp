/*
 * Denoises each channel frame by frame through two models, with an FFT before the first and an
 * inverse FFT after it. denoise checks frame size, hop and tensor sizes first, then slides
 * fFrameBuffer over the input and collects refined frames in fOutputAccumulator. Both buffers and
 * the models' state tensors are members overwritten by every run, so one object can serve only one
 * denoise call at a time.
 */
#include "DenoiseModel.h"

#include "platform/audio/dsp/RealFFT.h"
#include "platform/common/Exceptions.h"

#include <algorithm>
#include <cmath>

namespace QVR
{
    cDenoiseModel::cDenoiseModel(tModelBytes iMaskModelBytes, tModelBytes iFrameModelBytes)
        : fMaskModel(std::move(iMaskModelBytes)), fFrameModel(std::move(iFrameModelBytes))
    {
        fMaskModel.allocate();
        fFrameModel.allocate();
    }

    // Runs per call because the frame size is known only then. Inputs must match exactly, as every
    // value is written, while the mask and frame outputs may be longer and their surplus is
    // ignored. State sizes must be equal because the whole output is copied back into the input.
    void cDenoiseModel::checkSizes(int32_t iFrameSize)
    {
        const size_t bins = size_t(iFrameSize / 2 + 1);
        const size_t frame = size_t(iFrameSize);
        auto refuse = [](const std::string& iText) {
            THROW(std::invalid_argument("the denoise models do not fit the frame size: " + iText));
        };
        if (fMaskModel.floatInputSize(1) != bins || fMaskModel.floatOutputSize(0) < bins)
            refuse("the mask model must take and give " + std::to_string(bins) + " values");
        if (fMaskModel.floatInputSize(0) == 0 || fMaskModel.floatOutputSize(1) != fMaskModel.floatInputSize(0))
            refuse("the mask model's state output must match its state input");
        if (fFrameModel.floatInputSize(0) != frame || fFrameModel.floatOutputSize(1) < frame)
            refuse("the frame model must take and give " + std::to_string(frame) + " values");
        if (fFrameModel.floatInputSize(1) == 0 || fFrameModel.floatOutputSize(0) != fFrameModel.floatInputSize(1))
            refuse("the frame model's state output must match its state input");
    }

    cAudioSample cDenoiseModel::denoise(const cAudioSample& iInput, int32_t iFrameSize, int32_t iHop,
                                        Model::iProgress& iProgress)
    {
        const int32_t N = iFrameSize;
        const int32_t H = iHop;
        // A power of two shares no bit with its predecessor: 512 & 511 is 0, but 384 & 383 is 256
        // and is refused.
        if (N < 2 || (N & (N - 1)) != 0)
            THROW(std::invalid_argument("the denoise frame size must be a power of two of at least 2"));
        if (H < 1 || H > N)
            THROW(std::invalid_argument("the denoise hop must be between 1 and the frame size"));
        const int32_t frames = iInput.getFrames();
        const int32_t channels = iInput.getChannels();
        if (frames < N)
            THROW(std::invalid_argument("the sample is shorter than one denoise frame"));
        checkSizes(N);

        // Counts the frames that fit completely: 1000 samples with N = 512 and H = 128 give 616 /
        // 128 = 4, starting at 0, 128, 256 and 384. The check for frames >= N makes this at least
        // 1.
        const int32_t F = (frames + H - N) / H;
        const int32_t half = N / 2;
        const size_t bins = size_t(half + 1);
        std::vector<float> output(size_t(channels) * size_t(frames), 0.0f);
        cRealFFT fft(N);
        std::vector<float> spectrum(static_cast<size_t>(N)), magnitude(bins), time(static_cast<size_t>(N));
        fFrameBuffer.resize(size_t(N));
        fOutputAccumulator.resize(size_t(N));
        const size_t maskState = fMaskModel.floatInputSize(0);
        const size_t frameState = fFrameModel.floatInputSize(1);

        for (int32_t c = 0; c < channels; ++c)
        {
            const float* in = iInput.channelBegin(c);
            float* out = output.data() + size_t(c) * size_t(frames);
            // Every channel starts from zero states, its own first N samples and an empty
            // accumulator, so nothing carries over from the channel before.
            std::fill_n(fMaskModel.floatInput(0, maskState), maskState, 0.0f);
            std::fill_n(fFrameModel.floatInput(1, frameState), frameState, 0.0f);
            std::copy_n(in, N, fFrameBuffer.begin());
            std::fill(fOutputAccumulator.begin(), fOutputAccumulator.end(), 0.0f);

            for (int32_t M = 0; M < F; ++M)
            {
                // Reports once every N frames, and M starts again at 0 for each channel, so the
                // progress counts within one channel.
                if (M % N == 0)
                    iProgress.setProgress(0.0f, uint64_t(M), uint64_t(F), std::to_string(M), 1, 1, "");
                fft.forward(fFrameBuffer.data(), spectrum.data());
                // Bins 0 and N/2 are real; bin k's imaginary part sits at N/2 + k.
                for (int32_t k = 0; k <= half; ++k)
                {
                    const float re = spectrum[size_t(k)];
                    const float im = (k == 0 || k == half) ? 0.0f : spectrum[size_t(half + k)];
                    magnitude[size_t(k)] = std::sqrt(re * re + im * im);
                }
                std::copy(magnitude.begin(), magnitude.end(), fMaskModel.floatInput(1, bins));
                fMaskModel.invoke();
                // The new state must be back in the input before the next invoke, since that is
                // how the model remembers earlier frames. The frame model's state is fed back the
                // same way below.
                std::copy_n(fMaskModel.floatOutput(1, maskState), maskState, fMaskModel.floatInput(0, maskState));
                const float* mask = fMaskModel.floatOutput(0, bins);
                for (int32_t k = 0; k <= half; ++k)
                {
                    // Real and imaginary part get the same gain. Bins 0 and N/2 have no imaginary
                    // slot: for N = 8, half + 0 is the slot of bin 4's real part.
                    spectrum[size_t(k)] *= mask[k];
                    if (k != 0 && k != half)
                        spectrum[size_t(half + k)] *= mask[k];
                }
                fft.inverse(spectrum.data(), time.data());
                const float scale = 1.0f / float(N);
                float* frameInput = fFrameModel.floatInput(0, size_t(N));
                for (int32_t i = 0; i < N; ++i)
                    frameInput[i] = time[size_t(i)] * scale;
                fFrameModel.invoke();
                std::copy_n(fFrameModel.floatOutput(0, frameState), frameState, fFrameModel.floatInput(1, frameState));

                // Drops the oldest H samples and appends the next H. The last frame must skip
                // this: in the example above, M = 3 would read samples 896 to 1023 of only 1000.
                if (M + 1 < F)
                {
                    std::copy(fFrameBuffer.begin() + H, fFrameBuffer.end(), fFrameBuffer.begin());
                    std::copy_n(in + size_t(H) * size_t(M) + size_t(N), H, fFrameBuffer.end() - H);
                }
                // Shifting before adding lines the sums up with the current frame. After the
                // addition the first H values are final, because later frames start beyond them,
                // and they go to the output at H * M. With N = 512 and H = 128, up to four frames
                // add into one output sample.
                std::copy(fOutputAccumulator.begin() + H, fOutputAccumulator.end(), fOutputAccumulator.begin());
                std::fill(fOutputAccumulator.end() - H, fOutputAccumulator.end(), 0.0f);
                const float* refined = fFrameModel.floatOutput(1, size_t(N));
                for (int32_t i = 0; i < N; ++i)
                    fOutputAccumulator[size_t(i)] += refined[i];
                std::copy_n(fOutputAccumulator.begin(), H, out + size_t(H) * size_t(M));
            }
        }
        return cAudioSample(output, channels, iInput.getSampleRate(), false);
    }
}
