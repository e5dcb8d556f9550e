// The editor's embedded web page under Xvfb, shown by the real browser program in a process of its
// own: a page opens through the editor at the scaled rectangle, its navigation is asked of the
// events object before and told after loading, a refused navigation never loads, and the page's
// text comes back; from a script, the finished-page callback's second call and
// "getWebBrowserContent" get the text of a page served on 127.0.0.1, and a page still loading or a
// closed browser answers ""; a page whose scripts keep it from answering is told unread, never as "".

#include "EditorWindowFixture.h"
#include "FakePlug.h"
#include "GuiTestSupport.h"
#include "LocalHttpServer.h"

#include "tavrin/host/JuceWebBrowser.h"
#include "tavrin/host/JuceWrapEditorComponent.h"
#include "tavrin/host/JuceWrapFilter.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using namespace QVR::Test;

namespace
{
    // Generous: the first page of a browser program also starts WebKit's own processes.
    constexpr int kPageWaitMilliseconds = 60000;

    struct cNavigation
    {
        std::string fUrl;
        bool fFinished;
    };

    // Records every request; refuses the URLs that contain fRefused.
    class cRecordingEvents : public PlugWrap::iWebBrowserEvents
    {
    public:
        bool locationChangeRequest(const std::string& iUrl, bool iFinishedLoading) override
        {
            fRequests.push_back({iUrl, iFinishedLoading});
            return fRefused.empty() || iUrl.find(fRefused) == std::string::npos;
        }
        bool finished(const std::string& iUrl) const
        {
            for (const cNavigation& request : fRequests)
                if (request.fFinished && request.fUrl == iUrl)
                    return true;
            return false;
        }
        bool asked(const std::string& iUrl) const
        {
            for (const cNavigation& request : fRequests)
                if (!request.fFinished && request.fUrl == iUrl)
                    return true;
            return false;
        }
        std::vector<cNavigation> fRequests;
        std::string fRefused;
    };

    // The page text, or "unread: " and why it could not be read.
    std::string contentOf(PlugWrap::iWebBrowser& iBrowser)
    {
        std::string whyNot;
        const std::optional<std::string> text = iBrowser.getContent(whyNot);
        return text ? *text : "unread: " + whyNot;
    }

    void runLoop(int iMilliseconds) { juce::MessageManager::getInstance()->runDispatchLoopUntil(iMilliseconds); }

    bool pumpUntil(const std::function<bool()>& iDone, int iMilliseconds)
    {
        for (int waited = 0; waited < iMilliseconds && !iDone(); waited += 50)
            runLoop(50);
        return iDone();
    }

    std::string writePage(const std::string& iFolder, const std::string& iName, const std::string& iBody)
    {
        const std::string path = iFolder + "/" + iName;
        std::ofstream(path) << "<html><body>" << iBody << "</body></html>";
        return "file://" + path;
    }

    // The editor of a filter in front of a recording plug, in a window on the screen.
    class cShownEditor
    {
    public:
        explicit cShownEditor(float iZoom)
        {
            auto record = std::make_shared<cPlugRecord>();
            auto guiRecord = std::make_shared<cGUIRecord>();
            fFilter = std::make_unique<JuceWrapFilter>(stereoLayouts(), [=](PlugWrap::iHost*) {
                auto* plug = new cFakePlug(record, guiRecord);
                plug->fZoom = iZoom;
                return plug;
            });
            fEditor.reset(dynamic_cast<JuceWrapEditorComponent*>(fFilter->createEditorIfNeeded()));
            if (fEditor == nullptr)
                return;
            fWindow = std::make_unique<juce::DocumentWindow>("editor", juce::Colours::black, 0);
            fWindow->setContentNonOwned(fEditor.get(), true);
            fWindow->setTopLeftPosition(40, 40);
            fWindow->setVisible(true);
            runLoop(100);
        }
        ~cShownEditor()
        {
            fWindow.reset();
            fEditor.reset();
            fFilter.reset();
        }
        JuceWrapEditorComponent* editor() const { return fEditor.get(); }

    private:
        std::unique_ptr<JuceWrapFilter> fFilter;
        std::unique_ptr<JuceWrapEditorComponent> fEditor;
        std::unique_ptr<juce::DocumentWindow> fWindow;
    };

    class WebBrowser : public cEditorWindowFixture
    {
    protected:
        void TearDown() override
        {
            fShown.reset();
            cEditorWindowFixture::TearDown();
        }
        JuceWrapEditorComponent& openEditor(float iZoom)
        {
            fShown = std::make_unique<cShownEditor>(iZoom);
            return *fShown->editor();
        }

        juce::ScopedJuceInitialiser_GUI fJuce;
        std::unique_ptr<cShownEditor> fShown;
    };

    // The scripted window in front of the real editor, with a navigation callback that allows
    // everything and keeps every call it gets.
    class ScriptedWebBrowser : public GuiTest::cGuiWindowTest
    {
    protected:
        static void SetUpTestSuite() { sAtoms = std::make_unique<cWindowManagerAtoms>(); }
        static void TearDownTestSuite() { sAtoms.reset(); }
        static inline std::unique_ptr<cWindowManagerAtoms> sAtoms;

        void SetUp() override
        {
            cGuiWindowTest::SetUp();
            writeFile(domainFolder("user") + "Settings/no_opengl.txt", "test");
            writeApp("GUIBoot.lua",
                     "calls = {}\n"
                     "function onNavigation(url, finished, content, whyNot)\n"
                     "  calls[#calls + 1] = { url = url, finished = finished, content = content, whyNot = whyNot }\n"
                     "  return true\n"
                     "end\n"
                     "function callsTo(url)\n"
                     "  local seen = {}\n"
                     "  for _, call in ipairs(calls) do\n"
                     "    if call.url == url then\n"
                     "      seen[#seen + 1] = tostring(call.finished) .. ' ' .. (call.content and 'text' or\n"
                     "        call.whyNot and 'unread: ' .. call.whyNot or 'none')\n"
                     "    end\n"
                     "  end\n"
                     "  return table.concat(seen, ', ')\n"
                     "end\n"
                     "function textOf(url)\n"
                     "  for _, call in ipairs(calls) do\n"
                     "    if call.url == url and call.content then return call.content end\n"
                     "  end\n"
                     "end\n");
            fServices = getTavrinGlobals();
            makeWindow();
            fShown = std::make_unique<cShownEditor>(1.0f);
            ASSERT_NE(nullptr, fShown->editor());
            fWindow->open(nullptr, fShown->editor());
        }
        void TearDown() override
        {
            if (fWindow)
                fWindow->close();
            fShown.reset();
            fWindow.reset();
            fServices.reset();
            cGuiWindowTest::TearDown();
        }
        // The callback's second call for the finished page came, with the text or why it is unread.
        bool calledWithTheText(const std::string& iPage)
        {
            const std::string calls = text("return callsTo('" + iPage + "')");
            return calls.find("true text") != std::string::npos || calls.find("true unread") != std::string::npos;
        }
        std::string text(const std::string& iCode)
        {
            const Lua::LuaValue value = luaValue(iCode);
            return value.isNil() ? std::string("nil") : value.asString();
        }

        juce::ScopedJuceInitialiser_GUI fJuce;
        std::shared_ptr<iTavrinGlobals> fServices;
        std::unique_ptr<cShownEditor> fShown;
        cLocalHttpServer fServer;
    };
}

TEST_F(WebBrowser, APageOpensThroughTheEditorAndTheEventsObjectDecidesNavigation)
{
    const std::string allowed = writePage(fRoot, "allowed.html", "hello [\"page\"]");
    const std::string refused = writePage(fRoot, "refused.html", "never shown");

    JuceWrapEditorComponent& editor = openEditor(2.0f);
    cRecordingEvents events;
    events.fRefused = "refused";
    std::unique_ptr<PlugWrap::iWebBrowser> browser(editor.createWebBrowser(10, 20, 80, 30, &events));
    ASSERT_NE(nullptr, browser);
    auto* component = dynamic_cast<JuceWebBrowser*>(browser.get());
    ASSERT_NE(nullptr, component);
    EXPECT_EQ(&editor, component->getParentComponent());
    EXPECT_EQ(juce::Rectangle<int>(20, 40, 160, 60), component->getBounds());
    EXPECT_TRUE(component->isVisible());

    browser->goToURL(allowed);
    ASSERT_TRUE(pumpUntil([&] { return events.finished(allowed); }, kPageWaitMilliseconds))
        << "page never finished loading";
    EXPECT_TRUE(events.asked(allowed)) << "asked before loading";
    EXPECT_TRUE(component->isPageWindowShown()) << "the browser program's window is embedded";
    EXPECT_EQ("hello [\"page\"]", contentOf(*browser));

    browser->goToURL(refused);
    ASSERT_TRUE(pumpUntil([&] { return events.asked(refused); }, kPageWaitMilliseconds));
    EXPECT_EQ("hello [\"page\"]", contentOf(*browser)) << "a refused navigation leaves the page shown";
    runLoop(1000);
    EXPECT_FALSE(events.finished(refused)) << "a refused navigation never loads";

    browser.reset();
    EXPECT_EQ(0, editor.getNumChildComponents() - 1) << "only the hidden text field is left";
}

TEST_F(ScriptedWebBrowser, TheFinishedPageCallbackAndGetWebBrowserContentGetThePageText)
{
    fServer.addFile("page.html", "<html><head><meta charset=\"utf-8\"></head><body><p>first line</p>"
                                 "<p>Gr\xc3\xbc\xc3\x9f" "e [\"quoted\"]</p></body></html>");
    fServer.addFile("slow.html", "<html><body><p>" + std::string(4000, 'x') + "</p></body></html>");
    const std::string page = fServer.url("/files/page.html");
    const std::string expected = "first line\n\nGr\xc3\xbc\xc3\x9f" "e [\"quoted\"]";

    EXPECT_EQ("0", text("return tostring(cpp:proc('createWebBrowser', 10, 10, 300, 200, 'onNavigation'))"));
    EXPECT_EQ("", text("return cpp:proc('getWebBrowserContent', 0)")) << "a blank browser has no page text";
    lua("cpp:proc('goToURL', 0, '" + page + "')");
    ASSERT_TRUE(pumpUntil([&] { return calledWithTheText(page); }, kPageWaitMilliseconds))
        << "the finished page never reached the callback with its text; calls: "
        << text("return callsTo('" + page + "')");
    EXPECT_EQ("false none, true none, true text", text("return callsTo('" + page + "')"))
        << "asked before loading, told after, and called again with the text";
    EXPECT_EQ(expected, text("return textOf('" + page + "')"));
    EXPECT_EQ(expected, text("return cpp:proc('getWebBrowserContent', 0)"));

    // The server sends the head of this page and then nothing: it never finishes loading.
    const std::string loading = fServer.url("/stall/slow.html?after=100");
    lua("cpp:proc('goToURL', 0, '" + loading + "')");
    ASSERT_TRUE(pumpUntil([&] { return fServer.requestsTo("/stall/").size() == 1; }, kPageWaitMilliseconds))
        << "the browser never asked for the page";
    EXPECT_EQ("", text("return cpp:proc('getWebBrowserContent', 0)")) << "a page still loading";
    EXPECT_EQ("false none", text("return callsTo('" + loading + "')"));

    lua("cpp:proc('closeWebBrowser', 0)");
    EXPECT_EQ("", text("return cpp:proc('getWebBrowserContent', 0)")) << "a closed browser";
}

// A page whose scripts never let it answer (here a loop begun once it has loaded): the finished-page
// callback is told, after a generous wait, that its text could not be read, and so is a later
// "getWebBrowserContent", at once; neither ever gets an empty page.
TEST_F(ScriptedWebBrowser, APageThatNeverAnswersIsToldUnreadAndNeverAsAnEmptyPage)
{
    fServer.addFile("busy.html", "<html><body><p>busy</p><script>window.onload = function() {"
                                 "setTimeout(function() { for (;;) {} }, 0); };</script></body></html>");
    const std::string page = fServer.url("/files/busy.html");
    EXPECT_EQ("0", text("return tostring(cpp:proc('createWebBrowser', 10, 10, 300, 200, 'onNavigation'))"));
    lua("cpp:proc('goToURL', 0, '" + page + "')");
    ASSERT_TRUE(pumpUntil([&] { return calledWithTheText(page); }, kPageWaitMilliseconds))
        << "the finished page never reached the callback a second time; calls: "
        << text("return callsTo('" + page + "')");
    const std::string calls = text("return callsTo('" + page + "')");
    // Should the loop begin only after the page's answer, the text is read, as it should be.
    if (calls.find("true text") != std::string::npos)
        GTEST_SKIP() << "the page answered before its loop began: " << calls;
    EXPECT_EQ("false none, true none, true unread: the browser program did not answer within 10 s", calls);
    EXPECT_EQ("nil the page has not answered an earlier request for its text",
              text("local content, whyNot = cpp:proc('getWebBrowserContent', 0) "
                   "return tostring(content) .. ' ' .. tostring(whyNot)"));
    lua("cpp:proc('closeWebBrowser', 0)");
}

// The frames of a page load without reaching the events object; a navigation the page starts itself
// is asked about (and a refused one never shows); a script address is refused with an error, however
// it is written, and never reaches the page: each would take the page to "ran.html".
TEST_F(WebBrowser, FramesAreNoPagesAndAScriptAddressKeepsThePage)
{
    const auto onLoadGoTo = [](const std::string& iPage) {
        return "<script>window.onload = function() { setTimeout(function() { location.href = '" + iPage +
               "'; }, 0); };</script>";
    };
    cLocalHttpServer server;
    server.addFile("main.html", "<html><body><p>main text</p><iframe src=\"frame.html\"></iframe>"
                                "<iframe id=\"late\"></iframe><script>window.onload = function() {"
                                "document.getElementById('late').src = 'late.html'; };</script></body></html>");
    server.addFile("frame.html", "<html><body>in the frame</body></html>");
    server.addFile("late.html", "<html><body>loaded late</body></html>");
    server.addFile("self.html", "<html><body>self" + onLoadGoTo("next.html") + "</body></html>");
    server.addFile("next.html", "<html><body>next text" + onLoadGoTo("refusedpage.html") + "</body></html>");
    server.addFile("refusedpage.html", "<html><body>never shown</body></html>");
    server.addFile("ran.html", "<html><body>a script address ran</body></html>");
    const std::string main = server.url("/files/main.html");
    const auto startsWith = [](const std::string& iText, const std::string& iStart) {
        return iText.rfind(iStart, 0) == 0;
    };

    JuceWrapEditorComponent& editor = openEditor(1.0f);
    cRecordingEvents events;
    events.fRefused = "refusedpage";
    std::unique_ptr<PlugWrap::iWebBrowser> browser(editor.createWebBrowser(10, 20, 200, 100, &events));
    ASSERT_NE(nullptr, browser);
    browser->goToURL(main);
    ASSERT_TRUE(pumpUntil([&] { return events.finished(main) && server.requestsTo("/files/late.html").size() == 1; },
                          kPageWaitMilliseconds))
        << "the page or its late frame never loaded";
    runLoop(500);
    EXPECT_TRUE(events.asked(main));
    for (const cNavigation& request : events.fRequests)
        EXPECT_EQ(main, request.fUrl) << "only the page itself reaches the events object";
    EXPECT_PRED2(startsWith, contentOf(*browser), "main text");

    const std::string ran = server.url("/files/ran.html");
    const std::string toRan = "location.href = '" + ran + "'; document.body.innerHTML = 'changed'";
    for (const std::string& address : {"javascript:" + toRan, " \tJavaScript:" + toRan, "java\tscr\nipt:" + toRan,
                                       "VBScript:" + toRan})
    {
        SCOPED_TRACE(address);
        try
        {
            browser->goToURL(address);
            ADD_FAILURE() << "a script address was taken";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_NE(std::string::npos, std::string(error.what()).find("address is not loaded: it would run script in the page shown")) << error.what();
        }
    }
    EXPECT_PRED2(startsWith, contentOf(*browser), "main text") << "a script address loads nothing";

    const std::string self = server.url("/files/self.html");
    const std::string next = server.url("/files/next.html");
    const std::string refused = server.url("/files/refusedpage.html");
    browser->goToURL(self);
    ASSERT_TRUE(pumpUntil([&] { return events.finished(next) && events.asked(refused); }, kPageWaitMilliseconds))
        << "the pages' own navigations were not asked about";
    EXPECT_TRUE(events.asked(next)) << "a navigation of the page's own is asked about";
    runLoop(1000);
    EXPECT_FALSE(events.finished(refused)) << "a refused navigation never shows";
    EXPECT_PRED2(startsWith, contentOf(*browser), "next text") << "the page shown stays";
    // The pages after the script addresses have loaded: one that had run would have been asked for by now.
    EXPECT_TRUE(server.requestsTo("/files/ran.html").empty()) << "a script address ran in the page";
    EXPECT_FALSE(events.asked(ran));
}
