#pragma once
// The drawing context over one bitmap: clip and logical-to-pixel scale, blits with their blend
// kinds, rectangle fills, antialiased vector shapes, text, and resampling. One thread at a time.

#include "Bitmap.h"

#include <cstdint>

struct sdRect
{
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
};

struct sdRectF
{
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
};

class sdRasterizer;

class sdCanvas
{
public:
    sdCanvas() = default;
    sdCanvas(const sdCanvas&) = delete;
    sdCanvas& operator=(const sdCanvas&) = delete;
    ~sdCanvas() { release(); }

    // Life cycle.
    void create(int32_t iWidth, int32_t iHeight, uint32_t iFlags);
    void copyFrom(const sdCanvas& iSource, int32_t iWidth = -1, int32_t iHeight = -1);
    void release();
    bool loadImageFromMemory(int32_t iSize, const uint8_t* iData);
    // Takes a heap bitmap record (kBitmapRecordOwned) as this canvas's bitmap, releasing the old one.
    void adoptBitmap(sdBitmap* iBitmap);

    // Clip and scale; rectangles are logical and become pixels as (scale x v) >> 10.
    void setClipRect(const sdRect& iRect);
    void intersectClipRect(const sdRect& iRect);
    void getClipRect(sdRect& oRect) const;
    void setScale(float iRatio);
    float getScale() const;
    int32_t getWidth() const;
    int32_t getHeight() const;
    int32_t getPixelWidth() const;
    int32_t getPixelHeight() const;
    uint32_t* getPixels() const;
    sdBitmap* getBitmap() const { return fBitmap; }
    // The font handle of a font canvas (Font.h).
    sdBitmap** getFontHandle() { return &fBitmap; }

    // Blits; alpha 0 draws nothing.
    void blit(const sdCanvas& iSource, const sdRect& iDest, const sdRect& iSourceRect, int32_t iKind, uint32_t iAlpha,
              uint32_t iTint);
    void blitAt(const sdCanvas& iSource, int32_t iX, int32_t iY, const sdRect& iSourceRect, int32_t iKind,
                uint32_t iAlpha, uint32_t iTint);
    void blitAll(const sdCanvas& iSource, int32_t iX, int32_t iY, int32_t iKind, uint32_t iAlpha, uint32_t iTint);
    void blitNineSlice(const sdCanvas& iSource, const sdRect& iDest, const sdRect& iSourceRect, int32_t iKind,
                       uint32_t iAlpha, uint32_t iTint);

    // Rectangle fills.
    void fillRectOpaque(const sdRect& iRect, uint32_t iColour);
    void fillRect(const sdRect& iRect, uint32_t iColour, int32_t iKind, uint32_t iAlpha);
    void fillRectVerticalGradient(const sdRect& iRect, uint32_t iColour, int32_t iKind, uint32_t iAlphaTop,
                                  uint32_t iAlphaBottom);
    void drawRect(const sdRect& iRect, int32_t iThickness, uint32_t iColour, int32_t iKind, uint32_t iAlpha);

    // Vector shapes through the coverage rasterizer (float logical coordinates).
    void beginPolygonAt(float iX, float iY);
    void polygonLineTo(float iX, float iY);
    void fillPolygon(uint32_t iColour, int32_t iKind, uint32_t iAlpha);
    void beginLine(float iX, float iY, float iWidth);
    void lineTo(float iX, float iY);
    void moveTo(float iX, float iY);
    void endLine(uint32_t iColour, int32_t iKind, uint32_t iAlpha);
    void fillCircle(float iCx, float iCy, float iRadius, uint32_t iColour, int32_t iKind, uint32_t iAlpha);
    void fillEllipse(float iCx, float iCy, float iRx, float iRy, uint32_t iColour, int32_t iKind, uint32_t iAlpha,
                     float iThickness, int32_t iSegments);
    void fillArc(float iCx, float iCy, float iRadius, float iStartDegrees, float iEndDegrees, uint32_t iColour,
                 int32_t iKind, uint32_t iAlpha, float iThickness, float iQuality);
    void drawKnob(float iCx, float iCy, float iRadius, float iAngleDegrees, uint32_t iColour, int32_t iKind,
                  uint32_t iAlpha, float iThickness, float iIndicatorPosition, float iIndicatorSize, float iQuality);
    void fillRoundedRect(const sdRectF& iRect, float iRadius, float iBorder, uint32_t iColour, int32_t iKind,
                         uint32_t iAlpha, float iQuality);
    void fillPartiallyRoundedRect(const sdRectF& iRect, float iRadius, uint32_t iCorners, uint32_t iColour,
                                  int32_t iKind, uint32_t iAlpha, float iQuality);
    void drawCurve(bool iFilled, const sdRect& iRect, float iDivisor, float iYOffset, const float* iValues,
                   uint32_t iColour, uint32_t iAlpha);

    // Path steps the shapes are made of.
    void beginPath();
    void beginStroke(float iWidth);
    void addArc(float iCx, float iCy, float iRadius, float iStartTurn, float iEndTurn, bool iReverse, float iQuality);

    // Text from a font canvas (its bitmap carries the glyph table); single-byte text.
    void drawText(const char* iText, const sdCanvas& iFont, int32_t iX, int32_t iY, uint32_t iColour, uint32_t iFlags,
                  int32_t iSpacing, int32_t iKind, uint32_t iAlpha);
    void drawTextInRect(const char* iText, const sdCanvas& iFont, int32_t iX, int32_t iY, const sdRect& iBox,
                        uint32_t iColour, uint32_t iFlags, int32_t iSpacing, int32_t iKind, uint32_t iAlpha);
    static int32_t getFontAscent(const sdCanvas& iFont);
    static int32_t getFontHeight(const sdCanvas& iFont);

    // Resampling and colour adjustment; they replace or rewrite the whole bitmap.
    void halveSize();
    void resize(int32_t iWidth, int32_t iHeight, bool iHighQuality);
    void adjustColours(float iSaturation, float iBrightness, float iOffset, float iGainR, float iGainG, float iGainB,
                       float iOffsetR, float iOffsetG, float iOffsetB);

private:
    void releaseRasterizer();
    sdRasterizer& rasterizer();
    void fillPath(uint32_t iColour, uint32_t iAlpha);
    void drawDot(int32_t iX, int32_t iY, uint32_t iStrength, uint32_t iColour, int32_t iKind);
    const uint8_t* discMask(int32_t iIndex);

    sdBitmap* fBitmap = nullptr;
    sdRasterizer* fRasterizer = nullptr;
    uint8_t** fDiscMasks = nullptr;
};
