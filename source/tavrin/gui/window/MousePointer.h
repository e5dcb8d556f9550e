#pragma once
// The desktop's main mouse pointer as the cursor procedures use it: its screen position and the
// unbounded movement that hides it while a control is dragged. Without a message loop and a
// display every operation does nothing and the position reads as the origin.

#include "platform/PlugWrap/JUCE/PlugWrapTypes.h"

namespace QVR::GUI
{
    class iMousePointer
    {
    public:
        virtual ~iMousePointer() = default;
        virtual PlugWrap::cPoint getScreenPosition() = 0;
        virtual void setScreenPosition(PlugWrap::cPoint iPosition) = 0;
        // On: the pointer is hidden and movement is reported past the screen's edges.
        virtual void setUnboundedMovement(bool iEnabled) = 0;
    };

    // The pointer set for testing, else the desktop's.
    iMousePointer& mousePointer();
    // Null restores the desktop's pointer.
    void setMousePointerForTesting(iMousePointer* iPointer);
}
