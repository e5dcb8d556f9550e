#include "JuceWebBrowser.h"

#include "platform/common/LogUtils.h"

JuceWebBrowser::JuceWebBrowser(PlugWrap::iWebBrowserEvents* iEvents)
    : juce::WebBrowserComponent(juce::WebBrowserComponent::Options{}.withKeepPageLoadedWhenBrowserIsHidden()),
      fEvents(iEvents)
{
}

void JuceWebBrowser::goToURL(const std::string& iUrl)
{
    juce::WebBrowserComponent::goToURL(juce::String::fromUTF8(iUrl.c_str()), nullptr, nullptr);
}

std::string JuceWebBrowser::getContent()
{
    LOG_INFO("JuceWebBrowser::getContent: the page text cannot be read on this platform");
    return std::string();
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
