#pragma once
// The main window. Until the plug-in filter and its editor exist it holds the services object in
// the filter's place and shows an empty content area.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class iTavrinGlobals;

class cStandaloneWindow : public juce::DocumentWindow
{
public:
    // Takes over the settings; obtains the services object (which builds it on first request).
    cStandaloneWindow(const juce::String& iTitle, juce::Colour iBackground,
                      std::unique_ptr<juce::PropertiesFile> iSettings);
    ~cStandaloneWindow() override;

    void closeButtonPressed() override;
    bool hasEditor() const { return true; }

private:
    std::unique_ptr<juce::PropertiesFile> fSettings;
    std::shared_ptr<iTavrinGlobals> fGlobals;
};
