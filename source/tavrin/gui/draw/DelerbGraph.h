#pragma once
// The impulse-response picture of the echo and reverb effect: a train of echo taps whose levels
// follow the feedback, the early ones followed by a diffuse tail shaped from a fixed noise table,
// summed with a soft saturation and drawn as a filled area with an outline. One per window.

#include <array>
#include <cstddef>
#include <cstdint>

class sdCanvas;

class cDelerbGraph
{
public:
    static constexpr int32_t kRowLength = 500;
    static constexpr int32_t kRowCount = 6;
    static constexpr int32_t kMaxPoints = 499;

    // Draws from the sixteen operands of the record (q1 first; a shorter record draws nothing).
    void draw(sdCanvas& ioCanvas, const float* iOperands, size_t iCount);

    // Fills the noise table: row 0 from the C run time's generator seeded 666 on this thread, rows
    // 1 to 5 ever smoother copies of the row before. Done by the first draw.
    void init();
    // The tail shape for a curve of iCount points.
    void buildTail(int32_t iCount, float iPreDelay, float iSize, float iDecay, int32_t iVariation);

    bool isInitialised() const { return fInitialised; }
    const std::array<float, kRowLength * kRowCount>& getNoiseTable() const { return fNoise; }
    const std::array<float, kRowLength>& getTailShape() const { return fShape; }
    const std::array<float, kRowLength>& getCurve() const { return fCurve; }

private:
    // The table entry, 0 past its end (the last row's tail is 0 there as well).
    float noiseAt(int64_t iIndex) const;
    void addSaturated(int64_t iIndex, int32_t iCount, float iLevel);
    void addTail(int64_t iAt, int32_t iCount, float iAmplitude);

    bool fInitialised = false;
    std::array<float, kRowLength * kRowCount> fNoise{};
    std::array<float, kRowLength> fShape{};
    std::array<float, kRowLength> fCurve{};
};
