#pragma once
// The GUI owner of an engine instance: makes the scripted window, forwards the instance's tick and
// flush to it, and hands the host editor a proxy of it. The window lives on in the owner while no
// editor is open.

#include "tavrin/interfaces/GGUIInterface.h"
#include "platform/PlugWrap/JUCE/iGUI.h"
#include "platform/common/Model.h"

#include <memory>

class cGUIProxy;
class cLuaGGUIWindow;

class cGGUI : public iGGUI, public Model::iObserver, public iGUIProxyCallbacks
{
public:
    cGGUI();
    ~cGGUI() override;
    cGGUI(const cGGUI&) = delete;
    cGGUI& operator=(const cGGUI&) = delete;

    int32_t flush() override;
    void createWindow(const Model::tStore& iStore, const Model::tObserverHandle& iHandleA,
                      const Model::tObserverHandle& iHandleB, const std::shared_ptr<Block::cDriveManager>& iDriveManager,
                      iTavrinInstance* iInstance) override;
    void idle() override;
    PlugWrap::iGUI* openWindow(PlugWrap::iHost* iHost, PlugWrap::iHostGUI* iHostGUI) override;

    void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;
    void guiProxyDestroyed() override;

    const std::shared_ptr<cLuaGGUIWindow>& getWindow() const { return fWindow; }
    cGUIProxy* getProxy() const { return fProxy; }

private:
    Model::tStore fStore;
    std::shared_ptr<cLuaGGUIWindow> fWindow;
    cGUIProxy* fProxy = nullptr;  // owned by the host editor
};
