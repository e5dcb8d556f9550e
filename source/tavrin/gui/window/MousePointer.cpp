/*
 * Hands callers one pointer interface, answered by a substitute held in an atomic or, when none is
 * set, by a single desktop object that forwards to JUCE's main mouse source. The choice is made
 * anew on each call of mousePointer().
 */
#include "MousePointer.h"

#include "platform/os/SystemError.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

namespace
{
    class cDesktopPointer : public QVR::GUI::iMousePointer
    {
    public:
        PlugWrap::cPoint getScreenPosition() override
        {
            if (!isAvailable())
                return {};
            const juce::Point<float> at = juce::Desktop::getInstance().getMainMouseSource().getScreenPosition();
            return {at.x, at.y};
        }
        void setScreenPosition(PlugWrap::cPoint iPosition) override
        {
            if (isAvailable())
                juce::Desktop::getInstance().getMainMouseSource().setScreenPosition({iPosition.fX, iPosition.fY});
        }
        void setUnboundedMovement(bool iEnabled) override
        {
            if (isAvailable())
                juce::Desktop::getInstance().getMainMouseSource().enableUnboundedMouseMovement(iEnabled, false);
        }

    private:
        static bool isAvailable()
        {
            // Asks without creating, so that the check itself never brings a message manager into
            // being.
            return juce::MessageManager::getInstanceWithoutCreating() != nullptr &&
                   !QVR::OS::environmentValue("DISPLAY").empty();
        }
    };

    // Not owned: whoever sets a substitute keeps it alive until it is replaced and no caller still
    // holds the reference.
    std::atomic<QVR::GUI::iMousePointer*> gTestPointer{nullptr};
}

namespace QVR::GUI
{
    iMousePointer& mousePointer()
    {
        static cDesktopPointer sDesktop;
        iMousePointer* test = gTestPointer.load();
        return test ? *test : sDesktop;
    }

    void setMousePointerForTesting(iMousePointer* iPointer) { gTestPointer.store(iPointer); }
}
