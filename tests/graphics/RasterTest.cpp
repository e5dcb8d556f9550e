// Bitmaps, clip and scale, blits with every blend kind, nine-slice, fills and gradients.

#include "GraphicsTestSupport.h"

#include "tavrin/graphics/Canvas.h"
#include "tavrin/graphics/SdFile.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
    uint32_t ch(uint32_t iPixel, int iChannel)
    {
        return (iPixel >> (8 * iChannel)) & 0xFF;
    }
    uint32_t d255(uint32_t v)
    {
        return (v + (v >> 8) + 1) >> 8;
    }
    uint32_t lerp(uint32_t d, uint32_t x, uint32_t k)
    {
        return d255(255 * d + k * x - k * d);
    }
    uint32_t screen(int c, uint32_t d, uint32_t s, uint32_t k)
    {
        if (c == 0)
            return 255 - (((65791 - s * k) * (255 - d)) >> 16);
        const uint32_t gk = ((c == 1 ? 16842496u : 16777216u) - 256 * s * k) >> 16;
        return 255 - ((gk * (255 - d)) >> 8);
    }

    // The span table, one channel at a time: index, dest d, source s, source alpha As, constant
    // alpha a, operand colour C (alpha byte Ac), tint T.
    uint32_t referenceSpan(int iIndex, uint32_t iDest, uint32_t iSource, uint32_t a, uint32_t C, uint32_t T)
    {
        const uint32_t As = iSource >> 24, Ac = C >> 24;
        uint32_t out = 0, alpha = 0;
        for (int c = 0; c < 3; ++c)
        {
            const uint32_t d = ch(iDest, c), s = ch(iSource, c);
            uint32_t v = 0;
            switch (iIndex)
            {
            case 0: v = s; alpha = As; break;
            case 1: v = lerp(d, s, a); break;
            case 2: v = std::min(255u, d + s); break;
            case 3: v = std::min(255u, d + (c == 0 ? (s * a + 255) >> 8 : (s * a) >> 8)); break;
            case 4: v = (d * s) >> 8; alpha = As; break;
            case 5: v = (d * (255 - (((255 - s) * a) >> 8))) >> 8; alpha = As; break;
            case 6: v = screen(c, d, s, As); alpha = As; break;
            case 7: v = screen(c, d, s, (a * As) >> 8); alpha = As; break;
            case 8: v = lerp(d, s, As); break;
            case 9: v = lerp(d, s, (a * As) >> 8); break;
            case 10: v = lerp(d, ch(C, c), (As * Ac) >> 8); break;
            case 11: v = lerp(d, std::min(255u, (s * ch(T, c)) >> 7), (a * As) >> 8); break;
            }
            out |= v << (8 * c);
        }
        return out | (alpha << 24);
    }

    // How a blit reaches each span index: kind, alpha, tint and the source's alpha flag.
    struct cSpanRoute
    {
        int index;
        int kind;
        bool withAlpha;
        bool tinted;
        bool sourceHasAlpha;
    };
    const cSpanRoute kRoutes[] = {
        {0, eBlendKind_copy, false, false, false},     {1, eBlendKind_copy, true, false, false},
        {2, eBlendKind_add, false, false, false},      {3, eBlendKind_add, true, false, false},
        {4, eBlendKind_multiply, false, false, false}, {5, eBlendKind_multiply, true, false, false},
        {6, eBlendKind_screen, false, false, false},   {7, eBlendKind_screen, true, false, false},
        {8, eBlendKind_auto, false, false, true},      {9, eBlendKind_auto, true, false, true},
        {10, eBlendKind_mask, true, true, false},      {11, eBlendKind_auto, true, true, false},
        {11, eBlendKind_auto, false, true, true},      {0, 77, true, false, false},
        {1, eBlendKind_auto, true, false, false},
    };

    void setPixels(sdCanvas& ioCanvas, const std::vector<uint32_t>& iPixels)
    {
        std::copy(iPixels.begin(), iPixels.end(), ioCanvas.getPixels());
    }
}

TEST(Raster, SpanFormulaTable)
{
    // Byte cases per pixel (channels differ so that a channel mix-up shows); each runs through the
    // 1:1 path and the scaled path (same pixels doubled) of every span index.
    const uint32_t dests[] = {0x00000000, 0xFFFFFFFF, 0x80102030, 0x7FFE0180, 0x40C0A050};
    const uint32_t sources[] = {0xFF000000, 0x00FFFFFF, 0x80FF8001, 0xFE7F40C0, 0x01020304, 0xFFFFFFFF};
    const uint32_t alphas[] = {255, 254, 128, 1};
    const uint32_t tints[] = {0x808080, 0xFF0040, 0x1080FF};
    for (const cSpanRoute& route : kRoutes)
        for (uint32_t alpha : alphas)
            for (uint32_t tint : tints)
            {
                if (route.withAlpha != (alpha != 255) || route.tinted != (tint != 0x808080))
                    continue;
                sdCanvas source, dest, wide;
                const int n = int(std::size(sources));
                source.create(n, int(std::size(dests)), route.sourceHasAlpha ? uint32_t(kBitmapHasAlpha) : 0u);
                dest.create(n, int(std::size(dests)), 0);
                wide.create(2 * n, int(std::size(dests)), 0);
                for (int y = 0; y < int(std::size(dests)); ++y)
                    for (int x = 0; x < n; ++x)
                    {
                        source.getPixels()[y * n + x] = sources[x];
                        dest.getPixels()[y * n + x] = dests[y];
                        wide.getPixels()[y * 2 * n + 2 * x] = wide.getPixels()[y * 2 * n + 2 * x + 1] = dests[y];
                    }
                dest.blitAll(source, 0, 0, route.kind, alpha, tint);
                wide.blit(source, {0, 0, 2 * n, int(std::size(dests))}, {0, 0, n, int(std::size(dests))}, route.kind,
                          alpha, tint);
                const uint32_t C = (alpha << 24) | tint;
                const uint32_t a = route.index == 11 && alpha == 255 ? 255 : alpha;
                for (int y = 0; y < int(std::size(dests)); ++y)
                    for (int x = 0; x < n; ++x)
                    {
                        const uint32_t expected = referenceSpan(route.index, dests[y], sources[x], a, C, tint);
                        SCOPED_TRACE(testing::Message() << "index " << route.index << " kind " << route.kind
                                                        << " alpha " << alpha << std::hex << " tint " << tint
                                                        << " d " << dests[y] << " s " << sources[x]);
                        EXPECT_EQ(dest.getPixels()[y * n + x], expected);
                        EXPECT_EQ(wide.getPixels()[y * 2 * n + 2 * x], expected);
                        EXPECT_EQ(wide.getPixels()[y * 2 * n + 2 * x + 1], expected);
                    }
            }
}

TEST(Raster, VectorPathsEqualScalarSpans)
{
    // Long rows take the vector paths, their tails and short rows the scalar loop: every pixel of
    // a long row must equal the same pixel blitted on its own.
    sdCanvas source, dest, single;
    const int width = 67;
    source.create(width, 1, kBitmapHasAlpha);
    dest.create(width, 1, 0);
    single.create(1, 1, 0);
    for (int x = 0; x < width; ++x)
    {
        source.getPixels()[x] = uint32_t(x * 0x03050709u + 0x11000000u * uint32_t(x % 16));
        dest.getPixels()[x] = uint32_t(x * 0x0B0D0F11u);
    }
    const std::vector<uint32_t> before(dest.getPixels(), dest.getPixels() + width);
    for (auto [kind, alpha] : {std::pair{eBlendKind_auto, 255u}, {eBlendKind_auto, 100u}, {eBlendKind_copy, 77u}})
    {
        setPixels(dest, before);
        dest.blitAll(source, 0, 0, kind, alpha, kTintNone);
        for (int x = 0; x < width; ++x)
        {
            single.getPixels()[0] = before[x];
            sdCanvas one;
            one.create(1, 1, kBitmapHasAlpha);
            one.getPixels()[0] = source.getPixels()[x];
            single.blitAll(one, 0, 0, kind, alpha, kTintNone);
            EXPECT_EQ(dest.getPixels()[x], single.getPixels()[0]) << "kind " << kind << " alpha " << alpha << " x " << x;
        }
    }
    // The alpha fill likewise.
    setPixels(dest, before);
    dest.fillRect({0, 0, width, 1}, 0x3366CC, eBlendKind_auto, 99);
    for (int x = 0; x < width; ++x)
    {
        single.getPixels()[0] = before[x];
        single.fillRect({0, 0, 1, 1}, 0x3366CC, eBlendKind_auto, 99);
        EXPECT_EQ(dest.getPixels()[x], single.getPixels()[0]) << x;
    }
}

TEST(Raster, AutoBlitFollowsTheSourceAlphaFlag)
{
    sdCanvas source, dest;
    source.create(1, 1, 0);
    source.getPixels()[0] = 0x80FF0000;
    dest.create(1, 1, 0);
    dest.getPixels()[0] = 0xFF0000FF;
    dest.blitAll(source, 0, 0, eBlendKind_auto, 255, kTintNone);
    EXPECT_EQ(dest.getPixels()[0], 0x80FF0000u);  // copied, alpha byte included

    source.create(1, 1, kBitmapHasAlpha);
    source.getPixels()[0] = 0x80FF0000;
    dest.getPixels()[0] = 0xFF0000FF;
    dest.blitAll(source, 0, 0, eBlendKind_auto, 255, kTintNone);
    EXPECT_EQ(dest.getPixels()[0], 0x0080007Fu);  // source-over by 128/255, alpha 0
}

TEST(Raster, BlitRectanglesAreClampedAndScaled)
{
    sdCanvas source, dest;
    source.create(4, 4, 0);
    for (int i = 0; i < 16; ++i)
        source.getPixels()[i] = 0xFF000000u | uint32_t(i + 1);
    // 1:1 with a source rectangle reaching past the source: only the existing 2 x 2 is copied.
    dest.create(4, 4, 0);
    dest.blit(source, {0, 0, 3, 3}, {2, 2, 3, 3}, eBlendKind_copy, 255, kTintNone);
    EXPECT_EQ(dest.getPixels()[0], 0xFF00000Bu);
    EXPECT_EQ(dest.getPixels()[1], 0xFF00000Cu);
    EXPECT_EQ(dest.getPixels()[2], 0u);
    EXPECT_EQ(dest.getPixels()[8], 0u);
    // Scaled: the existing 2 x 2 is stretched over the whole 4 x 4 destination.
    dest.create(4, 4, 0);
    dest.blit(source, {0, 0, 4, 4}, {2, 2, 3, 3}, eBlendKind_copy, 255, kTintNone);
    const uint32_t expected[4] = {0xFF00000B, 0xFF00000B, 0xFF00000C, 0xFF00000C};
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(dest.getPixels()[12 + x], expected[x] + 4);
    EXPECT_EQ(dest.getPixels()[0], expected[0]);
    // Equal pixel sizes take the 1:1 path even when the logical sizes differ.
    dest.create(8, 8, 0);
    dest.setScale(2.0f);
    dest.blit(source, {1, 1, 2, 2}, {0, 0, 4, 4}, eBlendKind_copy, 255, kTintNone);
    EXPECT_EQ(dest.getPixels()[2 * 8 + 2], 0xFF000001u);
    EXPECT_EQ(dest.getPixels()[5 * 8 + 5], 0xFF000010u);
    // The clip cuts the destination, the source start moves with it.
    dest.create(4, 4, 0);
    dest.setClipRect({1, 1, 2, 2});
    dest.blitAll(source, 0, 0, eBlendKind_copy, 255, kTintNone);
    EXPECT_EQ(dest.getPixels()[0], 0u);
    EXPECT_EQ(dest.getPixels()[5], 0xFF000006u);
    EXPECT_EQ(dest.getPixels()[10], 0xFF00000Bu);
    EXPECT_EQ(dest.getPixels()[11], 0u);
}

TEST(Raster, NineSliceCornersEdgesAndFlatCentre)
{
    // A 30 x 30 source: each pixel codes its own position; centre piece's first pixel distinct.
    sdCanvas source, dest;
    source.create(30, 30, 0);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x)
            source.getPixels()[y * 30 + x] = 0xFF000000u | uint32_t(y << 8) | uint32_t(x);
    // Into 14 wide: corners 7 + 7, the right one from source x + 23, no middle column.
    dest.create(14, 30, 0);
    dest.blitNineSlice(source, {0, 0, 14, 30}, {0, 0, 30, 30}, eBlendKind_copy, 255, kTintNone);
    EXPECT_EQ(dest.getPixels()[6] & 0xFF, 6u);
    EXPECT_EQ(dest.getPixels()[7] & 0xFF, 23u);
    EXPECT_EQ(dest.getPixels()[13] & 0xFF, 29u);

    // Into 50 x 50: edges tiled every 10 pixels, centre one flat colour of source (10, 10).
    dest.create(50, 50, 0);
    dest.blitNineSlice(source, {0, 0, 50, 50}, {0, 0, 30, 30}, eBlendKind_copy, 255, kTintNone);
    auto at = [&](int x, int y) { return dest.getPixels()[y * 50 + x]; };
    EXPECT_EQ(at(10, 0) & 0xFF, 10u);
    EXPECT_EQ(at(25, 3), at(15, 3));                  // top edge tiled, not stretched
    EXPECT_EQ(at(45, 45), 0xFF000000u | (25u << 8) | 25u);  // bottom-right corner
    EXPECT_EQ(at(3, 27), at(3, 17));                  // left edge tiled
    // An opaque centre pixel stores its colour channels; the fill carries no alpha byte.
    for (int y = 10; y < 40; y += 7)
        for (int x = 10; x < 40; x += 7)
            EXPECT_EQ(at(x, y), (10u << 8) | 10u) << x << "," << y;
}

TEST(Raster, FillKindsAndAlpha)
{
    sdCanvas canvas;
    canvas.create(4, 1, 0);
    canvas.getPixels()[0] = 0x10203040;
    canvas.fillRect({0, 0, 1, 1}, 0xFF112233, eBlendKind_auto, 255);
    EXPECT_EQ(canvas.getPixels()[0], 0xFF112233u);  // stored, top byte included
    canvas.getPixels()[0] = 0x10203040;
    canvas.fillRect({0, 0, 1, 1}, 0x112233, eBlendKind_auto, 254);
    EXPECT_EQ(canvas.getPixels()[0] >> 24, 0u);  // interpolated, alpha 0
    canvas.getPixels()[0] = 0x10203040;
    canvas.fillRect({0, 0, 1, 1}, 0x8191A1, eBlendKind_add, 128);
    EXPECT_EQ(canvas.getPixels()[0], uint32_t(((0x20 + (0x81 * 128 >> 8)) << 16) | ((0x30 + (0x91 * 128 >> 8)) << 8) |
                                              (0x40 + (0xA1 * 128 >> 8))));
    // Rows and columns outside the clip stay untouched.
    canvas.create(4, 4, 0);
    canvas.setClipRect({1, 1, 2, 2});
    canvas.fillRectOpaque({-5, -5, 50, 50}, 0xFFFFFFFF);
    int filled = 0;
    for (int i = 0; i < 16; ++i)
        filled += canvas.getPixels()[i] != 0;
    EXPECT_EQ(filled, 4);
    EXPECT_EQ(canvas.getPixels()[5], 0xFFFFFFFFu);
}

TEST(Raster, GradientRampEndsOneShort)
{
    sdCanvas canvas;
    canvas.create(1, 256, 0);
    canvas.fillRectVerticalGradient({0, 0, 1, 256}, 0xFFFFFF, eBlendKind_auto, 0, 255);
    // The blend span shows the ramp: row r gets alpha (r x 65280) >> 16.
    EXPECT_EQ(canvas.getPixels()[0], 0u);
    EXPECT_EQ(canvas.getPixels()[255], uint32_t(254 * 0x010101));
    EXPECT_EQ(canvas.getPixels()[128], uint32_t(((128 * 65280) >> 16) * 0x010101));
    // A top above the clip starts at the interpolated alpha.
    canvas.create(1, 10, 0);
    canvas.setClipRect({0, 5, 1, 5});
    canvas.fillRectVerticalGradient({0, 0, 1, 10}, 0xFFFFFF, eBlendKind_auto, 0, 200);
    EXPECT_EQ(canvas.getPixels()[4], 0u);
    EXPECT_EQ(canvas.getPixels()[5] & 0xFF, 100u);
}

TEST(Raster, DrawRectThicknessIsInPixels)
{
    sdCanvas canvas;
    canvas.create(12, 12, 0);
    canvas.setScale(2.0f);
    canvas.drawRect({1, 1, 4, 4}, 1, 0xFFFFFF, eBlendKind_auto, 255);
    auto at = [&](int x, int y) { return canvas.getPixels()[y * 12 + x]; };
    EXPECT_EQ(at(2, 2), 0xFFFFFFu);
    EXPECT_EQ(at(9, 9), 0xFFFFFFu);
    EXPECT_EQ(at(3, 3), 0u);  // a one-pixel outline at scale 2
    // Narrower than twice the thickness: filled whole.
    canvas.create(12, 12, 0);
    canvas.drawRect({0, 0, 3, 3}, 2, 0xFFFFFF, eBlendKind_auto, 255);
    EXPECT_EQ(at(1, 1), 0xFFFFFFu);
}

TEST(Raster, ClipAndScaleConversions)
{
    sdCanvas canvas;
    EXPECT_EQ(canvas.getWidth(), 0);
    EXPECT_EQ(canvas.getScale(), 1.0f);
    EXPECT_EQ(canvas.getPixels(), nullptr);
    canvas.create(10, 10, 0);
    canvas.setScale(1.5f);
    EXPECT_EQ(canvas.getBitmap()->scale, 1536);
    canvas.fillRectOpaque({1, 1, 3, 3}, 0xFFFFFFFF);
    EXPECT_EQ(canvas.getPixels()[1 * 10 + 1], 0xFFFFFFFFu);
    EXPECT_EQ(canvas.getPixels()[1 * 10 + 4], 0xFFFFFFFFu);
    EXPECT_EQ(canvas.getPixels()[1 * 10 + 5], 0u);
    EXPECT_EQ(canvas.getWidth(), 6);

    canvas.setScale(1.0f);
    canvas.setClipRect({2, 2, 100, 5});
    sdRect clip;
    canvas.getClipRect(clip);
    EXPECT_EQ(clip.x, 2);
    EXPECT_EQ(clip.w, 8);
    EXPECT_EQ(clip.h, 5);
    canvas.intersectClipRect({50, 50, 5, 5});  // outside: empty clip
    canvas.getClipRect(clip);
    EXPECT_EQ(clip.w, 0);
    canvas.create(10, 10, 0);
    canvas.intersectClipRect({50, 50, 5, 5});
    canvas.fillRect({0, 0, 10, 10}, 0xFFFFFF, eBlendKind_auto, 255);
    EXPECT_EQ(*std::max_element(canvas.getPixels(), canvas.getPixels() + 100), 0u);
}

TEST(Raster, MemoryFileReadsStopAtTheEnd)
{
    const uint8_t bytes[4] = {1, 2, 3, 4};
    sdFileReadMemory file(4, bytes);
    uint8_t buffer[8] = {};
    EXPECT_EQ(file.read(buffer, 3), 3);
    EXPECT_EQ(file.read(buffer, 3), 1);
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(file.read(buffer, 3), 0);
    EXPECT_EQ(file.getPosition(), 4);
    file.seek(1);
    EXPECT_EQ(file.skip(10), 3);
    file.seek(-5);
    EXPECT_EQ(file.read(buffer, 2), 0);
}

TEST(Raster, GoldenBlends)
{
    // Every blend kind of a blit at full and half alpha over a striped background, one band each.
    sdCanvas source, canvas;
    source.create(32, 16, kBitmapHasAlpha);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x)
            source.getPixels()[y * 32 + x] = (uint32_t(x * 8) << 24) | (uint32_t(255 - y * 16) << 16) |
                                             (uint32_t(y * 16) << 8) | uint32_t(x * 8);
    canvas.create(64, 7 * 16, 0);
    for (int y = 0; y < 7 * 16; ++y)
        for (int x = 0; x < 64; ++x)
            canvas.getPixels()[y * 64 + x] = ((x / 4 + y / 4) % 2) ? 0xFF405060 : 0xFFC0B0A0;
    const int kinds[7] = {eBlendKind_auto, eBlendKind_copy, eBlendKind_add, eBlendKind_multiply,
                          eBlendKind_screen, eBlendKind_mask, eBlendKind_auto};
    for (int i = 0; i < 7; ++i)
    {
        const uint32_t tint = i == 6 ? 0xFF8000 : kTintNone;
        canvas.blitAll(source, 0, i * 16, kinds[i], 255, tint);
        canvas.blitAll(source, 32, i * 16, kinds[i], 128, tint);
    }
    QVR::Test::expectMatchesGolden(canvas, "blends", 0);
}
