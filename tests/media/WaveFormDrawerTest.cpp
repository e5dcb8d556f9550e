// The waveform drawer's level pyramid: level counts and lengths, the per-point extremes over the
// channels, and the levels a point list below two points leaves in place.

#include "tavrin/gui/draw/WaveFormDrawer.h"

#include <gtest/gtest.h>

namespace
{
    std::vector<size_t> levelLengths(const cWaveFormDrawer& iDrawer)
    {
        std::vector<size_t> lengths;
        for (const cWaveFormDrawer::cLevel& level : iDrawer.getLevels())
        {
            EXPECT_EQ(level.fMin.size(), level.fMax.size());
            lengths.push_back(level.fMin.size());
        }
        return lengths;
    }
}

TEST(WaveFormDrawer, LevelsHalveWithACopyOfTheLastEntry)
{
    struct cCase
    {
        size_t fPoints;
        std::vector<size_t> fLengths;
    };
    const cCase cases[] = {
        {1024, {1024, 513, 257, 129, 65, 33, 17, 9, 5, 3}},
        {3, {3, 2}},
        {2, {2}},
        {1025, {1025, 513, 257, 129, 65, 33, 17, 9, 5, 3, 2}},
    };
    for (const cCase& test : cases)
    {
        SCOPED_TRACE(test.fPoints);
        cWaveFormDrawer drawer;
        std::vector<float> points(test.fPoints);
        for (size_t i = 0; i < points.size(); ++i)
            points[i] = float(i % 7) / 7.0f;
        drawer.setPoints(1, points);
        EXPECT_EQ(levelLengths(drawer), test.fLengths);
    }

    cWaveFormDrawer drawer;
    drawer.setPoints(1, {0.1f, -0.7f, 0.3f});
    const auto& levels = drawer.getLevels();
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[1].fMin, (std::vector<float>{-0.7f, -0.7f}));
    EXPECT_EQ(levels[1].fMax, (std::vector<float>{0.1f, 0.1f}));
}

TEST(WaveFormDrawer, LevelZeroTakesTheExtremesOverTheChannels)
{
    cWaveFormDrawer drawer;
    drawer.setPoints(2, {0.2f, -0.5f, /**/ 0.4f, 0.1f});
    ASSERT_EQ(drawer.getLevels().size(), 1u);
    EXPECT_EQ(drawer.getLevels()[0].fMin, (std::vector<float>{0.2f, -0.5f}));
    EXPECT_EQ(drawer.getLevels()[0].fMax, (std::vector<float>{0.4f, 0.1f}));
    EXPECT_EQ(drawer.getPointCount(), 2u);
}

TEST(WaveFormDrawer, FewerThanTwoPointsKeepThePreviousLevels)
{
    cWaveFormDrawer drawer;
    drawer.setPoints(1, {0.5f});
    EXPECT_TRUE(drawer.getLevels().empty());
    drawer.setPoints(1, std::vector<float>(16, 0.25f));
    drawer.setPoints(1, {0.9f});
    EXPECT_EQ(drawer.getPointCount(), 1u);
    EXPECT_EQ(drawer.getPoints(), std::vector<float>{0.9f});
    EXPECT_EQ(levelLengths(drawer), (std::vector<size_t>{16, 9, 5, 3}));
    drawer.setPoints(1, {});
    EXPECT_EQ(drawer.getPointCount(), 0u);
    EXPECT_EQ(drawer.getLevels().size(), 4u);
}
