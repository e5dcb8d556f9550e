// The window's two lists of dirty rectangles: marked since the last repaint request, and handed to
// the host and waiting for the paint that turns them into passes.

#include "LuaGGUIWindow.h"

#include <algorithm>

namespace
{
    // The far edges are summed in 64 bits because x + w of two int32 values can overflow.
    int64_t right(const cGUIRect& iRect) { return int64_t(iRect.x) + iRect.w; }
    int64_t bottom(const cGUIRect& iRect) { return int64_t(iRect.y) + iRect.h; }

    // Touching edges do not overlap.
    bool overlaps(const cGUIRect& iA, const cGUIRect& iB)
    {
        return iA.x < right(iB) && iB.x < right(iA) && iA.y < bottom(iB) && iB.y < bottom(iA);
    }

    bool contains(const cGUIRect& iOuter, const cGUIRect& iInner)
    {
        return iInner.x >= iOuter.x && iInner.y >= iOuter.y && right(iInner) <= right(iOuter) &&
               bottom(iInner) <= bottom(iOuter);
    }

    // Edges that cross, as after clipping to a region the rectangle misses, give a width or height
    // of 0 and not a negative one.
    cGUIRect fromEdges(int64_t iLeft, int64_t iTop, int64_t iRight, int64_t iBottom)
    {
        return {int32_t(iLeft), int32_t(iTop), int32_t(std::max(iRight, iLeft) - iLeft),
                int32_t(std::max(iBottom, iTop) - iTop)};
    }

    cGUIRect clipTo(const cGUIRect& iRect, int64_t iLeft, int64_t iTop, int64_t iRight, int64_t iBottom)
    {
        return fromEdges(std::max<int64_t>(iRect.x, iLeft), std::max<int64_t>(iRect.y, iTop),
                         std::min(right(iRect), iRight), std::min(bottom(iRect), iBottom));
    }
}

namespace QVR::GUI
{
    cGUIRect unionOf(const cGUIRect& iA, const cGUIRect& iB)
    {
        return fromEdges(std::min(iA.x, iB.x), std::min(iA.y, iB.y), std::max(right(iA), right(iB)),
                         std::max(bottom(iA), bottom(iB)));
    }

    // Each new rectangle is dropped when an old one contains it, joined into the first old one it
    // overlaps, or else appended.
    void mergeDirtyRects(std::vector<cGUIRect>& ioTarget, const std::vector<cGUIRect>& iNew)
    {
        // Only the entries present at the start are compared, so rectangles appended from iNew are
        // not tested against each other.
        const size_t count = ioTarget.size();
        for (const cGUIRect& rect : iNew)
        {
            // Taken afresh on every round, since push_back may reallocate the vector and
            // invalidate iterators.
            const auto first = ioTarget.begin();
            const auto last = ioTarget.begin() + ptrdiff_t(count);
            if (std::any_of(first, last, [&](const cGUIRect& iOld) { return contains(iOld, rect); }))
                continue;
            const auto overlapping =
                std::find_if(first, last, [&](const cGUIRect& iOld) { return overlaps(iOld, rect); });
            if (overlapping != last)
                *overlapping = unionOf(*overlapping, rect);
            else
                ioTarget.push_back(rect);
        }
    }
}

void cLuaGGUIWindow::addDirtyRect(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight)
{
    cGUIRect rect = {iX, iY, iWidth, iHeight};
    if (rect.x >= fWidth || right(rect) <= 0 || rect.y >= fHeight || bottom(rect) <= 0)
        return;
    rect = clipTo(rect, 0, 0, fWidth, fHeight);
    for (size_t i = 0; i < fNewDirtyRects.size();)
    {
        if (overlaps(fNewDirtyRects[i], rect))
        {
            // The rectangle absorbs the entry it overlaps and goes on growing; i stays put because
            // erase moves the next entry into this place.
            rect = QVR::GUI::unionOf(fNewDirtyRects[i], rect);
            fNewDirtyRects.erase(fNewDirtyRects.begin() + ptrdiff_t(i));
        }
        else
            ++i;
    }
    fNewDirtyRects.push_back(rect);
}

void cLuaGGUIWindow::requestRepaint()
{
    // Without a host the new rectangles stay in fNewDirtyRects and go out with a later request.
    if (!fHostGUI)
        return;
    QVR::GUI::mergeDirtyRects(fDirtyRects, fNewDirtyRects);
    fNewDirtyRects.clear();
    const float limit = fNumDrawingPasses.get();
    // A limit of 0, a negative one or NaN gives 0 passes, so even a single rectangle takes the
    // branch below; the cap keeps the conversion to size_t in range.
    const size_t passes = limit > 0.0f ? size_t(std::min(limit, 1.0e9f)) : 0;
    if (fDirtyRects.size() > passes)
    {
        // Over the limit, everything collapses into one bounding box, not down to the limit: 3
        // rectangles with a limit of 2 become 1.
        for (size_t i = 1; i < fDirtyRects.size(); ++i)
            fDirtyRects[0] = QVR::GUI::unionOf(fDirtyRects[0], fDirtyRects[i]);
        fDirtyRects.resize(1);
    }
    for (const cGUIRect& rect : fDirtyRects)
        fHostGUI->repaint(rect.x, rect.y, rect.w, rect.h);
}

std::vector<cGUIRect> cLuaGGUIWindow::preparePaintPasses(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight)
{
    const cGUIRect region = {iX, iY, iWidth, iHeight};
    const int32_t ratio = fRetina ? 2 : 1;
    // A paint of the whole window makes the partial rectangles pointless; the empty list is then
    // refilled below.
    if (iX == 0 && iY == 0 && iWidth == fWidth && iHeight == fHeight)
        fDirtyRects.clear();
    if (fForceOsClipRect.get() != 0.0f)
    {
        // The region grows by one pixel per side, or two with fRetina, within the window. Only
        // fDirtyRects keeps this margin, as the passes are clipped back to the region.
        fDirtyRects.assign(1, fromEdges(std::max<int64_t>(int64_t(iX) - ratio, 0),
                                        std::max<int64_t>(int64_t(iY) - ratio, 0),
                                        std::min<int64_t>(right(region) + ratio, fWidth),
                                        std::min<int64_t>(bottom(region) + ratio, fHeight)));
    }
    else if (!fDirtyRects.empty())
    {
        cGUIRect box = fDirtyRects[0];
        for (const cGUIRect& rect : fDirtyRects)
            box = QVR::GUI::unionOf(box, rect);
        // The host asks for more than was marked, so one rectangle covers both: a dirty
        // {10,10,20,20} and a region {0,0,50,50} give {0,0,50,50}.
        if (!contains(box, region))
            fDirtyRects.assign(1, clipTo(QVR::GUI::unionOf(box, region), 0, 0, fWidth, fHeight));
    }
    if (fDirtyRects.empty())
        fDirtyRects.push_back({0, 0, fWidth, fHeight});
    std::vector<cGUIRect> passes;
    passes.reserve(fDirtyRects.size());
    // There is one pass per dirty rectangle, so a rectangle outside the region still yields a
    // pass, of zero width or height.
    for (const cGUIRect& rect : fDirtyRects)
        passes.push_back(clipTo(rect, region.x, region.y, right(region), bottom(region)));
    return passes;
}
