/*
 * Owns the scripted window and lends the host a proxy for it. createWindow has to run before
 * openWindow, which dereferences the window directly, while idle and flush do nothing until a
 * window exists. When the host drops its proxy, guiProxyDestroyed closes the window but keeps the
 * object, so openWindow can open it again.
 */
#include "GGUI.h"

#include "LuaGGUIWindow.h"
#include "platform/common/TraceScope.h"
#include "tavrin/GUIProxy.h"

cGGUI::cGGUI() { TRACE_SCOPE_DEBUG("cGGUI::cGGUI"); }

cGGUI::~cGGUI()
{
    // A proxy that outlives this owner must not call back into it.
    if (fProxy)
        fProxy->setOwner(nullptr);
}

int32_t cGGUI::flush() { return fWindow ? fWindow->flush() : 0; }

void cGGUI::createWindow(const Model::tStore& iStore, const Model::tObserverHandle& iHandleA,
                         const Model::tObserverHandle& iHandleB,
                         const std::shared_ptr<Block::cDriveManager>& iDriveManager, iTavrinInstance* iInstance)
{
    fStore = iStore;
    fWindow = std::make_shared<cLuaGGUIWindow>(iInstance, iStore, iHandleA, iHandleB, iDriveManager);
}

void cGGUI::idle()
{
    if (fWindow)
        fWindow->idle();
}

PlugWrap::iGUI* cGGUI::openWindow(PlugWrap::iHost* iHost, PlugWrap::iHostGUI* iHostGUI)
{
    TRACE_SCOPE_DEBUG("cGGUI::openWindow");
    fWindow->open(iHost, iHostGUI);
    fProxy = new cGUIProxy(this, fWindow);
    return fProxy;
}

void cGGUI::objectChanged(int, int, Model::cNotificationItem*) {}

void cGGUI::guiProxyDestroyed()
{
    // Cleared before the close, so that neither the closing script nor the destructor finds a
    // pointer to the dying proxy.
    fProxy = nullptr;
    if (fWindow)
        fWindow->close();
}

std::unique_ptr<iGGUI> GGUI_createInstance() { return std::make_unique<cGGUI>(); }
