#pragma once
// A GUI that forwards to whichever GUI it currently holds. The editor keeps one while the GUI behind it
// may be exchanged; its owner learns from the destructor that the editor is gone.

#include "platform/PlugWrap/JUCE/iGUI.h"

#include <memory>

class cGUIProxy : public PlugWrap::iGUI
{
public:
    // iOwner is borrowed and may be null; iGUI may be empty.
    explicit cGUIProxy(iGUIProxyCallbacks* iOwner, std::shared_ptr<PlugWrap::iGUI> iGUI = {});
    // Tells the owner first, then drops the held GUI (deleting it when this was the last reference).
    ~cGUIProxy() override;

    cGUIProxy(const cGUIProxy&) = delete;
    cGUIProxy& operator=(const cGUIProxy&) = delete;

    void mouseMove(float iX, float iY) override;
    void mouseDown(int32_t iButton) override;
    void mouseUp(int32_t iButton) override;
    void mouseWheelMove(float iDeltaX, float iDeltaY, bool iReversed) override;
    bool keyEvent(int32_t iKind, const std::string& iKey) override;
    void paint(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
               std::vector<PlugWrap::PixelRefRect>& oDirtyRects, float iScale, bool& oRetina) override;
    void filesDropped(const std::vector<std::wstring>& iPaths) override;
    void textEditorResult(const std::wstring& iText, bool iFinished) override;
    void setSize(int32_t iWidth, int32_t iHeight) override;
    void setOpenGLEnabled(bool iEnabled) override;

    // True while calls are passed on to the held GUI.
    virtual bool isForwarding();

    // Message thread only, like every other call.
    std::shared_ptr<PlugWrap::iGUI> getGUI() const { return fGUI; }
    void setGUI(std::shared_ptr<PlugWrap::iGUI> iGUI) { fGUI = std::move(iGUI); }
    void setOwner(iGUIProxyCallbacks* iOwner) { fOwner = iOwner; }

private:
    // The held GUI when calls are to be passed on, else null.
    PlugWrap::iGUI* target();

    iGUIProxyCallbacks* fOwner;
    std::shared_ptr<PlugWrap::iGUI> fGUI;
};
