// The editor's side of the browser program against a stand-in program (a small shell script that
// speaks the socket's messages): a page that does not answer costs one wait, is told unread and is not asked
// again until it answers, and answers nobody asked for are neither taken nor kept.

#include "ScopedEnvironment.h"
#include "TestSupport.h"

#include "tavrin/host/JuceWebBrowser.h"
#include "tavrin/host/WebViewProcess.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace QVR::Test;

namespace
{
    // Writes the frames of WebViewMessages.h from bash: le32 writes a count, frame a message.
    const char* const kScriptHead = R"SCRIPT(#!/bin/bash
le32() { local bytes; printf -v bytes '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); printf "$bytes"; }
frame() { le32 $#; for field in "$@"; do le32 ${#field}; printf '%s' "$field"; done; }
)SCRIPT";

    class cWindowListener : public iWebViewListener
    {
    public:
        void webViewWindowShown(unsigned long) override { fShown = true; }
        void webViewNavigationRequested(uint64_t, const std::string&) override {}
        void webViewPageFinished(const std::string&) override {}
        std::atomic<bool> fShown{false};
    };

    class WebViewProcess : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fRoot = makeTempDir();
            // The editor starts the program beside its own file.
            fEnvironment.set("QVR_FOLDER_MODULE", fRoot + "/program");
        }

        // The stand-in runs iBody, then writes what the editor sends into "received" until the end.
        void writeProgram(const std::string& iBody)
        {
            const std::string path = fRoot + "/tavrin-web-view";
            writeWholeFile(path, std::string(kScriptHead) + iBody + "exec cat <&3 > '" + fRoot + "/received'\n");
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
        std::string received() const { return readWholeFile(fRoot + "/received"); }
        static size_t countOf(const std::string& iText, const std::string& iPart)
        {
            size_t count = 0;
            for (size_t at = iText.find(iPart); at != std::string::npos; at = iText.find(iPart, at + 1))
                ++count;
            return count;
        }
        static bool waitFor(const std::function<bool()>& iDone, int iSeconds = 60)
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
            while (!iDone() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return iDone();
        }

        std::string fRoot;
        cScopedEnvironment fEnvironment;
    };
}

TEST_F(WebViewProcess, APageThatDoesNotAnswerIsNotAskedAgainUntilItDoes)
{
    // Shows its window and never answers, as a page whose scripts loop for ever.
    writeProgram("frame window 1 >&3\n");
    cWindowListener listener;
    cWebViewProcess process(listener);
    ASSERT_TRUE(waitFor([&] { return listener.fShown.load(); }));
    std::string whyNot;
    EXPECT_EQ(std::nullopt, process.pageText(std::chrono::milliseconds(200), whyNot));
    EXPECT_EQ("the browser program did not answer within 200 ms", whyNot);
    EXPECT_EQ(std::nullopt, process.pageText(std::chrono::milliseconds(200), whyNot)) << "no answer yet: at once";
    EXPECT_EQ("the page has not answered an earlier request for its text", whyNot);
    process.goToURL("marker:after-the-questions");
    ASSERT_TRUE(waitFor([&] { return received().find("marker:after-the-questions") != std::string::npos; }));
    EXPECT_EQ(1u, countOf(received(), "pageText")) << "the page was asked once";
}

TEST_F(WebViewProcess, AnswersNobodyAskedForAreNotTaken)
{
    // A thousand answers before any question, then the window; no answer to the real question.
    writeProgram("for id in $(seq 1 1000); do frame pageText $id \"forged $id\"; done >&3\nframe window 1 >&3\n");
    cWindowListener listener;
    cWebViewProcess process(listener);
    ASSERT_TRUE(waitFor([&] { return listener.fShown.load(); }));
    std::string whyNot;
    EXPECT_EQ(std::nullopt, process.pageText(std::chrono::milliseconds(500), whyNot));
}

TEST_F(WebViewProcess, TheEditorWaitsOnceForAPageThatDoesNotAnswerAndTellsItUnread)
{
    writeProgram("frame window 1 >&3\n");
    juce::ScopedJuceInitialiser_GUI juce;
    JuceWebBrowser browser(nullptr);
    // Asks until the program has shown its window ("" before) and a question has gone out; that
    // question is waited for (a generous bound), the later ones are answered at once, all unread.
    std::string whyNot, firstWhyNot;
    ASSERT_TRUE(waitFor([&] {
        if (firstWhyNot.empty() && !browser.getContent(whyNot))
            firstWhyNot = whyNot;
        return !firstWhyNot.empty();
    }));
    EXPECT_EQ("the browser program did not answer within 10 s", firstWhyNot);
    ASSERT_TRUE(waitFor([&] { return received().find("pageText") != std::string::npos; }));
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(std::nullopt, browser.getContent(whyNot));
        EXPECT_EQ("the page has not answered an earlier request for its text", whyNot);
    }
}
