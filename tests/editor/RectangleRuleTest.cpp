// The rectangle rule between window pixels, GUI units and buffer pixels.

#include "tavrin/host/RectangleRule.h"

#include <gtest/gtest.h>

// Runs scaleRectangle over a table of x, y, width and height: at 1.5 the span 10 to 20 scales to
// 15 to 30 and widens to 14 to 31, while at scale 1 a span of 190 to 210 is cut at the limit 200,
// leaving width 10.
TEST(RectangleRule, WholeScalesAreExactOthersWidenAndAllAreClamped)
{
    const struct
    {
        cIntRect fIn;
        float fScale;
        int32_t fLimitW, fLimitH;
        cIntRect fOut;
    } cases[] = {
        {{1, 1, 2, 2}, 1.5f, 300, 150, {0, 0, 5, 5}},
        {{0, 0, 200, 100}, 1.0f, 200, 100, {0, 0, 200, 100}},
        {{10, 20, 30, 40}, 2.0f, 1000, 1000, {20, 40, 60, 80}},
        {{190, 90, 20, 20}, 1.0f, 200, 100, {190, 90, 10, 10}},
        {{10, 10, 10, 10}, 1.5f, 1000, 1000, {14, 14, 17, 17}},
        {{0, 0, 300, 150}, 1.0f / 1.5f, 200, 100, {0, 0, 200, 100}},
    };
    for (const auto& test : cases)
        EXPECT_EQ(test.fOut, scaleRectangle(test.fIn, test.fScale, test.fScale, test.fLimitW, test.fLimitH))
            << test.fIn.fX << "," << test.fIn.fY << " at " << test.fScale;
}
