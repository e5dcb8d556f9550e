// The CPU rescaler: its tables, and its output against a plain bilinear reference that has no
// tables and no row caches, so a cache or clamping fault shows as a pixel difference.

#include "BilinearReference.h"

#include "tavrin/host/CPURescaler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
    // An opaque pattern whose colours change from pixel to pixel, each by its own rule modulo 256,
    // so that a sample from a wrong row or column tends to show. Pixel (10, 20) has red 190, green
    // 220 and blue 200, which is 0xFFBEDCC8.
    uint32_t sourcePixel(int iX, int iY)
    {
        return 0xFF000000u | (static_cast<uint32_t>((iX * 13 + iY * 3) & 0xFF) << 16) |
               (static_cast<uint32_t>((iY * 11) & 0xFF) << 8) | static_cast<uint32_t>((iX * iY) & 0xFF);
    }

    struct cSource
    {
        int fWidth, fHeight;
        std::vector<uint32_t> fPixels;
        cSource(int iWidth, int iHeight) : fWidth(iWidth), fHeight(iHeight), fPixels(static_cast<size_t>(iWidth * iHeight))
        {
            for (int y = 0; y < iHeight; ++y)
                for (int x = 0; x < iWidth; ++x)
                    fPixels[static_cast<size_t>(y * iWidth + x)] = sourcePixel(x, y);
        }
        PlugWrap::PixelRefRect rect(int iX, int iY, int iW, int iH)
        {
            // The pointer starts at the rectangle's first pixel while the stride stays that of the
            // whole buffer: in a source 100 wide, (40, 10) starts at pixel 1040 with 400 bytes per
            // row. It points into fPixels, so the source must outlive it.
            PlugWrap::PixelRefRect r;
            r.fX = iX;
            r.fY = iY;
            r.fWidth = iW;
            r.fHeight = iH;
            r.fRowStrideBytes = 4 * fWidth;
            r.fPixels = fPixels.data() + iY * fWidth + iX;
            return r;
        }
    };

    // Bilinear output byte k of destination (x, y) for a dirty rectangle at (rx, ry, rw, rh) of the source.
    int reference(const cSource& iSource, int iRx, int iRy, int iRw, int iRh, int iDx, int iDy, int iDw, int iDh, int iK)
    {
        // Takes coordinates of the whole buffer, not of the dirty rectangle; bilinearReference
        // adds the rectangle's origin itself.
        const auto pixelAt = [&](int iX, int iY) {
            return iSource.fPixels[static_cast<size_t>(iY * iSource.fWidth + iX)];
        };
        return QVR::Test::bilinearReference(pixelAt, iSource.fWidth, iSource.fHeight, iRx, iRy, iRw, iRh, iDx, iDy, iDw,
                                            iDh, iK);
    }

    struct cTarget
    {
        int fWidth, fHeight;
        std::vector<uint8_t> fBytes;
        // The 0x11 fill marks bytes nobody has written, which the tests look for in alpha and
        // outside the drawn area.
        cTarget(int iWidth, int iHeight) : fWidth(iWidth), fHeight(iHeight), fBytes(static_cast<size_t>(4 * iWidth * iHeight), 0x11) {}
        cRescaleTarget view() { return cRescaleTarget{fBytes.data(), 4 * fWidth, fWidth, fHeight, 0, 0}; }
        uint8_t at(int iX, int iY, int iK) const { return fBytes[static_cast<size_t>(4 * (iY * fWidth + iX) + iK)]; }
    };
}

TEST(CPURescaler, TablesClampTheEdges)
{
    cCPURescaler rescaler;
    rescaler.updateResourceSizes(100, 100, 150, 150, 1.0f, 1.0f);
    ASSERT_EQ(150, rescaler.getDestWidth());
    // Column 0 samples at 0.5 * 100 / 150 = 0.33, which is clamped to the first pixel's centre at
    // 0.5; column 149 samples at 99.67 and is clamped to 99.5. Both land on a pixel centre, so
    // their weights are 0.
    EXPECT_EQ(0, rescaler.getSourceColumns()[0]);
    EXPECT_EQ(0, rescaler.getColumnWeights()[0]);
    EXPECT_EQ(99, rescaler.getSourceColumns()[149]);
    EXPECT_EQ(0, rescaler.getColumnWeights()[149]);
    for (size_t i = 0; i < 150; ++i)
    {
        // Weights are fractions of 65536; a full 65536 would already be the next source column.
        EXPECT_GE(rescaler.getColumnWeights()[i], 0);
        EXPECT_LT(rescaler.getColumnWeights()[i], 65536);
    }
}

TEST(CPURescaler, ADoubleBufferAtOneAndAHalfMatchesTheBilinearReference)
{
    // A retina buffer of a 60 x 40 GUI shown at 1.5 window pixels per GUI unit.
    cSource source(120, 80);
    cCPURescaler rescaler;
    rescaler.updateResourceSizes(120, 80, 90, 60, 1.0f, 1.0f);
    cTarget target(90, 60);
    std::vector<PlugWrap::PixelRefRect> dirty{source.rect(0, 0, 120, 80)};
    // The source has 2 pixels per GUI unit and the window 1.5, so one step in the window is 4/3
    // source pixels. Column 1 falls halfway between source columns 1 and 2, which makes the
    // blending visible.
    rescaler.scaleToTarget(target.view(), {cIntRect{0, 0, 90, 60}}, dirty, 2, 1.5f);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 90; ++x)
        {
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(reference(source, 0, 0, 120, 80, x, y, 90, 60, k), target.at(x, y, k)) << x << "," << y;
            ASSERT_EQ(0x11, target.at(x, y, 3)) << "alpha is left alone";
        }
}

TEST(CPURescaler, PartialRectanglesRepeatTheirBordersAndClipPiecesStartFreshCaches)
{
    cSource source(100, 100);
    cCPURescaler rescaler;
    rescaler.updateResourceSizes(100, 100, 150, 150, 1.0f, 1.0f);
    // A one-column rectangle and a block, each drawn through two separate clip rectangles.
    const struct
    {
        // With a width of 1 the left and right samples both clamp to column 40, so nothing may
        // bleed in from columns 39 or 41.
        int fX, fY, fW, fH;
    } rects[] = {{40, 10, 1, 30}, {20, 50, 30, 20}};
    for (const auto& r : rects)
    {
        // Fresh for each rectangle, so the first one's pixels can't pass for untouched ones; the
        // rescaler is kept, so state left over from the first call would show.
        cTarget target(150, 150);
        std::vector<PlugWrap::PixelRefRect> dirty{source.rect(r.fX, r.fY, r.fW, r.fH)};
        const std::vector<cIntRect> clip{{0, 0, 150, 40}, {0, 80, 150, 70}};
        rescaler.scaleToTarget(target.view(), clip, dirty, 1, 1.5f);
        const cIntRect area = scaleRectangle({r.fX, r.fY, r.fW, r.fH}, 1.5f, 1.5f, 150, 150);
        // The pieces it reports are the area cut by each clip rectangle; the editor blits only those.
        std::vector<cIntRect> pieces;
        for (const cIntRect& c : clip)
        {
            const int y0 = std::max(area.fY, c.fY), y1 = std::min(area.fY + area.fHeight, c.fY + c.fHeight);
            // Rows 50 to 70 scale to 75 to 105: the band ending at 40 misses them and adds no
            // piece, the one from 80 keeps the rest. Columns need no cut because both bands span
            // the full width.
            if (y1 > y0)
                pieces.push_back(cIntRect{area.fX, y0, area.fWidth, y1 - y0});
        }
        // The comparison includes the order, which follows the clip list.
        EXPECT_EQ(pieces, rescaler.getFilledPieces());
        for (int y = 0; y < 150; ++y)
            for (int x = 0; x < 150; ++x)
            {
                const bool inArea = x >= area.fX && x < area.fX + area.fWidth && y >= area.fY && y < area.fY + area.fHeight;
                // Repeats the two clip bands by hand and has to change along with them; rows 40 to
                // 79 lie in the gap and must keep their fill.
                const bool inClip = y < 40 || y >= 80;
                for (int k = 0; k < 3; ++k)
                {
                    const int expected = inArea && inClip
                                             ? reference(source, r.fX, r.fY, r.fW, r.fH, x, y, 150, 150, k)
                                             : 0x11;
                    ASSERT_EQ(expected, target.at(x, y, k)) << r.fX << " at " << x << "," << y;
                }
            }
    }
}
