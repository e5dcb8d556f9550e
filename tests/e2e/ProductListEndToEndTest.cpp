// The demo installer's window with more products than it shows at once, and its smaller states:
// six products scroll by wheel, keys and the bar until the sixth can be installed, and a deep link
// scrolls its row into view (read through the values the scripts publish); the check mark stands
// upright, a long name keeps the caret in its field, an uninstall asks first, a paced download
// shows a real rate, and without any credential store a sign-in logs one warning line.

#include "InstallerSession.h"

#include <regex>

using namespace QVR::Test;

namespace
{
    constexpr int kListTop = 60, kListBottom = 392;
    constexpr tSpot kList{360, 220};
    constexpr tSpot kBarBelowThumb{714, 380};

    // Six products of one version each, "p1-..." to "p6-..." in the catalogue's order.
    std::string writeSixProducts(const std::string& iRoot)
    {
        const std::string folder = iRoot + "/six-products";
        const char* const names[] = {"Amber Pads", "Brass Room", "Cello Lines", "Dust Tape", "Echo Hall", "Flint Bass"};
        for (int i = 0; i < 6; ++i)
        {
            const std::string product = folder + "/p" + std::to_string(i + 1) + "-product";
            std::filesystem::create_directories(product + "/1");
            std::ofstream(product + "/product.json") << "{\"name\": \"" << names[i] << "\"}";
            std::ofstream(product + "/1/ReadMe.txt") << names[i] << ", version 1\n";
        }
        return folder;
    }

    // Screen places of row iRow (1-based) at a scroll position.
    int rowTopAt(int iRow, double iScroll) { return 76 + (iRow - 1) * 68 - int(iScroll); }
}

class ProductListEndToEnd : public InstallerEndToEnd
{
protected:
    double scroll() const { return published("ProductListScroll").value_or(-1); }
    void focusWindow() { fInput.type(fWindow->fId, ""); }
};

TEST_F(ProductListEndToEnd, SixProductsScrollByWheelKeysAndBarAndADeepLinkShowsItsRow)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    fServer->setProducts(writeSixProducts(fRoot));
    ASSERT_TRUE(fServer->start({})) << fServer->log();
    traceInfo();
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_NO_FATAL_FAILURE(signInIfAsked());
    ASSERT_TRUE(waitForPublished("ProductListRows", [](double v) { return v == 6; })) << programLog();
    // At the top the sixth row is out of sight.
    ASSERT_TRUE(waitForPublished("ProductListFirstRow", [](double v) { return v == 1; })) << programLog();
    EXPECT_LT(published("ProductListLastRow").value_or(6), 6);

    // The wheel over the list brings it up, far enough to install it.
    fInput.wheel(fWindow->fX + kList.fX, fWindow->fY + kList.fY, 6);
    ASSERT_TRUE(waitForPublished("ProductListLastRow", [](double v) { return v == 6; })) << programLog();
    const tSpot sixthInstall{600, rowTopAt(6, scroll()) + 24};
    ASSERT_GE(sixthInstall.fY, kListTop);
    ASSERT_LT(sixthInstall.fY, kListBottom);
    ASSERT_TRUE(waitForColour(sixthInstall, kAccent)) << "no install button on the sixth row";
    click(sixthInstall);
    ASSERT_TRUE(waitForInstalled("p6-product", 1)) << programLog() << fServer->log();
    EXPECT_EQ(installedDigests("p6-product"), digests(fRoot + "/six-products/p6-product/1"));

    // Keys: Home to the top, End to the bottom, Up a row back.
    focusWindow();
    fInput.key("Home");
    ASSERT_TRUE(waitForPublished("ProductListScroll", [](double v) { return v == 0; })) << programLog();
    fInput.key("End");
    ASSERT_TRUE(waitForPublished("ProductListLastRow", [](double v) { return v == 6; })) << programLog();
    const double bottom = scroll();
    EXPECT_GT(bottom, 0);
    fInput.key("Up");
    ASSERT_TRUE(waitForPublished("ProductListScroll", [&](double v) { return v < bottom; })) << programLog();
    fInput.key("Home");
    ASSERT_TRUE(waitForPublished("ProductListScroll", [](double v) { return v == 0; })) << programLog();
    fInput.key("Next");  // Page Down
    ASSERT_TRUE(waitForPublished("ProductListScroll", [](double v) { return v > 0; })) << programLog();
    fInput.key("Home");
    ASSERT_TRUE(waitForPublished("ProductListScroll", [](double v) { return v == 0; })) << programLog();

    // The bar: a press below its thumb pages down; the thumb dragged to the top comes back up.
    click(kBarBelowThumb);
    ASSERT_TRUE(waitForPublished("ProductListLastRow", [](double v) { return v == 6; })) << programLog();
    fInput.drag(fWindow->fX + 714, fWindow->fY + 370, fWindow->fX + 714, fWindow->fY + 40);
    ASSERT_TRUE(waitForPublished("ProductListScroll", [](double v) { return v == 0; })) << programLog();

    // A deep link to the sixth product scrolls its highlighted row into view.
    juce::ChildProcess& second = startProgram({"qvr-onlineinstall-product=p6-product"});
    EXPECT_TRUE(second.waitForProcessToFinish(30000));
    ASSERT_TRUE(waitForPublished("ProductListLastRow", [](double v) { return v == 6; })) << programLog();
    EXPECT_TRUE(waitFor([&] {
        return countNear(windowImage(), {12, rowTopAt(6, scroll()) + 6, 696, 1}, kAccent, 3) > 600;
    }, 10)) << "the linked row is not framed where it shows";
    EXPECT_TRUE(quit(program)) << programLog();
}

// The fixes a user meets on the way through one install: the check mark, the caret of a long user
// name, the download's rate, the question before an uninstall, and a desktop without any
// credential store.
TEST_F(ProductListEndToEnd, CheckMarkCaretSpeedUninstallQuestionAndOneWarningWithoutAStore)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    // Neither a Secret Service nor the file store: the sign-in is kept for the run alone.
    QVR::OS::setEnvironmentVariable("QVR_CREDENTIAL_FILE_FALLBACK", "0");
    QVR::OS::setEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qvr-bus");
    // Paced, so the download lasts over a second.
    ASSERT_TRUE(fServer->start({"--offer", "aurora-keys=1", "--rate", "40000"})) << fServer->log();
    traceInfo();
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_TRUE(waitForColour(kSignIn, kAccent)) << programLog();

    // A name longer than the field: the caret stays inside it, at its right end.
    click(kUserField);
    fInput.type(fWindow->fId, "averyveryverylongusernamethatgoesonandon");
    const tArea inside{kUserField.fX - 48, 190 + 3, 216, 22};  // within the field's frame
    EXPECT_TRUE(waitFor([&] {
        const cScreenImage image = windowImage();
        return countNear(image, {inside.fX + inside.fW / 2, inside.fY, inside.fW / 2, inside.fH}, kAccent, 3) >= 16;
    }, 10)) << "no caret in the right half of the field";
    for (int i = 0; i < 45; ++i)
        fInput.key("BackSpace");
    fInput.type(fWindow->fId, "demo");
    EXPECT_TRUE(waitFor([&] {
        const cScreenImage image = windowImage();
        return countNear(image, {inside.fX, inside.fY, inside.fW / 2, inside.fH}, kAccent, 3) >= 16;
    }, 10)) << "the caret of a short name is not at its left";
    click(kPasswordField);
    fInput.type(fWindow->fId, "demo");
    fInput.key("Return");
    ASSERT_TRUE(waitForColour(kRefresh, kSecondary)) << programLog();
    EXPECT_EQ(countOf(programLog(false), "the sign-in is kept for this run only"), 1u) << programLog();
    EXPECT_EQ(countOf(programLog(false), "traceStack"), 0u) << programLog();
    EXPECT_EQ(countOf(programLog(false), "Saving credentials"), 0u) << programLog();

    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
    click(primaryButton(1));
    ASSERT_TRUE(waitForInstalled("aurora-keys", 1)) << programLog() << fServer->log();
    // A rate in bytes per second that is no rounding of nothing (the server sends 40000).
    EXPECT_GT(published("DownloadSpeedShown").value_or(0), 1024) << programLog();

    // The check mark: its highest white pixel is the tip of the long stroke on the right, its
    // lowest the vertex left of it.
    ASSERT_TRUE(waitFor([&] { return countNear(windowImage(), rowState(1), kGood, 24) > 40; }, 10));
    const cScreenImage image = windowImage();
    int topY = 1000, topX = -1, bottomY = -1, bottomX = -1;
    for (int y = 100; y < 120; ++y)
        for (int x = 370; x < 390; ++x)
            if (countNear(image, {x, y, 1, 1}, 0xFFFFFF, 40) == 1)
            {
                if (y < topY)
                    topY = y, topX = x;
                if (y >= bottomY)
                    bottomY = y, bottomX = x;
            }
    ASSERT_GE(topX, 0) << "no check mark drawn";
    EXPECT_GT(topX, bottomX) << "the check mark stands upside down";
    EXPECT_GT(bottomY, topY + 4);

    // Uninstall asks first: "Keep" keeps it, the red "Uninstall" removes it.
    click(uninstallButton(1));
    ASSERT_TRUE(waitForColour(primaryButton(1), kBad)) << "no question before the uninstall";
    EXPECT_TRUE(std::filesystem::exists(fProductFolder + "aurora-keys"));
    click(uninstallButton(1));  // where "Keep" stands now
    ASSERT_TRUE(waitForColour(repairButton(1), kSecondary));
    EXPECT_EQ(installedDigests("aurora-keys"), expectedDigests("aurora-keys", 1));
    click(uninstallButton(1));
    ASSERT_TRUE(waitForColour(primaryButton(1), kBad));
    click(primaryButton(1));
    ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(fProductFolder + "aurora-keys"); }, 10)) << programLog();
    EXPECT_EQ(installedVersionText("aurora-keys"), "");

    // Nothing of the sign-in reached a file.
    EXPECT_FALSE(std::filesystem::exists(fRoot + "/CONFIG/QVR Online Installer/Credentials"));
    EXPECT_TRUE(quit(program)) << programLog();
}

// A download that trickles (2,000 bytes a second): the bar moves with the bytes received, long
// before a block of the file's buffer (32 KiB) could have reached the disk, and the part on disk
// grows within the try; the pace beside the bar is told to a tenth of a KB/s, never rounded down to
// "1 KB/s".
TEST_F(ProductListEndToEnd, ATrickleMovesTheBarWithTheBytesAndItsPaceIsToldToATenth)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1", "--rate", "2000"}));
    const std::string part = fTempFolder + "downloads/aurora-keys-1.zip";
    const auto sizeOnDisk = [&] {
        std::error_code missing;
        const uintmax_t size = std::filesystem::file_size(part, missing);
        return missing ? uintmax_t(0) : size;
    };
    // The bar's row: its accent part is at least its rounded end once anything counts.
    const tArea bar{20, 415, 680, 1};
    uintmax_t onDiskWhenMoved = 0;
    ASSERT_TRUE(waitFor([&] {
        onDiskWhenMoved = sizeOnDisk();
        return countNear(windowImage(), bar, kAccent, 24) >= 10;
    }, 60)) << "the bar never moved\n" << programLog();
    // A few seconds' worth at most, where a whole block of the file's buffer is nearly 32 KiB.
    EXPECT_LT(onDiskWhenMoved, 16384u) << "the bar waited for a whole block on disk";
    // The part on disk holds bytes while fewer than a block came: a kill loses at most a second.
    EXPECT_TRUE(waitFor([&] { return sizeOnDisk() > 0 && sizeOnDisk() < 16384; }, 30))
        << "the part on disk grew by whole blocks: " << sizeOnDisk() << " bytes";

    // Every pace told beside the bar: whole bytes under 1 KB/s, a tenth of a KB/s under 10 KB/s.
    const std::regex pace("([0-9]+)(\\.[0-9])? (B|KB|MB)/s");
    const auto paces = [&] {
        std::vector<std::string> found;
        for (std::string text : shown(""))
        {
            if (!text.empty() && text.back() == '\r')
                text.pop_back();
            if (std::regex_match(text, pace))
                found.push_back(text);
        }
        return found;
    };
    ASSERT_TRUE(waitFor([&] { return !paces().empty(); }, 30)) << programLog();
    for (const std::string& text : paces())
    {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(text, parts, pace));
        const bool tenth = parts[2].matched;
        if (parts[3] == "B")
            EXPECT_FALSE(tenth) << text;
        if (parts[3] == "KB")
            EXPECT_EQ(tenth, std::stoi(parts[1]) < 10) << text;
    }
    EXPECT_TRUE(quit(latestProgram())) << programLog();
}
