#pragma once
// The window's record of one web browser a script asked for. It keeps the rectangle and the URL so
// that the browser can be made again each time the host editor opens, and it turns the browser's
// navigation events into calls of the script's callback. Everything runs on the message thread.

#include "platform/PlugWrap/JUCE/iGUI.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class cLuaWithModelConnection;

class cWebBrowserData : public PlugWrap::iWebBrowserEvents
{
public:
    // iCallback: a Lua expression that yields the navigation function; empty allows everything.
    cWebBrowserData(std::shared_ptr<cLuaWithModelConnection> iLua, std::string iCallback, int32_t iX, int32_t iY,
                    int32_t iWidth, int32_t iHeight);
    ~cWebBrowserData() override;
    cWebBrowserData(const cWebBrowserData&) = delete;
    cWebBrowserData& operator=(const cWebBrowserData&) = delete;

    // Makes the browser through the host editor when there is none yet and shows the stored URL;
    // nothing without a host editor.
    void attach(PlugWrap::iHostGUI* iHostGUI);
    // The host destroys the browser; rectangle and URL stay.
    void detach();
    // A script address (ScriptAddress.h) is refused with an error; the stored URL stays.
    void setURL(const std::string& iUrl);
    const std::string& getURL() const { return fURL; }
    bool hasBrowser() const { return fBrowser != nullptr; }
    // The page text of the browser, empty while there is none; nothing when it could not be read
    // (oWhyNot then says why).
    std::optional<std::string> getContent(std::string& oWhyNot);

    // ---- PlugWrap::iWebBrowserEvents
    // The callback is called with (url, finished); when it answers true for a finished page it is
    // called again with the page text as a third argument, or with nil and why the text could not be
    // read as the third and fourth. A boolean answer decides, anything else allows. Errors are shown
    // in an alert and allow the navigation.
    bool locationChangeRequest(const std::string& iUrl, bool iFinishedLoading) override;

private:
    // The callback's first result (nil when it returns nothing).
    // iContent null: two arguments; else the page text, or nil and iWhyNot.
    bool callCallback(const std::string& iUrl, bool iFinished, const std::optional<std::string>* iContent,
                      const std::string& iWhyNot, bool& oAnswer);

    std::shared_ptr<cLuaWithModelConnection> fLua;
    std::string fCallback;
    int32_t fX, fY, fWidth, fHeight;
    std::string fURL;
    std::shared_ptr<PlugWrap::iWebBrowser> fBrowser;
};
