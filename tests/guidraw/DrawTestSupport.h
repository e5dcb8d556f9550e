#pragma once
// Canvases, Model arrays and pixel reading for the drawing-record tests.

#include "platform/common/Model.h"
#include "tavrin/graphics/Canvas.h"

#include <cstdint>
#include <string>
#include <vector>

namespace DrawTest
{
    // A cleared opaque-black canvas of the size, alpha meaningful.
    inline void makeCanvas(sdCanvas& oCanvas, int32_t iWidth, int32_t iHeight, uint32_t iFill = 0xFF000000u)
    {
        oCanvas.create(iWidth, iHeight, 1);
        oCanvas.fillRectOpaque({0, 0, iWidth, iHeight}, iFill);
    }

    inline uint32_t pixel(const sdCanvas& iCanvas, int32_t iX, int32_t iY)
    {
        return iCanvas.getPixels()[int64_t(iY) * iCanvas.getPixelWidth() + iX];
    }
    inline uint32_t rgb(const sdCanvas& iCanvas, int32_t iX, int32_t iY) { return pixel(iCanvas, iX, iY) & 0xFFFFFF; }

    inline std::vector<uint32_t> snapshot(const sdCanvas& iCanvas)
    {
        const uint32_t* p = iCanvas.getPixels();
        return std::vector<uint32_t>(p, p + int64_t(iCanvas.getPixelWidth()) * iCanvas.getPixelHeight());
    }

    // Count of pixels whose colour differs from iBackground.
    inline int countInked(const sdCanvas& iCanvas, uint32_t iBackground = 0xFF000000u)
    {
        const uint32_t* p = iCanvas.getPixels();
        const int64_t count = int64_t(iCanvas.getPixelWidth()) * iCanvas.getPixelHeight();
        int n = 0;
        for (int64_t i = 0; i < count; ++i)
            n += p[i] != iBackground;
        return n;
    }

    // Hex SHA-256 of the canvas's pixel words (little-endian bytes).
    std::string sha256Hex(const sdCanvas& iCanvas);

    // Float values and the id arrays that name them, in a real store.
    class cModel
    {
    public:
        cModel() : fStore(Model::makeStore(4096)) {}
        int value(float iValue)
        {
            const int id = fStore->declare(("v" + std::to_string(fCount++)).c_str(), Model::kKindFloat);
            fStore->setFloat(id, iValue);
            return id;
        }
        int bytes(const void* iData, size_t iSize)
        {
            const int id = fStore->declare(("s" + std::to_string(fCount++)).c_str(), Model::kKindString);
            fStore->setString(id, iData, int(iSize));
            return id;
        }
        // An int array whose entries are the ids of new float values.
        int idArray(const std::vector<float>& iValues, std::vector<int32_t> iPrefix = {})
        {
            for (float v : iValues)
                iPrefix.push_back(value(v));
            return bytes(iPrefix.data(), iPrefix.size() * sizeof(int32_t));
        }
        Model::tStore fStore;

    private:
        int fCount = 0;
    };
}
