// The procedures of the audio graph and the engine instance: createBlock, connect, swapAudioRoot,
// setOfflineRendering, drainOfflinePort, the automation procedures, the all-instances values,
// getNumberOfPlugInstances, getWrapperType and getHostDescription. Their handlers are added here as
// they are built.

#include "LuaGGUIWindow.h"
#include "ProcGroups.h"

namespace QVR::GUI::ProcGroups
{
    void addAudioGraphProcs(cLuaGGUIWindow&, cProcHandlerSet&) {}
}
