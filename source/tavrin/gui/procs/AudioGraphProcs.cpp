// The procedures of the audio graph and the engine instance: createBlock, connect, swapAudioRoot,
// setOfflineRendering, drainOfflinePort, the automation procedures, the all-instances values,
// getNumberOfPlugInstances, getWrapperType and getHostDescription (tavrin/audiograph). The
// window's map of audio roots carries the hand-over; its listener answers the acknowledgement.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcGroups.h"

#include "platform/audio/BlockInterfaces.h"
#include "tavrin/audiograph/AudioGraphProcs.h"
#include "tavrin/audiograph/AudioRootHandOver.h"

namespace QVR::GUI::ProcGroups
{
    void addAudioGraphProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        cAudioGraphProcs::cContext context;
        context.fStore = iWindow.getStore();
        context.fInstance = iWindow.getInstance();
        context.fBlockHandle = iWindow.getBlockObserverHandle();
        context.fBlockBindingHandle = iWindow.getBlockBindingHandle();
        context.fDriveManager = iWindow.getDriveManager();
        cLuaGGUIWindow* window = &iWindow;
        context.fGetNextRoot = [window] { return window->getNextAudioRoot(); };
        context.fSetNextRoot = [window](std::shared_ptr<Block::iBlock> iRoot) { window->setNextAudioRoot(std::move(iRoot)); };
        // The window's observer handle is made after its table: read it when a root is handed over.
        const auto procs = std::make_shared<cAudioGraphProcs>(
            context, [window](int iPublicationId, int iAcknowledgementId, const std::shared_ptr<Block::iBlock>& iRoot) {
                handOverAudioRoot(window->getAudioRoots(), window->getStore(), window->getObserverHandle(), window,
                                  cLuaGGUIWindow::eListenerKind_audioRoot, iPublicationId, iAcknowledgementId, iRoot);
            });
        procs->forEachHandler([&](const char* iName, tProcHandler iHandler) {
            // Each handler keeps the procedures' state alive as long as the table holds it.
            ioHandlers.add(iName, [procs, iHandler](const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults) {
                iHandler(iArguments, oResults);
            });
        });
    }
}
