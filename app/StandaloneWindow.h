#pragma once
// The main window: makes the plug-in filter as a standalone one, shows its editor as content, opens
// where it was at the end of the last run and saves its position and the plug-in state on the way out.
// It opens no audio device: the filter's audio runs only in the offline render (OfflineRender.h).

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace juce
{
    class AudioProcessor;
}

class cStandaloneWindow : public juce::DocumentWindow
{
public:
    // Takes over the settings; a filter that cannot be made gives an error box and a quit.
    cStandaloneWindow(const juce::String& iTitle, juce::Colour iBackground,
                      std::unique_ptr<juce::PropertiesFile> iSettings);
    ~cStandaloneWindow() override;

    void closeButtonPressed() override;
    bool hasEditor() const;

private:
    std::unique_ptr<juce::PropertiesFile> fSettings;
    std::unique_ptr<juce::AudioProcessor> fFilter;
};
