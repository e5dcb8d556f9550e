// How the window fills its procedure table as it is made: from the handlers each procedure group
// has built, in the table's order. It lives beside the groups, so the window itself names none.

#include "ProcGroups.h"
#include "platform/common/Exceptions.h"
#include "tavrin/gui/window/LuaGGUIWindow.h"

#include <stdexcept>

void cLuaGGUIWindow::populateProcMapping()
{
    QVR::GUI::cProcHandlerSet handlers;
    QVR::GUI::ProcGroups::addJobProcs(*this, handlers);
    QVR::GUI::ProcGroups::addGeneralProcs(*this, handlers);
    QVR::GUI::ProcGroups::addAudioGraphProcs(*this, handlers);
    QVR::GUI::ProcGroups::addDownloadProcs(*this, handlers);
    QVR::GUI::ProcGroups::addInstallProcs(*this, handlers);
    QVR::GUI::ProcGroups::addApplicationProcs(*this, handlers);
    QVR::GUI::ProcGroups::addModelValueProcs(*this, handlers);
    QVR::GUI::ProcGroups::addLockProcs(*this, handlers);
    QVR::GUI::ProcGroups::addMonitorProcs(*this, handlers);
    QVR::GUI::ProcGroups::addDomainProcs(*this, handlers);
    QVR::GUI::ProcGroups::addProcessProcs(*this, handlers);
    QVR::GUI::ProcGroups::addHttpProcs(*this, handlers);
    QVR::GUI::ProcGroups::addMidiFileProcs(*this, handlers);
    QVR::GUI::ProcGroups::addBeatDBProcs(*this, handlers);
    QVR::GUI::ProcGroups::addBitmapFontProcs(*this, handlers);
    QVR::GUI::ProcGroups::addSampleSlotProcs(*this, handlers);
    QVR::GUI::ProcGroups::addAudioFileProcs(*this, handlers);
    QVR::GUI::ProcGroups::addSpliceLoopProcs(*this, handlers);
    QVR::GUI::ProcGroups::addWaveformDataProcs(*this, handlers);
    QVR::GUI::ProcGroups::addSampleDBProcs(*this, handlers);
    QVR::GUI::ProcGroups::addBeatVariationProcs(*this, handlers);
    QVR::GUI::ProcGroups::addSmartSampleProcs(*this, handlers);
    QVR::GUI::ProcGroups::addIpcProcs(*this, handlers);
    QVR::GUI::ProcGroups::addWebsocketProcs(*this, handlers);
    QVR::GUI::ProcGroups::addStateProcs(*this, handlers);
    QVR::GUI::ProcGroups::addSystemProcs(*this, handlers);
    QVR::GUI::ProcGroups::addCloudTextProcs(*this, handlers);
    QVR::GUI::ProcGroups::addCredentialProcs(*this, handlers);
    QVR::GUI::ProcGroups::addAnalyticsProcs(*this, handlers);
    QVR::GUI::ProcGroups::addWebBrowserProcs(*this, handlers);
    QVR::GUI::ProcGroups::addColourProcs(*this, handlers);
    size_t used = 0;
    for (const cProcTableRow& row : QVR::GUI::procTableRows())
    {
        const auto handler = handlers.getHandlers().find(row.fName);
        if (handler != handlers.getHandlers().end())
        {
            registerProc(row.fName, handler->second, row.fAsync);
            ++used;
        }
        else
            registerProc(row.fName, QVR::GUI::makeNotBuiltHandler(row.fName), row.fAsync);
        fProcOrder.push_back(row.fName);
    }
    if (used != handlers.getHandlers().size())
        THROW(std::logic_error("a procedure handler names no procedure of the table"));
}
