// The spectral operators audio models use: RFFT2D (the two-dimensional transform of real values,
// the last dimension halved), and COMPLEX_ABS, REAL and IMAG of its complex64 results.

#include "SpectralTransform.h"
#include "tavrin/inference/support/TypedKernelSupport.h"

#include <complex>
#include <cstring>
#include <map>

namespace Inference::SignalKernels
{
    using namespace TypedSupport;
    using tComplex = std::complex<double>;

    // In-place radix-2 transform of a power-of-two count.
    void fft(std::vector<tComplex>& ioValues)
    {
        const size_t n = ioValues.size();
        for (size_t i = 1, j = 0; i < n; ++i)
        {
            size_t bit = n >> 1;
            for (; j & bit; bit >>= 1)
                j ^= bit;
            j ^= bit;
            if (i < j)
                std::swap(ioValues[i], ioValues[j]);
        }
        // Each twiddle factor from its own angle (not by repeated multiplication, whose error grows
        // with the length), so the transform stays within a few roundings of double precision; the
        // table of each length up to kKeptTableLength is made once per thread, a longer one for
        // each transform (rather than kept).
        if (n < 2)
            return;
        constexpr size_t kKeptTableLength = size_t(1) << 16;
        thread_local std::map<size_t, std::vector<tComplex>> tables;
        std::vector<tComplex> own;
        std::vector<tComplex>& twiddles = n <= kKeptTableLength ? tables[n] : own;
        if (twiddles.empty())
        {
            twiddles.resize(n / 2);
            for (size_t k = 0; k < n / 2; ++k)
            {
                const double angle = -2.0 * 3.14159265358979323846 * double(k) / double(n);
                twiddles[k] = tComplex(std::cos(angle), std::sin(angle));
            }
        }
        for (size_t length = 2; length <= n; length <<= 1)
        {
            const size_t stride = n / length;
            for (size_t start = 0; start < n; start += length)
                for (size_t k = 0; k < length / 2; ++k)
                {
                    const tComplex even = ioValues[start + k], odd = ioValues[start + k + length / 2] * twiddles[k * stride];
                    ioValues[start + k] = even + odd;
                    ioValues[start + k + length / 2] = even - odd;
                }
        }
    }

    bool powerOfTwo(int64_t iValue) { return iValue > 0 && (iValue & (iValue - 1)) == 0; }

    // RFFT2D: float input [..., rows, columns] cropped or zero-padded to the constant fft lengths
    // (powers of two), complex64 result [..., fft rows, fft columns / 2 + 1].
    eStatus prepareRfft2d(cOpContext& c)
    {
        if (requireCounts(c, 2, 2, 1) != eStatus::Ok)
            return eStatus::Error;
        const cTensor* in = c.input(0);
        std::vector<int64_t> lengths;
        if (!KernelSupport::isFloat(in) || in->fDims.size() < 2)
            return c.fail("RFFT2D takes float32 values of at least two dimensions");
        if (!knownInts(c.input(1), lengths) || lengths.size() != 2 || !powerOfTwo(lengths[0]) || !powerOfTwo(lengths[1]) ||
            lengths[0] > (1 << 16) || lengths[1] > (1 << 16))
            return c.fail("RFFT2D needs two constant fft lengths, each a power of two");
        if (requireType(c, c.output(0), {eTensorType::Complex64}, "the result") != eStatus::Ok)
            return eStatus::Error;
        std::vector<int32_t> dims = in->fDims;
        dims[dims.size() - 2] = int32_t(lengths[0]);
        dims.back() = int32_t(lengths[1] / 2 + 1);
        if (elementCount(dims) < 0)
            return c.fail("RFFT2D result too large");
        c.output(0)->fDims = dims;
        return eStatus::Ok;
    }

    void evalRfft2d(cOpContext& c)
    {
        const cTensor& in = *c.input(0);
        cTensor& out = *c.output(0);
        std::vector<int64_t> lengths;
        knownInts(c.input(1), lengths);
        const int64_t rows = in.fDims[in.fDims.size() - 2], columns = in.fDims.back();
        const int64_t fftRows = lengths[0], fftColumns = lengths[1], kept = fftColumns / 2 + 1;
        const int64_t planes = rows * columns == 0 ? 0 : in.elements() / (rows * columns);
        std::vector<tComplex> spectrum(size_t(fftRows * kept));
        std::vector<tComplex> line(static_cast<size_t>(fftColumns)), column(static_cast<size_t>(fftRows));
        for (int64_t p = 0; p < planes; ++p)
        {
            const float* x = in.floatData() + p * rows * columns;
            for (int64_t r = 0; r < fftRows; ++r)
            {
                for (int64_t k = 0; k < fftColumns; ++k)
                    line[size_t(k)] = r < rows && k < columns ? tComplex(x[r * columns + k], 0.0) : tComplex();
                fft(line);
                std::copy_n(line.begin(), kept, spectrum.begin() + r * kept);
            }
            for (int64_t k = 0; k < kept; ++k)
            {
                for (int64_t r = 0; r < fftRows; ++r)
                    column[size_t(r)] = spectrum[size_t(r * kept + k)];
                fft(column);
                for (int64_t r = 0; r < fftRows; ++r)
                    spectrum[size_t(r * kept + k)] = column[size_t(r)];
            }
            float* y = out.complexData() + 2 * p * fftRows * kept;
            for (size_t i = 0; i < spectrum.size(); ++i)
            {
                y[2 * i] = float(spectrum[i].real());
                y[2 * i + 1] = float(spectrum[i].imag());
            }
            // The four values that are real for any input (the first and the middle column of the
            // first and the middle row) come out of the runtime's transform with an imaginary part
            // of -0, the sign it leaves on them when it conjugates its result.
            for (const int64_t r : {int64_t(0), fftRows / 2})
                for (const int64_t k : {int64_t(0), kept - 1})
                    if (r < fftRows && (r == 0 || fftRows > 1) && (k == 0 || kept > 1))
                        y[2 * (r * kept + k) + 1] = -0.0f;
        }
    }

    const cKernel kRfft2d{"RFFT2D", prepareRfft2d, evalRfft2d, true};

    eStatus prepareFromComplex(cOpContext& c)
    {
        if (requireCounts(c, 1, 1, 1) != eStatus::Ok ||
            requireType(c, c.input(0), {eTensorType::Complex64}, "the input") != eStatus::Ok ||
            requireType(c, c.output(0), {eTensorType::Float32}, "the result") != eStatus::Ok)
            return eStatus::Error;
        c.output(0)->fDims = c.input(0)->fDims;
        return eStatus::Ok;
    }

    template <typename F>
    void evalFromComplex(cOpContext& c, F iPart)
    {
        const float* z = c.input(0)->complexData();
        float* y = c.output(0)->floatData();
        for (int64_t i = 0; i < c.output(0)->elements(); ++i)
            y[i] = iPart(z[2 * i], z[2 * i + 1]);
    }

    // |re + i im| as the converter's runtime computes it (its C library's float hypot): the larger
    // magnitude alone when the other is 0 or 2^25 times smaller, else the sum of the squares in
    // double, rounded to float, its float square root, scaled by 2^90 about it for very large or
    // very small values; an infinite part gives infinity even beside NaN.
    float runtimeHypot(float iRe, float iIm)
    {
        uint32_t a, b;
        std::memcpy(&a, &iRe, sizeof a);
        std::memcpy(&b, &iIm, sizeof b);
        a &= 0x7fffffffu;
        b &= 0x7fffffffu;
        if (a < b)
            std::swap(a, b);
        float x, y;
        std::memcpy(&x, &a, sizeof x);
        std::memcpy(&y, &b, sizeof y);
        constexpr uint32_t kInfinity = 0x7f800000u;
        if (b == kInfinity)
            return y;
        if (a >= kInfinity || b == 0 || a - b >= (25u << 23))
            return x + y;
        float scale = 1.0f;
        if (a >= (127u + 60u) << 23)
        {
            scale = 0x1p90f;
            x *= 0x1p-90f;
            y *= 0x1p-90f;
        }
        else if (b < (127u - 60u) << 23)
        {
            scale = 0x1p-90f;
            x *= 0x1p90f;
            y *= 0x1p90f;
        }
        return scale * std::sqrt(float(double(x) * x + double(y) * y));
    }

    const cKernel kComplexAbs{"COMPLEX_ABS", prepareFromComplex,
                              [](cOpContext& c) { evalFromComplex(c, runtimeHypot); }, true};
    const cKernel kReal{"REAL", prepareFromComplex, [](cOpContext& c) { evalFromComplex(c, [](float re, float) { return re; }); },
                        true};
    const cKernel kImag{"IMAG", prepareFromComplex, [](cOpContext& c) { evalFromComplex(c, [](float, float im) { return im; }); },
                        true};
}

namespace Inference
{
    void addSignalKernels(std::map<int32_t, const cKernel*>& ioKernels)
    {
        ioKernels[eOp_Rfft2d] = &SignalKernels::kRfft2d;
        ioKernels[eOp_ComplexAbs] = &SignalKernels::kComplexAbs;
        ioKernels[eOp_Real] = &SignalKernels::kReal;
        ioKernels[eOp_Imag] = &SignalKernels::kImag;
    }
}
