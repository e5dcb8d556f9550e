// The four networks of the reverb plug: their set-ups (scale, coefficients, tap table) and their
// processing, one group of four frames at a time. Every delay is a span between two positions of
// the one delay ring; all positions advance together, which fTime expresses, and every access
// is masked, so no line needs ring arithmetic of its own.

#include "ReverbPlug.h"
#include "PlugMath.h"
#include "ReverbTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
    using QVR::Plugs::power;
    // Rounds tiny results to exact zero: floats near 1e-4 are about 7e-12 apart, so an input of
    // 1e-12 vanishes in the sum and 0 comes out. Reordering the arithmetic, as fast-math options
    // allow, would remove the effect.
    float flushOut(float iValue) { return (iValue + 1e-4f) - 1e-4f; }
    // Rounds down to a multiple of four, also below zero: -102 becomes -104.
    int clearLowBits(int iValue) { return iValue & ~3; }
}

// The position is stored as given; the set-ups wrap it into the ring and clear its low bits
// beforehand.
void PSPVerbPlugIn::setTap(int iIndex, int iPosition, bool iReader, bool iWriter)
{
    fTaps[iIndex].fPosition = iPosition;
    fTaps[iIndex].fReader = iReader ? 1 : 0;
    fTaps[iIndex].fWriter = iWriter ? 1 : 0;
}

// Silences the network and restarts its clock. iRingSize must be a power of two, since size minus
// one serves as the address mask. The clear covers kRingSize + 64 floats even when a smaller ring
// is chosen.
void PSPVerbPlugIn::clearNetworkMemory(int iRingSize, int iStates)
{
    std::memset(fMemory, 0, sizeof(float) * (kRingSize + 64));
    std::memset(fStates, 0, sizeof(float) * 100);
    (void)iStates;
    fRingMask = iRingSize - 1;
    fTime = 0;
    fDitherSign = 1.0f;
}

// Older samples lie at lower positions: a writer at 0 and a reader at -100 make a delay of 100
// frames, and an offset of 3 shortens it to 97. The mask is applied per sample, so a group may
// wrap in its middle.
void PSPVerbPlugIn::read4(int iTap, int iOffset, float* oValues) const
{
    const int base = fTaps[iTap].fPosition + fTime + iOffset;
    for (int k = 0; k < 4; ++k)
        oValues[k] = fMemory[(base + k) & fRingMask];
}

void PSPVerbPlugIn::write4(int iTap, const float* iValues)
{
    const int base = fTaps[iTap].fPosition + fTime;
    for (int k = 0; k < 4; ++k)
        fMemory[(base + k) & fRingMask] = iValues[k];
}

// One-pole low-pass whose state carries over to the next group. A coefficient of 1 passes the
// input unchanged; smaller ones towards 0 damp more.
void PSPVerbPlugIn::lowPass(float* ioValues, int iState, float iCoefficient)
{
    float s = fStates[iState];
    for (int k = 0; k < 4; ++k)
    {
        s = iCoefficient * ioValues[k] + (1.0f - iCoefficient) * s;
        ioValues[k] = s;
    }
    fStates[iState] = s;
}

// All-pass over the span from iStart, where w goes in, to iEnd, where it comes out. In a chain the
// end is also the start of the next stage, so stages must run in ascending order: each reads its
// end before the next overwrites it. The span needs at least 4 + iOffset frames, because the read
// comes before this group's write.
void PSPVerbPlugIn::allPassStage(int iStart, int iEnd, int iOffset, float iCoefficient, float* ioValues)
{
    float d[4], w[4];
    read4(iEnd, iOffset, d);
    for (int k = 0; k < 4; ++k)
        w[k] = ioValues[k] + iCoefficient * d[k];
    write4(iStart, w);
    for (int k = 0; k < 4; ++k)
        ioValues[k] = d[k] - iCoefficient * w[k];
}

// The signs run + - + - in one group and - + - + in the next, so the dither of each group sums to
// zero. It keeps decaying loops out of the slow denormal range.
void PSPVerbPlugIn::nextDither(float* ioValues)
{
    const float dither = 1e-12f * fDitherSign;
    ioValues[0] += dither;
    ioValues[1] -= dither;
    ioValues[2] += dither;
    ioValues[3] -= dither;
    fDitherSign = -fDitherSign;
}

// ---- Ambience: early-reflection taps into twelve lanes of three all-passes, no feedback.

void PSPVerbPlugIn::SetupAmbience()
{
    fScale = power(8.0f, 0.52f) * 0.5f * 1.25f;
    SetInternalParam(0, fDecay);
    SetInternalParam(1, fDamp);
    SetInternalParam(2, fDiffusion);
    // At a decay of 0 the gains halve from 0.2 to 0.1, 0.05 and so on; at a decay of 1 all six are
    // 0.2.
    for (int k = 0; k < 6; ++k)
        fOutputGains[k] = 0.2f * power(power(0.5f, static_cast<float>(k)), 1.0f - fDecay);

    using namespace ReverbTables;
    const float rate = fInternalRate;
    const float r = rate * fScale;
    // Positions count backwards in time, hence the minus signs; base lies a tenth of a scaled
    // second behind the input.
    const int base = static_cast<int>(-static_cast<double>(r) * 0.1);
    const float fbase = static_cast<float>(base);
    int positions[74];
    positions[0] = 0;
    // Taps 1 to 18 serve lanes 0 to 5 and taps 19 to 36 serve lanes 6 to 11, three per lane. For
    // each table index one half reads T1 measured from 0 and the other T2 measured from base.
    for (int j = 0; j < 6; ++j)
    {
        const int n = 3 * j;
        positions[1 + 3 * j] = static_cast<int>(fbase - r * kAmbienceT2[n]);
        positions[2 + 3 * j] = static_cast<int>(-r * kAmbienceT1[n + 1]);
        positions[3 + 3 * j] = static_cast<int>(-r * kAmbienceT1[n + 2]);
        positions[19 + 3 * j] = static_cast<int>(-r * kAmbienceT1[n]);
        positions[20 + 3 * j] = static_cast<int>(fbase - r * kAmbienceT2[n + 1]);
        positions[21 + 3 * j] = static_cast<int>(fbase - r * kAmbienceT2[n + 2]);
    }
    // The all-pass memory starts 0.099 scaled seconds plus 64 frames behind base. The 37 positions
    // from here bound 36 spans, three per lane, whose lengths grow with the square root of the
    // scale, not with the scale itself.
    positions[37] = static_cast<int>(static_cast<double>(base) - static_cast<double>(r) * 0.099 - 64.0);
    const float c2 = 2.0f * std::sqrt(fScale * 0.5f);
    for (int i = 1; i <= 36; ++i)
        positions[37 + i] = static_cast<int>(static_cast<float>(positions[36 + i]) - c2 * rate * kAmbienceT3[i - 1]);
    fTapCount = 74;
    // 65532 wraps negative positions and clears the low two bits, leaving multiples of four.
    for (int i = 0; i < 74; ++i)
        setTap(i, positions[i] & 65532, i >= 1, i == 0 || i == 18 || i >= 37);
    clearNetworkMemory(kRingSize, 12);
}

// iNumFrames must be a multiple of four, here and in the other networks: a remainder of one to
// three frames would get no output.
void PSPVerbPlugIn::RunAmbience(const float* iInput, float* oLeft, float* oRight, int iNumFrames)
{
    static const int kOffsets[4][3] = {{0, 2, 3}, {1, 0, 2}, {0, 1, 0}, {3, 0, 3}};
    // Gain g goes to lanes g and g + 6, one per side, and odd g swap the sides: g = 1 takes lane 7
    // on the left and lane 1 on the right.
    static const int kLeftLanes[6] = {0, 7, 2, 9, 4, 11};
    static const int kRightLanes[6] = {6, 1, 8, 3, 10, 5};
    for (int i = 0; i + 4 <= iNumFrames; i += 4)
    {
        float x[4] = {iInput[i], iInput[i + 1], iInput[i + 2], iInput[i + 3]};
        nextDither(x);
        float lanes[12][4];
        for (int lane = 0; lane < 12; ++lane)
        {
            for (int k = 0; k < 4; ++k)
                lanes[lane][k] = 0.0f;
            for (int t = 0; t < 3; ++t)
            {
                float tap[4];
                read4(1 + 3 * lane + t, kOffsets[lane & 3][t], tap);
                for (int k = 0; k < 4; ++k)
                    lanes[lane][k] += tap[k];
            }
        }
        // Both writes follow the tap reads: 18 is also the third tap of lane 5, and writing it
        // earlier would replace frames that lane still needs.
        write4(0, x);
        write4(18, x);
        for (int lane = 0; lane < 12; ++lane)
        {
            // Lanes n and n + 6 share a coefficient but keep separate states.
            lowPass(lanes[lane], lane, fLowPassCoefficients[1 + lane % 6]);
            // The lanes are chained as well: lane 0 ends at position 40, where lane 1 starts, so
            // they must run in order.
            for (int stage = 0; stage < 3; ++stage)
                allPassStage(37 + 3 * lane + stage, 38 + 3 * lane + stage, 0, 0.7f, lanes[lane]);
        }
        for (int k = 0; k < 4; ++k)
        {
            float left = 0.0f, right = 0.0f;
            for (int g = 0; g < 6; ++g)
            {
                left += fOutputGains[g] * lanes[kLeftLanes[g]][k];
                right += fOutputGains[g] * lanes[kRightLanes[g]][k];
            }
            oLeft[i + k] = flushOut(left);
            oRight[i + k] = flushOut(right);
        }
        // Moves every tap by one group, so all reads and writes of the group must be done by now.
        fTime = (fTime + 4) & fRingMask;
    }
}

// ---- Room and hall: damped feedback combs, taps inside them, all-pass chains per side.

void PSPVerbPlugIn::runCombs(int iCombs, const float* iInput)
{
    static const int kReadOffsets[4] = {0, 3, 1, 2};
    // Comb n runs from boundary n - 1 to boundary n. Its end is read before the next comb writes
    // its own start there, so the loop must ascend. The low-pass sits inside the loop, so high
    // frequencies fade faster with each pass.
    for (int comb = 1; comb <= iCombs; ++comb)
    {
        float v[4];
        read4(comb, kReadOffsets[(comb - 1) & 3], v);
        lowPass(v, comb - 1, fDampingCoefficient);
        for (int k = 0; k < 4; ++k)
            v[k] = iInput[k] + fFeedbackGain * v[k];
        write4(comb - 1, v);
    }
}

void PSPVerbPlugIn::SetupRoom()
{
    using namespace ReverbTables;
    fScale = power(4.0f, 0.445f) * 0.5f;
    SetInternalParam(0, fDecay);
    SetInternalParam(1, fDamp);
    SetInternalParam(2, fDiffusion);
    // Frames per scaled millisecond, the factor that turns table lengths into frames.
    const float v = static_cast<float>(static_cast<double>(fInternalRate * fScale) * 0.001);
    int e[41];
    e[0] = 0;
    // A first product of 100.7 gives 0 - 100 - 2 = -102, rounded down to -104. The extra 2 keeps a
    // very short comb from shrinking to nothing.
    for (int k = 1; k <= 16; ++k)
        e[k] = clearLowBits(e[k - 1] - static_cast<int>(v * kRoomCombs[k - 1]) - 2);
    // Two chains of four all-passes follow the combs: boundaries 16 to 20 for the left side, 20 to
    // 24 for the right.
    for (int k = 17; k <= 24; ++k)
        e[k] = clearLowBits(e[k - 1] - static_cast<int>(v * kRoomAllPasses[k - 17]));
    // Tap 24 + k is measured from e[k - 1], the start of comb k, so it picks up that comb's
    // signal.
    for (int k = 1; k <= 16; ++k)
        e[24 + k] = clearLowBits(e[k - 1] - static_cast<int>(v * kRoomTaps[k - 1]) - 1);
    fTapCount = 41;
    for (int i = 0; i < 41; ++i)
        setTap(i, e[i] & (kRingSize - 1), true, i <= 24);
    clearNetworkMemory(kRingSize, 16);
}

void PSPVerbPlugIn::RunRoom(const float* iInput, float* oLeft, float* oRight, int iNumFrames)
{
    static const int kTapOffsets[8] = {0, 1, 3, 2, 0, 1, 2, 3};
    const float p = fDiffusionCoefficient;
    for (int i = 0; i + 4 <= iNumFrames; i += 4)
    {
        float x[4] = {iInput[i], iInput[i + 1], iInput[i + 2], iInput[i + 3]};
        nextDither(x);
        // The combs go first: comb 16 ends at boundary 16, which the left all-pass chain
        // overwrites.
        runCombs(16, x);
        float left[4] = {0.0f, 0.0f, 0.0f, 0.0f}, right[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        // Combs 1 to 8 feed the left side and combs 9 to 16 the right.
        for (int t = 0; t < 8; ++t)
        {
            float a[4], b[4];
            read4(25 + t, kTapOffsets[t], a);
            read4(33 + t, kTapOffsets[t], b);
            for (int k = 0; k < 4; ++k)
            {
                left[k] += a[k];
                right[k] += b[k];
            }
        }
        for (int k = 0; k < 4; ++k)
        {
            left[k] /= 6.0f;
            right[k] /= 6.0f;
        }
        const float signs[4] = {p, -p, p, p};
        for (int stage = 0; stage < 4; ++stage)
            allPassStage(16 + stage, 17 + stage, 0, signs[stage], left);
        // Runs second because it starts at boundary 20, where the left chain ends.
        for (int stage = 0; stage < 4; ++stage)
            allPassStage(20 + stage, 21 + stage, 0, signs[stage], right);
        for (int k = 0; k < 4; ++k)
        {
            oLeft[i + k] = flushOut(left[k]);
            oRight[i + k] = flushOut(right[k]);
        }
        fTime = (fTime + 4) & fRingMask;
    }
}

void PSPVerbPlugIn::SetupHall()
{
    using namespace ReverbTables;
    fScale = power(4.0f, 0.515f) * 0.0625f;
    SetInternalParam(0, fDecay);
    SetInternalParam(1, fDamp);
    SetInternalParam(2, fDiffusion);
    const float rate = fInternalRate;
    // Frames per table unit, negative to step back in the ring: about -63.6 at a rate of 48000.
    // fScale is absent, so these all-passes follow the rate alone.
    const float u =
        -(static_cast<float>(static_cast<double>(rate) * 44.1 * 5.0 * 0.5 * 0.7071 / 1445024640.0) * 32767.0f * 0.75f);
    int e[47];
    e[0] = 0;
    // The table value is a divisor here, so a larger one gives a shorter comb, the reverse of the
    // room.
    for (int k = 1; k <= 20; ++k)
        e[k] = clearLowBits(e[k - 1] + static_cast<int>(-rate / (kHallCombs[k - 1] * fScale) - 2.0f));
    for (int k = 1; k <= 6; ++k)
        e[20 + k] = clearLowBits(e[19 + k] + static_cast<int>(u * kHallAllPasses[k - 1]));
    for (int k = 1; k <= 20; ++k)
        e[26 + k] = clearLowBits(e[k - 1] + static_cast<int>(-rate / (kHallTaps[k - 1] * fScale) - 1.0f));
    fTapCount = 47;
    for (int i = 0; i < 47; ++i)
        setTap(i, e[i] & (kRingSize - 1), true, i <= 26);
    clearNetworkMemory(kRingSize, 20);
}

void PSPVerbPlugIn::RunHall(const float* iInput, float* oLeft, float* oRight, int iNumFrames)
{
    static const int kTapOffsets[10] = {0, 1, 3, 2, 0, 1, 2, 3, 0, 0};
    const float p = fDiffusionCoefficient;
    for (int i = 0; i + 4 <= iNumFrames; i += 4)
    {
        float x[4] = {iInput[i], iInput[i + 1], iInput[i + 2], iInput[i + 3]};
        nextDither(x);
        runCombs(20, x);
        float left[4] = {0.0f, 0.0f, 0.0f, 0.0f}, right[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int t = 0; t < 10; ++t)
        {
            float a[4], b[4];
            read4(27 + t, kTapOffsets[t], a);
            read4(37 + t, kTapOffsets[t], b);
            for (int k = 0; k < 4; ++k)
            {
                left[k] += a[k];
                right[k] += b[k];
            }
        }
        for (int k = 0; k < 4; ++k)
        {
            // Ten taps per side make this a plain average, whereas the room divides its eight by
            // 6.
            left[k] *= 0.1f;
            right[k] *= 0.1f;
        }
        const float signs[3] = {p, -p, p};
        for (int stage = 0; stage < 3; ++stage)
            allPassStage(20 + stage, 21 + stage, 0, signs[stage], left);
        for (int stage = 0; stage < 3; ++stage)
            allPassStage(23 + stage, 24 + stage, 0, signs[stage], right);
        for (int k = 0; k < 4; ++k)
        {
            oLeft[i + k] = flushOut(left[k]);
            oRight[i + k] = flushOut(right[k]);
        }
        fTime = (fTime + 4) & fRingMask;
    }
}

// ---- Plate: input diffusers, 24 damped lines with embedded all-passes, tapped output chains.

void PSPVerbPlugIn::SetupPlate()
{
    using namespace ReverbTables;
    fScale = power(4.0f, 0.515f) * 0.5f * 0.8f * 1.02f;
    SetInternalParam(0, fDecay);
    SetInternalParam(1, fDamp);
    SetInternalParam(2, fDiffusion);
    const float w = static_cast<float>(static_cast<double>(fInternalRate * fScale) * 0.001 * 2.0) * 0.2f;
    int a = 0;
    fTapCount = 81;
    for (int i = 0; i < 81; ++i)
    {
        if (i > 0)
            a -= static_cast<int>(w * kPlateSegments[i]);
        // Each position adds one segment to the one before, so neighbours bound one delay. Adding
        // i & 3 ahead of the mask varies the rounding: -10 goes to -12 for i = 0 but to -8 for i =
        // 2, before wrapping.
        setTap(i, (a + (i & 3)) & 32764, i >= 1, true);
    }
    // The ring size has to agree with the 32764 mask above.
    clearNetworkMemory(32768, 24);
}

void PSPVerbPlugIn::RunPlate(const float* iInput, float* oLeft, float* oRight, int iNumFrames)
{
    const float p = fDiffusionCoefficient;
    const float g = fFeedbackGain;
    const float z = fDampingCoefficient;
    struct cLine
    {
        int fInput, fInputOffset, fEndOffset;
        float fSign;
    };
    // Per line of a group of four: where its input is written (relative to b), the sub-offset
    // of its all-pass input read at the next entry, the sub-offset of the all-pass end, the sign.
    static const cLine kLines[4] = {{0, 0, 2, 1.0f}, {2, 2, 0, -1.0f}, {4, 2, 1, 1.0f}, {6, 3, 1, -1.0f}};
    for (int i = 0; i + 4 <= iNumFrames; i += 4)
    {
        float x[4] = {iInput[i], iInput[i + 1], iInput[i + 2], iInput[i + 3]};
        nextDither(x);
        float b1[4], b2[4];
        for (int k = 0; k < 4; ++k)
        {
            b1[k] = fBiquads[0].step(x[k]);
            b2[k] = fBiquads[1].step(x[k]);
        }
        float da[4], db[4];
        std::copy(b1, b1 + 4, da);
        // The first diffuser spans boundaries 0 to 3 and the second 3 to 6. Each stage reads a
        // boundary that the next one overwrites, so these calls keep their order.
        allPassStage(0, 1, 0, 0.5f, da);
        allPassStage(1, 2, 3, 0.5f, da);
        allPassStage(2, 3, 1, 0.5f, da);
        std::copy(b2, b2 + 4, db);
        allPassStage(3, 4, 0, 0.5f, db);
        allPassStage(4, 5, 2, 0.5f, db);
        allPassStage(5, 6, 1, 0.5f, db);

        float lines[24][4];
        for (int n = 0; n < 6; ++n)
        {
            const int b = 6 + 8 * n;
            for (int j = 0; j < 4; ++j)
            {
                const cLine& line = kLines[j];
                const int start = b + line.fInput;
                float* y = lines[4 * n + j];
                read4(start + 1, line.fInputOffset, y);
                allPassStage(start + 1, start + 2, line.fEndOffset, line.fSign * p, y);
                float damped[4];
                // Only the copy is damped: the loop feeds back the damped samples, while the
                // output sums take y as it left the all-pass.
                std::copy(y, y + 4, damped);
                lowPass(damped, 4 * n + j, z);
                // In the first three groups even lines take da and odd lines db; in the last three
                // it is reversed, so n = 4, j = 1 takes da.
                const bool firstFeed = ((j & 1) == 0) == (n < 3);
                const float* feed = firstFeed ? da : db;
                float next[4];
                for (int k = 0; k < 4; ++k)
                    next[k] = -(g * damped[k] + feed[k]);
                // Goes back into the start of the same line, so each line is a loop of its own.
                write4(start, next);
            }
        }
        float sums[8][4];
        // Each of the 24 lines occurs once; the first four rows go to the left side and the last
        // four to the right.
        static const int kSums[8][3] = {{1, 14, 0},  {4, 5, 15},  {8, 19, 18}, {22, 23, 9},
                                        {2, 13, 12}, {16, 17, 3}, {7, 20, 6},  {10, 11, 21}};
        for (int s = 0; s < 8; ++s)
            for (int k = 0; k < 4; ++k)
                sums[s][k] = lines[kSums[s][0]][k] + lines[kSums[s][1]][k] + lines[kSums[s][2]][k];

        float t[9][4];
        static const int kChainOffsets[9] = {0, 3, 0, 2, 0, 1, 0, 0, 0};
        // All nine boundaries are read before the writes to 54 to 62 below, which would otherwise
        // replace the ends of the spans.
        for (int c = 0; c < 9; ++c)
            read4(54 + c, kChainOffsets[c], t[c]);
        float chain1[4], chain2[4];
        for (int k = 0; k < 4; ++k)
        {
            chain1[k] = (1.4f * p * t[0][k] + t[1][k]) + (-1.58f * p * t[1][k] + t[2][k]) +
                        (1.68f * p * t[2][k] + t[3][k]) + (-1.84f * p * t[3][k] + t[4][k]);
            chain2[k] = (1.4f * p * t[4][k] + t[5][k]) + (-1.58f * p * t[5][k] + t[6][k]) +
                        (1.68f * p * t[6][k] + t[7][k]) + (-1.84f * p * t[7][k] + t[8][k]);
        }
        const auto tap = [&](int iTap, int iOffset, float* oValues) { read4(iTap, iOffset, oValues); };
        // Taps 63 to 71 read delayed b1 and taps 72 to 80 delayed b2; both output chains draw on
        // both.
        float r[17][4];
        tap(73, 3, r[0]);
        tap(63, 0, r[1]);
        tap(65, 2, r[2]);
        tap(68, 1, r[3]);
        tap(71, 3, r[4]);
        tap(66, 0, r[5]);
        tap(79, 1, r[6]);
        tap(78, 0, r[7]);
        tap(76, 3, r[8]);
        tap(72, 0, r[9]);
        tap(64, 1, r[10]);
        tap(74, 1, r[11]);
        tap(77, 2, r[12]);
        tap(80, 3, r[13]);
        tap(75, 0, r[14]);
        tap(70, 1, r[15]);
        tap(69, 0, r[16]);
        float r67[4];
        tap(67, 2, r67);
        float out[8][4];
        for (int k = 0; k < 4; ++k)
        {
            // t[c + 1] is the far end of the span that out[c] enters, so each term with p is
            // feedback around that span, with a sign that alternates from span to span.
            out[0][k] = 0.5f * r[0][k] + 0.5f * r[1][k] - 0.7f * p * t[1][k];
            out[1][k] = 0.4f * r[2][k] + 0.79f * p * t[2][k];
            out[2][k] = 0.32f * r[3][k] + 0.2f * r[4][k] + 0.35f * r[5][k] - 0.84f * p * t[3][k];
            out[3][k] = 0.28f * r[6][k] + 0.29f * r[7][k] + 0.31f * r[8][k] + 0.92f * p * t[4][k];
            out[4][k] = 0.5f * r[9][k] + 0.5f * r[10][k] - 0.7f * p * t[5][k];
            out[5][k] = 0.4f * r[11][k] + 0.79f * p * t[6][k];
            out[6][k] = 0.32f * r[12][k] + 0.2f * r[13][k] + 0.35f * r[14][k] - 0.84f * p * t[7][k];
            out[7][k] = 0.28f * r[15][k] + 0.29f * r[16][k] + 0.31f * r67[k] + 0.92f * p * t[8][k];
        }
        for (int c = 0; c < 8; ++c)
            write4(54 + c, out[c]);
        // Position 62 also ends the second chain and 71 ends the b1 line, so both are written only
        // after t[8] and r[4] have been read.
        write4(62, b1);
        write4(71, b2);

        for (int k = 0; k < 4; ++k)
        {
            // Each filter carries its own history, so it must be stepped exactly once per frame
            // and in frame order.
            const float left = 0.1f * (fBiquads[2].step(sums[0][k]) + fBiquads[3].step(sums[1][k]) +
                                       fBiquads[4].step(sums[2][k]) + fBiquads[5].step(sums[3][k]) + chain1[k]);
            const float right = 0.1f * (fBiquads[6].step(sums[4][k]) + fBiquads[7].step(sums[5][k]) +
                                        fBiquads[8].step(sums[6][k]) + fBiquads[9].step(sums[7][k]) + chain2[k]);
            oLeft[i + k] = flushOut(left);
            oRight[i + k] = flushOut(right);
        }
        fTime = (fTime + 4) & fRingMask;
    }
}
