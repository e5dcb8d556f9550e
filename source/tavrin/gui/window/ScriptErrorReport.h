#pragma once
// What the GUI window does with an exception it catches around script work: the user sees the
// crash message, the entry's prefix and the exception's text; the program keeps running (one
// product of the engine quits instead).

#include <exception>
#include <functional>
#include <string>

// Shows the text in the alert box; quits with exit code 0 when the product name starts with
// "QVR Cloud Sync". Never throws.
void reportScriptError(const std::string& iText);

namespace QVR::GUI
{
    // The report with the product name given (the one-argument form passes getPluginName()).
    void reportScriptError(const std::string& iText, const char* iProductName);

    // Runs iWork; an exception is reported as the crash message + iPrefix + its text (the prefix
    // names the entry, e.g. "cLuaGGUIWindow idle caught exception: "). True when iWork finished.
    // iUnknownText is shown after the crash message for exceptions of other types.
    bool runGuarded(const std::string& iPrefix, const std::string& iUnknownText, const std::function<void()>& iWork);

    // The report text for a caught std::exception: crash message (out-of-memory form for
    // std::bad_alloc) + iPrefix + its text.
    std::string composeReport(const std::exception& iError, const std::string& iPrefix);
    // The report of an exception of another type: crash message + iText, shown as an alert.
    void reportUnknown(const std::string& iText);
}
