// The speech-feature custom operators of speech-command models: AudioSpectrogram (the power or
// magnitude spectrum of Hann-windowed frames of a waveform) and Mfcc (mel-frequency cepstral
// coefficients of such a spectrum), computed in double as the converter's runtime computes them and
// stored as float32.

#include "SpectralTransform.h"
#include "tavrin/inference/model/CustomOptions.h"
#include "tavrin/inference/support/TypedKernelSupport.h"

#include <cmath>

namespace Inference::AudioFeatureKernels
{
    using namespace TypedSupport;
    using KernelSupport::kernelState;
    using KernelSupport::workOf;

    // The options as both operators read them; false after a report naming the operator.
    bool readOptions(cOpContext& c, const char* iName, cCustomOptions& oOptions)
    {
        // Both operators read their options here, so the operator's name goes in front of the
        // reader's message to tell the two apart.
        std::string error;
        if (cCustomOptions::read(c.fOp.fCustomOptions, oOptions, error))
            return true;
        c.fail(std::string(iName) + ": " + error);
        return false;
    }

    // Derived afresh by spectrogramOptions in prepare and again in eval; nothing in it is carried
    // from one to the other.
    struct cSpectrogramOptions
    {
        int32_t fWindow = 0, fStride = 0;
        bool fSquared = false;
        int64_t fFftLength = 0;  // the window's length rounded up to a power of two
        int32_t fFrames = 0;     // the windows that fit in the samples
    };

    // The bound is itself a power of two, so rounding a window up cannot go past 2^30, and half of
    // that plus one still fits the int32 result dimension.
    constexpr int64_t kMaxWindow = int64_t(1) << 30;

    // Checks the options and derives the transform length and frame count from the input's current
    // shape. On Error the reason is already reported and o may be unfilled, so callers must return
    // at once.
    eStatus spectrogramOptions(cOpContext& c, cSpectrogramOptions& o)
    {
        cCustomOptions options;
        if (!readOptions(c, "AudioSpectrogram", options))
            return eStatus::Error;
        // Both are held in 64 bits until the range checks below have passed; narrowing first could
        // turn an oversized value into a plausible one.
        const int64_t window = options.integer("window_size"), stride = options.integer("stride");
        if (window < 2 || window > kMaxWindow)
            return c.fail("AudioSpectrogram: window_size " + std::to_string(window) + " is not between 2 and 2^30");
        if (stride < 1 || stride > std::numeric_limits<int32_t>::max())
            return c.fail("AudioSpectrogram: stride " + std::to_string(stride) + " is not a positive 32-bit count");
        o.fWindow = int32_t(window);
        o.fStride = int32_t(stride);
        o.fSquared = options.flag("magnitude_squared");
        // Doubling from 1 stops at the first power of two not below the window: 480 gives 512,
        // while 512 stays 512.
        o.fFftLength = 1;
        while (o.fFftLength < window)
            o.fFftLength <<= 1;
        // An absent input or one without dimensions counts as zero samples, which leads to zero
        // frames rather than an error here.
        const cTensor* in = c.input(0);
        const int64_t samples = in && !in->fDims.empty() ? in->fDims[0] : 0;
        // The comparison must come before the division, which truncates towards zero: one sample
        // too few would give 1 + (-1 / 320) = 1 frame. With 16000 samples, window 480 and stride
        // 320 the count is 1 + 15520 / 320 = 49, and the last 160 samples fall in no frame.
        o.fFrames = samples < window ? 0 : int32_t(1 + (samples - window) / stride);
        return eStatus::Ok;
    }

    // Input float32 [samples, channels]; result float32 [channels, frames, fft length / 2 + 1].
    eStatus prepareSpectrogram(cOpContext& c)
    {
        if (requireCounts(c, 1, 1, 1) != eStatus::Ok)
            return eStatus::Error;
        const cTensor* in = c.input(0);
        if (!KernelSupport::isFloat(in) || in->fDims.size() != 2)
            return c.fail("AudioSpectrogram takes float32 samples [samples, channels]");
        if (requireType(c, c.output(0), {eTensorType::Float32}, "the result") != eStatus::Ok)
            return eStatus::Error;
        cSpectrogramOptions o;
        if (spectrogramOptions(c, o) != eStatus::Ok)
            return eStatus::Error;
        // Channels move from the last dimension of the input to the first of the result. A window
        // of 480 is transformed at length 512 and gives 257 bins.
        const std::vector<int32_t> dims = {in->fDims[1], o.fFrames, int32_t(o.fFftLength / 2 + 1)};
        // A negative count marks dimensions whose product is too large; the output's shape is set
        // after this test has passed.
        if (elementCount(dims) < 0)
            return c.fail("AudioSpectrogram result too large");
        c.output(0)->fDims = dims;
        return eStatus::Ok;
    }

    // Estimates the cost as frames times N log N per channel. It reads the result's shape, so it
    // gives 0 until prepare has set three dimensions.
    int64_t spectrogramWork(const cOpContext& c)
    {
        const cTensor* out = c.output(0);
        if (!out || out->fDims.size() != 3)
            return 0;
        const std::vector<int32_t>& dims = out->fDims;
        // Recovers the transform length from the bins: 257 bins give 2 * 256 = 512, whose factor
        // below is log2(512) + 1 = 10. The floor of 2 inside the logarithm keeps a length of 0
        // from reaching log2.
        const int64_t fft = 2 * (int64_t(dims[2]) - 1);
        return workOf({dims[0], dims[1], fft, int64_t(std::log2(double(std::max<int64_t>(fft, 2)))) + 1});
    }

    // The periodic Hann window of that length.
    std::vector<double> hannWindow(int32_t iLength)
    {
        const double pi = std::atan(1.0) * 4.0;
        std::vector<double> window(static_cast<size_t>(iLength));
        // Dividing by the length, not the length less one, makes the window periodic: length 4
        // gives 0, 0.5, 1, 0.5, with no closing zero.
        for (int32_t i = 0; i < iLength; ++i)
            window[size_t(i)] = 0.5 - 0.5 * std::cos((2.0 * pi * i) / iLength);
        return window;
    }

    void evalSpectrogram(cOpContext& c)
    {
        cSpectrogramOptions o;
        // With no frames the result has no elements, so the window and the scratch buffer are not
        // built.
        if (spectrogramOptions(c, o) != eStatus::Ok || o.fFrames == 0)
            return;
        const cTensor& in = *c.input(0);
        const int64_t channels = in.fDims[1], bins = o.fFftLength / 2 + 1;
        const float* x = in.floatData();
        float* y = c.output(0)->floatData();
        // The shared pointer is held for the whole evaluation, so the window stays alive while the
        // frames read it.
        const std::shared_ptr<const std::vector<double>> window =
            kernelState<std::vector<double>>(c, true, [&] { return hannWindow(o.fWindow); });
        // One buffer serves all frames. The transform overwrites it in place, so the loop below
        // must refill its full length each time.
        std::vector<std::complex<double>> frame(size_t(o.fFftLength));
        for (int64_t channel = 0; channel < channels; ++channel)
            for (int64_t f = 0; f < o.fFrames; ++f)
            {
                // Channels are interleaved, so neighbouring samples of one channel lie channels
                // apart. With 2 channels and stride 160, frame 3 of channel 1 starts at 3 * 160 *
                // 2 + 1 = 961.
                const float* start = x + f * o.fStride * channels + channel;
                // Entries past the window are set to zero, for window 480 those from 480 to 511.
                // This pads the frame, clears the previous transform's values and keeps the last
                // frame from reading beyond the samples.
                for (int64_t j = 0; j < o.fFftLength; ++j)
                    frame[size_t(j)] = j < o.fWindow ? double(start[j * channels]) * (*window)[size_t(j)] : 0.0;
                SignalKernels::fft(frame);
                float* row = y + (channel * o.fFrames + f) * bins;
                // The samples are real, so the upper half of the transform mirrors the lower and
                // the first N / 2 + 1 bins hold the whole spectrum.
                for (int64_t k = 0; k < bins; ++k)
                {
                    const double re = frame[size_t(k)].real(), im = frame[size_t(k)].imag();
                    const double power = re * re + im * im;
                    // The power is narrowed to float before the root, so the root is a float32
                    // one; taking it in double could change the last digit. A bin of 3 + 4i gives
                    // 25 squared or 5 as a magnitude.
                    row[k] = o.fSquared ? float(power) : std::sqrt(float(power));
                }
            }
    }

    // mfccOptions fills this after its last check, so a failed read leaves the zeros in place.
    struct cMfccOptions
    {
        double fUpper = 0.0, fLower = 0.0;
        int32_t fFilterbankChannels = 0, fCoefficients = 0;
    };

    // The options and the counts they must fit (the spectrum's bins); the sample rate comes while running.
    eStatus mfccOptions(cOpContext& c, cMfccOptions& o)
    {
        cCustomOptions options;
        if (!readOptions(c, "Mfcc", options))
            return eStatus::Error;
        // Read as whole numbers, as the converter's runtime reads them.
        const int64_t upper = options.integer("upper_frequency_limit"), lower = options.integer("lower_frequency_limit");
        const int64_t channels = options.integer("filterbank_channel_count");
        const int64_t coefficients = options.integer("dct_coefficient_count");
        // Equal limits are refused too: they would put the filterbank's centres on one point, and
        // planMfcc divides by the distance between centres.
        if (lower < 0 || upper <= lower || upper > std::numeric_limits<int32_t>::max())
            return c.fail("Mfcc: the frequency limits " + std::to_string(lower) + " and " + std::to_string(upper) +
                          " do not make a band");
        // At least one channel keeps planMfcc's divisions by the channel count valid, and the
        // upper bound limits its cosine table to 4096 * 4096 doubles, 128 MiB.
        if (channels < 1 || channels > 4096)
            return c.fail("Mfcc: filterbank_channel_count " + std::to_string(channels) + " is not between 1 and 4096");
        if (coefficients < 1 || coefficients > channels)
            return c.fail("Mfcc: dct_coefficient_count " + std::to_string(coefficients) +
                          " is not between 1 and the filterbank's channels");
        o.fUpper = double(upper);
        o.fLower = double(lower);
        o.fFilterbankChannels = int32_t(channels);
        o.fCoefficients = int32_t(coefficients);
        return eStatus::Ok;
    }

    // Spectrum float32 [channels, frames, bins] and sample rate (one int32); result [channels, frames, coefficients].
    eStatus prepareMfcc(cOpContext& c)
    {
        if (requireCounts(c, 2, 2, 1) != eStatus::Ok)
            return eStatus::Error;
        const cTensor* spectrum = c.input(0);
        if (!KernelSupport::isFloat(spectrum) || spectrum->fDims.size() != 3)
            return c.fail("Mfcc takes a float32 spectrogram [channels, frames, bins]");
        // planMfcc divides by the number of bins less one to get the width of a bin.
        if (spectrum->fDims[2] < 2)
            return c.fail("Mfcc needs a spectrogram of at least two bins");
        // Type and element count are settled here, which lets evalMfcc read element 0 directly;
        // the value itself is checked there.
        if (c.input(1)->fType != eTensorType::Int32 || c.input(1)->shapeElements() != 1)
            return c.fail("Mfcc takes its sample rate as one int32 value");
        if (requireType(c, c.output(0), {eTensorType::Float32}, "the result") != eStatus::Ok)
            return eStatus::Error;
        cMfccOptions o;
        if (mfccOptions(c, o) != eStatus::Ok)
            return eStatus::Error;
        c.output(0)->fDims = {spectrum->fDims[0], spectrum->fDims[1], o.fCoefficients};
        return eStatus::Ok;
    }

    int64_t mfccWork(const cOpContext& c)
    {
        if (!c.input(0) || !c.output(0) || c.input(0)->fDims.size() != 3 || c.output(0)->fDims.size() != 3)
            return 0;
        const std::vector<int32_t>& dims = c.input(0)->fDims;
        const std::vector<int32_t>& out = c.output(0)->fDims;
        cCustomOptions options;
        std::string error;
        // Options that cannot be read count as no channels, leaving the bins alone in the
        // estimate. With 257 bins, 40 channels and 13 coefficients a frame costs 257 + 13 * 40 =
        // 777.
        const int64_t channels = cCustomOptions::read(c.fOp.fCustomOptions, options, error)
                                     ? options.integer("filterbank_channel_count")
                                     : 0;
        // Each frame: its bins, then a cosine sum over the filterbank's channels per coefficient.
        return workOf({dims[0], dims[1], int64_t(dims[2]) + int64_t(out[2]) * channels});
    }

    // Hertz to mel: 0 gives 0 and 700 gives 1127 * ln 2, about 781. It rises strictly with
    // frequency, which planMfcc's single pass over the bins relies on.
    double melOf(double iFrequency) { return 1127.0 * std::log1p(iFrequency / 700.0); }

    // The triangular mel filterbank over a spectrum's bins and the DCT of its log outputs.
    struct cMfccPlan
    {
        // Both ends are inclusive. A very narrow band can put the start above the end; then no bin
        // is read and the channels stay at zero.
        int32_t fStart = 0, fEnd = 0;           // the bins the filterbank reads
        std::vector<int32_t> fBandOf;           // per bin: the channel its falling side adds to (-1: none)
        std::vector<double> fWeights;           // per bin: its weight on that side
        std::vector<std::vector<double>> fCosines;  // per coefficient, per filterbank channel
    };

    // False when the band does not fit below the spectrum's top bin at this rate.
    bool planMfcc(const cMfccOptions& o, int32_t iBins, double iRate, cMfccPlan& oPlan)
    {
        const int32_t channels = o.fFilterbankChannels;
        // One centre more than there are channels: the last is the upper limit itself, so band + 1
        // is a valid index even for the last channel. Mel limits 0 and 1000 with 4 channels give
        // 200, 400, 600, 800 and 1000.
        std::vector<double> centres(size_t(channels) + 1);
        const double melLow = melOf(o.fLower), melHigh = melOf(o.fUpper);
        const double spacing = (melHigh - melLow) / double(channels + 1);
        for (int32_t i = 0; i < channels + 1; ++i)
            centres[size_t(i)] = melLow + spacing * (i + 1);
        // The first bin (DC) is never read.
        const double hzPerBin = 0.5 * iRate / double(iBins - 1);
        // The upper limit as a fractional bin: at rate 16000 with 257 bins a bin is 31.25 Hz wide,
        // so 4000 Hz lies at 128.
        const double end = o.fUpper / hzPerBin;
        // Written as a negation so that NaN is refused as well. Passing it also means that the
        // cast to fEnd fits and that fEnd is at most the last bin.
        if (!(end < double(iBins)))
            return false;
        // Adding 1.5 rounds to the nearest bin and moves one up, so a lower limit of 0 starts at
        // bin 1, and 20 Hz at 31.25 Hz per bin starts at int(2.14) = 2.
        oPlan.fStart = int32_t(1.5 + o.fLower / hzPerBin);  // fits: the lower limit lies below the upper
        oPlan.fEnd = int32_t(end);
        // -2 marks bins outside the band, which evalMfcc does not visit; -1 is different, a bin
        // below the first centre that still feeds channel 0.
        oPlan.fBandOf.assign(size_t(iBins), -2);
        oPlan.fWeights.assign(size_t(iBins), 0.0);
        // Carried from bin to bin: mel values rise with i, so the search need not start over.
        int32_t channel = 0;
        for (int32_t i = oPlan.fStart; i <= oPlan.fEnd; ++i)
        {
            const double mel = melOf(i * hzPerBin);
            while (channel < channels && centres[size_t(channel)] < mel)
                ++channel;
            const int32_t band = channel - 1;
            oPlan.fBandOf[size_t(i)] = band;
            // The weight falls from 1 at the bin's own centre to 0 at the next. Between centres
            // 200 and 400 a bin at 250 mel gets 150 / 200 = 0.75, and the other 0.25 goes to the
            // next channel. Below the first centre the lower limit stands in for the missing
            // centre.
            oPlan.fWeights[size_t(i)] = band >= 0 ? (centres[size_t(band) + 1] - mel) / (centres[size_t(band) + 1] - centres[size_t(band)])
                                                  : (centres[0] - mel) / (centres[0] - melLow);
        }
        // Coefficient 0 gets the same scale as the others, without the extra 1 / sqrt(2) of an
        // orthonormal DCT; with 40 channels its entries are sqrt(0.05), about 0.224.
        const double norm = std::sqrt(2.0 / channels);
        const double step = std::atan(1.0) * 4.0 / channels;
        oPlan.fCosines.assign(size_t(o.fCoefficients), std::vector<double>(size_t(channels)));
        for (int32_t i = 0; i < o.fCoefficients; ++i)
            for (int32_t j = 0; j < channels; ++j)
                oPlan.fCosines[size_t(i)][size_t(j)] = norm * std::cos(i * step * (j + 0.5));
        return true;
    }

    // The plan is built in each run because it depends on the sample rate, which is an input
    // tensor's value.
    void evalMfcc(cOpContext& c)
    {
        cMfccOptions o;
        if (mfccOptions(c, o) != eStatus::Ok)
            return;
        const cTensor& spectrum = *c.input(0);
        const int32_t rate = c.input(1)->intData()[0];
        const int32_t bins = spectrum.fDims[2];
        cMfccPlan plan;
        // This must precede planMfcc, which divides by a bin width proportional to the rate.
        if (rate <= 0)
            return c.failRun("Mfcc: sample rate " + std::to_string(rate) + " is not positive");
        if (!planMfcc(o, bins, double(rate), plan))
            return c.failRun("Mfcc: upper_frequency_limit " + std::to_string(int64_t(o.fUpper)) +
                             " lies beyond the spectrogram's top bin at sample rate " + std::to_string(rate));
        // Spectrum channels and frames are walked as one run of rows, since each row is treated
        // alike; the first factor is widened so the product is formed in 64 bits.
        const int64_t frames = int64_t(spectrum.fDims[0]) * spectrum.fDims[1];
        const int32_t channels = o.fFilterbankChannels;
        const float* x = spectrum.floatData();
        float* y = c.output(0)->floatData();
        std::vector<double> bands(static_cast<size_t>(channels));
        for (int64_t f = 0; f < frames; ++f)
        {
            const float* frame = x + f * bins;
            std::fill(bands.begin(), bands.end(), 0.0);
            for (int32_t i = plan.fStart; i <= plan.fEnd; ++i)
            {
                // The spectrum holds powers: the filterbank weighs magnitudes.
                const double magnitude = std::sqrt(double(frame[i]));
                const double weighted = magnitude * plan.fWeights[size_t(i)];
                const int32_t band = plan.fBandOf[size_t(i)];
                // Magnitude 4 with weight 0.75 adds 3 here and 1 to the next channel. At band -1
                // the weighted part is dropped; at the last channel the remainder is, having no
                // channel to go to.
                if (band >= 0)
                    bands[size_t(band)] += weighted;
                if (band + 1 < channels)
                    bands[size_t(band) + 1] += magnitude - weighted;
            }
            // The floor keeps the logarithm finite: a silent channel gives ln(1e-12), about -27.6.
            for (double& band : bands)
                band = std::log(std::max(band, 1e-12));
            for (int32_t k = 0; k < o.fCoefficients; ++k)
            {
                double sum = 0.0;
                for (int32_t j = 0; j < channels; ++j)
                    sum += plan.fCosines[size_t(k)][size_t(j)] * bands[size_t(j)];
                y[f * o.fCoefficients + k] = float(sum);
            }
        }
    }

    const cKernel kAudioSpectrogram{"AudioSpectrogram", prepareSpectrogram, evalSpectrogram, true, false, spectrogramWork};
    const cKernel kMfcc{"Mfcc", prepareMfcc, evalMfcc, true, false, mfccWork};
}

namespace Inference
{
    // These operators are keyed by name, not by code. The map keeps addresses, which stay valid
    // because the kernels are objects at namespace scope; an entry already under the same name is
    // replaced.
    void addAudioFeatureKernels(std::map<std::string, const cKernel*>& ioKernels)
    {
        ioKernels["AudioSpectrogram"] = &AudioFeatureKernels::kAudioSpectrogram;
        ioKernels["Mfcc"] = &AudioFeatureKernels::kMfcc;
    }
}
