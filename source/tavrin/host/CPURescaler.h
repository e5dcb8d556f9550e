#pragma once
// Bilinear rescaling of the GUI buffer's changed areas straight into a 32-bit BGRA target, with
// 16.16 fixed-point weights. Column and row tables are kept until a size changes; two cached
// filtered rows mean each source row is filtered horizontally at most once per target rectangle.
// The target's alpha bytes are neither read nor written; only the clipped parts of the dirty
// rectangles are touched, and the last call tells which.

#include "RectangleRule.h"
#include "platform/PlugWrap/JUCE/PlugWrapTypes.h"

#include <cstdint>
#include <vector>

struct cRescaleTarget
{
    uint8_t* fPixels = nullptr;  // pixel (0, 0), 4 bytes per pixel
    int32_t fRowStrideBytes = 0;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fOriginX = 0;  // where destination (0, 0) lies in the target
    int32_t fOriginY = 0;
};

class cCPURescaler
{
public:
    // iWindowWidth/Height in window pixels; iScaleX/Y the render scale from window to target pixels.
    void updateResourceSizes(int32_t iSourceWidth, int32_t iSourceHeight, int32_t iWindowWidth,
                             int32_t iWindowHeight, float iScaleX, float iScaleY);
    // iClip: rectangles in target pixels; iRetinaFactor 1 or 2; iPixelScale window pixels per GUI unit.
    void scaleToTarget(const cRescaleTarget& iTarget, const std::vector<cIntRect>& iClip,
                       const std::vector<PlugWrap::PixelRefRect>& iDirtyRects, int32_t iRetinaFactor,
                       float iPixelScale);

    // The target areas the last scaleToTarget wrote, in target pixels.
    const std::vector<cIntRect>& getFilledPieces() const { return fFilledPieces; }
    int32_t getDestWidth() const { return fDestWidth; }
    int32_t getDestHeight() const { return fDestHeight; }
    const std::vector<int16_t>& getSourceColumns() const { return fSourceColumn; }
    const std::vector<int32_t>& getColumnWeights() const { return fColumnWeight; }
    const std::vector<int16_t>& getSourceRows() const { return fSourceRow; }
    const std::vector<int32_t>& getRowWeights() const { return fRowWeight; }

private:
    void fillRow(std::vector<uint8_t>& oCache, const PlugWrap::PixelRefRect& iRect, int32_t iRow,
                 int32_t iFromX, int32_t iToX) const;

    int32_t fSourceWidth = 0;
    int32_t fSourceHeight = 0;
    int32_t fDestWidth = 0;
    int32_t fDestHeight = 0;
    float fScaleX = 1.0f;
    float fScaleY = 1.0f;
    std::vector<int16_t> fSourceColumn;
    std::vector<int16_t> fSourceRow;
    std::vector<int32_t> fColumnWeight;
    std::vector<int32_t> fRowWeight;
    std::vector<uint8_t> fRowCacheA;
    std::vector<uint8_t> fRowCacheB;
    std::vector<uint8_t>* fUpperRow = &fRowCacheA;
    std::vector<uint8_t>* fLowerRow = &fRowCacheB;
    std::vector<cIntRect> fFilledPieces;
};
