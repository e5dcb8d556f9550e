#pragma once
// The main window. Until the plug-in filter and its editor exist it holds the engine in the filter's
// place (the reboot proxy with the engine instance behind it), drives its GUI tick and shows an empty
// content area.

#include "tavrin/IdleHandler.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class iTavrinGlobals;
class cPlugWrapRebootProxy;
class cStandaloneHost;

class cStandaloneWindow : public juce::DocumentWindow, private iIdler
{
public:
    // Takes over the settings; obtains the services object (which builds it on first request).
    cStandaloneWindow(const juce::String& iTitle, juce::Colour iBackground,
                      std::unique_ptr<juce::PropertiesFile> iSettings);
    ~cStandaloneWindow() override;

    void closeButtonPressed() override;
    bool hasEditor() const;

private:
    void idle() override;

    std::unique_ptr<juce::PropertiesFile> fSettings;
    std::shared_ptr<iTavrinGlobals> fGlobals;
    std::unique_ptr<cStandaloneHost> fHost;
    std::unique_ptr<cPlugWrapRebootProxy> fPlug;
};
