// The window's bitmap, bitmap-buffer and font tables as the drawing code reads them.

#include "tavrin/gui/draw/GUIImageResources.h"
#include "LuaGGUIWindow.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"

#include <stdexcept>

// Ids from kBitmapBufferIdBase up select a bitmap buffer by their distance from it, lower ids a
// loaded bitmap. The lock ends with the call, so the caller must keep oHolder for as long as it
// uses the returned pointer: the holder's share keeps the object alive if the table entry is
// replaced meanwhile.
cTavrinGUIBitmap* cLuaGGUIWindow::getBitmapForDrawing(int32_t iId, cGUIResourceHolder& oHolder)
{
    std::lock_guard<std::recursive_mutex> hold(fBitmapMutex);
    oHolder = cGUIResourceHolder();
    if (iId >= kBitmapBufferIdBase)
    {
        const size_t index = size_t(iId - kBitmapBufferIdBase);
        if (index >= fBitmapBuffers.size())
        {
            logInfoWhenTracing("eDrawingOpcode_drawBitmapTint, warning: Invalid Bitmap Buffer ID");
            return nullptr;
        }
        const std::shared_ptr<cTavrinGUIBitmap>& buffer = fBitmapBuffers[index];
        if (!buffer)
        {
            logInfoWhenTracing("eDrawingOpcode_drawBitmapTint, warning: tried to draw deleted bitmapbuffer");
            return nullptr;
        }
        oHolder.fObject = buffer;
        return buffer.get();
    }
    // The id may be mapped to a partner entry, so the range test is made on the mapped index and
    // not on the id.
    const int32_t index = getPotentialRetinaResource(iId, fRetina);
    // Ids no load returned (-1 included) name nothing.
    if (index < 0 || size_t(index) >= fBitmaps.size())
    {
        logInfoWhenTracing("eDrawingOpcode_drawBitmapTint, warning: Invalid Bitmap ID");
        return nullptr;
    }
    if (!fBitmaps[size_t(index)])
        return nullptr;
    oHolder.fEntry = fBitmaps[size_t(index)];
    oHolder.fObject = oHolder.fEntry->getResource(false);
    // Null when the entry gave no resource or one of another type.
    return dynamic_cast<cTavrinGUIBitmap*>(oHolder.fObject.get());
}

cTavrinGUIFont* cLuaGGUIWindow::getFontForDrawing(int32_t iId, cGUIResourceHolder& oHolder)
{
    std::lock_guard<std::recursive_mutex> hold(fFontMutex);
    oHolder = cGUIResourceHolder();
    // An id outside the table is an error here, unlike for bitmaps, but -1 is let through and
    // stands for font 0 below.
    if (iId >= int32_t(fFonts.size()) || iId < -1)
        THROW(std::runtime_error("cLuaGGUIWindow::drawFromFloatSpec() eDrawingOpcode_drawText no such font!"));
    const int32_t index = getPotentialRetinaResource(iId == -1 ? 0 : iId, fRetina);
    // The cast turns a negative index into a huge one, so one comparison covers both ends.
    if (size_t(index) >= fFonts.size() || !fFonts[size_t(index)])
        return nullptr;
    oHolder.fEntry = fFonts[size_t(index)];
    oHolder.fObject = oHolder.fEntry->getResource(false);
    return dynamic_cast<cTavrinGUIFont*>(oHolder.fObject.get());
}
