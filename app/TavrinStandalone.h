#pragma once
// The standalone application: start-up (alert handler, own command line first in the queue, the
// single-instance lock or forwarding to the running copy, folder overrides, log initialiser,
// settings, main window) and teardown. SIGTERM and SIGHUP ask it to quit as the window's close
// button does.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>

namespace QVR::OS
{
    class cQuitSignals;
}

class cInstanceLock;
class cStandaloneWindow;
class cTavrinLogInitializer;
class cX11EventWake;

class cTavrinStandalone : public juce::JUCEApplication
{
public:
    cTavrinStandalone();
    ~cTavrinStandalone() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    // JUCE's own single-instance handling stays off: the application runs its own.
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String& iJuceCommandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& iCommandLine) override;
    void systemRequestedQuit() override;
    void suspended() override {}
    void resumed() override {}
    void unhandledException(const std::exception* iException, const juce::String& iSourceFile,
                            int iLine) override;

private:
    // False when the start ends here (forwarded to the running copy, a render, or a failed check).
    bool startUp(const std::string& iCommandLine);
    // A start that cannot go on: says why on standard error and in the log, ends with status 1.
    // Always false, for the caller to return.
    bool failStart(const std::string& iWhy);
    // "admin" starts check that the documents folder can be had; false (and quit) when not.
    bool documentsFolderReachable();
    void catchQuitSignals();
    // The single-instance lock; false when the start ends here: another start holds it (the command
    // line is then handed to it) or it cannot be taken.
    bool takeInstanceLock(const std::string& iAppName, bool iRestart, const std::string& iCommandLine);
    void forwardToRunningInstance(const std::string& iLockName, const std::string& iAppName,
                                  const std::string& iCommandLine);
    void openWindow(bool iInBackground);
    std::unique_ptr<juce::PropertiesFile> openSettings();

    std::shared_ptr<cTavrinLogInitializer> fLogInitializer;
    std::unique_ptr<cStandaloneWindow> fWindow;
    std::unique_ptr<cInstanceLock> fInstanceLock;
    std::unique_ptr<cX11EventWake> fX11EventWake;
    std::unique_ptr<QVR::OS::cQuitSignals> fQuitSignals;
};
