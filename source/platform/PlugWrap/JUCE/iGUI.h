#pragma once
// A GUI as the host editor window sees it, and the editor window as the GUI sees it. Both sides
// are called on the message thread; positions and sizes are in GUI units.

#include "PlugWrapTypes.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace PlugWrap
{
    struct iWebBrowser;
    struct iWebBrowserEvents;

    struct iGUI
    {
        virtual ~iGUI() = default;
        // Also the position of the button and wheel events that follow.
        virtual void mouseMove(float iX, float iY) = 0;
        // 0 left, 1 right, 2 middle.
        virtual void mouseDown(int32_t iButton) = 0;
        virtual void mouseUp(int32_t iButton) = 0;
        virtual void mouseWheelMove(float iDeltaX, float iDeltaY, bool iReversed) = 0;
        // iKind: 0 pressed, 1 released, 2 repeated. Returns whether the GUI used the key.
        virtual bool keyEvent(int32_t iKind, const std::string& iKey) = 0;
        // Appends one record per changed area to oDirtyRects (emptied by the caller); sets oRetina when
        // the buffer is at double resolution.
        virtual void paint(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                           std::vector<PixelRefRect>& oDirtyRects, float iScale, bool& oRetina) = 0;
        virtual void filesDropped(const std::vector<std::wstring>& iPaths) = 0;
        // Every change with iFinished false; on close the accepted text, or the original one when rejected.
        virtual void textEditorResult(const std::wstring& iText, bool iFinished) = 0;
        // Applied at the GUI's next tick.
        virtual void setSize(int32_t iWidth, int32_t iHeight) = 0;
        virtual void setOpenGLEnabled(bool iEnabled) = 0;
    };

    struct iHostGUI
    {
        virtual ~iHostGUI() = default;
        virtual void repaint(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight) = 0;
        // The caller owns the result and deletes it to remove the browser; iEvents may be null.
        virtual iWebBrowser* createWebBrowser(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                                              iWebBrowserEvents* iEvents) = 0;
        // iMaxLength 0 or less: no limit; iPasswordCharacter 0: text shown. The text comes back through
        // iGUI::textEditorResult.
        virtual void createTextEditor(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                                      const std::wstring& iText, bool iMultiLine, int32_t iMaxLength,
                                      wchar_t iPasswordCharacter, bool iAlphanumericOnly, bool iUpperCase) = 0;
        virtual void grabKeyboardFocus() = 0;
        // Held mouse buttons are released towards the GUI first. True when the drag started; then
        // iCompletion runs on the message thread once it ends (never when it did not start).
        virtual bool performExternalDragDropOfFiles(const std::vector<std::wstring>& iPaths, bool iCanMove,
                                                    std::function<void()> iCompletion) = 0;
        virtual void setMouseCursorStyle(const std::string& iName) = 0;
        // Screen pixels.
        virtual cPoint localToScreen(float iX, float iY) = 0;
    };

    struct iWebBrowser
    {
        // A script address (ScriptAddress.h) is refused with an error.
        virtual void goToURL(const std::string& iUrl) = 0;
        // The text content of the current page's body ("" when none is shown), or nothing when the
        // page's text could not be read; oWhyNot then says why.
        virtual std::optional<std::string> getContent(std::string& oWhyNot) = 0;
        // Removes the browser.
        virtual ~iWebBrowser() = default;
    };

    struct iWebBrowserEvents
    {
        // Asked with iFinishedLoading false before a page opens (false keeps it from loading), and
        // again with true once it has loaded (the answer is then ignored).
        virtual bool locationChangeRequest(const std::string& iUrl, bool iFinishedLoading) = 0;
        virtual ~iWebBrowserEvents() = default;
    };
}

// Told by a GUI proxy from its destructor that it is gone.
class iGUIProxyCallbacks
{
public:
    virtual void guiProxyDestroyed() = 0;
    virtual ~iGUIProxyCallbacks() = default;
};
