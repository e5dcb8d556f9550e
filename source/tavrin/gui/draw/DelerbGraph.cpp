/*
 * Plots a stylised curve of delay echoes and reverb tails. The first draw fills a noise table that
 * later draws reuse; each draw then shapes one tail from it, stamps that tail and single impulses
 * into a curve at the echo times, and compresses the sum for display. The order is fixed: the
 * noise must exist before the tail is shaped, and the tail before it is stamped. The working
 * arrays belong to the object and are overwritten by each draw, so two draws on one graph must not
 * overlap.
 */
#include "DelerbGraph.h"

#include "DrawOperands.h"
#include "platform/common/NumericUtils.h"
#include "tavrin/graphics/Canvas.h"

#include <algorithm>
#include <cmath>

namespace
{
    // Levels of 1 and more have no place in the saturating sum; they are held just below it.
    constexpr float kMaxSaturatedLevel = 0.99999f;
    // An upper bound on echoes; the loop normally ends earlier, once a position passes the last
    // point.
    constexpr int32_t kTapCount = 100;
}

void cDelerbGraph::init()
{
    fNoise.fill(0.0f);
    fShape.fill(0.0f);
    fCurve.fill(0.0f);
    // The fixed seed makes the noise repeatable, so the graph keeps the same shape from one run to
    // the next.
    teqSrand(666);
    for (int32_t j = 15; j < kRowLength; ++j)
        fNoise[size_t(j)] = float(teqRand() % 20001) / 20000.0f - 0.5f;
    for (int32_t r = 1; r < kRowCount; ++r)
    {
        const float* prev = fNoise.data() + kRowLength * (r - 1);
        float* row = fNoise.data() + kRowLength * r;
        // Each row smooths the one above with a wider running mean: 5 entries for row 1, 15 for
        // row 3. The first half window is copied, and the last half window keeps the zeros from
        // the fill.
        const int32_t window = 5 * r, half = window / 2;
        for (int32_t j = 0; j < half; ++j)
            row[j] = prev[j];
        float sum = 0.0f;
        for (int32_t j = 0; j < window; ++j)
            sum += prev[j];
        for (int32_t j = half; j <= kRowLength - 1 - half; ++j)
        {
            const float average = sum * 1.4f / float(window);
            // What remains of the detail around the mean shrinks along the row, from a weight of
            // 0.5 at the start towards 0 at the end.
            row[j] = average + (prev[j] - average) * float(kRowLength - j) * 0.5f / float(kRowLength);
            // The last step reads the first entry of the row being made; it is not used after.
            sum = sum - prev[j - half] + prev[j - half + window];
        }
    }
}

// Reads outside the table give 0, so blending with the following row needs no check of its own.
float cDelerbGraph::noiseAt(int64_t iIndex) const
{
    return iIndex >= 0 && iIndex < int64_t(fNoise.size()) ? fNoise[size_t(iIndex)] : 0.0f;
}

void cDelerbGraph::buildTail(int32_t iCount, float iPreDelay, float iSize, float iDecay, int32_t iVariation)
{
    const int32_t n = std::clamp(iCount, 0, kMaxPoints);
    const int32_t preDelay = truncToInt32(std::clamp(iPreDelay, 0.0f, 1.0f) * 80);
    const float size = std::clamp(iSize, 0.0f, 1.0f);
    // The factor stays just under 5 so that size 1 still gives row 4. Size 0.5 gives row 2 and
    // blends about halfway to row 3.
    const int32_t row = truncToInt32(size * 4.9999f);
    const float between = size * 4.9999f - float(row);
    const float decay = iDecay < 1e-7f ? 1.0f : iDecay;
    const float k = 0.1f / decay;

    std::fill(fShape.begin(), fShape.begin() + preDelay, 0.0f);
    // The variation's low two bits choose one of four starting points 32 entries apart; in row 0
    // these are 141, 109, 77 and 45.
    const int32_t start = row * kRowLength - (iVariation & 3) * 32 + 141;
    int32_t length = n - preDelay;
    if (length + start >= int32_t(fNoise.size()))
        length = int32_t(fNoise.size()) - start;
    for (int32_t i = 0; i < length; ++i)
    {
        const float a = noiseAt(start + i), b = noiseAt(int64_t(start) + i + kRowLength);
        float t = a + (b - a) * between;
        // Fades in only the noise, so the tail itself starts at its base level of 0.9.
        if (i < 10)
            t = t * float(i) / 10.0f;
        // Noise around a base level, times a hyperbolic decay, times a straight line that reaches
        // 0 at n. With decay 0.5, k is 0.2 and the decay has halved the level by i = 5.
        fShape[size_t(preDelay + i)] = ((t * 0.34f + 0.9f) / (float(i) * k + 1)) * (float(n - i) / float(n));
    }
    for (int32_t j = preDelay + std::max(length, 0); j < n; ++j)
        fShape[size_t(j)] = 0.0f;
}

void cDelerbGraph::addSaturated(int64_t iIndex, int32_t iCount, float iLevel)
{
    // Impulses beyond either end of the curve are cut off.
    if (iIndex < 0 || iIndex >= iCount)
        return;
    // y / (1 - y) is undone by c / (c + 1) at the end of draw, so overlapping levels add without
    // passing 1: two of 0.5 sum to 2 and come back as 0.667. The cap keeps the divisor above zero.
    const float y = std::min(iLevel, kMaxSaturatedLevel);
    float& c = fCurve[size_t(iIndex)];
    c = c + y / (1 - y);
}

void cDelerbGraph::addTail(int64_t iAt, int32_t iCount, float iAmplitude)
{
    for (int64_t j = std::max<int64_t>(iAt, 0); j < iCount && j - iAt < kRowLength; ++j)
        addSaturated(j, iCount, iAmplitude * fShape[size_t(j - iAt)] * 0.7f);
}

void cDelerbGraph::draw(sdCanvas& ioCanvas, const float* iOperands, size_t iCount)
{
    const QVR::GUIDraw::cOperands o(iOperands, iCount);
    if (iCount < 16)
        return;
    if (!fInitialised)
    {
        init();
        fInitialised = true;
    }
    const float width = std::min(o.q(3), float(kMaxPoints));
    const int32_t n = truncToInt32(width);
    const int32_t drawnWidth = std::min(truncToInt32(width - 8), kMaxPoints);
    const int32_t drawnHeight = truncToInt32(o.q(4) - 8);
    if (n <= 0)
        return;
    buildTail(n, o.q(9) * o.q(9), o.q(10), o.q(11), o.qi(12));

    const float balance = o.q(5), delay = o.q(6), feedback = o.q(7), oddOffset = o.q(8);
    // At 0.5 both weights are 1; towards 0 only the tail fades, towards 1 only the echoes. A
    // balance of 0.25 gives 0.5 and 1.
    const float tailWeight = balance > 0.5f ? 1.0f : 2 * balance;
    const float tapWeight = balance < 0.5f ? 1.0f : 2 - 2 * balance;
    const float delaySquared = delay * delay;
    const float timeScale = std::min(delaySquared >= 0.025f ? delaySquared : 0.025f, 1.0f);
    float level = feedback;
    if (!(delaySquared >= 0.025f))
    {
        // Short delays get less feedback.
        const float r = delaySquared / 0.025f;
        // Blends from feedback squared at zero delay to plain feedback at the threshold: with
        // feedback 0.5, r = 0 gives 0.25 and r = 0.5 gives 0.375.
        level = (feedback - r * feedback) * feedback + r * feedback;
    }

    std::fill(fCurve.begin(), fCurve.begin() + n, 0.0f);
    for (int32_t i = 0; i < kTapCount; ++i)
    {
        const float t = float(i) + (i % 2 == 1 ? oddOffset - 0.5f : 0.0f);
        // Echoes lie 160 * timeScale points apart after a lead of 10: a scale of 0.25 puts them at
        // 10, 50 and 90. An odd offset of 0.5 keeps the spacing even.
        const float pos = t * 1000 * 0.16f * timeScale + 10;
        if (!(pos < float(n)))
            break;
        const int64_t ip = truncToInt32(pos);
        const float frac = pos - float(ip);
        if (i == 0)
        {
            addTail(ip, n, tailWeight);
            continue;
        }
        // The first echo uses exponent 0, so it keeps its full height whatever the feedback or
        // offset.
        const float a = std::pow(level, i == 1 ? 0.0f : t - 1) * tapWeight * 0.9f;
        const float impulse = (1 - tailWeight) * a;
        // The fraction is shared between the two neighbours, so an impulse slides smoothly between
        // points instead of jumping.
        addSaturated(ip - 1, n, (1 - frac) * impulse * 0.7f);
        addSaturated(ip, n, impulse * 0.7f);
        addSaturated(ip + 1, n, frac * impulse * 0.7f);
        if (i <= 7)
            addTail(ip, n, float(8 - i) * a * tailWeight * 0.125f);
    }
    // The factor is 1 / 0.7 and cancels the 0.7 applied when stamping, so a lone impulse returns
    // to its own height.
    for (int32_t j = 0; j < n; ++j)
        fCurve[size_t(j)] = fCurve[size_t(j)] * 1.4285715f / (fCurve[size_t(j)] + 1);

    if (drawnWidth < 0 || drawnHeight <= 0)
        return;
    QVR::GUIDraw::cSavedClip saved(ioCanvas);
    const int32_t left = truncToInt32(o.q(1) + 4);
    ioCanvas.intersectClipRect({left, truncToInt32(o.q(2) + 4), drawnWidth, drawnHeight});
    // The box reaches one pixel beyond the clip at the top and the bottom.
    const sdRect box{left, truncToInt32(o.q(2) + 3), drawnWidth, sat32(int64_t(drawnHeight) + 2)};
    const float divisor = -1.0f / float(drawnHeight);
    ioCanvas.drawCurve(true, box, divisor, float(drawnHeight), fCurve.data(), o.colour(13), o.alpha(14));
    ioCanvas.drawCurve(false, box, divisor, float(drawnHeight), fCurve.data(), o.colour(15), o.alpha(16));
}
