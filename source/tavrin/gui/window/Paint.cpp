// Paint: the host's region becomes passes over the dirty rectangles; in each the script's draw
// fills the primitive arrays, which the interpreter draws into the canvas (or the background
// drawer does, off the message thread). The painted rectangles go back to the editor.

#include "tavrin/gui/draw/GUIImageResources.h"
#include "LuaGGUIWindow.h"
#include "PaintDrawer.h"
#include "ScriptErrorReport.h"

#include "platform/common/Alert.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/lua/LuaStackRestore.h"

#include <juce_core/juce_core.h>
#include <lua.hpp>

#include <cstdlib>
#include <stdexcept>

namespace
{
    // Startup profiling, if on, ends with the first draw, and clearing its flag keeps later frames
    // from repeating that. A script that defines no draw function does nothing here instead of
    // raising an error.
    const char* const kDrawChunk =
        "if profilingStartup then luaProfileEnable(false); profilingStartup = false end; return draw and draw()";

    // Longest stream a script may hand over in one pass; beyond it the frame is refused rather than
    // allocated.
    constexpr lua_Number kMaxPrimitives = lua_Number(1) * (1 << 24);

    // The global as a count (a numeric string counts); false when it is no number.
    bool globalCount(lua_State* iState, const char* iName, int32_t& oCount)
    {
        lua_getglobal(iState, iName);
        const bool isNumber = lua_isnumber(iState, -1) != 0;
        const lua_Number value = isNumber ? lua_tonumber(iState, -1) : 0;
        lua_pop(iState, 1);
        if (!isNumber)
            return false;
        // Written as a negated comparison so that NaN is refused too. Below the limit, fractions
        // are cut off (2.7 counts as 2) and negative values count as 0.
        if (!(value < kMaxPrimitives))
            THROW(std::runtime_error(std::string("draw() ") + iName + " too large!"));
        oCount = value > 0 ? int32_t(value) : 0;
        return true;
    }

    void checkPassInside(const cGUIRect& iPass, int32_t iWidth, int32_t iHeight)
    {
        // The sums are made in 64 bits so that huge coordinates cannot overflow and slip through.
        // The far edges are exclusive: x 0 with width 400 fits a window 400 wide.
        if (int64_t(iPass.x) + iPass.w > iWidth || int64_t(iPass.y) + iPass.h > iHeight || iPass.x < 0 || iPass.y < 0)
            THROW(std::runtime_error("draw() BAD CLIP COORDS!"));
    }
}

void cLuaGGUIWindow::getGUIPrimitives(int32_t& oCount, std::vector<float>& oFloats, std::vector<std::string>& oStrings)
{
    lua_State* state = fLua->getRawState();
    // Declared ahead of the checks because a throw for a missing table leaves the value just
    // pushed on the Lua stack.
    Lua::cStackRestore restore(state);

    if (!globalCount(state, "GUIPrimitivesN", oCount))
        THROW(std::runtime_error("draw() missing GUIPrimitivesN!"));
    lua_getglobal(state, "GUIPrimitives");
    if (!lua_istable(state, -1))
        THROW(std::runtime_error("draw() missing GUIPrimitives!"));
    // Resets what the previous pass left, since the vectors are reused. An entry that is not of
    // number type, even a numeric string, stays 0, and 20 more zeros follow the counted ones.
    oFloats.assign(size_t(oCount) + 20, 0.0f);
    for (int32_t i = 1; i <= oCount; ++i)
    {
        lua_rawgeti(state, -1, i);
        if (lua_type(state, -1) == LUA_TNUMBER)
            oFloats[size_t(i) - 1] = float(lua_tonumber(state, -1));
        lua_pop(state, 1);
    }
    lua_pop(state, 1);

    int32_t stringCount = 0;
    if (!globalCount(state, "GUIStringPrimitivesN", stringCount))
        THROW(std::runtime_error("draw() missing GUIStringPrimitivesN!"));
    lua_getglobal(state, "GUIStringPrimitives");
    if (!lua_istable(state, -1))
        THROW(std::runtime_error("draw() missing GUIStringPrimitives!"));
    oStrings.assign(size_t(stringCount) + 20, std::string());
    for (int32_t i = 1; i <= stringCount; ++i)
    {
        lua_rawgeti(state, -1, i);
        // Strings and numbers; anything else (nil) is an empty text.
        if (lua_type(state, -1) == LUA_TSTRING || lua_type(state, -1) == LUA_TNUMBER)
        {
            // The conversion of a number to text happens on the stack copy, not in the table. The
            // characters must be copied before the pop, and the explicit length keeps embedded
            // zero bytes.
            size_t length = 0;
            const char* text = lua_tolstring(state, -1, &length);
            oStrings[size_t(i) - 1].assign(text, length);
        }
        lua_pop(state, 1);
    }
}

void cLuaGGUIWindow::paint(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                           std::vector<PlugWrap::PixelRefRect>& oDirtyRects, float iScale, bool& oRetina)
{
    cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
    if (isTraceEnabled())
        trace.begin("draw: %d %d %d %d", iX, iY, iWidth, iHeight);
    LOG_CONTEXT_COUNTED(fStore, "draw");
    cScopedTiming timing(&fDrawTiming);
    // A throw from the clip or primitive checks abandons the rest of the frame, including the
    // clearing of fDirtyRects, but rectangles already reported stay in oDirtyRects.
    QVR::GUI::runGuarded("cLuaGGUIWindow draw caught exception: ", "cLuaGGUIWindow draw caught unknown exception",
                         [&] { paintFrame(iX, iY, iWidth, iHeight, oDirtyRects, iScale, oRetina); });
}

void cLuaGGUIWindow::paintFrame(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                                std::vector<PlugWrap::PixelRefRect>& oDirtyRects, float iScale, bool& oRetina)
{
    // Mode 1 draws without reporting the rectangles, mode 2 only writes one random pixel per pass
    // and reports it, mode 3 does neither, and other values draw and report normally.
    const int32_t mode = int32_t(fTavrinDrawPerf.get());
    const float retinaOverride = fTavrinRetinaOverride.get();
    // An override of -1 decides by scale: zoom 1 at scale 2 gives 2 and turns retina on, zoom 0.5
    // gives exactly 1 and does not. Otherwise 1 forces it on and other values force it off.
    const bool wantRetina = retinaOverride == -1.0f ? fTavrinZoom.get() * iScale > 1.0f : retinaOverride == 1.0f;
    applySize(wantRetina, false);
    oRetina = fRetina;

    const double now = fMillisecondClock();
    if (fDrawRate.fFirst == 0.0)
        fDrawRate.fFirst = now;
    else
    {
        // The second frame has no previous time yet and measures from the first. With frames 20 ms
        // apart, the total passes 1000 at the 51st interval, and 51 / 1.02 gives 50 frames a
        // second.
        const double elapsed = now - (fDrawRate.fPrevious != 0.0 ? fDrawRate.fPrevious : fDrawRate.fFirst);
        ++fDrawRate.fCount;
        fDrawRate.fTotal += elapsed;
        if (fDrawRate.fTotal > 1000.0)
        {
            fTavrinDrawFps.set(float(fDrawRate.fCount / (fDrawRate.fTotal * 0.001)));
            fDrawRate = cDrawRate();
        }
        else
            fDrawRate.fPrevious = now;
    }
    if (fDrawTiming.isEnabled())
        fDrawTimeHistory.push(fDrawTiming.takeSample());

    // Leaving here keeps fDirtyRects, so the areas waiting to be drawn are still known to a later
    // frame.
    if (isAlertShowing())
        return;

    const int32_t ratio = fRetina ? 2 : 1;
    const std::vector<cGUIRect> passes = preparePaintPasses(iX, iY, iWidth, iHeight);
    const bool async = fUseAsyncDrawer.get() == 1.0f && fDrawer != nullptr;
    LOG_DEBUG("passes: %d", int(passes.size()));

    // Converts a pass from window units to canvas pixels. At ratio 2, {10, 20, 30, 40} becomes
    // {20, 40, 60, 80}; in a canvas 800 pixels wide it starts 40 * 800 + 20 = 32020 pixels in,
    // with a stride of 3200 bytes. The result points into the canvas itself and holds only as long
    // as its pixel buffer does.
    const auto paintRect = [&](const cGUIRect& iPass) {
        PlugWrap::PixelRefRect rect;
        rect.fX = iPass.x * ratio;
        rect.fY = iPass.y * ratio;
        rect.fWidth = iPass.w * ratio;
        rect.fHeight = iPass.h * ratio;
        rect.fRowStrideBytes = fCanvas.getPixelWidth() * 4;
        rect.fPixels = fCanvas.getPixels() + int64_t(rect.fY) * fCanvas.getPixelWidth() + rect.fX;
        return rect;
    };

    if (mode == 2)
    {
        for (const cGUIRect& pass : passes)
        {
            if (pass.w == 0 || pass.h == 0)
                continue;
            // The pixel write below goes straight to memory, so the pass must be known to lie
            // inside the window first.
            checkPassInside(pass, fWidth, fHeight);
            const uint32_t blue = uint32_t(std::rand()) & 0xFF;
            const uint32_t green = uint32_t(std::rand()) & 0xFF;
            const uint32_t red = uint32_t(std::rand()) & 0xFF;
            fCanvas.getPixels()[int64_t(pass.y) * ratio * fCanvas.getPixelWidth() + pass.x * ratio] =
                0xFF000000u | (red << 16) | (green << 8) | blue;
            oDirtyRects.push_back(paintRect(pass));
        }
    }
    else if (mode != 3)
        paintPasses(passes, async, mode != 1, oDirtyRects, paintRect);

    fDirtyRects.clear();
    if (const std::shared_ptr<iTavrinGlobals> services = getTavrinGlobals())
        services->nextResourceAccessTick();
}

// Runs the script's draw once for each pass that is not empty. On the direct path the primitive
// arrays are read back and drawn into the canvas at once; on the drawer path they are not read
// here, and each step goes to fDrawer between beginFrame and endDrawCycle.
void cLuaGGUIWindow::paintPasses(const std::vector<cGUIRect>& iPasses, bool iAsync, bool iReport,
                                 std::vector<PlugWrap::PixelRefRect>& oDirtyRects,
                                 const std::function<PlugWrap::PixelRefRect(const cGUIRect&)>& iPaintRect)
{
    const int32_t ratio = fRetina ? 2 : 1;
    const std::string overlay = getVerboseTracingText();
    const bool drawBackground = fMainBackgroundBitmap != -1 && fDrawBackground.get() == 1.0f;
    // Declared outside the loop because the bitmap fetched with it serves every pass.
    cGUIResourceHolder backgroundHolder;
    const cTavrinGUIBitmap* asyncBackground = nullptr;
    if (iAsync)
    {
        if (drawBackground)
            asyncBackground = getBitmapForDrawing(fMainBackgroundBitmap, backgroundHolder);
        fDrawer->beginFrame(*this, fCanvas);
    }
    std::vector<float> floats;
    std::vector<std::string> strings;
    for (const cGUIRect& pass : iPasses)
    {
        if (pass.w == 0 || pass.h == 0)
            continue;
        checkPassInside(pass, fWidth, fHeight);
        lua_State* state = fLua ? fLua->getRawState() : nullptr;
        if (state != nullptr)
        {
            // The script reads its clip from these globals, so they must be set before its draw
            // runs. The second corner is exclusive: {10, 20, 30, 40} gives 10, 20, 40 and 60.
            const std::pair<const char*, int32_t> clips[] = {
                {"clipX1", pass.x}, {"clipY1", pass.y}, {"clipX2", pass.x + pass.w}, {"clipY2", pass.y + pass.h}};
            for (const auto& clip : clips)
            {
                lua_pushnumber(state, lua_Number(clip.second));
                lua_setglobal(state, clip.first);
            }
        }
        const sdRect passRect = {pass.x, pass.y, pass.w, pass.h};
        if (iAsync)
        {
            // Clip and background go to the drawer before the script runs, so that whatever the
            // script draws lies on top.
            fDrawer->setClip(passRect);
            if (asyncBackground != nullptr && asyncBackground->fCanvas.getBitmap() != nullptr)
                fDrawer->drawBackground(asyncBackground->fCanvas, {0, 0, fWidth, fHeight},
                                        {0, 0, asyncBackground->fCanvas.getWidth(),
                                         asyncBackground->fCanvas.getHeight()},
                                        backgroundHolder.fObject);
        }
        if (fGUIBootFound && fLua)
        {
            QVRMicroprofile zone("paint", "lua");
            Lua::LuaValueList results;
            fLua->doString(results, kDrawChunk, std::string(), true, "luaErrorFunc");
        }
        if (fGUIBootFound && fLua && !iAsync)
        {
            int32_t count = 0;
            {
                QVRMicroprofile zone("paint", "GetGUIPrimitives");
                getGUIPrimitives(count, floats, strings);
            }
            // The clip is set before anything touches the canvas, and the background is drawn
            // before the primitives that have to cover it.
            fCanvas.setClipRect(passRect);
            if (drawBackground)
            {
                QVRMicroprofile zone("paint", "drawBackgrounds");
                drawMainBackground();
            }
            QVRMicroprofile zone("paint", "drawFloatSpec");
            drawFromFloatSpec(fCanvas, count, floats, strings);
        }
        else if (!iAsync)
            fCanvas.setClipRect(passRect);
        // Tints each pass in a random colour so that repainted areas stand out. The mask holds
        // every channel to 63 at most, and the pass's clip confines the window-sized rectangle.
        if (fDebugRenderArea.get() != 0.0f)
        {
            // Unsigned: rand() x 10000 is far beyond the int range.
            const uint32_t colour = (uint32_t(std::rand()) * 10000u + uint32_t(std::rand())) & 0x3F3F3Fu;
            if (iAsync)
                fDrawer->fillRect({0, 0, fWidth, fHeight}, colour, 2);
            else
                fCanvas.fillRect({0, 0, fWidth, fHeight}, colour, 2, 255);
        }
        if (isTraceEnabled() != fVerboseTracing)
        {
            fVerboseTracing = isTraceEnabled();
            addDirtyRect(0, 0, fWidth, fHeight);
        }
        if (!overlay.empty())
        {
            // This holder ends with the block, so the drawer is handed its fObject along with the
            // text. In a 600 by 400 design the text is placed at 300, 397.
            cGUIResourceHolder fontHolder;
            const cTavrinGUIFont* font = fFonts.empty() ? nullptr : getFontForDrawing(0, fontHolder);
            if (font != nullptr && font->fCanvas.getBitmap() != nullptr)
            {
                const int32_t x = int32_t(fPlugWidth.get()) / 2;
                const int32_t y = int32_t(fPlugHeight.get()) - 3;
                if (iAsync)
                    fDrawer->drawText(overlay, font->fCanvas, x, y, 0xFF0000, 1, fontHolder.fObject);
                else
                    fCanvas.drawText(overlay.c_str(), font->fCanvas, x, y, 0xFF0000, 1, 0, 5, 255);
            }
        }
        // Comes after all other drawing in the pass, so that nothing drawn later can leave an
        // alpha below full in the reported area.
        if (iAsync)
            fDrawer->fillAlpha(ratio);
        else
            makeOpaque(pass, ratio);
        if (iReport)
            oDirtyRects.push_back(iPaintRect(pass));
    }
    if (iAsync)
    {
        QVRMicroprofile zone("paint", "endDrawCycle");
        fDrawer->endDrawCycle();
    }
}

void cLuaGGUIWindow::drawMainBackground()
{
    cGUIResourceHolder holder;
    const cTavrinGUIBitmap* background = getBitmapForDrawing(fMainBackgroundBitmap, holder);
    if (background == nullptr || background->fCanvas.getBitmap() == nullptr)
        return;
    const sdCanvas& image = background->fCanvas;
    const int32_t designWidth = int32_t(fPlugWidth.get());
    const int32_t designHeight = int32_t(fPlugHeight.get());
    // A bitmap of the design size is copied unscaled to the top left corner and the rest filled
    // with grey. For an 800 by 600 design in a 1000 by 700 window, the strips are {800, 0, 200,
    // 700} and {0, 600, 800, 100}, which do not overlap. Any other bitmap size is stretched over
    // the whole window.
    if (image.getWidth() == designWidth && image.getHeight() == designHeight)
    {
        fCanvas.blitAll(image, 0, 0, 0, 255, kTintNone);
        fCanvas.fillRectOpaque({designWidth, 0, fWidth - designWidth, fHeight}, 0x222222);
        fCanvas.fillRectOpaque({0, designHeight, designWidth, fHeight - designHeight}, 0x222222);
    }
    else
        fCanvas.blit(image, {0, 0, fWidth, fHeight}, {0, 0, image.getWidth(), image.getHeight()}, 0, 255, kTintNone);
}

void cLuaGGUIWindow::makeOpaque(const cGUIRect& iPass, int32_t iRatio)
{
    const int32_t pixelWidth = fCanvas.getPixelWidth();
    const int32_t pixelHeight = fCanvas.getPixelHeight();
    // Clamping to the canvas keeps the row writes inside its memory; a pass wholly outside leaves
    // the loops nothing to do. The OR raises only the alpha byte, so 0x40112233 becomes
    // 0xFF112233.
    const int32_t left = std::max(iPass.x * iRatio, 0);
    const int32_t right = std::min((iPass.x + iPass.w) * iRatio, pixelWidth);
    const int32_t bottom = std::min((iPass.y + iPass.h) * iRatio, pixelHeight);
    for (int32_t y = std::max(iPass.y * iRatio, 0); y < bottom; ++y)
    {
        uint32_t* row = fCanvas.getPixels() + int64_t(y) * pixelWidth;
        for (int32_t x = left; x < right; ++x)
            row[x] |= 0xFF000000u;
    }
}
