#pragma once
// The embedded web page the editor lends the scripted GUI: a JUCE browser component that asks its
// events object before every navigation and tells it when a page has loaded. Deleting it through
// PlugWrap::iWebBrowser removes it from the editor.

#include "platform/PlugWrap/JUCE/iGUI.h"

#include <juce_gui_extra/juce_gui_extra.h>

class JuceWebBrowser : public juce::WebBrowserComponent, public PlugWrap::iWebBrowser
{
public:
    // iEvents (not owned) may be null: then every page loads and nothing is reported.
    explicit JuceWebBrowser(PlugWrap::iWebBrowserEvents* iEvents);

    // ---- PlugWrap::iWebBrowser
    void goToURL(const std::string& iUrl) override;
    // JUCE's Linux browser runs the page in a child process that offers no way to read it back, so
    // this is always empty here.
    std::string getContent() override;

    // ---- juce::WebBrowserComponent
    bool pageAboutToLoad(const juce::String& iNewURL) override;
    void pageFinishedLoading(const juce::String& iUrl) override;

private:
    PlugWrap::iWebBrowserEvents* fEvents;
};
