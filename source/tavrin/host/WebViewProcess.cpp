/*
 * Runs the browser program as a child process and exchanges framed messages with it over a socket.
 * Callers send from their own threads, while one reader thread decodes what comes back and hands
 * it to the listener or to a waiting pageText(). fLock guards the window, end-of-program and
 * request state the two sides share, and fAnswerCame wakes the waiter on an answer or on the
 * program's end.
 */
#include "WebViewProcess.h"

#include "platform/PlugWrap/JUCE/ScriptAddress.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/os/KnownFolders.h"
#include "platform/os/SocketChild.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace
{
    constexpr const char* kProgramName = "tavrin-web-view";

    bool isProgramFile(const std::filesystem::path& iPath)
    {
        // The error_code overload reports a missing or unreadable path as false instead of
        // throwing.
        std::error_code error;
        return std::filesystem::is_regular_file(iPath, error);
    }
}

std::string cWebViewProcess::programPath()
{
    std::string running;
    int error = 0;
    if (QVR::OS::getKnownFolders().getFolder(QVR::OS::eKnownFolder_ModuleFile, running, error))
    {
        const std::filesystem::path beside = std::filesystem::path(running).parent_path() / kProgramName;
        if (isProgramFile(beside))
            return beside.string();
    }
    return TAVRIN_WEB_VIEW_PROGRAM;
}

cWebViewProcess::cWebViewProcess(iWebViewListener& iListener) : fListener(iListener)
{
    const std::string program = programPath();
    fChild = std::make_unique<QVR::OS::cSocketChild>(program, std::vector<std::string>());
    if (fChild->startError() != 0)
    {
        LOG_ERROR("cWebViewProcess: cannot start %s: %s", program.c_str(), std::strerror(fChild->startError()));
        // No lock is needed, as the reader thread does not exist yet.
        fGone = true;
        return;
    }
    // Started in the body because the thread uses the lock and other members declared after
    // fReader, which must be constructed first.
    fReader = std::thread([this] { readMessages(); });
}

cWebViewProcess::~cWebViewProcess()
{
    // Comes before the join, since the reader leaves its loop only when receive() returns or a
    // message is malformed. A listener callback must not destroy this object: the reader thread
    // would be joining itself.
    fChild->shutDown();
    if (fReader.joinable())
        fReader.join();
}

// Takes fLock on failure, so no caller may hold it; pageText() releases it before sending for this
// reason.
void cWebViewProcess::send(const QVR::WebView::cMessage& iMessage)
{
    if (!fChild->send(QVR::WebView::encodeMessage(iMessage)))
    {
        std::lock_guard<std::mutex> hold(fLock);
        fGone = true;
        fAnswerCame.notify_all();
    }
}

void cWebViewProcess::goToURL(const std::string& iUrl)
{
    if (PlugWrap::isScriptAddress(iUrl))
        THROW(std::runtime_error(PlugWrap::scriptAddressRefusal(iUrl)));
    send({"goToURL", iUrl});
}

void cWebViewProcess::decide(uint64_t iDecision, bool iAllow)
{
    send({"decision", std::to_string(iDecision), iAllow ? "1" : "0"});
}

// Must not be called from a listener callback: the reader thread delivers the answer, so it would
// wait out the whole bound for itself.
std::optional<std::string> cWebViewProcess::pageText(std::chrono::milliseconds iBound, std::string& oWhyNot)
{
    uint64_t request = 0;
    {
        std::lock_guard<std::mutex> hold(fLock);
        if (fGone)
        {
            oWhyNot = "the browser program has ended";
            return std::nullopt;
        }
        // Before its window the program has shown no page, and it may still be starting.
        if (!fWindowShown)
            return std::string();
        if (fUnanswered != 0)
        {
            oWhyNot = "the page has not answered an earlier request for its text";
            return std::nullopt;
        }
        request = fNextRequest++;
        fUnanswered = request;
        fWaitingFor = request;
        fAnswered = false;
        fAnswer.clear();
    }
    send({"pageText", std::to_string(request)});
    std::unique_lock<std::mutex> hold(fLock);
    // The condition is tested before the first wait, so an answer that arrived between send() and
    // the lock is not missed.
    fAnswerCame.wait_for(hold, iBound, [&] { return fGone || fAnswered; });
    // fUnanswered stays set after a timeout. If request 7 times out, further calls return at once
    // until answer 7 arrives; its text is dropped, and the next call asks with 8.
    fWaitingFor = 0;
    // Tested ahead of fGone, so an answer that came just before the program ended is still
    // returned.
    if (!fAnswered)
    {
        const long long bound = static_cast<long long>(iBound.count());
        // A bound of 2000 reads "2 s", one of 1500 reads "1500 ms".
        oWhyNot = fGone ? std::string("the browser program has ended")
                        : "the browser program did not answer within " +
                              (bound % 1000 == 0 ? std::to_string(bound / 1000) + " s" : std::to_string(bound) + " ms");
        logPrintf(eLogLevel_Info, "WARNING: cWebViewProcess::pageText: the page text could not be read: %s",
                  oWhyNot.c_str());
        return std::nullopt;
    }
    fAnswered = false;
    return std::move(fAnswer);
}

void cWebViewProcess::readMessages()
{
    QVR::WebView::cMessageReader reader;
    std::vector<char> buffer(64 * 1024);
    for (;;)
    {
        const ssize_t count = fChild->receive(buffer.data(), buffer.size());
        if (count <= 0)
            break;
        reader.add(buffer.data(), static_cast<size_t>(count));
        QVR::WebView::cMessage message;
        // One receive can complete several messages or none. Those complete before a malformed
        // frame are still handled.
        while (reader.next(message))
            handle(message);
        if (reader.isBroken())
        {
            LOG_ERROR("cWebViewProcess: the browser program sent a malformed message; it is ended");
            break;
        }
    }
    // Our end stays open until the destructor: the child must not see it closed while sends may follow.
    std::lock_guard<std::mutex> hold(fLock);
    // Ends a pageText() wait at once instead of letting it run to its bound.
    fGone = true;
    fAnswerCame.notify_all();
}

void cWebViewProcess::handle(const QVR::WebView::cMessage& iMessage)
{
    if (iMessage.empty())
        return;
    const std::string kind(iMessage[0]);
    try
    {
        if (kind == "window" && iMessage.size() == 2)
        {
            const unsigned long window = std::stoul(std::string(iMessage[1]));
            {
                // The lock ends before the listener call, so a listener that sends from there
                // cannot deadlock on it.
                std::lock_guard<std::mutex> hold(fLock);
                fWindowShown = true;
            }
            fListener.webViewWindowShown(window);
        }
        else if (kind == "pageAboutToLoad" && iMessage.size() == 3)
            fListener.webViewNavigationRequested(std::stoull(std::string(iMessage[1])), std::string(iMessage[2]));
        else if (kind == "pageFinishedLoading" && iMessage.size() == 2)
            fListener.webViewPageFinished(std::string(iMessage[1]));
        else if (kind == "pageText" && iMessage.size() == 3)
        {
            const uint64_t id = std::stoull(std::string(iMessage[1]));
            std::lock_guard<std::mutex> hold(fLock);
            // Only the open question's answer counts; one nobody waits for any more is dropped.
            if (id != 0 && id == fUnanswered)
            {
                fUnanswered = 0;
                // A late answer only clears fUnanswered, which allows the next request.
                if (id == fWaitingFor)
                {
                    fAnswer.assign(iMessage[2]);
                    fAnswered = true;
                    fAnswerCame.notify_all();
                }
            }
        }
        else
            LOG_ERROR("cWebViewProcess: unknown message '%s' from the browser program", kind.c_str());
    }
    catch (const std::logic_error&)
    {
        // std::stoul and std::stoull throw invalid_argument or out_of_range, both logic errors;
        // the message is skipped and reading goes on.
        LOG_ERROR("cWebViewProcess: message '%s' from the browser program has a bad number", kind.c_str());
    }
}
