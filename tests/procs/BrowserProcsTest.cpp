// The web-browser and text-editor procedures from the window's scripts, in front of a host editor
// that records the browsers it makes: records that outlive the host window, the callback protocol
// of navigation, id checks and the text editor's arguments.

#include "ProcsTestSupport.h"
#include "TestSupport.h"

#include "tavrin/gui/window/WebBrowserData.h"

using namespace ProcsTest;

namespace
{
    // The host and its browsers share one log through shared_ptr, so a browser's destructor can
    // still write to it and the calls on all browsers stand in one list, in the order they came.
    struct cBrowserLog
    {
        std::vector<std::string> fEvents;
    };

    // Stands in for the host's browser: each navigation and its own end become log entries. The
    // events pointer is borrowed; the tests call it to play the part of the host asking the record
    // about a navigation.
    class cFakeBrowser : public PlugWrap::iWebBrowser
    {
    public:
        cFakeBrowser(std::shared_ptr<cBrowserLog> iLog, PlugWrap::iWebBrowserEvents* iEvents)
            : fLog(std::move(iLog)), fEvents(iEvents)
        {
        }
        ~cFakeBrowser() override { fLog->fEvents.push_back("destroyed"); }
        void goToURL(const std::string& iUrl) override { fLog->fEvents.push_back("go " + iUrl); }
        // oWhyNot is written only when the read fails, so a caller must go by the missing value
        // and not by the reason.
        std::optional<std::string> getContent(std::string& oWhyNot) override
        {
            if (fUnreadBecause.empty())
                return fContent;
            oWhyNot = fUnreadBecause;
            return std::nullopt;
        }

        std::shared_ptr<cBrowserLog> fLog;
        PlugWrap::iWebBrowserEvents* fEvents;
        std::string fContent = "page text";
        // Not empty: the page text cannot be read, for this reason.
        std::string fUnreadBecause;
    };

    class cBrowserHostGUI : public GuiTest::cRecordingHostGUI
    {
    public:
        // The browser passes to the caller, which deletes it: "destroyed" shows up in the log once
        // a script closes it or the window closes. The size is logged before the browser is made,
        // so "create" comes before anything the browser itself logs.
        PlugWrap::iWebBrowser* createWebBrowser(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                                                PlugWrap::iWebBrowserEvents* iEvents) override
        {
            fLog->fEvents.push_back("create " + std::to_string(iX) + " " + std::to_string(iY) + " " +
                                    std::to_string(iWidth) + " " + std::to_string(iHeight));
            fLast = new cFakeBrowser(fLog, iEvents);
            return fLast;
        }
        void createTextEditor(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight, const std::wstring& iText,
                              bool iMultiLine, int32_t iMaxLength, wchar_t iPasswordCharacter, bool iAlphanumericOnly,
                              bool iUpperCase) override
        {
            // One line of text per editor, so that a test compares all ten arguments at once. The
            // bools print as 0 or 1, and the password character is cast to print as its number:
            // '*' gives 42, no character gives 0.
            std::ostringstream out;
            out << iX << " " << iY << " " << iWidth << " " << iHeight << " " << wideToUtf8(iText) << " " << iMultiLine
                << " " << iMaxLength << " " << static_cast<uint32_t>(iPasswordCharacter) << " " << iAlphanumericOnly
                << " " << iUpperCase;
            fTextEditors.push_back(out.str());
        }

        std::shared_ptr<cBrowserLog> fLog = std::make_shared<cBrowserLog>();
        // Not owned, and not reset when the browser is destroyed: use it only while the browser
        // made last is still open.
        cFakeBrowser* fLast = nullptr;
        std::vector<std::string> fTextEditors;
    };

    class BrowserProcs : public cProcsTest
    {
    protected:
        const std::vector<std::string>& events() const { return fHost.fLog->fEvents; }
        void clearEvents() { fHost.fLog->fEvents.clear(); }
        // The browser's navigation request as the host would make it.
        bool request(const std::string& iUrl, bool iFinished)
        {
            // Asks through the browser made last, so a test needs an open window and a browser
            // before it calls this.
            return fHost.fLast->fEvents->locationChangeRequest(iUrl, iFinished);
        }

        // Destroyed before the base fixture's members, as derived members are, so the tests that
        // open the window on it also close it before they end.
        cBrowserHostGUI fHost;
    };

    using tStrings = std::vector<std::string>;
}

TEST_F(BrowserProcs, RecordsOutliveTheHostWindowAndKeepTheirURL)
{
    // The first record gets id 0 with no host there to make a browser. The 1.9 is cut to 1, as the
    // "create 1 2 30 40" below shows.
    EXPECT_EQ("0", text("return cpp:proc('createWebBrowser', 1.9, 2, 30, 40)")) << "an id at once while closed";
    EXPECT_TRUE(events().empty());
    fWindow->open(nullptr, &fHost);
    EXPECT_EQ(tStrings{"create 1 2 30 40"}, events()) << "opening makes the browser, blank";
    lua("cpp:proc('goToURL', 0, 'file:///a.html')");
    EXPECT_EQ((tStrings{"create 1 2 30 40", "go file:///a.html"}), events());

    clearEvents();
    // Closing destroys the browser but not its record: opening it again uses the same position and
    // size and goes to the URL stored last.
    lua("cpp:proc('closeWebBrowser', 0)");
    lua("cpp:proc('openWebBrowser', 0)");
    EXPECT_EQ((tStrings{"destroyed", "create 1 2 30 40", "go file:///a.html"}), events());

    clearEvents();
    fWindow->close();
    EXPECT_EQ(tStrings{"destroyed"}, events());
    // With the window closed this only changes the stored URL. The next opening therefore goes to
    // b.html, and a.html is not loaded again.
    lua("cpp:proc('goToURL', 0, 'file:///b.html')");
    lua("cpp:proc('openWebBrowser', 0)");
    EXPECT_EQ("", text("return cpp:proc('getWebBrowserContent', 0)")) << "no browser while the window is closed";
    EXPECT_EQ(tStrings{"destroyed"}, events()) << "nothing is made without a host editor";
    fWindow->open(nullptr, &fHost);
    EXPECT_EQ((tStrings{"destroyed", "create 1 2 30 40", "go file:///b.html"}), events());
    EXPECT_EQ("page text", text("return cpp:proc('getWebBrowserContent', 0)"));
    // A text that cannot be read is nil and why, never an empty page.
    fHost.fLast->fUnreadBecause = "no answer";
    EXPECT_EQ("nil no answer", text("local content, whyNot = cpp:proc('getWebBrowserContent', 0) "
                                    "return tostring(content) .. ' ' .. tostring(whyNot)"));
    fHost.fLast->fUnreadBecause.clear();

    clearEvents();
    // The id is 1 because record 0 still exists after its browser was closed and opened. No "go"
    // follows the "create", since a new record has no URL yet.
    EXPECT_EQ("1", text("return cpp:proc('createWebBrowser', 5, 6, 7, 8, 'onNavigation')"));
    EXPECT_EQ(tStrings{"create 5 6 7 8"}, events()) << "made at once while open";
    fWindow->close();
}

TEST_F(BrowserProcs, IdsAreCheckedAndArgumentsTyped)
{
    lua("cpp:proc('createWebBrowser', 0, 0, 10, 10)");
    // With one record only id 0 is valid, so 1 lies just above the range and -1 just below it.
    for (const char* arguments : {"'getWebBrowserContent', 1", "'openWebBrowser', -1", "'goToURL', 7, 'x'",
                                  "'closeWebBrowser', 1"})
        EXPECT_NE(std::string::npos, procError(arguments).find("web browser id out of range")) << arguments;
    // Lua itself would turn the string '1' into a number, and 12 into a string in the next check;
    // the procedures accept neither.
    EXPECT_NE(std::string::npos, procError("'createWebBrowser', '1', 0, 10, 10").find("'number' was expected"));
    EXPECT_NE(std::string::npos, procError("'goToURL', 0, 12").find("'string' was expected"));
    // The refused createWebBrowser above would have taken id 1 had it added a record, and this
    // call would then return 2.
    EXPECT_EQ("1", text("return cpp:proc('createWebBrowser', 0, 0, 10, 10)")) << "failed calls made no record";
}

// Addresses whose scheme runs script in the page shown are refused with an error, however they are
// written, open or closed window alike; the stored URL stays. Others, data: addresses among them, go.
TEST_F(BrowserProcs, ScriptAddressesAreRefused)
{
    lua("cpp:proc('createWebBrowser', 0, 0, 10, 10)");
    // The refused rows vary the letter case, put blanks and control characters before the scheme,
    // or put tabs and line breaks inside it, which URL parsers drop. The loaded rows have the word
    // in the path, as the end of a longer scheme, or without a colon, where it is no scheme at
    // all. The \x01 escape ends at the j, which is no hex digit.
    const struct
    {
        std::string fAddress;
        const char* fScheme;  // nullptr: loaded
    } cases[] = {
        {"javascript:document.body.innerHTML = 'changed'", "javascript"},
        {"JavaScript:x()", "javascript"},
        {"  \t\n\x01javascript:x()", "javascript"},
        {"java\tscr\nipt:x()", "javascript"},
        {"jav\rascript:x()", "javascript"},
        {"vbscript:x", "vbscript"},
        {"VBScript:x", "vbscript"},
        {"livescript:x", "livescript"},
        {"mocha:x", "mocha"},
        {"data:text/html,<p>a page of its own</p>", nullptr},
        {"https://example.invalid/javascript:x", nullptr},
        {"notjavascript:x", nullptr},
        {"javascript", nullptr},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.fAddress);
        const std::string refusal = test.fScheme == nullptr
                                        ? std::string("(no error)")
                                        : std::string("goToURL: a ") + test.fScheme +
                                              ": address is not loaded: it would run script in the page shown";
        // A refused address must leave the earlier URL in place, so the expected value is then the
        // one stored at the start of the round.
        const std::string stored = test.fScheme == nullptr ? test.fAddress : "file:///a.html";
        // The cases share one record, so each round first stores a known URL; otherwise the
        // address of the round before would still be there.
        lua("cpp:proc('goToURL', 0, 'file:///a.html')");
        const std::string closedError = procError("'goToURL', 0, " + luaQuoted(test.fAddress));
        EXPECT_NE(std::string::npos, closedError.find(refusal)) << "window closed: " << closedError;
        clearEvents();
        // A closed window shows nothing of what was stored, but opening it navigates there, which
        // makes the stored URL visible in the log.
        fWindow->open(nullptr, &fHost);
        EXPECT_EQ((tStrings{"create 0 0 10 10", "go " + stored}), events()) << "the URL stored";

        lua("cpp:proc('goToURL', 0, 'file:///a.html')");
        clearEvents();
        const std::string openError = procError("'goToURL', 0, " + luaQuoted(test.fAddress));
        EXPECT_NE(std::string::npos, openError.find(refusal)) << "window open: " << openError;
        EXPECT_EQ(test.fScheme == nullptr ? tStrings{"go " + test.fAddress} : tStrings{}, events())
            << "what reached the browser";
        // The next round's first half needs the window closed again.
        fWindow->close();
    }
}

TEST_F(BrowserProcs, TheCallbackDecidesNavigationAndReadsTheFinishedPage)
{
    // Each call is written down as one string, with the reason added only if there is one. The
    // return value comes from a table by URL, so a test sets the answer without defining the
    // function anew; a URL not in the table answers nil.
    lua("calls = {}\n"
        "answers = {}\n"
        "function onNavigation(url, finished, content, whyNot)\n"
        "  calls[#calls + 1] = url .. ' ' .. tostring(finished) .. ' ' .. tostring(content) ..\n"
        "    (whyNot and ' ' .. whyNot or '')\n"
        "  return answers[url]\n"
        "end\n"
        "handlers = { nav = onNavigation }");
    fWindow->open(nullptr, &fHost);
    // The callback is named by a path into a table, not only by a global name.
    lua("cpp:proc('createWebBrowser', 0, 0, 10, 10, 'handlers.nav')");
    // Only false stops a navigation; nil and a number let it go on. An unfinished request makes
    // one call. A finished one makes a second call with the page's text, but only if the first
    // allowed it: "true" gives "u true nil" and then "u true page text", "false" stops after the
    // first.
    const struct
    {
        const char* fAnswer;
        bool fFinished;
        bool fAllowed;
        const char* fCalls;
    } cases[] = {
        {"false", false, false, "u false nil|"},
        {"true", false, true, "u false nil|"},
        {"nil", false, true, "u false nil|"},
        {"5", false, true, "u false nil|"},
        {"false", true, false, "u true nil|"},
        {"true", true, true, "u true nil|u true page text|"},
    };
    for (const auto& c : cases)
    {
        // The answer is pasted in as Lua source, so "nil" leaves the table empty, as if the
        // callback had returned nothing.
        lua(std::string("calls = {} answers = { u = ") + c.fAnswer + " }");
        EXPECT_EQ(c.fAllowed, request("u", c.fFinished)) << c.fAnswer << " " << c.fFinished;
        EXPECT_EQ(c.fCalls, text("return table.concat(calls, '|') .. '|'")) << c.fAnswer << " " << c.fFinished;
    }
    // A finished page whose text cannot be read: the second call gets nil and why.
    fHost.fLast->fUnreadBecause = "no answer";
    lua("calls = {} answers = { u = true }");
    EXPECT_TRUE(request("u", true));
    EXPECT_EQ("u true nil|u true nil no answer|", text("return table.concat(calls, '|') .. '|'"));
    fHost.fLast->fUnreadBecause.clear();

    // Quotes and the closing brackets ]] and ]=] would end a Lua string literal early, so the URL
    // arrives whole only if it is not pasted into source as such a literal.
    const std::string odd = "file:///x.html?q=\"a\"&b=[[c]]]=]";
    lua("calls = {} answers = {}");
    EXPECT_TRUE(request(odd, false));
    EXPECT_EQ(odd + " false nil", text("return calls[1]")) << "the URL reaches the callback unchanged";
    fWindow->close();
}

TEST_F(BrowserProcs, CallbackErrorsAreShownAndAllowTheNavigation)
{
    lua("function broken(url) error('no way') end");
    fWindow->open(nullptr, &fHost);
    lua("cpp:proc('createWebBrowser', 0, 0, 10, 10, 'broken')");
    lua("cpp:proc('createWebBrowser', 0, 0, 10, 10, 'notAFunction')");
    lua("cpp:proc('createWebBrowser', 0, 0, 10, 10)");
    // Id 0 has a callback that raises an error, id 1 a name that is no function, id 2 no callback.
    // All three allow the navigation, and only the first two log an exception.
    for (int id = 0; id < 3; ++id)
    {
        // Alerts are unmuted and the log is new in each round, so what one id raised can neither
        // silence nor stand in for the next one's error.
        QVR::resetAlertMutedForTesting();
        QVR::Test::cCapturedLog log;
        cFakeBrowser* browser = nullptr;
        // The records made their browsers in order; the host keeps only the last, so ask each again.
        lua("cpp:proc('closeWebBrowser', " + std::to_string(id) + ") cpp:proc('openWebBrowser', " +
            std::to_string(id) + ")");
        browser = fHost.fLast;
        EXPECT_TRUE(browser->fEvents->locationChangeRequest("file:///p.html", false)) << id;
        const bool alerted = log.contains("cWebBrowserData::locationChangeRequest: exception: ");
        EXPECT_EQ(id < 2, alerted) << id << " " << log.text();
    }
    fWindow->close();
}

TEST_F(BrowserProcs, TheTextEditorGetsItsArgumentsWithDefaults)
{
    // Made before the window opens, this editor is not kept for later: the list below has four
    // entries, none with the text 'closed'.
    lua("cpp:proc('createTextEditor', 1, 2, 3, 4, 'closed')");
    fWindow->open(nullptr, &fHost);
    // The doubled backslashes leave the escapes to Lua, where \195\169 are the two UTF-8 bytes of
    // é; 1.7 is cut to 1.
    lua("cpp:proc('createTextEditor', 1.7, 2, 3, 4, 'h\\195\\169')");
    lua("cpp:proc('createTextEditor', 1, 2, 3, 4, 'pw', true, 8, '*', true, true)");
    lua("cpp:proc('createTextEditor', 1, 2, 3, 4, 'pw', false, 0, '')");
    // A nil argument counts as left out, giving 0 for multi-line and length. The bytes
    // \226\130\172 are the euro sign, U+20AC or 8364, and the x after it is ignored.
    lua("cpp:proc('createTextEditor', 1, 2, 3, 4, 'pw', nil, nil, '\\226\\130\\172x')");
    EXPECT_EQ((tStrings{"1 2 3 4 h\xC3\xA9 0 0 0 0 0", "1 2 3 4 pw 1 8 42 1 1", "1 2 3 4 pw 0 0 0 0 0",
                        "1 2 3 4 pw 0 0 8364 0 0"}),
              fHost.fTextEditors)
        << "nothing while closed; the password character is the first UTF-16 unit";
    EXPECT_NE(std::string::npos, procError("'createTextEditor', 1, 2, 3, 4, 'x', 'yes'").find("'boolean' was expected"));
    EXPECT_NE(std::string::npos, procError("'createTextEditor', 1, 2, 3, 4").find("'string' was expected"));
    fWindow->close();
}
