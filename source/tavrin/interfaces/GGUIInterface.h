#pragma once
// The scripted GUI owner as the engine instance sees it. The instance makes it during its boot,
// creates the window, flushes it in its settling loop, ticks it and opens it for an editor.

#include <cstdint>
#include <memory>

#include "platform/common/Model.h"

namespace PlugWrap
{
    class iGUI;
    class iHost;
    class iHostGUI;
}
namespace Block
{
    class cDriveManager;
}
class iTavrinInstance;

class iGGUI
{
public:
    virtual ~iGGUI() = default;
    // Pending script notifications and Model changes delivered; 0 when nothing was pending or no window.
    virtual int32_t flush() = 0;
    // Handle B delivers up to 20000 queued notifications.
    virtual void createWindow(const Model::tStore& iStore, const Model::tObserverHandle& iHandleA,
                              const Model::tObserverHandle& iHandleB,
                              const std::shared_ptr<Block::cDriveManager>& iDriveManager,
                              iTavrinInstance* iInstance) = 0;
    // One GUI tick; there is always a window when it is called.
    virtual void idle() = 0;
    // The returned proxy is owned by the host editor.
    virtual PlugWrap::iGUI* openWindow(PlugWrap::iHost* iHost, PlugWrap::iHostGUI* iHostGUI) = 0;
};

// Made by the GUI library; owned by the caller.
std::unique_ptr<iGGUI> GGUI_createInstance();
