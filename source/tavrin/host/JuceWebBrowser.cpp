#include "JuceWebBrowser.h"

#include "platform/common/LogUtils.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace
{
    // A page answers at once unless its scripts keep it busy, but the browser program shares the
    // machine with everything else on it: the editor (painting, input) waits this long for the
    // answer, and for a page that did not answer not again until it does.
    constexpr std::chrono::milliseconds kPageTextBound(10000);
}

JuceWebBrowser::JuceWebBrowser(PlugWrap::iWebBrowserEvents* iEvents)
    : fEvents(iEvents), fSelf(std::make_shared<JuceWebBrowser*>(this))
{
    setOpaque(true);
    fProcess = std::make_unique<cWebViewProcess>(static_cast<iWebViewListener&>(*this));
}

JuceWebBrowser::~JuceWebBrowser()
{
    *fSelf = nullptr;
    // No listener call comes after this, and queued ones find the browser gone.
    fProcess.reset();
    fEmbedded.reset();
}

void JuceWebBrowser::onMessageThread(std::function<void(JuceWebBrowser&)> iCall)
{
    juce::MessageManager::callAsync([self = fSelf, call = std::move(iCall)] {
        if (*self != nullptr)
            call(**self);
    });
}

void JuceWebBrowser::goToURL(const std::string& iUrl) { fProcess->goToURL(iUrl); }

std::optional<std::string> JuceWebBrowser::getContent(std::string& oWhyNot)
{
    return fProcess->pageText(kPageTextBound, oWhyNot);
}

bool JuceWebBrowser::pageAboutToLoad(const juce::String& iNewURL)
{
    if (fEvents == nullptr)
        return true;
    return fEvents->locationChangeRequest(iNewURL.toStdString(), false);
}

void JuceWebBrowser::pageFinishedLoading(const juce::String& iUrl)
{
    if (fEvents != nullptr)
        fEvents->locationChangeRequest(iUrl.toStdString(), true);
}

void JuceWebBrowser::paint(juce::Graphics& ioGraphics) { ioGraphics.fillAll(juce::Colours::white); }

void JuceWebBrowser::resized()
{
    if (fEmbedded != nullptr)
        fEmbedded->setBounds(getLocalBounds());
}

void JuceWebBrowser::webViewWindowShown(unsigned long iWindow)
{
    onMessageThread([iWindow](JuceWebBrowser& ioBrowser) {
        ioBrowser.fEmbedded = std::make_unique<juce::XEmbedComponent>(iWindow, true, false);
        ioBrowser.addAndMakeVisible(*ioBrowser.fEmbedded);
        ioBrowser.resized();
    });
}

void JuceWebBrowser::webViewNavigationRequested(uint64_t iDecision, const std::string& iUrl)
{
    onMessageThread([iDecision, iUrl](JuceWebBrowser& ioBrowser) {
        // The GUI's answer may close this browser.
        std::shared_ptr<JuceWebBrowser*> self = ioBrowser.fSelf;
        const bool allow = ioBrowser.pageAboutToLoad(juce::String::fromUTF8(iUrl.c_str()));
        if (*self != nullptr)
            (*self)->fProcess->decide(iDecision, allow);
    });
}

void JuceWebBrowser::webViewPageFinished(const std::string& iUrl)
{
    onMessageThread([iUrl](JuceWebBrowser& ioBrowser) {
        ioBrowser.pageFinishedLoading(juce::String::fromUTF8(iUrl.c_str()));
    });
}
