// The delay and reverb graph: its noise table, tail, taps and the drawn curve.

#include "DrawTestSupport.h"
#include "GraphicsTestSupport.h"

#include "platform/common/NumericUtils.h"
#include "tavrin/gui/draw/DelerbGraph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace DrawTest;

namespace
{
    // q1 .. q16: box, balance, delay, feedback, odd offset, pre-delay, size, decay, variation, colours.
    std::vector<float> operands(float iWidth, float iHeight, float iBalance, float iDelay, float iFeedback)
    {
        return {0, 0, iWidth, iHeight, iBalance, iDelay, iFeedback, 0.5f, 0.3f, 0.5f, 0.4f, 1,
                0x3060C0, 0.6f, 0xFFFFFF, 1};
    }

    int rightmostInkedColumn(const sdCanvas& iCanvas)
    {
        int right = -1;
        for (int y = 0; y < iCanvas.getPixelHeight(); ++y)
            for (int x = 0; x < iCanvas.getPixelWidth(); ++x)
                if (pixel(iCanvas, x, y) != 0xFF000000u)
                    right = std::max(right, x);
        return right;
    }
}

TEST(Delerb, NoiseTableFollowsTheSeededGenerator)
{
    cDelerbGraph graph;
    graph.init();
    const auto& table = graph.getNoiseTable();
    for (int j = 0; j < 15; ++j)
        EXPECT_EQ(table[size_t(j)], 0.0f);
    // The C run time's generator from seed 666, step by step.
    uint32_t state = 666;
    for (int j = 15; j < 500; ++j)
    {
        state = state * 214013u + 2531011u;
        const int r = int((state >> 16) & 0x7FFF);
        ASSERT_FLOAT_EQ(table[size_t(j)], float(r % 20001) / 20000.0f - 0.5f) << j;
    }
    // Each smoother row starts as a copy of the row before and ends in zeros.
    for (int r = 1; r < 6; ++r)
    {
        const int half = 5 * r / 2;
        for (int j = 0; j < half; ++j)
            EXPECT_EQ(table[size_t(500 * r + j)], table[size_t(500 * (r - 1) + j)]);
        for (int j = 500 - half; j < 500; ++j)
            EXPECT_EQ(table[size_t(500 * r + j)], 0.0f);
        EXPECT_NE(table[size_t(500 * r + 250)], 0.0f);
    }
}

TEST(Delerb, DrawnWidthFollowsTheBoxWidth)
{
    struct cCase
    {
        float width;
        int points, rightmost;
    };
    // n = min(q3, 499) points, D = n - 8 drawn columns starting at q1 + 4.
    for (const cCase c : {cCase{600, 499, 4 + 491 - 1}, cCase{100, 100, 4 + 92 - 1}})
    {
        cDelerbGraph graph;
        sdCanvas canvas;
        makeCanvas(canvas, 620, 60);
        const std::vector<float> ops = operands(c.width, 60, 0.5f, 0.5f, 0.5f);
        graph.draw(canvas, ops.data(), ops.size());
        EXPECT_EQ(rightmostInkedColumn(canvas), c.rightmost) << c.width;
        EXPECT_NE(graph.getTailShape()[size_t(c.points - 30)], 0.0f);
    }
}

TEST(Delerb, BalanceSelectsTapsOrTail)
{
    // Balance 1: only the tail of tap 0 at pixel 10, at amplitude 1: the curve is the tail shape.
    cDelerbGraph tail;
    sdCanvas canvas;
    makeCanvas(canvas, 300, 120);
    std::vector<float> ops = operands(300, 120, 1.0f, 0.5f, 0.7f);
    tail.draw(canvas, ops.data(), ops.size());
    for (int j = 0; j < 10; ++j)
        EXPECT_EQ(tail.getCurve()[size_t(j)], 0.0f);
    for (int j = 10; j < 300; ++j)
        ASSERT_NEAR(tail.getCurve()[size_t(j)], tail.getTailShape()[size_t(j - 10)], 1e-5) << j;

    // Balance 0 at delay 0: taps every 4 pixels from pixel 10, feedback q7 squared, no tails.
    cDelerbGraph taps;
    ops = operands(300, 120, 0.0f, 0.0f, 0.5f);
    taps.draw(canvas, ops.data(), ops.size());
    const auto& curve = taps.getCurve();
    EXPECT_NEAR(curve[14], 0.9, 1e-5);
    EXPECT_NEAR(curve[13], 0.9, 1e-5);
    EXPECT_NEAR(curve[18], 0.9 * 0.25, 1e-5);
    EXPECT_NEAR(curve[22], 0.9 * 0.25 * 0.25, 1e-5);
    EXPECT_EQ(curve[11], 0.0f);
    EXPECT_NEAR(curve[15], 0.0, 1e-5);
    EXPECT_EQ(curve[16], 0.0f);
}

TEST(Delerb, LevelsAtOrAboveOneStayFiniteAndBelowTheTop)
{
    // A negative balance makes the taps' impulses 1.8 and the tail of tap 0 negative; an odd offset
    // below -0.5 puts tap 1 before the curve's start.
    for (float oddOffset : {0.5f, -3.0f})
    {
        cDelerbGraph graph;
        sdCanvas canvas;
        makeCanvas(canvas, 300, 120);
        std::vector<float> ops = operands(300, 120, -0.5f, 1.0f, 1.0f);
        ops[7] = oddOffset;
        ops[10] = 1e-6f;
        graph.draw(canvas, ops.data(), ops.size());
        for (int j = 0; j < 300; ++j)
        {
            ASSERT_TRUE(std::isfinite(graph.getCurve()[size_t(j)])) << j;
            ASSERT_LT(graph.getCurve()[size_t(j)], 1 / 0.7f) << j;
        }
        if (oddOffset > 0)
        {
            EXPECT_GT(graph.getCurve()[170], 1.42f);
        }
    }
}

TEST(Delerb, GoldenGraph)
{
    cDelerbGraph graph;
    sdCanvas canvas;
    makeCanvas(canvas, 300, 120);
    const std::vector<float> ops = {10, 5, 290, 110, 0.45f, 0.35f, 0.6f, 0.42f, 0.3f, 0.55f, 0.5f, 2,
                                    0x3060C0, 0.6f, 0xE0E0FF, 1};
    graph.draw(canvas, ops.data(), ops.size());
    QVR::Test::expectMatchesGolden(canvas, "delerb", 0);
    EXPECT_EQ(sha256Hex(canvas), "38b6b21c5feea3068f991dff51e7fdb7fd0d110a905e98d556162d0a0e567f6e");

    // The same operands again, after someone else used this thread's generator: the same pixels.
    teqSrand(1);
    teqRand();
    sdCanvas again;
    makeCanvas(again, 300, 120);
    graph.draw(again, ops.data(), ops.size());
    EXPECT_EQ(snapshot(again), snapshot(canvas));
    cDelerbGraph fresh;
    sdCanvas third;
    makeCanvas(third, 300, 120);
    fresh.draw(third, ops.data(), ops.size());
    EXPECT_EQ(snapshot(third), snapshot(canvas));
}

TEST(Delerb, DegenerateBoxesDrawNothing)
{
    for (float width : {-50.0f, 0.0f, 5.0f, NAN})
    {
        cDelerbGraph graph;
        sdCanvas canvas;
        makeCanvas(canvas, 100, 60);
        const std::vector<float> ops = operands(width, 60, 0.5f, 0.5f, 0.5f);
        graph.draw(canvas, ops.data(), ops.size());
        EXPECT_EQ(countInked(canvas), 0) << width;
    }
    cDelerbGraph graph;
    sdCanvas canvas;
    makeCanvas(canvas, 100, 60);
    const std::vector<float> flat = operands(100, 8, 0.5f, 0.5f, 0.5f);
    graph.draw(canvas, flat.data(), flat.size());
    EXPECT_EQ(countInked(canvas), 0);
}
