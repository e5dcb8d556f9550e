// What the window does when one of the Model values it listens to changes (delivered by the tick
// and the flush on the message thread).

#include "LuaGGUIWindow.h"
#include "platform/audio/BlockInterfaces.h"

void cLuaGGUIWindow::objectChanged(int iId, int iUserId, Model::cNotificationItem*)
{
    switch (iUserId)
    {
        case eListenerKind_waveData:
        {
            // The subscript creates an empty entry for an unknown id. The swap waits until
            // acknowledge() agrees and a pending object exists, so the current one stays in use
            // until then.
            cDoubleBufferedObject<iWaveDataRanges>& entry = fWaveData[iId];
            if (entry.acknowledge() && entry.getPending())
                entry.swapIfChanged(fStore);
            break;
        }
        case eListenerKind_audioRoot:
        {
            cDoubleBufferedObject<Block::iBlock>& entry = fAudioRoots[iId];
            if (entry.acknowledge() && entry.getPending())
                entry.swap(fStore);
            break;
        }
        case eListenerKind_mainBackground:
        {
            // Going through c_str() cuts the text at its first NUL. This case ignores iId, which
            // lets construct() call it with -1 for the first load.
            const std::string name = fMainBackground.get().c_str();
            int bitmap = callLoadProc("loadBitmap", "app", name);
            if (bitmap == -1)
                bitmap = callLoadProc("loadBitmap", "luasystem", name);
            fMainBackgroundBitmap = bitmap;
            break;
        }
        case eListenerKind_measurePerformance:
        {
            // This can run inside the tick that fEventTiming is measuring; setEnabled drops the
            // open scope, so timing starts with the next entry.
            const bool enabled = fStore->getFloat(fMeasurePerformanceId) != 0.0f;
            fDrawTiming.setEnabled(enabled);
            fEventTiming.setEnabled(enabled);
            break;
        }
        default:
            break;
    }
}
