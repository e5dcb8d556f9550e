/*
 * Turns shapes given in float logical coordinates into contours for the canvas's one sdRasterizer
 * and has it fill them. A shape starts with beginPath, which targets the current bitmap, adds
 * points scaled by pixelRatio, and ends in fillPath. Strokes keep their pen, half width and a
 * segment flag in the rasterizer between calls, so beginning another shape before endLine disturbs
 * them.
 */
#include "Canvas.h"

#include "Rasterizer.h"
#include "ShapeMath.h"

#include <algorithm>
#include <cmath>

sdRasterizer& sdCanvas::rasterizer()
{
    if (!fRasterizer)
        fRasterizer = new sdRasterizer();
    return *fRasterizer;
}

void sdCanvas::releaseRasterizer()
{
    delete fRasterizer;
    fRasterizer = nullptr;
}

void sdCanvas::beginPath()
{
    sdRasterizer& r = rasterizer();
    r.setTarget(*fBitmap);
    r.fMoveNext = true;
}

void sdCanvas::beginStroke(float iWidth)
{
    beginPath();
    fRasterizer->fHalfWidth = iWidth * 0.5f * fBitmap->pixelRatio;
    fRasterizer->fSegmentAdded = false;
}

void sdCanvas::fillPath(uint32_t iColour, uint32_t iAlpha)
{
    if (fRasterizer)
        fRasterizer->fill(iColour, iAlpha);
}

void sdCanvas::beginPolygonAt(float iX, float iY)
{
    beginPath();
    polygonLineTo(iX, iY);
}

void sdCanvas::polygonLineTo(float iX, float iY)
{
    sdRasterizer& r = rasterizer();
    const float ratio = fBitmap->pixelRatio;
    const int32_t x = r.toFixedX(iX * ratio), y = r.toFixedY(iY * ratio);
    // fMoveNext turns the next point into the start of a contour; a shape sets it again to begin a
    // second contour in the same path.
    if (r.fMoveNext)
    {
        r.fMoveNext = false;
        r.moveToFixed(x, y);
    }
    else
        r.lineToFixed(x, y);
}

void sdCanvas::fillPolygon(uint32_t iColour, int32_t, uint32_t iAlpha)
{
    fillPath(iColour, iAlpha);
}

void sdCanvas::beginLine(float iX, float iY, float iWidth)
{
    beginStroke(iWidth);
    fRasterizer->fPenX = iX * fBitmap->pixelRatio;
    fRasterizer->fPenY = iY * fBitmap->pixelRatio;
    fRasterizer->fMoveNext = false;
}

void sdCanvas::moveTo(float iX, float iY)
{
    sdRasterizer& r = rasterizer();
    r.fPenX = iX * fBitmap->pixelRatio;
    r.fPenY = iY * fBitmap->pixelRatio;
    r.fMoveNext = false;
}

void sdCanvas::lineTo(float iX, float iY)
{
    sdRasterizer& r = rasterizer();
    const float ex = iX * fBitmap->pixelRatio, ey = iY * fBitmap->pixelRatio;
    const float dx = ex - r.fPenX, dy = ey - r.fPenY;
    // After beginStroke without a moveTo, the first point only sets the pen. Later steps under
    // 0.001 pixel on both axes are dropped, as they have no usable direction for the normal.
    if (r.fMoveNext)
        r.fMoveNext = false;
    else if (std::fabs(dx) >= 0.001f || std::fabs(dy) >= 0.001f)
    {
        // Each segment is a quadrilateral of its own: no joins, square ends.
        const float scale = r.fHalfWidth * ShapeMath::fastInverseSqrt(dx * dx + dy * dy);
        // The normal at half-width length: from (0, 0) to (10, 0) with half width 1 it is about
        // (0, 1), so the corners are (0, 1), (10, 1), (10, -1) and (0, -1).
        const float nx = -dy * scale, ny = dx * scale;
        r.moveToFixed(r.toFixedX(r.fPenX + nx), r.toFixedY(r.fPenY + ny));
        r.lineToFixed(r.toFixedX(ex + nx), r.toFixedY(ey + ny));
        r.lineToFixed(r.toFixedX(ex - nx), r.toFixedY(ey - ny));
        r.lineToFixed(r.toFixedX(r.fPenX - nx), r.toFixedY(r.fPenY - ny));
        r.fSegmentAdded = true;
    }
    r.fPenX = ex;
    r.fPenY = ey;
}

void sdCanvas::endLine(uint32_t iColour, int32_t, uint32_t iAlpha)
{
    if (fRasterizer && fRasterizer->fSegmentAdded)
        fillPath(iColour, iAlpha);
}

// Angles are in turns, with 0 at the top and rising values running counterclockwise: 0.25 is the
// left side. With iReverse the same points are visited from end to start.
void sdCanvas::addArc(float iCx, float iCy, float iRadius, float iStartTurn, float iEndTurn, bool iReverse,
                      float iQuality)
{
    const float span = std::min(1.0f, std::fabs(iEndTurn - iStartTurn));
    // The count grows with the arc's length but levels off for large radii, near 377 times the
    // quality for a full turn; radius 60 at quality 1 gives about 188. The 2 added below keeps n -
    // 1 from being 0 when the count is 0.
    const float estimate = iQuality * 2.0f * ShapeMath::kPi * iRadius * span * 60.0f / (iRadius + 60.0f);
    const int32_t n = ShapeMath::boundedCount(estimate) + 2;
    for (int32_t k = 0; k < n; ++k)
    {
        const float t = float(iReverse ? n - 1 - k : k) / float(n - 1);
        const float f = iStartTurn + t * (iEndTurn - iStartTurn);
        polygonLineTo(iCx - iRadius * ShapeMath::sinTurn(f), iCy - iRadius * ShapeMath::cosTurn(f));
    }
}

void sdCanvas::fillEllipse(float iCx, float iCy, float iRx, float iRy, uint32_t iColour, int32_t, uint32_t iAlpha,
                           float iThickness, int32_t iSegments)
{
    const int32_t n = iSegments == -1 ? ShapeMath::boundedCount((iRx + iRy) * 2) : iSegments;
    beginPath();
    polygonLineTo(iCx, iCy - iRy);
    for (int32_t j = 1; j <= n; ++j)
    {
        const float t = float(j) / float(n);
        polygonLineTo(iCx - iRx * ShapeMath::sinTurn(t), iCy - iRy * ShapeMath::cosTurn(t));
    }
    if (iThickness >= 0)
    {
        const float rx = iRx - iThickness, ry = iRy - iThickness;
        // The inner outline runs against the outer one and leaves a ring. A thickness that reaches
        // either radius adds no inner outline, so the shape is solid, as with a negative
        // thickness.
        if (rx > 0 && ry > 0)
        {
            fRasterizer->fMoveNext = true;
            polygonLineTo(iCx, iCy - ry);
            for (int32_t j = n; j >= 1; --j)
            {
                const float t = float(j) / float(n);
                polygonLineTo(iCx - rx * ShapeMath::sinTurn(t), iCy - ry * ShapeMath::cosTurn(t));
            }
        }
    }
    fillPath(iColour, iAlpha);
}

void sdCanvas::fillArc(float iCx, float iCy, float iRadius, float iStartDegrees, float iEndDegrees, uint32_t iColour,
                       int32_t, uint32_t iAlpha, float iThickness, float iQuality)
{
    beginPath();
    // Negating makes degrees run clockwise from the top: 90 is -0.25, the right side.
    addArc(iCx, iCy, iRadius, -iStartDegrees / 360, -iEndDegrees / 360, false, iQuality);
    // The inner arc goes back from end to start without a new contour, so straight edges join the
    // two. A thickness equal to the radius gives a pie slice.
    addArc(iCx, iCy, iRadius - iThickness, -iEndDegrees / 360, -iStartDegrees / 360, false, iQuality);
    fillPath(iColour, iAlpha);
}

void sdCanvas::drawKnob(float iCx, float iCy, float iRadius, float iAngleDegrees, uint32_t iColour, int32_t,
                        uint32_t iAlpha, float iThickness, float iIndicatorPosition, float iIndicatorSize,
                        float iQuality)
{
    const float g = -iAngleDegrees / 360;
    beginPath();
    if (iThickness > 0)
    {
        addArc(iCx, iCy, iRadius, g, g + 1, false, iQuality);
        fRasterizer->fMoveNext = true;
    }
    const float inner = iRadius - iThickness;
    if (inner > 0)
    {
        const float h = iIndicatorSize / 2;
        // Half the indicator's width as a part of a turn: size 4 on an inner radius of 20 gives 2
        // / 125.7, about 0.016.
        const float l = h / (inner * 2 * ShapeMath::kPi);
        // With a ring, this runs almost a full turn backwards and leaves a gap of 2 * l where the
        // indicator enters. Without one, it is only the short arc across the indicator's outer
        // end.
        addArc(iCx, iCy, inner, (iThickness > 0 ? 1 : 0) + g - l, g + l, false, iQuality);
        const float px = iCx - iRadius * ShapeMath::sinTurn(g), py = iCy - iRadius * ShapeMath::cosTurn(g);
        const float mx = px + (iCx - px) * iIndicatorPosition, my = py + (iCy - py) * iIndicatorPosition;
        addArc(mx, my, h, g + 0.25f, g + 0.75f, false, iQuality);
    }
    fillPath(iColour, iAlpha);
}

void sdCanvas::fillRoundedRect(const sdRectF& iRect, float iRadius, float iBorder, uint32_t iColour, int32_t,
                               uint32_t iAlpha, float iQuality)
{
    const float x = iRect.x, y = iRect.y, r = iRadius;
    const float L = x + r, T = y + r, R = x + iRect.w - r, B = y + iRect.h - r;
    beginPath();
    // The arcs run clockwise from the left side; the straight edges come from joining one arc's
    // end to the next one's start.
    addArc(L, T, r, -0.75f, -1.0f, false, iQuality);
    addArc(R, T, r, 0.0f, -0.25f, false, iQuality);
    addArc(R, B, r, -0.25f, -0.5f, false, iQuality);
    addArc(L, B, r, -0.5f, -0.75f, false, iQuality);
    if (iBorder > 0)
    {
        // The inner contour runs the other way round and leaves a frame of the border's width.
        polygonLineTo(x, T);
        // Crosses from the outer outline to the inner one within the same contour. The closing
        // edge runs back over this line, so it adds no area.
        polygonLineTo(x + iBorder, T);
        const float inner = r - iBorder;
        addArc(L, B, inner, -0.5f, -0.75f, true, iQuality);
        addArc(R, B, inner, -0.25f, -0.5f, true, iQuality);
        addArc(R, T, inner, 0.0f, -0.25f, true, iQuality);
        addArc(L, T, inner, -0.75f, -1.0f, true, iQuality);
    }
    fillPath(iColour, iAlpha);
}

void sdCanvas::fillPartiallyRoundedRect(const sdRectF& iRect, float iRadius, uint32_t iCorners, uint32_t iColour,
                                        int32_t, uint32_t iAlpha, float iQuality)
{
    const float x = iRect.x, y = iRect.y, w = iRect.w, h = iRect.h, r = iRadius;
    struct cCorner
    {
        float px, py, cx, cy, from, to;
    };
    // Bits 0 to 3 of iCorners follow this order, clockwise from the top left; a clear bit puts the
    // plain corner point in place of the arc.
    const cCorner corners[4] = {{x, y, x + r, y + r, -0.75f, -1.0f},
                                {x + w, y, x + w - r, y + r, 0.0f, -0.25f},
                                {x + w, y + h, x + w - r, y + h - r, -0.25f, -0.5f},
                                {x, y + h, x + r, y + h - r, -0.5f, -0.75f}};
    beginPath();
    for (int i = 0; i < 4; ++i)
    {
        const cCorner& c = corners[i];
        if (iCorners & (1u << i))
            addArc(c.cx, c.cy, r, c.from, c.to, false, iQuality);
        else
            polygonLineTo(c.px, c.py);
    }
    fillPath(iColour, iAlpha);
}

void sdCanvas::drawCurve(bool iFilled, const sdRect& iRect, float iDivisor, float iYOffset, const float* iValues,
                         uint32_t iColour, uint32_t iAlpha)
{
    const float x = float(iRect.x), y = float(iRect.y) + iYOffset;
    if (iFilled)
    {
        beginPath();
        // Starting at the right end of the base line lets the closing edge join the last value to
        // it. iValues must hold iRect.w + 1 entries, as both loops include iRect.w.
        polygonLineTo(x + float(iRect.w), y);
        polygonLineTo(x, y);
        for (int32_t i = 0; i <= iRect.w; ++i)
            polygonLineTo(x + float(i), y + iValues[i] / iDivisor);
        fillPath(iColour, iAlpha);
        return;
    }
    beginStroke(1.6f);
    moveTo(x, y + iValues[0] / iDivisor);
    for (int32_t i = 0; i <= iRect.w; ++i)
        lineTo(x + float(i), y + iValues[i] / iDivisor);
    endLine(iColour, eBlendKind_auto, iAlpha);
}
