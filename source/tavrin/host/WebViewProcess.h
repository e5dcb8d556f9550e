#pragma once
// The editor's side of the browser program ("tavrin-web-view"), which shows a web page in an X
// window of its own for the editor to embed: it starts the program, sends it navigation and
// decisions, reports what it tells on a reader thread, and asks it for the page text. Holds no
// GTK, WebKit or JUCE: the program is the only place that includes them.

#include "WebViewMessages.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace QVR::OS
{
    class cSocketChild;
}

// What the browser program tells; called on the reader thread, in the order it was told.
class iWebViewListener
{
public:
    virtual ~iWebViewListener() = default;
    virtual void webViewWindowShown(unsigned long iWindow) = 0;
    // The navigation waits until decide() is called with iDecision.
    virtual void webViewNavigationRequested(uint64_t iDecision, const std::string& iUrl) = 0;
    virtual void webViewPageFinished(const std::string& iUrl) = 0;
};

class cWebViewProcess
{
public:
    // Starts the program; when it cannot start, the error is logged and no page text can be read.
    explicit cWebViewProcess(iWebViewListener& iListener);
    // Ends the program; no listener call is made after it returns.
    ~cWebViewProcess();
    cWebViewProcess(const cWebViewProcess&) = delete;
    cWebViewProcess& operator=(const cWebViewProcess&) = delete;

    // A script address (ScriptAddress.h) is refused with an error and nothing is sent.
    void goToURL(const std::string& iUrl);
    void decide(uint64_t iDecision, bool iAllow);
    // The inner text of the body of the page shown; "" while a page loads and before the program has
    // shown its window. Nothing (oWhyNot says why) once the program has gone and when it gives no
    // answer within iBound. A page that has not answered (its scripts may never let it) is not asked
    // again until it has: until then the answer is nothing at once, so a stuck page holds the caller
    // only once.
    std::optional<std::string> pageText(std::chrono::milliseconds iBound, std::string& oWhyNot);

    // The program beside the running one, else the one this build made.
    static std::string programPath();

private:
    void readMessages();
    void handle(const QVR::WebView::cMessage& iMessage);
    void send(const QVR::WebView::cMessage& iMessage);

    iWebViewListener& fListener;
    std::unique_ptr<QVR::OS::cSocketChild> fChild;
    std::thread fReader;

    mutable std::mutex fLock;
    std::condition_variable fAnswerCame;
    bool fWindowShown = false;
    bool fGone = false;
    uint64_t fNextRequest = 1;
    // The question the program has not answered yet (0: none), the one a caller waits for, and its
    // answer: one text at most is kept, whatever the program sends.
    uint64_t fUnanswered = 0;
    uint64_t fWaitingFor = 0;
    bool fAnswered = false;
    std::string fAnswer;
};
