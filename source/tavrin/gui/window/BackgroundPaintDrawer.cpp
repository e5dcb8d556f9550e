// Paint's background drawer: the window's cBackgroundDrawer, running batches through the
// window's drawing-opcode interpreter.

#include "tavrin/gui/draw/BackgroundDrawer.h"
#include "LuaGGUIWindow.h"
#include "PaintDrawer.h"
#include "tavrin/globals/UserResource.h"

#include <algorithm>
#include <climits>

namespace
{
    // Bridges the drawer's interpreter interface to the window: a batch handed over here ends in
    // the same cLuaGGUIWindow::drawFromFloatSpec() that reads the scripts' streams. It holds only
    // a reference, so the window must outlive it.
    class cWindowInterpreter : public iFloatSpecInterpreter
    {
    public:
        explicit cWindowInterpreter(cLuaGGUIWindow& iWindow) : fWindow(iWindow) {}

        // Batches are exactly their records: the interpreter refuses one that runs past the end.
        void drawFromFloatSpec(sdCanvas& ioCanvas, size_t iCount, const float* iFloats,
                               const std::vector<std::string>& iStrings) override
        {
            // iCount goes in twice: as the int32 limit on where a record may start, capped so that
            // a larger size cannot turn negative, and in full as the number of readable floats.
            fWindow.drawFromFloatSpec(ioCanvas, int32_t(std::min<size_t>(iCount, INT32_MAX)), iFloats, iCount,
                                      iStrings);
        }

    private:
        cLuaGGUIWindow& fWindow;
    };

    // Forwards the window's paint calls to one cBackgroundDrawer and does no canvas work itself.
    // The keep-alive pointers are moved on, so no reference to a resource stays behind in this
    // class.
    class cBackgroundPaintDrawer : public iPaintDrawer
    {
    public:
        explicit cBackgroundPaintDrawer(cLuaGGUIWindow& iWindow) : fInterpreter(iWindow) {}

        void attachLua(lua_State* iState) override { fDrawer.registerLuaFunctions(iState); }
        // The window parameter is ignored because fInterpreter was bound to its window at
        // construction.
        void beginFrame(cLuaGGUIWindow&, sdCanvas& ioCanvas) override { fDrawer.beginFrame(&fInterpreter, &ioCanvas); }
        void setClip(const sdRect& iPass) override { fDrawer.setClip(iPass); }
        void drawBackground(const sdCanvas& iBackground, const sdRect& iDest, const sdRect& iSource,
                            std::shared_ptr<iUserResourceBase> iKeepAlive) override
        {
            fDrawer.drawBackground(&iBackground, iDest, iSource, std::move(iKeepAlive));
        }
        void fillRect(const sdRect& iRect, uint32_t iColour, int32_t iKind) override
        {
            fDrawer.fillRect(iRect, iColour, iKind);
        }
        void drawText(const std::string& iText, const sdCanvas& iFont, int32_t iX, int32_t iY, uint32_t iColour,
                      uint32_t iFlags, std::shared_ptr<iUserResourceBase> iKeepAlive) override
        {
            fDrawer.drawText(iText, &iFont, iX, iY, iColour, iFlags, std::move(iKeepAlive));
        }
        void fillAlpha(int32_t iRatio) override { fDrawer.fillAlpha(iRatio); }
        void endDrawCycle() override { fDrawer.endDrawCycle(); }

    private:
        // The interpreter outlives the drawer's thread, which the drawer joins first.
        cWindowInterpreter fInterpreter;
        // Must stay declared after fInterpreter: members are destroyed in reverse order, so the
        // drawer goes first.
        cBackgroundDrawer fDrawer;
    };
}

std::unique_ptr<iPaintDrawer> makeBackgroundDrawer(cLuaGGUIWindow& iWindow)
{
    return std::make_unique<cBackgroundPaintDrawer>(iWindow);
}
