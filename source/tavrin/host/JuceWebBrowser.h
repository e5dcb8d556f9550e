#pragma once
// The embedded web page the editor lends the scripted GUI. The page is shown by the browser
// program (cWebViewProcess), whose window this component embeds; every navigation of the page (not
// of the frames inside it) is asked of the events object before it shows, and the events object is
// told when a page has loaded. The page stays loaded
// while the component is hidden. Deleting it through PlugWrap::iWebBrowser removes it from the
// editor and ends its browser program.

#include "WebViewProcess.h"
#include "platform/PlugWrap/JUCE/iGUI.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace juce
{
    class XEmbedComponent;
}

class JuceWebBrowser : public juce::Component, public PlugWrap::iWebBrowser, private iWebViewListener
{
public:
    // iEvents (not owned) may be null: then every page loads and nothing is reported.
    explicit JuceWebBrowser(PlugWrap::iWebBrowserEvents* iEvents);
    ~JuceWebBrowser() override;

    // ---- PlugWrap::iWebBrowser
    // Throws for a script address (ScriptAddress.h): the page shown stays as it is.
    void goToURL(const std::string& iUrl) override;
    // The inner text of the page's body, "" while a page loads; nothing when the browser program has
    // gone or gives no answer within ten seconds (a page that keeps it busy costs that wait once).
    std::optional<std::string> getContent(std::string& oWhyNot) override;

    // Asked before every navigation: whether it goes ahead.
    bool pageAboutToLoad(const juce::String& iNewURL);
    void pageFinishedLoading(const juce::String& iUrl);

    // ---- juce::Component
    void paint(juce::Graphics& ioGraphics) override;
    void resized() override;

    // Whether the browser program's window is embedded yet.
    bool isPageWindowShown() const { return fEmbedded != nullptr; }

private:
    // ---- iWebViewListener (reader thread): each is carried to the message thread.
    void webViewWindowShown(unsigned long iWindow) override;
    void webViewNavigationRequested(uint64_t iDecision, const std::string& iUrl) override;
    void webViewPageFinished(const std::string& iUrl) override;

    // Runs iCall on the message thread unless this browser has gone by then.
    void onMessageThread(std::function<void(JuceWebBrowser&)> iCall);

    PlugWrap::iWebBrowserEvents* fEvents;
    // Read on the message thread only; queued calls hold it to see whether the browser still exists.
    std::shared_ptr<JuceWebBrowser*> fSelf;
    std::unique_ptr<juce::XEmbedComponent> fEmbedded;
    std::unique_ptr<cWebViewProcess> fProcess;
};
