#include "StandaloneWindow.h"

#include "tavrin/globals/TavrinGlobalsInterface.h"

cStandaloneWindow::cStandaloneWindow(const juce::String& iTitle, juce::Colour iBackground,
                                     std::unique_ptr<juce::PropertiesFile> iSettings)
    : DocumentWindow(iTitle, iBackground, DocumentWindow::minimiseButton | DocumentWindow::closeButton),
      fSettings(std::move(iSettings)), fGlobals(getTavrinGlobals())
{
    setUsingNativeTitleBar(true);
    centreWithSize(960, 640);
}

cStandaloneWindow::~cStandaloneWindow()
{
    if (fSettings)
        fSettings->saveIfNeeded();
}

void cStandaloneWindow::closeButtonPressed() { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }
