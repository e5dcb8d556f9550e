#include "StandaloneWindow.h"

#include "StandaloneHost.h"
#include "platform/common/LogUtils.h"
#include "tavrin/PlugWrapRebootProxy.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

namespace
{
    constexpr float kDefaultIdleRate = 60.0f;
}

cStandaloneWindow::cStandaloneWindow(const juce::String& iTitle, juce::Colour iBackground,
                                     std::unique_ptr<juce::PropertiesFile> iSettings)
    : DocumentWindow(iTitle, iBackground, DocumentWindow::minimiseButton | DocumentWindow::closeButton),
      fSettings(std::move(iSettings)), fGlobals(getTavrinGlobals())
{
    setUsingNativeTitleBar(true);
    centreWithSize(960, 640);
    fHost = std::make_unique<cStandaloneHost>();
    fPlug = std::make_unique<cPlugWrapRebootProxy>(fHost.get());
    float rate = fPlug->getIdleRate();
    if (!(rate > 0.0f))
    {
        LOG_INFO("idle rate %f is no rate, using %f", static_cast<double>(rate), static_cast<double>(kDefaultIdleRate));
        rate = kDefaultIdleRate;
    }
    registerIdler(this, rate);
}

cStandaloneWindow::~cStandaloneWindow()
{
    unregisterIdler(this);
    fPlug.reset();
    fHost.reset();
    if (fSettings)
        fSettings->saveIfNeeded();
}

bool cStandaloneWindow::hasEditor() const { return fPlug && fPlug->hasEditor(); }

void cStandaloneWindow::idle() { fPlug->idle(); }

void cStandaloneWindow::closeButtonPressed() { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }
