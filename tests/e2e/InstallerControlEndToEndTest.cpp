// What a user controls and is told around an install, end to end: a start without the server lists
// the installed products from the catalogue last read and Refresh tries again; during an install the
// row is marked, the buttons that do nothing look so, a link leaves the progress text alone and
// Cancel stops the download and keeps its part; links are told by product name, an unknown one as
// unknown; the grey buttons of a linked row keep their shape; a long user name is typed with the
// caret moved by the arrow, Home and End keys; Sign out leaves a line in the status bar; a server lost
// during a session leaves the rows as last seen and is told until it answers; a long product name
// ends in an ellipsis at a word and is told whole where its row is selected.

#include "InstallerSession.h"
#include "X11Clipboard.h"

using namespace QVR::Test;

namespace
{
    constexpr uint32_t kPanel = 0x1E2430;
    constexpr uint32_t kLabel = 0xE8ECF2;
    constexpr uint32_t kDim = 0x98A2B3;
    constexpr tSpot kSignOut{655, 29};
    constexpr tArea kSignOutButton{610, 16, 90, 26};
    constexpr tArea kStatusLine{20, 444, 680, 30};

    inline tArea runningMark(int iRow) { return {12, 76 + (iRow - 1) * 68 + 12, 6, 46}; }
}

class InstallerControl : public InstallerEndToEnd
{
protected:
    // A server that offers one product, version 1, named iName; the program signed in, its row's
    // Install button shown. The program is latestProgram().
    void startOfferingOneProduct(const std::string& iId, const std::string& iName)
    {
        const std::string products = fRoot + "/products";
        writeFile(products + "/" + iId + "/product.json", "{\"name\": \"" + iName + "\"}");
        writeFile(products + "/" + iId + "/1/ReadMe.txt", iName + "\n");
        fServer->setProducts(products);
        ASSERT_TRUE(fServer->start({})) << fServer->log();
        juce::ChildProcess& program = startProgram();
        ASSERT_TRUE(waitForWindow(program)) << programLog();
        ASSERT_NO_FATAL_FAILURE(signInIfAsked());
        ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
    }

    // The log files of the iProgram-th program started.
    std::string logOf(size_t iProgram) const
    {
        std::string text;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(fLogFolders.at(iProgram)))
            if (entry.path().filename().string().find(" Log.txt") != std::string::npos)
                text += readWholeFile(entry.path().string());
        return text;
    }
    bool waitForRows(size_t iProgram, int iRows, int iSeconds)
    {
        return waitFor([&] {
            const std::string log = logOf(iProgram);
            const size_t at = log.rfind("published ProductListRows=");
            return at != std::string::npos && std::atoi(log.c_str() + at + 26) == iRows;
        }, iSeconds);
    }

    // A notice at the foot of the list: a row above the status box crossed by its red frame.
    bool noticeShown()
    {
        const cScreenImage image = windowImage();
        for (int y = 300; y < 392; ++y)
            if (countNear(image, {12, y, 696, 1}, kBad, 3) > 600)
                return true;
        return false;
    }

    bool logHas(const std::string& iText, int iSeconds = 30)
    {
        return waitFor([&] { return programLog().find(iText) != std::string::npos; }, iSeconds);
    }
    // Whether the window showed iText as a whole line, within iSeconds.
    bool shownWhole(const std::string& iText, int iSeconds = 30)
    {
        return waitFor([&] {
            for (std::string text : shown(iText))
            {
                if (!text.empty() && text.back() == '\r')
                    text.pop_back();
                if (text == iText)
                    return true;
            }
            return false;
        }, iSeconds);
    }
};

TEST_F(InstallerControl, WithoutTheServerTheInstalledProductsStayListedAndRefreshTriesAgain)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    traceInfo();
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1"}));
    juce::ChildProcess& first = latestProgram();
    ASSERT_TRUE(waitForInstalled("aurora-keys", 1)) << programLog() << fServer->log();
    ASSERT_TRUE(waitForRows(0, 2, 20)) << programLog();
    ASSERT_TRUE(quit(first)) << programLog();

    // The next start finds no server: the installed product stays listed, with its Uninstall.
    fServer->stop();
    juce::ChildProcess& second = startProgram();
    ASSERT_TRUE(waitForWindow(second)) << programLog();
    ASSERT_TRUE(logHas("Your installed products are listed as last read; installs, updates and repairs need the "
                       "server. Refresh tries again.", 60))
        << programLog();
    ASSERT_TRUE(waitForRows(1, 1, 20)) << programLog();
    EXPECT_TRUE(waitForColour(uninstallButton(1), kSecondary)) << programLog();
    const cScreenImage offline = windowImage();
    EXPECT_EQ(countNear(offline, {repairButton(1).fX, repairButton(1).fY, 1, 1}, kSecondary, 3), 0) << "a Repair";
    EXPECT_GT(countNear(offline, kStatusText, kBad, 24), 20);

    // A link to it frames its row; its grey buttons stand out from the row.
    juce::ChildProcess& link = startProgram({"qvr-onlineinstall-product=aurora-keys"});
    EXPECT_TRUE(link.waitForProcessToFinish(30000));
    ASSERT_TRUE(waitFor([&] { return countNear(windowImage(), rowFrame(1), kAccent, 3) > 600; }, 10)) << programLog();
    const cScreenImage framed = windowImage();
    EXPECT_EQ(countNear(framed, {uninstallButton(1).fX, uninstallButton(1).fY, 1, 1}, kSecondary, 3), 1);
    EXPECT_EQ(countNear(framed, {uninstallButton(1).fX - 15, uninstallButton(1).fY, 1, 1}, kPanel, 3), 1);

    // The server is back: Refresh reads the whole catalogue.
    ASSERT_TRUE(fServer->restart({"--offer", "aurora-keys=1"})) << fServer->log();
    ASSERT_TRUE(waitForColour(kRefresh, kSecondary)) << programLog();
    click(kRefresh);
    ASSERT_TRUE(waitForRows(1, 2, 60)) << programLog();
    EXPECT_TRUE(waitForColour(repairButton(1), kSecondary)) << programLog();
    EXPECT_TRUE(waitForColour(primaryButton(2), kAccent)) << programLog();
    EXPECT_TRUE(quit(second));
}

TEST_F(InstallerControl, DuringAnInstallTheRowIsMarkedIdleButtonsAreDisabledALinkKeepsTheProgressAndCancelKeepsThePart)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_TRUE(fServer->start({"--offer", "aurora-keys=1", "--rate", "40000"})) << fServer->log();
    traceInfo();
    watchPublishedValues();
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_NO_FATAL_FAILURE(signInIfAsked());
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
    EXPECT_GT(countNear(windowImage(), kSignOutButton, kLabel, 24), 10) << "Sign out has no label";
    click(primaryButton(1));
    const std::string part = fTempFolder + "downloads/aurora-keys-1.zip";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(part) && std::filesystem::file_size(part) > 30000; }, 30))
        << programLog();
    // However slow this machine, the install lasts until it is cancelled: the server brings no more.
    fServer->freeze();

    // The running row is marked; Refresh and Sign out look as disabled as they are.
    EXPECT_TRUE(waitFor([&] { return countNear(windowImage(), runningMark(1), kAccent, 3) > 150; }, 10)) << programLog();
    EXPECT_EQ(countNear(windowImage(), runningMark(2), kAccent, 3), 0);
    EXPECT_TRUE(waitFor([&] { return countNear(windowImage(), kSignOutButton, kLabel, 24) == 0; }, 10))
        << "Sign out looks active";
    EXPECT_EQ(countNear(windowImage(), {510, 16, 90, 26}, kLabel, 24), 0) << "Refresh looks active";
    click(kSignOut);

    // A link frames its row and leaves the progress text as it is.
    juce::ChildProcess& link = startProgram({"qvr-onlineinstall-product=tidal-drums"});
    EXPECT_TRUE(link.waitForProcessToFinish(30000));
    ASSERT_TRUE(waitFor([&] { return countNear(windowImage(), rowFrame(2), kAccent, 3) > 600; }, 10)) << programLog();
    // One to a product the catalogue does not have is told in a notice beside the progress.
    juce::ChildProcess& unknownDuring = startProgram({"qvr-onlineinstall-product=extra-9"});
    EXPECT_TRUE(unknownDuring.waitForProcessToFinish(30000));
    EXPECT_TRUE(logHas("screen: The link names a product the catalogue does not have (\"extra-9\").")) << programLog();
    EXPECT_TRUE(waitFor([&] { return noticeShown(); }, 10))
        << "no notice of the unknown product";

    // Cancel stops the download and keeps its part.
    click(kCancel);
    ASSERT_TRUE(logHas("installer: The download of Aurora Keys 1 was cancelled. The ")) << programLog();
    fServer->thaw();
    ASSERT_TRUE(std::filesystem::exists(part));
    const uintmax_t kept = std::filesystem::file_size(part);
    EXPECT_GT(kept, 30000u);
    EXPECT_TRUE(logHas("downloaded so far are kept: installing again resumes from there")) << programLog();
    // That text is wrapped within the status box, never cut at its edge.
    int lines = 0, last = -1;
    EXPECT_TRUE(waitFor([&] { return (lines = textLines(windowImage(), 20, 680, kDim, last)) >= 2; }, 10))
        << lines << " line(s) of the cancelled download's text on screen";
    EXPECT_LT(last, 477) << "the text runs out of its box";
    EXPECT_EQ(installedVersionText("aurora-keys"), "");
    EXPECT_FALSE(std::filesystem::exists(fUserFolder + "Settings/pending_install.txt"));
    for (const std::string& message : messages())
    {
        EXPECT_EQ(message.find("Opened from a link"), std::string::npos) << message;
        EXPECT_EQ(message.find("The link names"), std::string::npos) << message;
    }
    // Still signed in (the click on Sign out did nothing), the buttons active again.
    EXPECT_TRUE(waitFor([&] { return countNear(windowImage(), kSignOutButton, kLabel, 24) > 10; }, 10));
    EXPECT_EQ(countNear(windowImage(), {kSignIn.fX, kSignIn.fY, 1, 1}, kAccent, 3), 0);
    // Nothing more arrives in the part.
    EXPECT_EQ(std::filesystem::file_size(part), kept);

    // Links are told by product name; an unknown product as unknown.
    juce::ChildProcess& known = startProgram({"qvr-onlineinstall-product=tidal-drums"});
    EXPECT_TRUE(known.waitForProcessToFinish(30000));
    EXPECT_TRUE(waitFor([&] {
        const std::vector<std::string> all = messages();
        return !all.empty() && all.back() == "Opened from a link: Tidal Drums";
    }, 20)) << ::testing::PrintToString(messages());
    juce::ChildProcess& unknown = startProgram({"qvr-onlineinstall-product=extra-5"});
    EXPECT_TRUE(unknown.waitForProcessToFinish(30000));
    EXPECT_TRUE(logHas("screen: The link names a product the catalogue does not have (\"extra-5\").")) << programLog();

    // The row says what was kept and that Install resumes it; so does the status box once it does.
    EXPECT_TRUE(logHas("screen: Aurora Keys: Not installed  -  ")) << programLog();
    EXPECT_TRUE(logHas(" of version 1 kept to resume")) << programLog();
    const size_t before = messages().size();
    click(primaryButton(1));
    ASSERT_TRUE(waitForInstalled("aurora-keys", 1)) << programLog();
    std::vector<std::string> after = messages();
    after.erase(after.begin(), after.begin() + std::min(before, after.size()));
    after.erase(std::remove(after.begin(), after.end(), std::string()), after.end());
    ASSERT_FALSE(after.empty());
    EXPECT_TRUE(startsWith(after.front(), "Resuming the download of Aurora Keys 1: ")) << after.front();
    for (const std::string& message : after)
        EXPECT_FALSE(startsWith(message, "Downloading")) << message;
    EXPECT_TRUE(quit(program));
}

TEST_F(InstallerControl, AnUninstallWithoutTheServerLeavesARowThatSaysWhatCanBeDoneAndLinksAreTold)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    // No trace switched on: what the user is told is in the default log.
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1"}));
    juce::ChildProcess& first = latestProgram();
    ASSERT_TRUE(waitForInstalled("aurora-keys", 1)) << programLog() << fServer->log();
    ASSERT_TRUE(logHas("screen: Aurora Keys 1 is installed.")) << programLog();
    ASSERT_TRUE(quit(first)) << programLog();

    fServer->stop();
    juce::ChildProcess& second = startProgram();
    ASSERT_TRUE(waitForWindow(second)) << programLog();
    ASSERT_TRUE(logHas("Your installed products are listed as last read", 60)) << programLog();
    ASSERT_TRUE(waitForColour(uninstallButton(1), kSecondary)) << programLog();

    // Links to a product the list does not show are told beside the failure, which stays.
    juce::ChildProcess& notInstalled = startProgram({"qvr-onlineinstall-product=tidal-drums"});
    EXPECT_TRUE(notInstalled.waitForProcessToFinish(30000));
    EXPECT_TRUE(logHas("screen: Opened from a link: Tidal Drums is not installed, and installing it needs the server."))
        << programLog();
    juce::ChildProcess& unknown = startProgram({"qvr-onlineinstall-product=extra-5"});
    EXPECT_TRUE(unknown.waitForProcessToFinish(30000));
    EXPECT_TRUE(logHas("screen: The link names a product the catalogue last read does not have (\"extra-5\")."))
        << programLog();
    EXPECT_TRUE(waitFor([&] { return noticeShown(); }, 10)) << "no notice";
    EXPECT_GT(countNear(windowImage(), kStatusText, kBad, 24), 20) << "the failure left the status box";

    // Uninstalled without the server: the row says so, and what installing it needs.
    click(uninstallButton(1));
    ASSERT_TRUE(logHas("screen: Aurora Keys: Uninstall Aurora Keys? Its folder is removed.")) << programLog();
    click(primaryButton(1));
    EXPECT_TRUE(logHas("screen: Aurora Keys is uninstalled. Installing it again needs the server; Refresh tries again."))
        << programLog();
    EXPECT_TRUE(logHas("screen: Aurora Keys: Not installed  -  available 1 when last seen; installing needs the server"))
        << programLog();
    EXPECT_FALSE(std::filesystem::exists(fProductFolder + "aurora-keys"));
    ASSERT_TRUE(quit(second));

    // With nothing installed to list, the failure stays and a link is still told beside it.
    juce::ChildProcess& third = startProgram();
    ASSERT_TRUE(waitForWindow(third)) << programLog();
    ASSERT_TRUE(waitFor([&] { return logOf(4).find("Refresh tries again.") != std::string::npos; }, 60))
        << programLog();
    juce::ChildProcess& unknownAgain = startProgram({"qvr-onlineinstall-product=extra-7"});
    EXPECT_TRUE(unknownAgain.waitForProcessToFinish(30000));
    EXPECT_TRUE(logHas("screen: The link names a product the catalogue last read does not have (\"extra-7\")."))
        << programLog();
    EXPECT_TRUE(waitFor([&] { return noticeShown(); }, 10)) << "no notice";
    EXPECT_GT(countNear(windowImage(), kStatusText, kBad, 24), 20) << "the failure left the status box";
    EXPECT_TRUE(quit(third));
}

TEST_F(InstallerControl, ALongUserNameIsTypedWithTheCaretMovedAndSignOutLeavesAStatusLine)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    const std::string user = "first.second-third.fourth-fifth.sixth-seventh.org";
    ASSERT_GT(user.size(), 40u);
    ASSERT_TRUE(fServer->start({"--user", user, "--password", "demo"})) << fServer->log();
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_TRUE(waitForColour(kSignIn, kAccent)) << programLog();
    click(kUserField);
    // Typed out of order: the end without its last dot, the dot put in with Left, the first letter with Home.
    fInput.type(fWindow->fId, user.substr(1, user.size() - 5) + "org");
    for (int i = 0; i < 3; ++i)
        fInput.key("Left");
    fInput.type(fWindow->fId, ".");
    fInput.key("Home");
    fInput.type(fWindow->fId, user.substr(0, 1));
    fInput.key("End");
    click(kPasswordField);
    fInput.type(fWindow->fId, "demo");
    fInput.key("Return");
    ASSERT_TRUE(waitForColour(kRefresh, kSecondary)) << programLog();
    EXPECT_EQ(readWholeFile(fUserFolder + "Settings/last_user.txt"), user + "\n");

    click(kSignOut);
    ASSERT_TRUE(waitForColour(kSignIn, kAccent)) << programLog();
    EXPECT_TRUE(waitFor([&] { return countNear(windowImage(), kStatusLine, kDim, 40) > 20; }, 10))
        << "the status line is blank after Sign out";
    EXPECT_TRUE(quit(program));

    // After a restart the field holds the last user's name, selected once it has the focus: the name
    // typed into it replaces it.
    juce::ChildProcess& again = startProgram();
    ASSERT_TRUE(waitForWindow(again)) << programLog();
    ASSERT_TRUE(waitForColour(kSignIn, kAccent)) << programLog();
    click(kPasswordField);
    fInput.type(fWindow->fId, "demo");
    click(kUserField);
    fInput.type(fWindow->fId, user);
    fInput.key("Return");
    ASSERT_TRUE(waitForColour(kRefresh, kSecondary)) << programLog();
    EXPECT_EQ(readWholeFile(fUserFolder + "Settings/last_user.txt"), user + "\n");
    EXPECT_TRUE(quit(again));
}

// A caret before the first letter of a field stands left of it, so the letter looks as it does with
// the caret elsewhere; after a refused sign-in the password field is empty with the caret in it, so
// the password typed next is the whole password.
TEST_F(InstallerControl, TheCaretLeavesTheFirstLetterWholeAndARefusedPasswordIsTypedAnew)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_TRUE(fServer->start({})) << fServer->log();
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_TRUE(waitForColour(kSignIn, kAccent)) << programLog();
    click(kUserField);
    fInput.type(fWindow->fId, "demo");
    // The field's text starts at x 258; its first letter is at least four pixels wide.
    const tArea firstLetter{258, 196, 5, 18};
    const tArea leftOfText{252, 196, 6, 18};
    const auto pixels = [](const cScreenImage& iImage, tArea iArea) {
        std::vector<uint32_t> found;
        for (int y = iArea.fY; y < iArea.fY + iArea.fH; ++y)
            for (int x = iArea.fX; x < iArea.fX + iArea.fW; ++x)
                found.push_back(iImage.at(x, y));
        return found;
    };
    fInput.key("End");
    ASSERT_TRUE(waitFor([&] { return countNear(windowImage(), firstLetter, kLabel, 40) > 3; }, 10)) << programLog();
    const cScreenImage atEnd = windowImage();
    fInput.key("Home");
    ASSERT_TRUE(waitFor([&] { return countNear(windowImage(), leftOfText, kAccent, 3) >= 16; }, 10))
        << "no caret left of the text";
    const cScreenImage atStart = keepScreen("caret-at-start");
    EXPECT_EQ(pixels(atStart, firstLetter), pixels(atEnd, firstLetter)) << "the caret covers the first letter";

    click(kPasswordField);
    fInput.type(fWindow->fId, "wrong");
    fInput.key("Return");
    ASSERT_TRUE(logHas("screen: Sign-in failed: wrong user name or password.")) << programLog();
    // The field is empty (no asterisk drawn) and its caret at its left.
    const tArea passwordText{258, 256, 200, 18};
    EXPECT_TRUE(waitFor([&] {
        const cScreenImage image = windowImage();
        return countNear(image, passwordText, kLabel, 40) == 0 && countNear(image, {252, 256, 8, 18}, kAccent, 3) >= 16;
    }, 10)) << "the refused password stays in its field";
    // Typed without a click: the caret is in the password field, and what is typed is all of it.
    fInput.type(fWindow->fId, "demo");
    fInput.key("Return");
    ASSERT_TRUE(waitForColour(kRefresh, kSecondary)) << programLog() << fServer->log();
    EXPECT_TRUE(quit(program));
}

// A product name beyond ASCII is measured as it is drawn, one glyph a letter: where it fits its row
// it is shown whole, not cut after its first word.
TEST_F(InstallerControl, ANameBeyondAsciiIsShownWholeWhereItFits)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    const std::string name = "Gro\u00dfe \u00dcberraschungs-Sammlung f\u00fcr Schlagzeug";
    ASSERT_NO_FATAL_FAILURE(startOfferingOneProduct("grosse-sammlung", name));
    juce::ChildProcess& program = latestProgram();
    EXPECT_TRUE(shownWhole(name + ": Not installed  -  available 1")) << programLog();
    keepScreen("name-beyond-ascii");
    EXPECT_TRUE(quit(program));
}

// A name and a password with letters beyond ASCII, as a German keyboard types them: each letter is
// kept, BackSpace and Delete take whole letters, the caret moves by letters, and Ctrl+V pastes the
// clipboard's first line; the server takes the sign-in.
TEST_F(InstallerControl, LettersBeyondAsciiAreTypedEditedByLettersAndPastedIntoTheSignIn)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    const std::string user = "J\u00fcrgen\u20ac\u00df@\u00e4";
    const std::string password = "Gr\u00fc\u00dfe K\u00f6ln\u20ac";
    ASSERT_TRUE(fServer->start({"--user", "'" + user + "'", "--password", "'" + password + "'"})) << fServer->log();
    const std::string typed = "J\u00fcrgen\u20ac\u00dfX@\u00e4";
    // The keys of these letters exist before the program reads the keyboard map.
    fInput.addKeysFor(typed + password);
    cX11Clipboard clipboard(password + "\nnot this line");
    ASSERT_TRUE(clipboard.owns());
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_TRUE(waitForColour(kSignIn, kAccent)) << programLog();
    click(kUserField);
    fInput.type(fWindow->fId, typed);
    // The X before the last two letters goes by BackSpace, the first u-umlaut by Delete after Home
    // and Right, and comes back typed there.
    fInput.key("Left");
    fInput.key("Left");
    fInput.key("BackSpace");
    fInput.key("Home");
    fInput.key("Right");
    fInput.key("Delete");
    fInput.type(fWindow->fId, "\u00fc");
    fInput.key("End");
    fInput.key("Delete");
    click(kPasswordField);
    fInput.key("v", true);
    fInput.key("Return");
    ASSERT_TRUE(waitForColour(kRefresh, kSecondary)) << programLog() << fServer->log();
    EXPECT_GE(clipboard.answered(), 1);
    EXPECT_EQ(readWholeFile(fUserFolder + "Settings/last_user.txt"), user + "\n");
    EXPECT_TRUE(quit(program));
}

// Letters beyond ASCII are drawn in the field as the glyphs they were measured as: ten u-umlauts
// reach as far right as ten glyphs do, not cut short after the first.
TEST_F(InstallerControl, LettersBeyondAsciiAreDrawnInTheFieldOneGlyphEach)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    std::string umlauts;
    for (int i = 0; i < 10; ++i)
        umlauts += "\u00fc";
    fInput.addKeysFor(umlauts);
    ASSERT_TRUE(fServer->start({})) << fServer->log();
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_TRUE(waitForColour(kSignIn, kAccent)) << programLog();
    click(kUserField);
    fInput.type(fWindow->fId, umlauts);
    // The field's text starts 8 pixels into the field at x 250; no glyph is 4 pixels wide or less.
    const tArea beyondFourGlyphs{258 + 4 * 4, 190, 220 - 8 - 4 * 4, 28};
    const tArea beyondNineGlyphs{258 + 9 * 4, 190, 220 - 8 - 9 * 4, 28};
    EXPECT_TRUE(waitFor([&] { return countNear(windowImage(), beyondNineGlyphs, kLabel, 24) > 4; }, 20))
        << programLog();
    EXPECT_GT(countNear(windowImage(), beyondFourGlyphs, kLabel, 24), 20);
    EXPECT_TRUE(quit(program));
}

// Products installed that the catalogue does not list (one the server no longer offers, with a
// download kept, and one of an older record without its name) each have a row, told as installed
// and no longer offered: the kept download can be discarded and each can be uninstalled, after
// which its row goes.
TEST_F(InstallerControl, InstalledProductsTheCatalogueDoesNotListKeepRowsWithUninstallAndTheirKeptDownloads)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    writeFile(fProductFolder + "old-synth/Presets/Warm.txt", "warm\n");
    writeFile(fUserFolder + "Installed/old-synth.txt", "version=3\n");
    writeFile(fUserFolder + "Installed/old-synth.name", "Old Synth\n");
    writeFile(fTempFolder + "downloads/old-synth-4.zip", std::string(5000, 'z'));
    writeFile(fProductFolder + "legacy-pad/Pad.txt", "pad\n");
    writeFile(fUserFolder + "Installed/legacy-pad.txt", "version=1\n");
    ASSERT_TRUE(fServer->start({})) << fServer->log();
    traceInfo();
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_NO_FATAL_FAILURE(signInIfAsked());
    // The catalogue's two rows, then those it does not list, by id.
    ASSERT_TRUE(waitForRows(0, 4, 30)) << programLog();
    EXPECT_TRUE(shownWhole("legacy-pad: Installed 1  -  no longer offered")) << programLog();
    EXPECT_TRUE(shownWhole("Old Synth: Installed 3  -  no longer offered; 4 KB of version 4 kept")) << programLog();
    EXPECT_TRUE(logHas("screen: 2 products offered by ")) << programLog();
    EXPECT_FALSE(logHas("screen: 4 products offered by ", 0)) << programLog();

    // The kept download goes by Discard, which held Uninstall's place.
    ASSERT_TRUE(waitForColour(uninstallButton(4), kSecondary)) << programLog();
    click(uninstallButton(4));
    ASSERT_TRUE(logHas("screen: The kept download of Old Synth 4 was deleted; 4 KB are free again.")) << programLog();
    EXPECT_FALSE(std::filesystem::exists(fTempFolder + "downloads/old-synth-4.zip"));
    EXPECT_TRUE(shownWhole("Old Synth: Installed 3  -  no longer offered")) << programLog();

    // Each is uninstalled from its row, after the question.
    const std::pair<int, std::string> rows[] = {{4, "old-synth"}, {3, "legacy-pad"}};
    for (const auto& [row, id] : rows)
    {
        SCOPED_TRACE(id);
        ASSERT_TRUE(waitForColour(uninstallButton(row), kSecondary)) << programLog();
        click(uninstallButton(row));
        ASSERT_TRUE(waitForColour(primaryButton(row), kBad)) << programLog();
        click(primaryButton(row));
        EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(fProductFolder + id); }, 20)) << programLog();
        EXPECT_EQ(installedVersionText(id), "");
    }
    EXPECT_TRUE(logHas("screen: Old Synth is uninstalled.")) << programLog();
    // Nothing is left of either: their rows, which would offer no button, go at once.
    EXPECT_TRUE(waitForRows(0, 2, 20)) << programLog();
    EXPECT_FALSE(logHas("screen: legacy-pad: Not installed", 0)) << programLog();
    EXPECT_FALSE(logHas("screen: Old Synth: Not installed", 0)) << programLog();
    EXPECT_TRUE(quit(program));
}

// A server lost during a session: after a failed Refresh every row says what was last seen of its
// product and what needs the server, Install, Update and Repair are gone, and the status box tells
// that the server cannot be reached until a Refresh finds it again; an uninstall meanwhile is told
// under that failure, not in its place.
TEST_F(InstallerControl, AServerLostDuringASessionLeavesRowsAsLastSeenAndIsToldUntilItAnswers)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1"}));
    juce::ChildProcess& program = latestProgram();
    ASSERT_TRUE(waitForInstalled("aurora-keys", 1)) << programLog() << fServer->log();
    ASSERT_TRUE(logHas("screen: Aurora Keys 1 is installed.")) << programLog();
    ASSERT_TRUE(waitForColour(primaryButton(2), kAccent)) << programLog();

    fServer->stop();
    ASSERT_TRUE(waitForColour(kRefresh, kSecondary)) << programLog();
    click(kRefresh);
    ASSERT_TRUE(logHas("The list shows the products as last seen; installs, updates and repairs need the server. "
                       "Refresh tries again.", 60))
        << programLog();
    EXPECT_TRUE(logHas("screen: Tidal Drums: Not installed  -  available 1 when last seen; installing needs the server"))
        << programLog();
    EXPECT_TRUE(logHas("screen: Aurora Keys: Installed 1  -  available 1 when last seen; repairs need the server"))
        << programLog();
    // Nothing that needs the server can be pressed; Uninstall stays.
    EXPECT_TRUE(waitFor([&] { return countNear(windowImage(), {primaryButton(2).fX, primaryButton(2).fY, 1, 1}, kAccent, 3) == 0; },
                        10))
        << "an Install button without the server";
    EXPECT_TRUE(waitForColour(uninstallButton(1), kSecondary)) << programLog();
    cScreenImage away = keepScreen("away");
    EXPECT_EQ(countNear(away, {repairButton(1).fX, repairButton(1).fY, 1, 1}, kSecondary, 3), 0) << "a Repair button";
    EXPECT_GT(countNear(away, kStatusText, kBad, 24), 20) << "the failure is not in the status box";

    // An uninstall meanwhile: told under the failure, which stays; the row says what installing needs.
    click(uninstallButton(1));
    ASSERT_TRUE(logHas("screen: Aurora Keys: Uninstall Aurora Keys? Its folder is removed.")) << programLog();
    click(primaryButton(1));
    ASSERT_TRUE(logHas("screen: Aurora Keys is uninstalled. Installing it again needs the server; Refresh tries again."))
        << programLog();
    EXPECT_TRUE(logHas("screen: Aurora Keys: Not installed  -  available 1 when last seen; installing needs the server"))
        << programLog();
    EXPECT_FALSE(std::filesystem::exists(fProductFolder + "aurora-keys"));
    // The failure's red text over the uninstall's grey one.
    EXPECT_TRUE(waitFor([&] {
        const cScreenImage image = windowImage();
        int redLast = -1, greyLast = -1;
        return textLines(image, 46, 654, kBad, redLast) >= 1 && textLines(image, 46, 654, kDim, greyLast) >= 1 &&
               greyLast > redLast;
    }, 10))
        << "the status box does not show the failure with the uninstall under it";
    away = keepScreen("away-uninstalled");
    EXPECT_EQ(countNear(away, {primaryButton(1).fX, primaryButton(1).fY, 1, 1}, kAccent, 3), 0) << "an Install button";
    // The server is back: a Refresh reads the catalogue, and the failure goes.
    ASSERT_TRUE(fServer->restart({"--offer", "aurora-keys=1"})) << fServer->log();
    click(kRefresh);
    EXPECT_TRUE(waitForColour(primaryButton(1), kAccent, 60)) << programLog();
    EXPECT_TRUE(waitForColour(primaryButton(2), kAccent)) << programLog();
    EXPECT_TRUE(waitFor([&] { return countNear(windowImage(), kStatusText, kBad, 24) == 0; }, 10))
        << "the failure stays after the server answered";
    EXPECT_TRUE(logHas("screen: 2 products offered by ")) << programLog();
    EXPECT_FALSE(logHas("screen: 4 products offered by ", 0)) << programLog();
    EXPECT_TRUE(quit(program));
}

// A product name too long for its row ends in "..." after a word; a press on the row selects it and
// the status box names it whole, as it does while the product installs. Screenshots show the rows.
TEST_F(InstallerControl, ALongProductNameEndsInAnEllipsisAtAWordAndIsToldWholeWhenItsRowIsSelected)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    const std::string name = "The Very Long Named Harbour Winds and Other Stories of the Open Sea";
    ASSERT_NO_FATAL_FAILURE(startOfferingOneProduct("harbour-winds", name));
    juce::ChildProcess& program = latestProgram();

    // The row's name as shown: a head of the whole name that ends at a word, then "...".
    const auto shownName = [&](const std::string& iState) {
        const std::string log = programLog(false);
        const std::string tail = ": " + iState;
        for (size_t at = log.rfind("screen: The Very"); at != std::string::npos;
             at = at == 0 ? std::string::npos : log.rfind("screen: The Very", at - 1))
        {
            const std::string line = log.substr(at + 8, log.find('\n', at) - at - 8);
            const size_t state = line.find(tail);
            if (state != std::string::npos)
                return line.substr(0, state);
        }
        return std::string();
    };
    const auto endsAtAWord = [&](const std::string& iShown) {
        if (iShown.size() < 4 || iShown.compare(iShown.size() - 3, 3, "...") != 0)
            return false;
        const std::string head = iShown.substr(0, iShown.size() - 3);
        return name.compare(0, head.size(), head) == 0 && head.size() < name.size() && name[head.size()] == ' ';
    };
    ASSERT_TRUE(waitFor([&] { return !shownName("Not installed  -  available 1").empty(); }, 10)) << programLog();
    const std::string notInstalled = shownName("Not installed  -  available 1");
    EXPECT_TRUE(endsAtAWord(notInstalled)) << notInstalled;
    keepScreen("long-name");

    // A press on the row, away from its buttons: framed, and named whole in the status box.
    click({200, 76 + 34});
    EXPECT_TRUE(waitFor([&] { return countNear(windowImage(), rowFrame(1), kAccent, 3) > 600; }, 10)) << programLog();
    EXPECT_TRUE(logHas("screen: " + name + ": Not installed  -  available 1")) << programLog();
    int lines = 0, last = -1;
    EXPECT_TRUE(waitFor([&] { return (lines = textLines(windowImage(), 20, 680, kDim, last)) >= 1; }, 10));
    EXPECT_LT(last, 477) << "the whole name runs out of the status box";
    keepScreen("long-name-selected");

    // Installed, the row has less room: a shorter head, still at a word; the status box names it whole.
    click(primaryButton(1));
    EXPECT_TRUE(logHas("screen: Downloading " + name + " 1")) << programLog();
    ASSERT_TRUE(waitForInstalled("harbour-winds", 1)) << programLog() << fServer->log();
    EXPECT_TRUE(logHas("screen: " + name + " 1 is installed.")) << programLog();
    ASSERT_TRUE(waitFor([&] { return !shownName("Installed 1  -  available 1").empty(); }, 10)) << programLog();
    const std::string installed = shownName("Installed 1  -  available 1");
    EXPECT_TRUE(endsAtAWord(installed)) << installed;
    EXPECT_LT(installed.size(), notInstalled.size());
    keepScreen("long-name-installed");

    // The uninstall question names it whole, wrapped in the row beside its buttons.
    ASSERT_TRUE(waitForColour(uninstallButton(1), kSecondary)) << programLog();
    click(uninstallButton(1));
    EXPECT_TRUE(logHas(": Uninstall " + name + "? Its folder is removed.")) << programLog();
    keepScreen("long-name-question");
    fInput.key("Escape");
    EXPECT_TRUE(quit(program));
}
