#pragma once
// What paint needs of the background drawer: a frame bound to the window and its canvas, one clip
// per pass, the paint's own commands (background, tint fill, overlay text, opaque alpha) queued in
// order behind the script's batches, and the wait for the end of the cycle, which rethrows a
// failure of the drawer's thread on the message thread.

#include "tavrin/graphics/Canvas.h"

#include <cstdint>
#include <memory>
#include <string>

class cLuaGGUIWindow;
class iUserResourceBase;
struct lua_State;

class iPaintDrawer
{
public:
    virtual ~iPaintDrawer() = default;
    // The window's Lua state, for the script functions that push batches.
    virtual void attachLua(lua_State* iState) = 0;
    virtual void beginFrame(cLuaGGUIWindow& iWindow, sdCanvas& ioCanvas) = 0;
    virtual void setClip(const sdRect& iPass) = 0;
    // iKeepAlive holds the background (or font) loaded until the cycle has been drawn.
    virtual void drawBackground(const sdCanvas& iBackground, const sdRect& iDest, const sdRect& iSource,
                                std::shared_ptr<iUserResourceBase> iKeepAlive) = 0;
    virtual void fillRect(const sdRect& iRect, uint32_t iColour, int32_t iKind) = 0;
    virtual void drawText(const std::string& iText, const sdCanvas& iFont, int32_t iX, int32_t iY, uint32_t iColour,
                          uint32_t iFlags, std::shared_ptr<iUserResourceBase> iKeepAlive) = 0;
    // Makes the current pass opaque; iRatio is the canvas's pixels per logical unit.
    virtual void fillAlpha(int32_t iRatio) = 0;
    // Waits until everything queued since beginFrame is drawn; rethrows what failed there.
    virtual void endDrawCycle() = 0;
};

// The window's drawer, made once with the window; null while none is built (paint then draws on
// the message thread whatever "UseAsyncDrawer" says).
std::unique_ptr<iPaintDrawer> makeBackgroundDrawer(cLuaGGUIWindow& iWindow);
