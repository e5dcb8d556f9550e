// The GUI owner the program links until the scripted GUI window is built: it owns no window, has
// nothing to flush and opens no editor.

#include "tavrin/interfaces/GGUIInterface.h"

namespace
{
    class cGGUIStandIn : public iGGUI
    {
    public:
        int32_t flush() override { return 0; }
        void createWindow(const Model::tStore&, const Model::tObserverHandle&, const Model::tObserverHandle&,
                          const std::shared_ptr<Block::cDriveManager>&, iTavrinInstance*) override
        {
        }
        void idle() override {}
        PlugWrap::iGUI* openWindow(PlugWrap::iHost*, PlugWrap::iHostGUI*) override { return nullptr; }
    };
}

std::unique_ptr<iGGUI> GGUI_createInstance()
{
    return std::make_unique<cGGUIStandIn>();
}
