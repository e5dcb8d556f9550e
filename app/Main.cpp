// Program entry: the standalone application object and its main window.

#include "platform/common/LogUtils.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    class cMainWindow : public juce::DocumentWindow
    {
    public:
        explicit cMainWindow(const juce::String& iName)
            : DocumentWindow(iName, juce::Colours::darkgrey, DocumentWindow::allButtons)
        {
            setUsingNativeTitleBar(true);
            setResizable(true, false);
            centreWithSize(960, 640);
            setVisible(true);
        }
        void closeButtonPressed() override { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }
    };

    class cApplication : public juce::JUCEApplication
    {
    public:
        const juce::String getApplicationName() override { return TAVRIN_PRODUCT_NAME; }
        const juce::String getApplicationVersion() override { return TAVRIN_VERSION_STRING; }
        bool moreThanOneInstanceAllowed() override { return true; }

        void initialise(const juce::String&) override
        {
            LOG_INFO("%s %s starting", TAVRIN_PRODUCT_NAME, TAVRIN_VERSION_STRING);
            fWindow = std::make_unique<cMainWindow>(getApplicationName());
        }
        void shutdown() override
        {
            fWindow.reset();
            closeLogFile();
        }

    private:
        std::unique_ptr<cMainWindow> fWindow;
    };
}

START_JUCE_APPLICATION(cApplication)
