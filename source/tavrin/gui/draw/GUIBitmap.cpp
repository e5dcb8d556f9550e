#include "GUIBitmap.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "tavrin/graphics/Font.h"

#include <juce_graphics/juce_graphics.h>

#include <cstring>
#include <stdexcept>

namespace
{
    // JUCE's JPEG decoder into a cleared canvas of the image's size, row by row.
    bool decodeJpeg(sdCanvas& oCanvas, int32_t iSize, const uint8_t* iData)
    {
        if (iSize <= 0 || iData == nullptr)
            return false;
        juce::MemoryInputStream stream(iData, size_t(iSize), false);
        juce::JPEGImageFormat format;
        juce::Image image = format.decodeImage(stream);
        if (!image.isValid())
            return false;
        image = image.convertedToFormat(juce::Image::ARGB);
        const int width = image.getWidth();
        const int height = image.getHeight();
        if (int64_t(width) * height > cTavrinGUIBitmap::kMaxPixels)
            return false;
        oCanvas.create(width, height, 0);
        juce::Image::BitmapData pixels(image, juce::Image::BitmapData::readOnly);
        uint32_t* target = oCanvas.getPixels();
        for (int y = 0; y < height; ++y)
            std::memcpy(target + size_t(y) * size_t(width), pixels.getLinePointer(y), size_t(width) * 4);
        return true;
    }
}

cTavrinGUIBitmap::cTavrinGUIBitmap(int32_t iSize, const uint8_t* iData, int32_t iFrameCount,
                                   const cTavrinGUIBitmapSettings& iSettings)
    : fFrameCount(iFrameCount), fNineSlice(iSettings.fNineSlice), fExpand(iSettings.fExpand),
      fBlendKind(iSettings.fBlendKind)
{
    bool decoded = false;
    if (iSettings.fIsJpeg)
        decoded = decodeJpeg(fCanvas, iSize, iData);
    else if (iSize > 0 && iData != nullptr)
        decoded = fCanvas.loadImageFromMemory(iSize, iData);
    if (decoded && int64_t(fCanvas.getPixelWidth()) * fCanvas.getPixelHeight() > kMaxPixels)
        decoded = false;
    if (!decoded)
    {
        fCanvas.release();
        THROW(std::runtime_error("cTavrinGUIBitmap could not create bitmap from data"));
    }
}

cTavrinGUIBitmap::~cTavrinGUIBitmap() { fCanvas.release(); }

cTavrinGUIFont::~cTavrinGUIFont() { destroyFont(fCanvas.getFontHandle()); }

namespace
{
    bool startsAt(const std::string& iText, size_t iPosition, const char* iToken)
    {
        return iText.compare(iPosition, std::strlen(iToken), iToken) == 0;
    }

    bool isDigit(char iCharacter) { return iCharacter >= '0' && iCharacter <= '9'; }

    // iToken followed by at least one digit (at most 31 are read): consumes both.
    bool takeNumber(const std::string& iName, size_t& ioPosition, const char* iToken, int32_t& oValue)
    {
        const size_t tokenLength = std::strlen(iToken);
        if (!startsAt(iName, ioPosition, iToken) || ioPosition + tokenLength >= iName.size() ||
            !isDigit(iName[ioPosition + tokenLength]))
            return false;
        size_t end = ioPosition + tokenLength;
        int64_t value = 0;
        int digits = 0;
        while (end < iName.size() && isDigit(iName[end]) && digits < 31)
        {
            if (value < INT32_MAX)
                value = value * 10 + (iName[end] - '0');
            ++end;
            ++digits;
        }
        oValue = int32_t(value > INT32_MAX ? INT32_MAX : value);
        ioPosition = end;
        return true;
    }

    bool takeWord(const std::string& iName, size_t& ioPosition, const char* iWord)
    {
        if (!startsAt(iName, ioPosition, iWord))
            return false;
        ioPosition += std::strlen(iWord);
        return true;
    }
}

void parseBitmapName(const std::string& iName, int32_t& ioFrameCount, uint8_t& ioNineSlice, bool& ioIs2x,
                     int32_t& ioExpand, int32_t& ioBlendKind)
{
    const size_t length = iName.size();
    size_t position = length;
    const size_t settings = iName.find("__");
    if (settings != std::string::npos)
    {
        position = settings + 2;
        while (position < length)
        {
            int32_t number = 0;
            if (takeNumber(iName, position, "fc", number) && number > 0)
                ioFrameCount = number;
            if (takeNumber(iName, position, "xp", number))
                ioExpand = number;
            if (takeWord(iName, position, "screen"))
                ioBlendKind = 4;
            if (takeWord(iName, position, "add"))
                ioBlendKind = 2;
            if (takeWord(iName, position, "mul"))
                ioBlendKind = 3;
            if (takeWord(iName, position, "tr"))
                ioNineSlice = 1;
            if (takeWord(iName, position, "2x") && position < length && iName[position] != '.')
                logPrintf(eLogLevel_Error, "Expected . after _2x while parsing bitmap name: %s", iName.c_str());
            if (position >= length || iName[position] == '.')
                break;
            if (iName[position] != '_')
                logPrintf(eLogLevel_Error, "Expected _ while parsing bitmap name: %s", iName.c_str());
            ++position;
        }
        if (position > length)
            position = length;
    }
    // The 2x mark sits just before a 3-letter extension, with or without the settings.
    size_t back = 3;
    if (position == length && length >= 4 && iName[length - 4] == '.')
        back = 7;
    if (position >= back && iName.compare(position - back, 3, "_2x") == 0)
        ioIs2x = true;
}
