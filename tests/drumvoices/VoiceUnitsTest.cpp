// The voices' signal chain against a scalar reference written from the formulas: reading with the
// Catmull-Rom weights at a variable rate, the 12-band EQ, the drive, every filter type with
// coefficient points, the band limit and the gain smoothing of the mono and quad units.

#include "VoiceTestSupport.h"

#include "platform/audio/PWSampler/CatmullRomTable.h"
#include "platform/audio/PWSampler/VoiceEQLanes.h"
#include "platform/audio/PWSampler/VoiceUnits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Block;
using VoiceTest::cRandomEQ;
using VoiceTest::cVectorSupplier;
using VoiceTest::sameSets;

namespace
{
    // ---- The reference: plain scalar code, frame by frame; each expression in double precision,
    // the filter memories kept as floats like the voices keep them. ----

    struct cRefSvf
    {
        // Starts silent. The four outputs are kept between frames, but a step reads back just low
        // and band; notch and high are worked out anew from the input.
        float low = 0, band = 0, high = 0, notch = 0;
        // One step of the filter. The order matters: low moves with the band of the previous step,
        // notch comes from the input and that same old band, high is notch minus the new low, and
        // band moves last with the new high. Updating band earlier would give a different filter.
        void step(double f, double q, double x)
        {
            low = float(low + f * band);
            notch = float(x - q * band);
            high = float(double(notch) - low);
            // Adding and subtracting 1e-4f in float wipes out a tiny value: near 1e-4 a float
            // resolves about 7e-12, so a band of 1e-12 is lost in the sum and comes back as
            // exactly 0. A decaying filter thus reaches zero instead of lingering in denormals.
            band = (float(band + f * high) + 1e-4f) - 1e-4f;
        }
    };

    // What one lane remembers from frame to frame. A test makes it once per lane and keeps it over
    // its batches, so an error in the carried state at a batch border shows up in the following
    // batch.
    struct cRefLane
    {
        // One row per band. The output a band stores is also the input the next enabled band
        // stores, since refChain passes the sample from band to band.
        std::array<std::array<float, 4>, 12> eq{};  // x1, x2, y1, y2
        // The second filter is stepped just for types 1, 21 and 25, which feed it an output of the
        // first.
        cRefSvf a, b;
        // onePoleIn holds the previous input and is needed by type 31 alone; type 30 gets by with
        // its last output.
        float onePoleIn = 0, onePoleOut = 0;
        // The two one-pole followers of refBandLimit. With the band limit off they are not
        // touched.
        float upper = 0, lower = 0;
    };

    // The weights are computed in double precision and kept as floats.
    double catmullRom(const std::vector<float>& s, int64_t index, int row)
    {
        // A row is a 1/256 step between two frames, so m runs from 0 to 255/256 and never reaches
        // 1; that position is row 0 of the next index.
        const double m = row / 256.0;
        // Weights for the frames index - 1 to index + 2. Row 0 gives 0, 1, 0, 0, so a read that
        // falls on a frame returns it unchanged. Row 128 gives m = 0.5 and the weights -0.0625,
        // 0.5625, 0.5625, -0.0625, which add up to 1.
        const float w[4] = {float(-0.5 * m * (1 - m) * (1 - m)), float(1.5 * m * m * m - 2.5 * m * m + 1),
                            float(-1.5 * m * m * m + 2 * m * m + 0.5 * m), float(-0.5 * m * m * (1 - m))};
        // Summed in float, in order: the EQ's low bands amplify a rounding difference of the input.
        float sum = 0;
        // The index can be negative, both for the neighbour of frame 0 and while a note offset is
        // still running, so the frame is fetched through at() instead of indexing the vector.
        for (int j = 0; j < 4; ++j)
            sum += w[j] * cVectorSupplier::at(s, index - 1 + j);
        return sum;
    }

    // One set of settings that both tests against the reference run. The field order is the order
    // of the rows in kCases, which are plain aggregate initializers, so a new field has to be
    // added to each row at the same place.
    struct cCase
    {
        const char* fName;
        double fRate;
        // One factor per block of 8 output frames; it multiplies the base step before the limit of
        // 16 is applied.
        std::array<float, 8> fPitch;
        // In output frames. startPosition turns it into a start that lies this many steps before
        // the sample's first frame.
        int32_t fOffset;
        int32_t fFilterType;  // -1: filter off
        float fDrive;
        // Spacing of the filter points in output frames. Spacings other than the powers of two
        // from 2 to 64 make the reference stay on point 0.
        int32_t fFramesPerPoint;
        bool fEQ;
        bool fBandLimit;
        // True fills the amplitudes with 1 and also tells the unit so; the two have to agree,
        // because the reference then leaves out the multiplication.
        bool fAmpFlat;
        // The balance the mono test moves to, starting from 0.5. The quad test does not read it.
        float fBalance;
    };

    // The arrays the controls point at, for one batch of 64 frames: an amplitude per 2 frames and
    // an EQ envelope value per 8. The EQ set changes while it is used, so the unit and the
    // reference are each given a copy of their own.
    struct cBatchInputs
    {
        std::array<float, 32> amp{};
        std::array<float, 8> eqEnv{};
        cStateVariableFilter svf[kVoiceFilterPoints];
        cOnePoleFilter onePole[kVoiceFilterPoints];
        cAEVoiceEQSet eq;
    };

    // Gives equal values for equal arguments, which lets a test call it twice for the two sides.
    // Just the amplitudes depend on the batch; the EQ set is designed afresh at the start of each
    // one.
    cBatchInputs makeInputs(const cCase& c, int batch)
    {
        cBatchInputs in;
        // The ramp goes on over the batches: batch 0 falls from 1.0 to 0.69, batch 1 starts at
        // 0.68, and the last value of batch 2 is 1 - 0.01 * 95 = 0.05, still above zero.
        for (int i = 0; i < 32; ++i)
            in.amp[size_t(i)] = c.fAmpFlat ? 1.0f : 1.0f - 0.01f * float(i + 32 * batch);
        for (int i = 0; i < 8; ++i)
            in.eqEnv[size_t(i)] = 1.0f - 0.05f * float(i);
        for (int k = 0; k < kVoiceFilterPoints; ++k)
        {
            // Points that differ, so a frame reading the wrong point shows.
            in.svf[k].fF = 0.2f + 0.02f * float(k);
            in.svf[k].fEffectiveDamping = 0.5f + 0.01f * float(k);
            in.onePole[k].setCutoff(0.05f + 0.01f * float(k));
        }
        const float freqs[3] = {0.01f, 0.05f, 0.2f};
        for (int band = 0; band < 12; ++band)
        {
            // Leaves out bands 3, 7 and 11, so gaps between enabled bands and a disabled last band
            // are covered.
            in.eq.fEnabled[band] = band % 4 != 3;
            // Runs from 3 down to -8, so there are boosts and cuts. The one zero gain falls on
            // band 3, which is disabled.
            in.eq.fGain[band] = 3.0f - float(band);
            // refChain compares this with minus the gain times the envelope. The signs differ, so
            // the first block already finds a new gain in each enabled band and the redesign is
            // exercised from frame 0 on.
            in.eq.fLastGain[band] = in.eq.fGain[band];
            in.eq.fCoefficients[band].design(cBiquadCoefficients::eKind_PeakingDb, freqs[band % 3], 0.7f + 0.1f * band,
                                             in.eq.fGain[band]);
        }
        return in;
    }

    // One lane through EQ, drive and filter (the part shared by both units).
    double refChain(const cCase& c, cBatchInputs& in, cRefLane& lane, int n, double x, bool eqDesignLane)
    {
        // The samples the voices process are floats.
        x = float(x);
        if (c.fEQ)
        {
            // The envelope has one value per 8 frames: frames 0 to 7 use value 0 and frames 56 to
            // 63 use value 7.
            const int block = n / 8;
            for (int band = 0; band < 12; ++band)
            {
                if (!in.eq.fEnabled[band])
                    continue;
                // The envelope scales the gain and the sign is turned round. Band 0 has gain 3, so
                // in block 1, where the envelope is 0.95, it is designed for -2.85.
                const float g = -in.eq.fGain[band] * in.eqEnv[size_t(block)];
                // The coefficients belong to the set, not to a lane. The quad test runs lane 0
                // first in each frame, so its redesign at the start of a block is in place before
                // lanes 1 to 3 read the coefficients for the same frame.
                if (eqDesignLane && n % 8 == 0 && g != in.eq.fLastGain[band])
                {
                    in.eq.fCoefficients[band].setGain(cBiquadCoefficients::eKind_PeakingDb, g);
                    // Remembering the gain is what lets a block with an unchanged envelope value
                    // skip the redesign.
                    in.eq.fLastGain[band] = g;
                }
                const cBiquadCoefficients& k = in.eq.fCoefficients[band];
                auto& s = lane.eq[size_t(band)];
                // Float arithmetic: the recursion amplifies rounding differences.
                const float xf = float(x);
                // Both past inputs and both past outputs enter here, with the output coefficients
                // subtracted. The 1e-4f pair clears tiny outputs to zero, as in the state-variable
                // filter, before they are stored and fed back.
                const float y = (k.fB0 * xf + k.fB1 * s[0] + k.fB2 * s[1] - k.fA1 * s[2] - k.fA2 * s[3] + 1e-4f) - 1e-4f;
                // The older value of each pair has to be moved first; writing s[0] or s[2] before
                // copying it would lose the frame in between. The band's output then becomes the
                // next band's input.
                s[1] = s[0], s[0] = float(x), s[3] = s[2], s[2] = y;
                x = y;
            }
        }
        // This return comes before the drive, so the drive has an effect just where the filter is
        // on.
        if (c.fFilterType < 0)
            return x;
        // h stays a little under 1 because at exactly 1 the term 0.9 * h / (0.8 * h + 0.1) is 1
        // and the next line would divide by zero.
        const double g = c.fDrive, h = std::min(g, 0.99999);
        // With a drive of 0.5 the inner quotient is 0.45 / 0.5 = 0.9, which makes J = 0.5 / 0.1 =
        // 5. A drive of 0 gives J = 0 and the sample is left alone.
        const double J = g / (1 - 0.9 * h / (0.8 * h + 0.1));
        // The first factor bends the sample and maps 1 to 1, the second lowers the level as the
        // drive rises. For a drive of 0.5 and an input of 1: 6 * 1 / (5 + 1) = 1, then 0.25 * 0.85
        // + 0.15 = 0.3625.
        if (J != 0)
            x = (1 + J) * x / (std::fabs(x) * J + 1) * ((1 - 0.9 * g * g / (0.8 * g * g + 0.1)) * 0.85 + 0.15);
        const int s = c.fFramesPerPoint;
        // With a spacing of 2, frame 63 uses point 31; with 64 the whole batch stays on point 0. A
        // spacing of 3 is not in the list, so it also uses point 0, which the case
        // OddPointSpacingUsesPointZero relies on.
        const int point = (s == 2 || s == 4 || s == 8 || s == 16 || s == 32 || s == 64) ? n / s : 0;
        const double f = in.svf[point].fF, q = in.svf[point].fEffectiveDamping;
        const double d = in.onePole[point].fPole;
        // Types 0 to 4 step each filter twice per frame with the same input, types 20 to 25 step
        // it once. The types with two filters hand the second one the first one's output after its
        // last step of the frame.
        switch (c.fFilterType)
        {
        case 0: lane.a.step(f, q, x), lane.a.step(f, q, x); return lane.a.low;
        case 1:
            lane.a.step(f, q, x), lane.a.step(f, q, x);
            lane.b.step(f, q, lane.a.low), lane.b.step(f, q, lane.a.low);
            return lane.b.low;
        case 2: lane.a.step(f, q, x), lane.a.step(f, q, x); return lane.a.high;
        case 3: lane.a.step(f, q, x), lane.a.step(f, q, x); return lane.a.band;
        case 4: lane.a.step(f, q, x), lane.a.step(f, q, x); return lane.a.notch;
        case 20: lane.a.step(f, q, x); return lane.a.low;
        case 21: lane.a.step(f, q, x), lane.b.step(f, q, lane.a.low); return lane.b.low;
        case 22: lane.a.step(f, q, x); return lane.a.high;
        case 23: lane.a.step(f, q, x); return lane.a.band;
        case 24: lane.a.step(f, q, x); return lane.a.notch;
        case 25: lane.a.step(f, q, x), lane.b.step(f, q, lane.a.high); return lane.b.high;
        // Type 30 moves the output towards the input by 1 - d per frame. The result is stored as
        // the next frame's memory after tiny values are cleared.
        case 30: lane.onePoleOut = (float((1 - d) * x + d * lane.onePoleOut) + 1e-4f) - 1e-4f; return lane.onePoleOut;
        case 31:
            // Type 31 reacts to the change of the input: for a constant input the difference is 0
            // and the output shrinks by the factor d each frame. The old input must be read here
            // before the next line replaces it.
            lane.onePoleOut = (float((x - lane.onePoleIn) * (1 + d) / 2 + d * lane.onePoleOut) + 1e-4f) - 1e-4f;
            lane.onePoleIn = float(x);
            return lane.onePoleOut;
        // Types without a case of their own give back the sample after EQ and drive.
        // Type5PassesAfterDrive and Type27Passes cover this.
        default: return x;
        }
    }

    // The shares by which the two followers of the band limit approach their input in one frame.
    // controlsFor hands the unit the same two values.
    constexpr float kUpper = 0.6f, kLower = 0.02f;

    // The last step of a lane: the amplitude, and the band limit where the case asks for it. It
    // has to see the frames in order, since it moves the lane's followers.
    double refBandLimit(const cCase& c, cRefLane& lane, int n, double x, double a)
    {
        if (!c.fBandLimit)
            return c.fAmpFlat ? x : x * a;
        // The amplitude is applied before the band limit, so amplitude steps are smoothed along
        // with the sound. The 1e-9 added on each fourth frame keeps the followers from sinking to
        // zero and is far below the tolerance of 1e-6.
        lane.upper = float(lane.upper + (x * a + (n % 4 == 0 ? 1e-9 : 0) - lane.upper) * kUpper);
        // The slow follower uses the value the fast one has just reached, and the output is the
        // distance between them. For a constant input both settle on nearly the same value, so the
        // output fades out.
        lane.lower = float(lane.lower + (double(lane.upper) - lane.lower) * kLower);
        return double(lane.upper) - lane.lower;
    }

    // The reading positions of one batch: supplier frame and table row per output frame.
    void refPositions(int64_t& ioPosition, double& ioFraction, double iBaseStep, const std::array<float, 8>& iPitch,
                      int64_t* oIndex, int* oRow)
    {
        // Sixteen groups of 4 frames, with a pitch factor shared by two groups. Positions inside a
        // group are computed from the group's start, not added up frame by frame, so that the
        // rounding is the same in both sides of the test.
        for (int g = 0; g < 16; ++g)
        {
            // The limit applies after the pitch factor. A step of 16 source frames per output
            // frame is the largest, which bounds a batch to 1024 source frames.
            const float step = float(std::min(iBaseStep * iPitch[size_t(g / 2)], 16.0));
            for (int j = 0; j < 4; ++j)
            {
                // Positions are counted in 1/256 of a source frame. With a fraction of 128 and a
                // step of 1.5, frame j = 1 lands on 128 + 384 = 512, which is index + 2 and row 0.
                const int p = int(float(ioFraction) + step * float(256 * j));
                oIndex[4 * g + j] = ioPosition + (p >> 8);
                oRow[4 * g + j] = p & 255;
            }
            // Four frames of 256 parts each. The fraction is left to grow through the batch, up to
            // about 64 * 16 * 256, and its float rounding at that size is part of the expected
            // result.
            ioFraction = float(ioFraction) + step * 1024.0f;
        }
        // The whole frames move into the position once, at the end of the batch. What remains is
        // from 0 up to but not including 256, which the next batch needs as its start.
        const int k = int(ioFraction) >> 8;
        ioPosition += k;
        ioFraction -= 256.0 * k;
    }

    // Puts the start as many steps before frame 0 as the note offset has output frames. The pitch
    // factors are not counted in.
    void startPosition(const cCase& c, double iBaseStep, int64_t& oPosition, double& oFraction)
    {
        // For the case OffsetAndRate the base step is about 0.7956, so 13 frames give -10.34.
        // Rounding down yields position -11 and a fraction of about 0.66 * 256 = 168; truncating
        // towards zero would leave a negative fraction.
        const double x = -c.fOffset * std::min(iBaseStep, 16.0);
        oPosition = int64_t(std::floor(x));
        oFraction = float((x - std::floor(x)) * 256.0);
    }

    // Translates a case into the unit's controls. The result holds pointers into both arguments,
    // so they have to outlive the process call that uses it.
    cAEVoiceUnitControls controlsFor(const cCase& c, cBatchInputs& in)
    {
        cAEVoiceUnitControls u;
        u.fRate = c.fRate;
        u.fPitch = c.fPitch.data();
        // 1 and 0 switch the band limit off: the fast follower then takes over its input whole and
        // the slow one stays where it is.
        u.fUpperCorner = c.fBandLimit ? kUpper : 1.0f;
        u.fLowerCorner = c.fBandLimit ? kLower : 0.0f;
        u.fAmpFlat = c.fAmpFlat;
        u.fAmp = in.amp.data();
        // The type -1 is still passed on in the next field; it is this flag that marks the filter
        // as off.
        u.fFilterOn = c.fFilterType >= 0;
        u.fFilterType = c.fFilterType;
        u.fDrive = c.fDrive;
        u.fSvfPoints = in.svf;
        u.fOnePolePoints = in.onePole;
        u.fFramesPerPoint = c.fFramesPerPoint;
        u.fEQOn = c.fEQ;
        u.fEQ = &in.eq;
        u.fEQEnvelope = in.eqEnv.data();
        return u;
    }

    const std::array<float, 8> kFlat = {1, 1, 1, 1, 1, 1, 1, 1};
    // Factors on both sides of 1, changing at each block of 8 frames, so a pitch value read from
    // the wrong block moves the reading position.
    const std::array<float, 8> kBent = {1.0f, 1.1f, 1.25f, 0.9f, 0.8f, 1.5f, 2.0f, 0.7f};

    // Most rows switch on one stage so that a failure names it, and the last one switches on
    // everything together. In FastRateIsLimited the smallest factor still gives 40 * 1.088 * 0.7,
    // about 30, so each group runs at the limit of 16.
    const cCase kCases[] = {
        {"PlainRead", 1.0, kFlat, 0, -1, 0, 2, false, false, true, 0.5f},
        {"OffsetAndRate", 0.731, kBent, 13, -1, 0, 2, false, false, false, 0.25f},
        {"FastRateIsLimited", 40.0, kBent, 3, -1, 0, 2, false, false, true, 0.5f},
        {"EQ", 1.3, kFlat, 0, -1, 0, 2, true, false, true, 0.5f},
        {"BandLimit", 0.9, kBent, 5, -1, 0, 2, false, true, false, 0.75f},
        {"Type0", 1.0, kFlat, 0, 0, 0, 8, false, false, true, 0.5f},
        {"Type1", 1.0, kFlat, 0, 1, 0.3f, 4, false, false, true, 0.5f},
        {"Type2", 1.0, kFlat, 0, 2, 0, 16, false, false, true, 0.5f},
        {"Type3", 1.0, kFlat, 0, 3, 0, 2, false, false, true, 0.5f},
        {"Type4", 1.0, kFlat, 0, 4, 0, 32, false, false, true, 0.5f},
        {"Type20", 1.0, kFlat, 0, 20, 0, 64, false, false, true, 0.5f},
        {"Type21", 1.0, kFlat, 0, 21, 0.5f, 8, false, false, true, 0.5f},
        {"Type22", 1.0, kFlat, 0, 22, 0, 8, false, false, true, 0.5f},
        {"Type23", 1.0, kFlat, 0, 23, 0, 8, false, false, true, 0.5f},
        {"Type24", 1.0, kFlat, 0, 24, 0, 8, false, false, true, 0.5f},
        {"Type25", 1.0, kFlat, 0, 25, 0, 8, false, false, true, 0.5f},
        {"Type30", 1.0, kFlat, 0, 30, 0, 8, false, false, true, 0.5f},
        {"Type31", 1.0, kFlat, 0, 31, 0, 8, false, false, true, 0.5f},
        {"Type5PassesAfterDrive", 1.0, kFlat, 0, 5, 0.7f, 8, false, false, true, 0.5f},
        {"Type27Passes", 1.0, kFlat, 0, 27, 0, 8, false, false, true, 0.5f},
        {"OddPointSpacingUsesPointZero", 1.0, kFlat, 0, 0, 0, 3, false, false, true, 0.5f},
        {"Everything", 0.83, kBent, 7, 1, 0.4f, 4, true, true, false, 0.3f},
    };

    // More than one batch is needed to see the position, the ramps and the filter memories carried
    // over. Three batches at the largest step read 3 * 64 * 16 = 3072 frames, which still fits the
    // 4000 frames of noise.
    constexpr int kBatches = 3;
    constexpr double kTolerance = 1e-6;
    // The EQ's low, narrow bands amplify the rounding of the mono mix's gain and balance ramp.
    double toleranceOf(const cCase& c) { return c.fEQ ? 1e-5 : kTolerance; }
}

TEST(VoiceUnits, MonoUnitFollowsTheScalarReference)
{
    for (const cCase& c : kCases)
    {
        SCOPED_TRACE(c.fName);
        const auto left = VoiceTest::noise(4000, 1), right = VoiceTest::noise(4000, 2);
        cVectorSupplier supplier(left, right, 48000.0f);
        // At the largest step a batch needs 1024 source frames, so with chunks of 300 it has to be
        // put together from several reads.
        supplier.fChunk = 300;
        auto unit = std::make_unique<cAEVoiceMonoUnit>();
        unit->reset(44100.0f);
        const float startGain = 0.2f, targetGain = 0.9f;
        // The start values differ from the targets given to process, so the gain ramps from the
        // first frame. The balance ramps where the case asks for something other than 0.5.
        unit->start(&supplier, c.fRate, c.fOffset, startGain, 0.5f);

        // The reciprocal of the output rate is rounded to float before it is widened. Computing it
        // in double would give a slightly different step, and over a batch some frames would fall
        // on another table row.
        const double baseStep = c.fRate * 48000.0 * double(1.0f / 44100.0f);
        int64_t position;
        double fraction;
        startPosition(c, baseStep, position, fraction);
        cRefLane lane;
        double gain = startGain, balance = 0.5;
        // Taken from the unit, so the test checks how the ramp is applied and not how reset
        // derives its coefficient.
        const double k = unit->fSmoothing;
        for (int batch = 0; batch < kBatches; ++batch)
        {
            // The reference redesigns its EQ set while it runs. Sharing one set would let one side
            // see gains the other has already changed.
            cBatchInputs in = makeInputs(c, batch), refIn = makeInputs(c, batch);
            // A value other than zero in the buffer shows that the unit adds to what is there; the
            // expected value below starts from the same 0.25.
            std::vector<float> out(64, 0.25f);
            ASSERT_TRUE(unit->process(controlsFor(c, in), targetGain, c.fBalance, out.data()));

            int64_t index[64];
            int row[64];
            refPositions(position, fraction, baseStep, c.fPitch, index, row);
            // Once per batch, before the first frame, a gain within 1e-4 of its target jumps onto
            // it. The ramp approaches by a share of the distance and would otherwise keep
            // creeping.
            if (std::fabs(gain - targetGain) < 1e-4)
                gain = targetGain;
            if (std::fabs(balance - c.fBalance) < 1e-4)
                balance = c.fBalance;
            double dg = 0, db = 0;
            for (int n = 0; n < 64; ++n)
            {
                // The ramp is linear inside a group of 4 frames and takes a new direction at each
                // group. The previous group's change is added here first, except at frame 0, where
                // the end of the last batch has already added it.
                if (n % 4 == 0)
                {
                    if (n > 0)
                        gain += dg, balance += db;
                    dg = (targetGain - gain) * k;
                    db = (c.fBalance - balance) * k;
                }
                // With dg = 0.04 the four frames add 0, 0.01, 0.02 and 0.03; the full 0.04 is
                // reached at the first frame of the next group.
                const double g = gain + dg * (n % 4) / 4, b = balance + db * (n % 4) / 4;
                // The mono mix is made before the EQ and filter, so one lane is enough for the
                // chain. A balance of 0 takes the left channel alone, 1 the right.
                double x = g * ((1 - b) * catmullRom(left, index[n], row[n]) + b * catmullRom(right, index[n], row[n]));
                // The single lane has to bring the EQ gains up to date itself, hence true.
                x = refChain(c, refIn, lane, n, x, true);
                const double expected = 0.25 + refBandLimit(c, lane, n, x, refIn.amp[size_t(n / 2)]);
                ASSERT_NEAR(out[size_t(n)], expected, toleranceOf(c)) << "batch " << batch << " frame " << n;
            }
            // Adds the change of the last group, which the loop leaves pending, so that the next
            // batch starts where this ramp ended.
            gain += dg, balance += db;
        }
        // Compares whole frames exactly, so a read position that drifted within the tolerance of
        // the samples is still caught.
        EXPECT_EQ(unit->fStream.fPosition, position);
    }
}

TEST(VoiceUnits, QuadUnitFollowsTheScalarReference)
{
    // Every vector width the processor has is checked.
    for (int bytes : {64, 32, 16})
        for (const cCase& c : kCases)
        {
            // The call returns the width now in use. Where it differs from the one asked for, the
            // processor cannot run it and the case is left out.
            if (useVoiceVectorBytes(bytes) != bytes)
                continue;
            SCOPED_TRACE(std::to_string(bytes) + "-byte vectors, " + c.fName);
            std::vector<float> data[4];
            for (int i = 0; i < 4; ++i)
                data[i] = VoiceTest::noise(4000, uint32_t(10 + i));
            // Lanes 0 and 1 are the left and right channel of the first stream, lanes 2 and 3
            // those of the second.
            cVectorSupplier s1(data[0], data[1], 48000.0f), s2(data[2], data[3], 48000.0f);
            // The streams now hand out their frames in different pieces, though both must deliver
            // the same positions.
            s2.fChunk = 128;
            auto unit = std::make_unique<cAEVoiceQuadUnit>();
            unit->reset(44100.0f);
            const cAEGainMatrix start1{0.5f, 0.0f, 0.0f, 0.5f}, start2{0.75f, 0.1f, 0.2f, 0.75f};
            // The first target is diagonal and already reached: the constant-gain kernels for stream 1's
            // matrix alone never run, so both matrices follow the ramp unless both are settled.
            const cAEGainMatrix target1{0.5f, 0.0f, 0.0f, 0.5f}, target2{0.3f, 0.4f, 0.5f, 0.6f};
            // There is one rate and one offset for both streams, so a single reference position
            // serves the four lanes.
            unit->start(&s1, &s2, c.fRate, c.fOffset, start1, start2);

            const double baseStep = c.fRate * 48000.0 * double(1.0f / 44100.0f);
            int64_t position;
            double fraction;
            startPosition(c, baseStep, position, fraction);
            cRefLane lanes[4];
            // Both arrays list LL, LR, RL, RR for each stream; the ramp and the snap below pair
            // the entries by index.
            float m[2][4] = {{start1.fLL, start1.fLR, start1.fRL, start1.fRR}, {start2.fLL, start2.fLR, start2.fRL, start2.fRR}};
            const double t[2][4] = {{target1.fLL, target1.fLR, target1.fRL, target1.fRR},
                                    {target2.fLL, target2.fLR, target2.fRL, target2.fRR}};
            const float k = 0.01f;
            for (int batch = 0; batch < kBatches; ++batch)
            {
                cBatchInputs in = makeInputs(c, batch), refIn = makeInputs(c, batch);
                std::vector<float> out[4];
                float* columns[4];
                // As with the mono unit, the preset -0.5 shows that each column is added to and
                // not overwritten.
                for (int i = 0; i < 4; ++i)
                    out[i].assign(64, -0.5f), columns[i] = out[i].data();
                ASSERT_TRUE(unit->process(controlsFor(c, in), target1, target2, k, columns));

                int64_t index[64];
                int row[64];
                refPositions(position, fraction, baseStep, c.fPitch, index, row);
                for (int n = 0; n < 64; ++n)
                {
                    double v[4];
                    for (int lane = 0; lane < 4; ++lane)
                    {
                        const double x = catmullRom(data[lane], index[n], row[n]);
                        // The reference runs the whole chain per lane, each with its own memories
                        // but with one shared EQ set, which lane 0 alone brings up to date.
                        v[lane] = refBandLimit(c, lanes[lane], n, refChain(c, refIn, lanes[lane], n, x, lane == 0),
                                               refIn.amp[size_t(n / 2)]);
                    }
                    // Unlike the mono gain, the matrix moves in steps: it changes at the start of
                    // a group, the first included, and holds for 4 frames. LL of stream 2 starts
                    // at 0.75 with target 0.3, so the first group already uses 0.75 * 0.99 + 0.3 *
                    // 0.01 = 0.7455.
                    if (n % 4 == 0)
                        for (auto& matrix : m)
                            for (int e = 0; e < 4; ++e)
                                matrix[e] = matrix[e] * (1.0f - k) + float(t[&matrix - m][e]) * k;
                    // In each pair the first name letter is the output and the second the input:
                    // LR is the share of the right lane in the left column. The off-diagonal
                    // values of stream 2 differ, so swapping LR and RL would show.
                    const double expected[4] = {double(m[0][0]) * v[0] + m[0][1] * v[1], m[0][2] * v[0] + m[0][3] * v[1],
                                                m[1][0] * v[2] + m[1][1] * v[3], m[1][2] * v[2] + m[1][3] * v[3]};
                    // The reference rounds as the portable form; the 32-byte form fuses its
                    // multiply-adds, within its bound of that.
                    const double tolerance = kTolerance + (bytes == 32 ? 2.0 * kAEFusedChainBound : 0.0);
                    for (int col = 0; col < 4; ++col)
                        ASSERT_NEAR(out[col][size_t(n)], expected[col] - 0.5, tolerance)
                            << "batch " << batch << " frame " << n << " column " << col;
                }
                // Entries within 1e-4 of their target land on it after the batch. In three batches
                // the distances of stream 2 stay much larger (0.45 shrinks to about 0.28), so here
                // this just removes the rounding that repeated steps leave in stream 1.
                for (auto& matrix : m)
                    for (int e = 0; e < 4; ++e)
                        if (std::fabs(matrix[e] - t[&matrix - m][e]) < 1e-4)
                            matrix[e] = float(t[&matrix - m][e]);
            }
            EXPECT_EQ(unit->fStream1.fPosition, position);
            EXPECT_EQ(unit->fStream2.fPosition, position);
        }
    // The width is a setting for the whole process, so the tests that follow would otherwise run
    // with the last one tried here.
    useVoiceVectorBytes(64);
}

namespace
{
    // Neutral inputs for the tests that look at one behaviour: pitch, amplitude and envelope are 1
    // throughout. The controls it hands out point into the object, which therefore has to live as
    // long as they are used.
    struct cUnitInputs
    {
        std::array<float, 8> pitch = kFlat;
        std::array<float, 32> amp;
        std::array<float, 8> eqEnv = kFlat;
        cUnitInputs() { amp.fill(1.0f); }
        cAEVoiceUnitControls controls(bool iBandLimit = false)
        {
            // Fields that are not set here, such as the rate, keep the defaults of
            // cAEVoiceUnitControls.
            cAEVoiceUnitControls u;
            u.fPitch = pitch.data();
            u.fAmp = amp.data();
            u.fEQEnvelope = eqEnv.data();
            // The pair 1 and 0 turns the band limit off. With it on, the slow follower keeps 0.99
            // of its value per frame, which gives a tail many batches long.
            u.fUpperCorner = iBandLimit ? 0.5f : 1.0f;
            u.fLowerCorner = iBandLimit ? 0.01f : 0.0f;
            return u;
        }
    };

    // Each stream's left channel goes to its left column and the right to its right one, at full
    // level.
    const cAEGainMatrix kIdentity{1.0f, 0.0f, 0.0f, 1.0f};
}

TEST(VoiceUnits, NoteOffsetDelaysTheFirstSampleFrameToTheFrame)
{
    std::vector<float> impulse(100, 0.0f);
    // Both channels are the same impulse and gain and balance start on their targets, so the mix
    // is the impulse itself. An interpolation or offset error would spread it over neighbouring
    // frames.
    impulse[0] = 1.0f;
    cVectorSupplier supplier(impulse, impulse);
    cAEVoiceMonoUnit unit;
    unit.reset(44100.0f);
    unit.start(&supplier, 1.0, 40, 1.0f, 0.5f);
    cUnitInputs in;
    std::vector<float> out(64, 0.0f);
    ASSERT_TRUE(unit.process(in.controls(), 1.0f, 0.5f, out.data()));
    // Exact comparison is possible because a read at row 0 weighs the frame with 1 and its
    // neighbours with 0.
    for (int n = 0; n < 64; ++n)
        EXPECT_EQ(out[size_t(n)], n == 40 ? 1.0f : 0.0f) << n;
}

TEST(VoiceUnits, StepIsLimitedTo16FramesPerOutputFrame)
{
    // At the limit one batch covers 64 * 16 = 1024 frames, so the 5000 frames do not run out and
    // the end of the sample plays no part.
    cVectorSupplier supplier(std::vector<float>(5000, 0.5f), std::vector<float>(5000, 0.5f));
    cAEVoiceMonoUnit unit;
    unit.reset(44100.0f);
    unit.start(&supplier, 100.0, 0, 1.0f, 0.5f);
    cUnitInputs in;
    std::vector<float> out(64, 0.0f);
    cAEVoiceUnitControls controls = in.controls();
    // The rate is given twice: start uses it to place the note offset, while the controls carry
    // the rate the batch is read at.
    controls.fRate = 100.0;
    unit.process(controls, 1.0f, 0.5f, out.data());
    EXPECT_EQ(unit.fStream.fPosition, 64 * 16);
}

TEST(VoiceUnits, FullMicBalancePlaysOnlyTheRightChannel)
{
    // The channels differ so that the result tells them apart: with gain 0.5 the right channel
    // gives 1.0, the left would give 0.5.
    cVectorSupplier supplier(std::vector<float>(500, 1.0f), std::vector<float>(500, 2.0f));
    cAEVoiceMonoUnit unit;
    unit.reset(44100.0f);
    unit.start(&supplier, 1.0, 0, 0.5f, 1.0f);
    cUnitInputs in;
    std::vector<float> out(64, 0.0f);
    unit.process(in.controls(), 0.5f, 1.0f, out.data());
    // The first two frames are not checked, because the four-frame read there can still reach
    // before the start of the sample.
    for (int n = 2; n < 64; ++n)
        EXPECT_FLOAT_EQ(out[size_t(n)], 1.0f) << n;
}

TEST(VoiceUnits, QuadUnitPlaysOnWhenItsFirstStreamEnds)
{
    // Ten frames end within the first batch, while the second stream has enough for both.
    cVectorSupplier shortOne(std::vector<float>(10, 1.0f), std::vector<float>(10, 1.0f));
    cVectorSupplier longOne(std::vector<float>(1000, 0.25f), std::vector<float>(1000, 0.5f));
    cAEVoiceQuadUnit unit;
    unit.reset(44100.0f);
    unit.start(&shortOne, &longOne, 1.0, 0, kIdentity, kIdentity);
    // A started stream holds one use of its supplier, which is what keeps the later checks on
    // releasing it meaningful.
    EXPECT_EQ(shortOne.fUses, 1);
    cUnitInputs in;
    std::vector<float> out[4];
    float* columns[4];
    for (int batch = 0; batch < 2; ++batch)
    {
        // The buffers are cleared for each batch, so the checks after the loop see the second
        // batch alone, when the first stream is long over.
        for (int i = 0; i < 4; ++i)
            out[i].assign(64, 0.0f), columns[i] = out[i].data();
        ASSERT_TRUE(unit.process(in.controls(), kIdentity, kIdentity, 0.01f, columns)) << batch;
    }
    // The ended stream has given its supplier back although the unit itself is still sounding.
    EXPECT_EQ(shortOne.fUses, 0);
    EXPECT_EQ(longOne.fUses, 1);
    for (int n = 0; n < 64; ++n)
    {
        // Exactly zero is expected: no remainder of the ended stream may leak into its columns.
        EXPECT_EQ(out[0][size_t(n)], 0.0f);
        EXPECT_EQ(out[1][size_t(n)], 0.0f);
        EXPECT_FLOAT_EQ(out[2][size_t(n)], 0.25f);
        EXPECT_FLOAT_EQ(out[3][size_t(n)], 0.5f);
    }
}

TEST(VoiceUnits, EndedUnitStopsAtOnceOrAfterItsBandLimitTail)
{
    for (bool bandLimit : {false, true})
    {
        SCOPED_TRACE(bandLimit);
        // The 30 frames end inside the first batch. Both units share the supplier, so its use
        // count reaches zero only after both have let go.
        cVectorSupplier supplier(std::vector<float>(30, 1.0f), std::vector<float>(30, 1.0f));
        cAEVoiceMonoUnit mono;
        cAEVoiceQuadUnit quad;
        mono.reset(44100.0f);
        quad.reset(44100.0f);
        mono.start(&supplier, 1.0, 0, 1.0f, 0.5f);
        // The second stream may be absent; the quad unit then depends on the first one alone.
        quad.start(&supplier, nullptr, 1.0, 0, kIdentity, kIdentity);
        cUnitInputs in;
        std::vector<float> out(64), q[4];
        float* columns[4];
        int monoBatches = 0, quadBatches = 0;
        // A fixed number of calls, well beyond the tail, also checks that an ended unit goes on
        // returning false instead of starting again.
        for (int batch = 0; batch < 400; ++batch)
        {
            std::fill(out.begin(), out.end(), 0.0f);
            for (int i = 0; i < 4; ++i)
                q[i].assign(64, 0.0f), columns[i] = q[i].data();
            // Read before the call, since the question is what was left when the unit decided that
            // it had nothing more to play.
            const float tailBefore = mono.fLowerState;
            // A refused batch is acceptable just when the slow follower has faded below 1e-6;
            // cutting it off earlier would be heard as a step.
            if (mono.process(in.controls(bandLimit), 1.0f, 0.5f, out.data()))
                ++monoBatches;
            else
                EXPECT_LT(std::fabs(tailBefore), 1e-6f);
            if (quad.process(in.controls(bandLimit), kIdentity, kIdentity, 0.01f, columns))
                ++quadBatches;
        }
        EXPECT_EQ(supplier.fUses, 0);
        EXPECT_FALSE(mono.isSounding());
        EXPECT_FALSE(quad.isSounding());
        if (bandLimit)
        {
            // The slow follower keeps 0.99 to the power of 64, about 0.53, over a batch, so the
            // fade takes many batches but ends far before 400.
            EXPECT_GT(monoBatches, 2);
            EXPECT_LT(monoBatches, 400);
            // Both units see the same sample and corners, so they have to agree on the batch in
            // which the tail ends.
            EXPECT_EQ(quadBatches, monoBatches);
        }
        else
        {
            // Without the band limit there is no tail, so the batch that contains the end is also
            // the last.
            EXPECT_EQ(monoBatches, 1);
            EXPECT_EQ(quadBatches, 1);
        }
    }
}

// The settled, diagonal mix adds each lane times its amplitude and gain into its column, frame by
// frame in column order, also where columns share one output buffer.
TEST(VoiceUnits, ConstantMixAddsEachColumnInOrderIntoSharedBuffers)
{
    std::array<tAEFloat4, kVoiceBatchFrames> lanes;
    std::array<float, 32> amp;
    // The fixed seed repeats the same values in each run, so a failure can be reproduced.
    uint32_t seed = 3;
    auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly, which gives values from -0.5 up to but not
        // including 0.5.
        return float(seed >> 8) / float(1u << 24) - 0.5f;
    };
    for (auto& frame : lanes)
        for (int lane = 0; lane < 4; ++lane)
            frame[lane] = next();
    for (float& value : amp)
        value = 1.0f + next();
    const cAEGainMatrix m1{0.5f, 0.0f, 0.0f, 0.75f}, m2{0.25f, 0.0f, 0.0f, 2.0f};
    std::vector<float> shared(kVoiceBatchFrames), own(kVoiceBatchFrames);
    for (int n = 0; n < kVoiceBatchFrames; ++n)
        shared[size_t(n)] = next(), own[size_t(n)] = next();
    std::vector<float> expectedShared = shared, expectedOwn = own;
    // Columns 0, 1 and 3 write into one buffer and column 2 into its own. Float sums depend on
    // their order, so a kernel that finished one column before the next, or read the buffer once
    // for several columns, would give other bits.
    float* columns[4] = {shared.data(), shared.data(), own.data(), shared.data()};
    mixPlain(lanes.data(), amp.data(), m1, m2, columns);
    // The gains on the diagonals in column order; the off-diagonal entries are zero and must not
    // contribute.
    const float gains[4] = {m1.fLL, m1.fRR, m2.fLL, m2.fRR};
    for (int n = 0; n < kVoiceBatchFrames; ++n)
        for (int column = 0; column < 4; ++column)
        {
            std::vector<float>& expected = column == 2 ? expectedOwn : expectedShared;
            // The order of the products, lane times amplitude times gain, is part of the
            // expectation, since the results are compared for equality.
            expected[size_t(n)] += lanes[size_t(n)][column] * amp[size_t(n / 2)] * gains[column];
        }
    for (int n = 0; n < kVoiceBatchFrames; ++n)
    {
        ASSERT_EQ(shared[size_t(n)], expectedShared[size_t(n)]) << n;
        ASSERT_EQ(own[size_t(n)], expectedOwn[size_t(n)]) << n;
    }
}

TEST(VoiceUnits, StreamKeepsTheFramesAheadRequestedAndHoldsOneUse)
{
    const auto data = VoiceTest::noise(20000, 7);
    cVectorSupplier supplier(data, data);
    supplier.fAlign = 256;
    supplier.fChunk = 2048;
    cAEVoiceStream stream;
    stream.reset(44100.0f);
    stream.start(&supplier, 1.0, 0);
    // Starting again on the same supplier must not take a second use, or the reset at the end
    // could not bring the count back to zero.
    stream.start(&supplier, 1.0, 0);
    EXPECT_EQ(supplier.fUses, 1);

    // Frame 1000 is not a multiple of 256, so the read begins at 3 * 256 = 768.
    stream.refill(1000, 50);
    ASSERT_FALSE(supplier.fRequests.empty());
    // Reads start at the supplier's aligned position, the window with them.
    EXPECT_EQ(supplier.fRequests.front(), (VoiceTest::cRequest{1, 768, 32768}));
    EXPECT_EQ(stream.fWindowStart, 768);
    for (int32_t i = 1000; i < 1050; ++i)
        ASSERT_EQ(stream.left(i), data[size_t(i)]) << i;

    // Moving forward inside the window keeps what it has and reads on where a chunk ends.
    supplier.fRequests.clear();
    stream.refill(1500, 600);
    // The window may start off the alignment here because the frames from 1500 on are already
    // held; alignment concerns the reads, not the window.
    EXPECT_EQ(stream.fWindowStart, 1500);
    // 1792 is 7 * 256. That read ends with the chunk at 2048, short of the 2100 frames needed, so
    // a second one follows from there.
    EXPECT_EQ(supplier.fRequests, (std::vector<VoiceTest::cRequest>{{1, 1792, 32768}, {1, 2048, 32768}}));
    for (int32_t i = 1500; i < 2100; ++i)
        ASSERT_EQ(stream.right(i), data[size_t(i)]) << i;

    // A jump outside rebuilds the window.
    stream.refill(9000, 10);
    // 9000 rounded down to a multiple of 256 is 35 * 256 = 8960. Nothing held reaches that far, so
    // the window starts at the aligned read again.
    EXPECT_EQ(stream.fWindowStart, 8960);
    EXPECT_EQ(stream.left(9005), data[9005]);

    // A reset gives back the use that the stream held.
    stream.reset(44100.0f);
    EXPECT_EQ(supplier.fUses, 0);
}

// A whole ring asked from an unaligned frame: the aligned reads start the window before it, and the
// window holds what the ring holds, never frames past it. A short refill reads whole blocks up to
// the frames asked (just those where the supplier reads from any frame), and a refill moving on
// keeps those.
TEST(VoiceUnits, WindowHoldsNoMoreThanItsRingAndShortRefillsReadWholeBlocks)
{
    const auto left = VoiceTest::noise(20000, 8), right = VoiceTest::noise(20000, 9);
    cVectorSupplier supplier(left, right);
    supplier.fAlign = 64;
    supplier.fChunk = 2048;
    cAEVoiceStream stream;
    stream.reset(44100.0f);
    stream.start(&supplier, 1.0, 0);
    // Compares the whole window the stream claims to hold, not just the frames asked for, so
    // frames overwritten in the ring are noticed.
    auto holdsTheSamples = [&]() {
        for (int32_t i = stream.fWindowStart; i < stream.fWindowStart + stream.fWindowLength; ++i)
            if (stream.left(i) != left[size_t(i)] || stream.right(i) != right[size_t(i)])
                return false;
        return true;
    };
    stream.refill(1000, cAEVoiceStream::kRingFrames);
    // 1000 rounds down to 15 * 64 = 960. Those 40 extra frames in front count towards the ring, so
    // the window ends 40 frames before the end that was asked for.
    EXPECT_EQ(stream.fWindowStart, 960);
    EXPECT_EQ(stream.fWindowLength, cAEVoiceStream::kRingFrames);
    EXPECT_TRUE(holdsTheSamples());

    stream.refillShort(5000, 70);
    // 5000 rounds down to 78 * 64 = 4992, and frame 5069 is the last one needed. Two blocks of 64
    // reach to 5120, which covers it.
    EXPECT_EQ(stream.fWindowStart, 4992);
    EXPECT_EQ(stream.fWindowLength, 128);
    EXPECT_TRUE(holdsTheSamples());
    const int32_t reads = supplier.fReads;
    stream.refillShort(5050, 100);
    EXPECT_EQ(stream.fWindowStart, 5050);
    // The window held up to 5120 and the request goes to 5150, so one more block is read and the
    // end moves to 5184.
    EXPECT_EQ(stream.fWindowStart + stream.fWindowLength, 5120 + 64);
    EXPECT_EQ(supplier.fReads, reads + 1);
    EXPECT_TRUE(holdsTheSamples());

    // A supplier that reads from any frame gives just the frames asked.
    supplier.fAlign = 1;
    // 7001 is off the old alignment on purpose; with an alignment of 1 neither end of the window
    // may be rounded.
    stream.refillShort(7001, 70);
    EXPECT_EQ(stream.fWindowStart, 7001);
    EXPECT_EQ(stream.fWindowLength, 70);
    EXPECT_TRUE(holdsTheSamples());
}

// Quads whose signal chains run side by side give exactly what each gives alone, for every number
// of units a voice can put together and for filter types with one and two state-variable filters;
// so does the mono unit's chain beside them, with the quads' EQ set, its own set, or its own set
// with other bands enabled.
TEST(VoiceUnits, SignalsSideBySideEqualEachUnitAlone)
{
    cAEVoiceEQSet eq;
    const float freqs[3] = {0.01f, 0.05f, 0.2f};
    for (int band = 0; band < 12; ++band)
    {
        // Leaves bands 4 and 9 disabled, so the cascade has a gap in its middle.
        eq.fEnabled[band] = band % 5 != 4;
        eq.fGain[band] = eq.fLastGain[band] = 2.0f - float(band);
        eq.fCoefficients[band].design(cBiquadCoefficients::eKind_PeakingDb, freqs[band % 3], 0.8f, eq.fGain[band]);
    }
    cAEVoiceEQSet monoEQ = eq;
    // The same enabled bands with other coefficients: a mono signal that wrongly used the quads'
    // set would give different values.
    for (int band = 0; band < 12; ++band)
        monoEQ.fCoefficients[band].design(cBiquadCoefficients::eKind_PeakingDb, 1.5f * freqs[band % 3], 0.8f,
                                          monoEQ.fGain[band]);
    cAEVoiceEQSet otherBandsEQ = monoEQ;
    // Now the mono signal has one band fewer than the quads, so its cascade cannot simply go along
    // with theirs.
    otherBandsEQ.fEnabled[0] = 0;
    cStateVariableFilter svf[kVoiceFilterPoints];
    cOnePoleFilter onePole[kVoiceFilterPoints];
    for (int point = 0; point < kVoiceFilterPoints; ++point)
    {
        svf[point].setFrequencyAndDamping(0.02f + 0.004f * float(point), 0.6f);
        onePole[point].setCutoff(0.05f + 0.005f * float(point));
    }
    // Some neighbouring values are equal, so there are blocks where the gains change and blocks
    // where they stay.
    const float envelope[8] = {1.0f, 0.9f, 0.8f, 0.8f, 0.5f, 0.3f, 0.3f, 0.1f};
    enum eMono
    {
        eMono_None,
        eMono_SharedSet,
        eMono_OwnSet,
        eMono_OtherBands,
    };
    const char* const monoNames[] = {"no mono", "mono with the quads' set", "mono with its own set",
                                     "mono with other bands"};
    // Every vector width the processor has is checked.
    for (int bytes : {64, 32, 16})
        for (int type : {1, 21, 31})
            for (int count = 0; count <= 4; ++count)
                for (eMono mono : {eMono_None, eMono_SharedSet, eMono_OwnSet, eMono_OtherBands})
                {
                    // There is nothing to run without quads and without a mono signal.
                    if (count == 0 && mono == eMono_None)
                        continue;
                    if (useVoiceVectorBytes(bytes) != bytes)
                        continue;
                    SCOPED_TRACE(std::to_string(bytes) + "-byte vectors, type " + std::to_string(type) + ", " +
                                 std::to_string(count) + " units, " + monoNames[mono]);
                    cAEVoiceUnitControls controls;
                    controls.fEQOn = true;
                    controls.fEQEnvelope = envelope;
                    controls.fFilterOn = true;
                    controls.fFilterType = type;
                    controls.fDrive = 0.4f;
                    controls.fSvfPoints = svf;
                    controls.fOnePolePoints = onePole;
                    controls.fFramesPerPoint = 4;
                    // Running the chain moves the gains and coefficients of a set, so both sides
                    // work on copies made from the same state.
                    cAEVoiceEQSet eqTogether = eq, eqAlone = eq;
                    cAEVoiceEQSet monoTogether = mono == eMono_OtherBands ? otherBandsEQ : monoEQ;
                    cAEVoiceEQSet monoAlone = monoTogether;
                    // Made anew for each combination, so both sides start from the same fresh
                    // filter memories.
                    std::vector<cAEVoiceQuadUnit> together(static_cast<size_t>(count)), alone(static_cast<size_t>(count));
                    cAEVoiceMonoUnit monoUnitTogether, monoUnitAlone;
                    std::vector<std::array<tAEFloat4, kVoiceBatchFrames>> lanesTogether(static_cast<size_t>(count)),
                        lanesAlone;
                    std::array<float, kVoiceBatchFrames> monoValuesTogether, monoValuesAlone;
                    uint32_t seed = 7;
                    auto next = [&seed]() {
                        seed = seed * 1664525u + 1013904223u;
                        return float(seed >> 8) / float(1u << 24) - 0.5f;
                    };
                    for (auto& lanes : lanesTogether)
                        for (auto& frame : lanes)
                            for (int lane = 0; lane < 4; ++lane)
                                frame[lane] = next();
                    for (float& value : monoValuesTogether)
                        value = next();
                    // The input is copied, not drawn a second time; the generator would have moved
                    // on.
                    lanesAlone = lanesTogether;
                    monoValuesAlone = monoValuesTogether;
                    // The chain works in place and the buffers are not refilled, so the output of
                    // one batch is the input of the next and a difference would carry on.
                    for (int batch = 0; batch < 3; ++batch)
                    {
                        cAEVoiceQuadUnit* units[4];
                        tAEFloat4* lanes[4];
                        for (int u = 0; u < count; ++u)
                        {
                            units[u] = &together[size_t(u)];
                            lanes[u] = lanesTogether[size_t(u)].data();
                        }
                        cAEVoiceQuadUnit::cMonoSignal monoSignal;
                        monoSignal.fUnit = &monoUnitTogether;
                        monoSignal.fValues = monoValuesTogether.data();
                        // In the shared case the mono signal points at the very set the quads use,
                        // not at an equal copy, so the gains of that set must be moved for both
                        // together.
                        monoSignal.fEQ = mono == eMono_SharedSet ? &eqTogether : &monoTogether;
                        controls.fEQ = &eqTogether;
                        cAEVoiceQuadUnit::runSignals(units, lanes, count, controls,
                                                     mono == eMono_None ? nullptr : &monoSignal);

                        if (mono != eMono_None)
                        {
                            // The same choice on the side that runs alone. With the shared set,
                            // the mono unit and then each quad run through it in turn within a
                            // batch, and the order must leave no trace in the results.
                            controls.fEQ = mono == eMono_SharedSet ? &eqAlone : &monoAlone;
                            monoUnitAlone.runSignal(monoValuesAlone.data(), controls);
                        }
                        controls.fEQ = &eqAlone;
                        for (int u = 0; u < count; ++u)
                        {
                            cAEVoiceQuadUnit* unit = &alone[size_t(u)];
                            tAEFloat4* unitLanes = lanesAlone[size_t(u)].data();
                            // One unit per call and no mono signal: the plain run that the
                            // combined one is measured against.
                            cAEVoiceQuadUnit::runSignals(&unit, &unitLanes, 1, controls);
                        }
                        for (int u = 0; u < count; ++u)
                            for (int n = 0; n < kVoiceBatchFrames; ++n)
                                for (int lane = 0; lane < 4; ++lane)
                                    ASSERT_EQ(lanesTogether[size_t(u)][size_t(n)][lane],
                                              lanesAlone[size_t(u)][size_t(n)][lane])
                                        << "unit " << u << " frame " << n << " lane " << lane << " batch " << batch;
                        if (mono != eMono_None)
                        {
                            for (int n = 0; n < kVoiceBatchFrames; ++n)
                                ASSERT_EQ(monoValuesTogether[size_t(n)], monoValuesAlone[size_t(n)])
                                    << "mono frame " << n << " batch " << batch;
                        }
                    }
                }
    useVoiceVectorBytes(64);
}

// The EQ cascade two bands at a time gives exactly what band after band gives: outputs, memories
// and the coefficients the envelope brought, for random band sets (odd and even counts), gains,
// envelopes and inputs, with one coefficient set and with two side by side.
TEST(VoiceUnits, PairedEQCascadeEqualsBandByBand)
{
    cRandomEQ random;
    auto next = [&random]() { return random.next(); };
    auto randomSet = [&random]() { return random.set(); };
    // Two slots of four lanes, the shape used when two quads run through the EQ together.
    typedef tAEFloatParts<2> tTwoSlots;
    for (int round = 0; round < 40; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        cAEVoiceEQSet set = randomSet(), second = randomSet();
        // Sets side by side share one sequence of bands, so the second takes over the first one's
        // enabled bands and keeps its own gains and coefficients.
        std::memcpy(second.fEnabled, set.fEnabled, sizeof(set.fEnabled));
        float envelope[8];
        random.envelope(envelope);
        std::array<tTwoSlots, kVoiceBatchFrames> input;
        cAEFilterState<tTwoSlots> memories;
        for (auto& frame : input)
            for (auto& part : frame.fPart)
                for (int lane = 0; lane < 4; ++lane)
                    part[lane] = 2.0f * next() - 1.0f;
        // Memories that do not start at zero make the first frames depend on both past inputs and
        // outputs, so a swapped memory shows at once.
        for (auto& band : memories.fEQ)
            for (tTwoSlots* value : {&band.fX1, &band.fX2, &band.fY1, &band.fY2})
                for (auto& part : value->fPart)
                    for (int lane = 0; lane < 4; ++lane)
                        part[lane] = next() - 0.5f;

        // One set: four lanes, and one lane.
        {
            // The mono runs further down get their own copies too, because each run moves the
            // gains of the set it is given.
            cAEVoiceEQSet pairedSet = set, bandSet = set;
            std::array<tAEFloat4, kVoiceBatchFrames> paired, byBand;
            std::array<float, kVoiceBatchFrames> pairedMono, byBandMono;
            for (int n = 0; n < kVoiceBatchFrames; ++n)
            {
                // Slot 0 supplies the four-lane signal and one lane of slot 1 the single-lane
                // signal, so the two do not test the same numbers.
                paired[size_t(n)] = byBand[size_t(n)] = input[size_t(n)].fPart[0];
                pairedMono[size_t(n)] = byBandMono[size_t(n)] = input[size_t(n)].fPart[1][0];
            }
            cAEFilterState<tAEFloat4> pairedMemories, bandMemories;
            cAEFilterState<float> pairedMonoMemories, bandMonoMemories;
            for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
            {
                // The memories are picked from the same slot and lane as the signals.
                const auto& from = memories.fEQ[band];
                pairedMemories.fEQ[band] = bandMemories.fEQ[band] = {from.fX1.fPart[0], from.fX2.fPart[0],
                                                                    from.fY1.fPart[0], from.fY2.fPart[0]};
                pairedMonoMemories.fEQ[band] = bandMonoMemories.fEQ[band] = {
                    from.fX1.fPart[1][0], from.fX2.fPart[1][0], from.fY1.fPart[1][0], from.fY2.fPart[1][0]};
            }
            cAEVoiceEQSet pairedMonoSet = set, bandMonoSet = set;
            runVoiceEQ<eAEEQSchedule::eBandPairs>(paired.data(), pairedMemories, pairedSet, envelope);
            runVoiceEQ<eAEEQSchedule::eBandByBand>(byBand.data(), bandMemories, bandSet, envelope);
            runVoiceEQ<eAEEQSchedule::eBandPairs>(pairedMono.data(), pairedMonoMemories, pairedMonoSet, envelope);
            runVoiceEQ<eAEEQSchedule::eBandByBand>(byBandMono.data(), bandMonoMemories, bandMonoSet, envelope);
            for (int n = 0; n < kVoiceBatchFrames; ++n)
            {
                ASSERT_EQ(pairedMono[size_t(n)], byBandMono[size_t(n)]) << "frame " << n;
                for (int lane = 0; lane < 4; ++lane)
                    ASSERT_EQ(paired[size_t(n)][lane], byBand[size_t(n)][lane]) << "frame " << n << " lane " << lane;
            }
            for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
            {
                const auto& a = pairedMemories.fEQ[band];
                const auto& b = bandMemories.fEQ[band];
                for (int lane = 0; lane < 4; ++lane)
                    ASSERT_TRUE(a.fX1[lane] == b.fX1[lane] && a.fX2[lane] == b.fX2[lane] && a.fY1[lane] == b.fY1[lane] &&
                                a.fY2[lane] == b.fY2[lane])
                        << "band " << band;
                const auto& c = pairedMonoMemories.fEQ[band];
                const auto& d = bandMonoMemories.fEQ[band];
                ASSERT_TRUE(c.fX1 == d.fX1 && c.fX2 == d.fX2 && c.fY1 == d.fY1 && c.fY2 == d.fY2) << "band " << band;
            }
            // Besides the signals, the sets must end alike, or the next batch would start from
            // other gains.
            EXPECT_TRUE(sameSets(pairedSet, bandSet));
        }

        // Two sets side by side, slot 0 following the first and slot 1 the second.
        {
            cAEVoiceEQSet pairedSets[2] = {set, second}, bandSets[2] = {set, second};
            cAEVoiceEQSet* const paired[2] = {&pairedSets[0], &pairedSets[1]};
            cAEVoiceEQSet* const byBand[2] = {&bandSets[0], &bandSets[1]};
            // Maps each slot to the index of the set it follows.
            const int slotSet[2] = {0, 1};
            std::array<tTwoSlots, kVoiceBatchFrames> pairedValues = input, bandValues = input;
            cAEFilterState<tTwoSlots> pairedMemories = memories, bandMemories = memories;
            runVoiceEQ<eAEEQSchedule::eBandPairs>(pairedValues.data(), pairedMemories, paired, slotSet, envelope);
            runVoiceEQ<eAEEQSchedule::eBandByBand>(bandValues.data(), bandMemories, byBand, slotSet, envelope);
            for (int n = 0; n < kVoiceBatchFrames; ++n)
                for (int part = 0; part < 2; ++part)
                    for (int lane = 0; lane < 4; ++lane)
                        ASSERT_EQ(pairedValues[size_t(n)].fPart[part][lane], bandValues[size_t(n)].fPart[part][lane])
                            << "frame " << n << " slot " << part << " lane " << lane;
            // Compares the bytes of the whole state, which is stricter than ==: it also tells 0
            // from -0.
            ASSERT_EQ(std::memcmp(&pairedMemories, &bandMemories, sizeof(pairedMemories)), 0);
            EXPECT_TRUE(sameSets(pairedSets[0], bandSets[0]));
            EXPECT_TRUE(sameSets(pairedSets[1], bandSets[1]));
        }
    }
}

// One lane's cascade with its bands as the lanes of a vector gives exactly what band after band
// gives: outputs, memories and coefficients, for random sets (every count of enabled bands, none
// included), memories, envelopes and inputs, over batches that follow one another.
TEST(VoiceUnits, BandLanesEQEqualsBandByBand)
{
    if (!voiceEQBandLanesAvailable())
        GTEST_SKIP() << "the processor has no 64-byte vectors";
    cRandomEQ random;
    for (int round = 0; round < 60; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        cAEVoiceEQSet lanesSet = random.set();
        // The first rounds enable just the first bands, as many as the round's number, so each
        // count from none to kBands is certain to occur. Later rounds keep their random choice.
        if (round <= cAEVoiceEQSet::kBands)
            for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
                lanesSet.fEnabled[band] = band < round;
        cAEVoiceEQSet bandSet = lanesSet;
        cAEFilterState<float> lanesMemories, bandMemories;
        for (auto& band : lanesMemories.fEQ)
            for (float* value : {&band.fX1, &band.fX2, &band.fY1, &band.fY2})
                *value = random.next() - 0.5f;
        // Both sides start from the same memories, and from then on each keeps its own over the
        // three batches.
        bandMemories = lanesMemories;
        for (int batch = 0; batch < 3; ++batch)
        {
            // The envelope is new for each batch while the set is carried on, so the first block
            // has to move the gains from where the last batch left them.
            float envelope[8];
            random.envelope(envelope);
            std::array<float, kVoiceBatchFrames> lanes, byBand;
            for (float& value : lanes)
                value = 2.0f * random.next() - 1.0f;
            byBand = lanes;
            runVoiceEQBandLanes(lanes.data(), lanesMemories, lanesSet, envelope);
            runVoiceEQ<eAEEQSchedule::eBandByBand>(byBand.data(), bandMemories, bandSet, envelope);
            for (int n = 0; n < kVoiceBatchFrames; ++n)
                ASSERT_EQ(lanes[size_t(n)], byBand[size_t(n)]) << "batch " << batch << " frame " << n;
            // Checked after each batch, so a wrong memory is reported before it has spread into
            // the next batch's output.
            ASSERT_EQ(std::memcmp(&lanesMemories, &bandMemories, sizeof(lanesMemories)), 0) << "batch " << batch;
            ASSERT_TRUE(sameSets(lanesSet, bandSet)) << "batch " << batch;
        }
    }
}

namespace
{
    // What one voice brings to the side-by-side test of several voices (copyable, so two voices can
    // start from the same values).
    struct cGroupVoiceSetup
    {
        // The mono signal uses the second set just where fOwnMonoSet is true; otherwise it goes
        // through the quads' set.
        cAEVoiceEQSet fQuadEQ, fMonoEQ;
        float fEnvelope[8];
        cStateVariableFilter fSvf[kVoiceFilterPoints];
        cOnePoleFilter fOnePole[kVoiceFilterPoints];
        // Its pointers are left unset here. They are filled in by cGroupVoice::signals(), since a
        // copied setup would otherwise point into the one it was copied from.
        cAEVoiceUnitControls fControls;
        // Number of quad units in use, from 0 to 4; the arrays are sized for four and the rest is
        // ignored.
        int fCount = 0;
        std::array<std::array<tAEFloat4, kVoiceBatchFrames>, 4> fLanes;
        std::array<float, kVoiceBatchFrames> fMonoValues;
        bool fMono = false;
        bool fOwnMonoSet = false;
    };

    // A voice's units running on a setup.
    struct cGroupVoice
    {
        cGroupVoiceSetup fSetup;
        cAEVoiceQuadUnit fUnits[4];
        cAEVoiceMonoUnit fMonoUnit;
        // The pointer arrays are members because the arguments returned by signals() refer to them
        // and are used after it has returned.
        cAEVoiceQuadUnit* fUnitPointers[4];
        tAEFloat4* fLanePointers[4];
        cAEVoiceQuadUnit::cMonoSignal fMonoSignal;

        // The arguments of runSignals, pointing into this voice.
        cAEVoiceQuadUnit::cVoiceSignals signals()
        {
            cGroupVoiceSetup& s = fSetup;
            for (int u = 0; u < s.fCount; ++u)
            {
                fUnitPointers[u] = &fUnits[u];
                fLanePointers[u] = s.fLanes[size_t(u)].data();
            }
            // Set on each call and from this object's own setup, so they are right after the setup
            // has been assigned. Moving the voice afterwards makes the returned arguments invalid.
            s.fControls.fEQ = &s.fQuadEQ;
            s.fControls.fEQEnvelope = s.fEnvelope;
            s.fControls.fSvfPoints = s.fSvf;
            s.fControls.fOnePolePoints = s.fOnePole;
            fMonoSignal.fUnit = &fMonoUnit;
            fMonoSignal.fValues = s.fMonoValues.data();
            fMonoSignal.fEQ = s.fOwnMonoSet ? &s.fMonoEQ : &s.fQuadEQ;
            // A null mono signal tells the chain that this voice has quads alone.
            return {fUnitPointers, fLanePointers, s.fCount, &s.fControls, s.fMono ? &fMonoSignal : nullptr};
        }
    };

    // Byte comparison, so even a zero with another sign counts as a difference.
    bool sameBytes(const void* iA, const void* iB, size_t iBytes) { return std::memcmp(iA, iB, iBytes) == 0; }
}

// Two or three voices' chains side by side give each voice's own results bit for bit: lanes, mono
// values, filter and EQ memories and the coefficients the envelopes brought, with voices whose
// unit counts, mono units and memories differ, and whose filter points, EQ gains and envelopes
// are alike or differ, some holding one value over each batch.
TEST(VoiceUnits, SignalsOfSeveralVoicesEqualEachVoiceAlone)
{
    // Voices run side by side only in 32- and 64-byte vectors; elsewhere both sides would be the
    // same code.
    if (useVoiceVectorBytes(64) < 32)
        GTEST_SKIP() << "the processor has no 32-byte vectors";
    for (int bytes : {64, 32})
    {
        if (useVoiceVectorBytes(bytes) != bytes)
            continue;
        SCOPED_TRACE(std::to_string(bytes) + "-byte vectors");
        cRandomEQ random;
        auto next = [&random]() { return random.next(); };
        for (int round = 0; round < 60; ++round)
        {
            // Two-filter, one-filter and one-pole types, and with 7 a type for which the scalar
            // reference has no case.
            const int types[] = {1, 0, 3, 21, 25, 31, 30, 7};
            const int type = types[round % 8];
            const int voices = 2 + round % 2;
            // The two periods of 5 and 7 rounds meet in round 34, which runs with both EQ and
            // filter off.
            const bool eqOn = round % 5 != 4, filterOn = round % 7 != 6;
            const float drive = round % 3 == 0 ? 0.0f : 0.4f;
            const int framesPerPoint = round % 4 == 3 ? 8 : 2;
            // A flat envelope lets the voices follow the first block of a batch alone.
            const bool flat = round % 4 == 1;
            auto envelope = [&random, flat](float* oEnvelope) {
                // The random values are drawn in either case, so a flat envelope does not shift
                // the numbers the rest of the round gets.
                random.envelope(oEnvelope);
                if (flat)
                    std::fill(oEnvelope + 1, oEnvelope + 8, oEnvelope[0]);
            };
            SCOPED_TRACE("round " + std::to_string(round) + ", type " + std::to_string(type) + ", " +
                         std::to_string(voices) + " voices");
            // One choice of bands for the round, copied into the quad and mono sets of each voice
            // below.
            const cAEVoiceEQSet bands = random.set();
            std::vector<cGroupVoiceSetup> setups(static_cast<size_t>(voices));
            for (cGroupVoiceSetup& setup : setups)
            {
                setup.fQuadEQ = random.set();
                setup.fMonoEQ = random.set();
                std::memcpy(setup.fQuadEQ.fEnabled, bands.fEnabled, sizeof(bands.fEnabled));
                std::memcpy(setup.fMonoEQ.fEnabled, bands.fEnabled, sizeof(bands.fEnabled));
                // Now and then a mono set differs from the quads in its first band, so it cannot
                // go along with their cascade.
                if (next() < 0.2f)
                    setup.fMonoEQ.fEnabled[0] = !setup.fMonoEQ.fEnabled[0];
                envelope(setup.fEnvelope);
                const bool samePoints = next() < 0.3f;
                for (int point = 0; point < kVoiceFilterPoints; ++point)
                {
                    // Without the shift the points are the same in each voice that draws this;
                    // otherwise each point is moved a little.
                    const float shift = samePoints ? 0.0f : 0.01f * next();
                    setup.fSvf[point].setFrequencyAndDamping(0.02f + 0.004f * float(point) + shift, 0.6f);
                    setup.fOnePole[point].setCutoff(0.05f + 0.005f * float(point) + shift);
                }
                cAEVoiceUnitControls& c = setup.fControls;
                c.fEQOn = eqOn;
                c.fFilterOn = filterOn;
                c.fFilterType = type;
                c.fDrive = drive;
                c.fFramesPerPoint = framesPerPoint;
                // The remainder keeps the count within the four units should the product come out
                // as 5.
                setup.fCount = int(next() * 5.0f) % 5;
                for (auto& lanes : setup.fLanes)
                    for (auto& frame : lanes)
                        for (int lane = 0; lane < 4; ++lane)
                            frame[lane] = 2.0f * next() - 1.0f;
                // A voice without quads always gets a mono signal, so no voice is empty.
                setup.fMono = setup.fCount == 0 || next() < 0.7f;
                setup.fOwnMonoSet = next() < 0.5f;
                for (float& value : setup.fMonoValues)
                    value = 2.0f * next() - 1.0f;
            }
            // Most rounds give the voices one set of coefficients (what lets them run together); the
            // others keep each voice's own.
            const bool alike = round % 3 != 2;
            if (alike)
                for (size_t v = 1; v < setups.size(); ++v)
                {
                    // Copies what decides the coefficients. Unit counts, mono flags and input
                    // samples stay different, so mixing up the voices would still show.
                    setups[v].fQuadEQ = setups[0].fQuadEQ;
                    setups[v].fMonoEQ = setups[0].fMonoEQ;
                    std::memcpy(setups[v].fEnvelope, setups[0].fEnvelope, sizeof(setups[0].fEnvelope));
                    std::memcpy(setups[v].fSvf, setups[0].fSvf, sizeof(setups[0].fSvf));
                    std::memcpy(setups[v].fOnePole, setups[0].fOnePole, sizeof(setups[0].fOnePole));
                }
            // Both vectors get their final size at once; signals() hands out addresses inside the
            // elements, which must not move during a batch.
            std::vector<cGroupVoice> together(setups.size()), alone(setups.size());
            for (size_t v = 0; v < setups.size(); ++v)
                together[v].fSetup = alone[v].fSetup = setups[v];
            for (int batch = 0; batch < 3; ++batch)
            {
                std::vector<cAEVoiceQuadUnit::cVoiceSignals> signals;
                for (cGroupVoice& voice : together)
                    signals.push_back(voice.signals());
                // Running the voices together requires matching settings. The controls of the
                // voices were filled with the same flags, type, drive and spacing, so a false here
                // would mean the test no longer reaches the shared path.
                ASSERT_TRUE(cAEVoiceQuadUnit::shareSignalSettings(*signals[0].fControls, *signals[1].fControls));
                cAEVoiceQuadUnit::runVoiceSignals(signals.data(), int(signals.size()));
                for (cGroupVoice& voice : alone)
                {
                    const cAEVoiceQuadUnit::cVoiceSignals one = voice.signals();
                    cAEVoiceQuadUnit::runSignals(one.fUnits, one.fLanes, one.fCount, *one.fControls, one.fMono);
                }
                for (size_t v = 0; v < together.size(); ++v)
                {
                    const cGroupVoice& a = together[v];
                    const cGroupVoice& b = alone[v];
                    // Units beyond the voice's count are not run and are not compared.
                    for (int u = 0; u < a.fSetup.fCount; ++u)
                    {
                        ASSERT_TRUE(sameBytes(&a.fSetup.fLanes[size_t(u)], &b.fSetup.fLanes[size_t(u)],
                                              sizeof(a.fSetup.fLanes[0])))
                            << "voice " << v << " unit " << u << " batch " << batch;
                        ASSERT_TRUE(sameBytes(&a.fUnits[u].fFilter, &b.fUnits[u].fFilter, sizeof(a.fUnits[u].fFilter)))
                            << "voice " << v << " unit " << u << " memories, batch " << batch;
                    }
                    // Also compared where the voice has no mono signal: its values must then have
                    // been left as they were.
                    ASSERT_TRUE(sameBytes(&a.fSetup.fMonoValues, &b.fSetup.fMonoValues, sizeof(a.fSetup.fMonoValues)))
                        << "voice " << v << " mono, batch " << batch;
                    ASSERT_TRUE(sameBytes(&a.fMonoUnit.fFilter, &b.fMonoUnit.fFilter, sizeof(a.fMonoUnit.fFilter)))
                        << "voice " << v << " mono memories, batch " << batch;
                    ASSERT_TRUE(sameSets(a.fSetup.fQuadEQ, b.fSetup.fQuadEQ)) << "voice " << v << " batch " << batch;
                    ASSERT_TRUE(sameSets(a.fSetup.fMonoEQ, b.fSetup.fMonoEQ)) << "voice " << v << " batch " << batch;
                }
                for (size_t v = 0; v < together.size(); ++v)
                {
                    // Voice 0 draws its new envelope first and the voices after it copy that one,
                    // so voices that started alike stay alike in the following batches.
                    if (alike && v > 0)
                        std::memcpy(together[v].fSetup.fEnvelope, together[0].fSetup.fEnvelope, sizeof(float) * 8);
                    else
                        envelope(together[v].fSetup.fEnvelope);
                    // Both sides have to get the same envelope; drawing again would give the lone
                    // voices another one.
                    std::memcpy(alone[v].fSetup.fEnvelope, together[v].fSetup.fEnvelope, sizeof(float) * 8);
                }
            }
        }
    }
    // Puts back the widest setting for the tests that run after this one.
    useVoiceVectorBytes(64);
}
