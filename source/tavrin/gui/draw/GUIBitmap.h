#pragma once
// The bitmap and font user resources of the scripted GUI, and the settings a bitmap's file name
// carries ("knob__fc4_xp2_add_2x.png").

#include "tavrin/globals/UserResource.h"
#include "tavrin/graphics/Canvas.h"

#include <cstdint>
#include <string>

struct cTavrinGUIBitmapSettings
{
    uint8_t fNineSlice = 0;
    int32_t fExpand = 0;
    int32_t fBlendKind = 0;
    bool fIsJpeg = false;
};

class cTavrinGUIBitmap : public iUserResourceBase
{
public:
    // Refuses images of more pixels than this (4 bytes each): the limit of decoded images.
    static constexpr int64_t kMaxPixels = kMaxImagePixels;

    // An empty bitmap: no image, one frame.
    cTavrinGUIBitmap() = default;
    // JPEG through JUCE when the settings say so, else PNG, BMP or TGA. Throws std::runtime_error
    // "cTavrinGUIBitmap could not create bitmap from data" when nothing decodes.
    cTavrinGUIBitmap(int32_t iSize, const uint8_t* iData, int32_t iFrameCount, const cTavrinGUIBitmapSettings& iSettings);
    ~cTavrinGUIBitmap() override;

    sdCanvas fCanvas;
    int32_t fFrameCount = 1;
    uint8_t fNineSlice = 0;
    int32_t fExpand = 0;
    int32_t fBlendKind = 0;
};

class cTavrinGUIFont : public iUserResourceBase
{
public:
    cTavrinGUIFont() = default;
    ~cTavrinGUIFont() override;

    // The font canvas's bitmap slot is the handle of the font functions.
    sdCanvas fCanvas;
    int32_t fBlendKind = 5;
};

// Writes only the outputs whose tokens occur in the name; unknown tokens are logged and skipped.
void parseBitmapName(const std::string& iName, int32_t& ioFrameCount, uint8_t& ioNineSlice, bool& ioIs2x,
                     int32_t& ioExpand, int32_t& ioBlendKind);
