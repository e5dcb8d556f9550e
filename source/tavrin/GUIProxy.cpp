#include "GUIProxy.h"

cGUIProxy::cGUIProxy(iGUIProxyCallbacks* iOwner, std::shared_ptr<PlugWrap::iGUI> iGUI)
    : fOwner(iOwner), fGUI(std::move(iGUI))
{
}

cGUIProxy::~cGUIProxy()
{
    if (fOwner)
        fOwner->guiProxyDestroyed();
    fGUI.reset();
}

bool cGUIProxy::isForwarding()
{
    return true;
}

PlugWrap::iGUI* cGUIProxy::target()
{
    return (fGUI && isForwarding()) ? fGUI.get() : nullptr;
}

void cGUIProxy::mouseMove(float iX, float iY)
{
    if (auto* gui = target())
        gui->mouseMove(iX, iY);
}

void cGUIProxy::mouseDown(int32_t iButton)
{
    if (auto* gui = target())
        gui->mouseDown(iButton);
}

void cGUIProxy::mouseUp(int32_t iButton)
{
    if (auto* gui = target())
        gui->mouseUp(iButton);
}

void cGUIProxy::mouseWheelMove(float iDeltaX, float iDeltaY, bool iReversed)
{
    if (auto* gui = target())
        gui->mouseWheelMove(iDeltaX, iDeltaY, iReversed);
}

bool cGUIProxy::keyEvent(int32_t iKind, const std::string& iKey)
{
    auto* gui = target();
    return gui ? gui->keyEvent(iKind, iKey) : false;
}

void cGUIProxy::paint(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                      std::vector<PlugWrap::PixelRefRect>& oDirtyRects, float iScale, bool& oRetina)
{
    if (auto* gui = target())
        gui->paint(iX, iY, iWidth, iHeight, oDirtyRects, iScale, oRetina);
}

void cGUIProxy::filesDropped(const std::vector<std::wstring>& iPaths)
{
    if (auto* gui = target())
        gui->filesDropped(iPaths);
}

void cGUIProxy::textEditorResult(const std::wstring& iText, bool iFinished)
{
    if (auto* gui = target())
        gui->textEditorResult(iText, iFinished);
}

void cGUIProxy::setSize(int32_t iWidth, int32_t iHeight)
{
    if (auto* gui = target())
        gui->setSize(iWidth, iHeight);
}

void cGUIProxy::setOpenGLEnabled(bool iEnabled)
{
    if (auto* gui = target())
        gui->setOpenGLEnabled(iEnabled);
}
