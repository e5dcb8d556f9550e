/*
 * Ties the life of one plug-in filter to the window that shows it. The constructor makes the
 * filter, gives it the stored state if there is one, takes its editor as content and then places
 * the window. The destructor reads position and state back into the settings while filter and
 * editor still live, then removes the editor, the filter and last the settings, which are saved
 * just before.
 */
#include "StandaloneWindow.h"

#include "platform/common/Alert.h"
#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/host/JuceWrapFilter.h"

namespace
{
    // Stands for "no stored position": if either coordinate has this value, the window is centred.
    constexpr int kCentred = -100;
    constexpr int kButtons = juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton;
}

cStandaloneWindow::cStandaloneWindow(const juce::String& iTitle, juce::Colour iBackground,
                                     std::unique_ptr<juce::PropertiesFile> iSettings)
    : DocumentWindow(iTitle, iBackground, kButtons), fSettings(std::move(iSettings))
{
    TRACE_SCOPE_DEBUG("StandaloneFilterWindow::StandaloneFilterWindow");
    setTitleBarButtonsRequired(kButtons, false);
    setUsingNativeTitleBar(true);
    LOG_INFO("before createFilter");
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    fFilter.reset(createPluginFilter());
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    LOG_INFO("after createFilter");
    if (!fFilter)
    {
        // The program's alert box: synchronous, and answered by the headless policy in tests.
        alert("Was not able to start. Run the Online Installer and make sure everything is up to date.");
        juce::JUCEApplication::quit();
        return;
    }
    juce::MemoryBlock state;
    if (fSettings && state.fromBase64Encoding(fSettings->getValue("filterState")) && state.getSize() > 0)
        fFilter->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    if (juce::AudioProcessorEditor* editor = fFilter->createEditorIfNeeded())
        setContentOwned(editor, true);
    // The position comes after the editor, because setContentOwned has by now sized the window to
    // it and both branches below use that size.
    const int x = fSettings ? fSettings->getIntValue("windowX", kCentred) : kCentred;
    const int y = fSettings ? fSettings->getIntValue("windowY", kCentred) : kCentred;
    if (x == kCentred || y == kCentred)
        centreWithSize(getWidth(), getHeight());
    else
        setBoundsConstrained(juce::Rectangle<int>(x, y, getWidth(), getHeight()));
}

cStandaloneWindow::~cStandaloneWindow()
{
    if (fSettings)
    {
        fSettings->setValue("windowX", getX());
        fSettings->setValue("windowY", getY());
    }
    if (fFilter)
    {
        juce::MemoryBlock state;
        // Taken before the editor and the filter go; base64 lets the binary state live in a text
        // settings file.
        fFilter->getStateInformation(state);
        if (fSettings)
            fSettings->setValue("filterState", state.toBase64Encoding());
        if (auto* editor = dynamic_cast<juce::AudioProcessorEditor*>(getContentComponent()))
        {
            // JUCE wants the filter told before its editor is deleted, and the editor gone before
            // the filter. clearContentComponent does the deleting, as the window owns its content.
            fFilter->editorBeingDeleted(editor);
            clearContentComponent();
        }
    }
    fFilter.reset();
    if (fSettings)
        fSettings->saveIfNeeded();
    fSettings.reset();
}

bool cStandaloneWindow::hasEditor() const { return getContentComponent() != nullptr; }

void cStandaloneWindow::closeButtonPressed()
{
    LOG_INFO("closeButtonPressed quit!!!");
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
