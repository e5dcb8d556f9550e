#include "tavrin/GUIProxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
    // Records every call as one text, and its own deletion into a shared log.
    class cRecordingGUI : public PlugWrap::iGUI
    {
    public:
        explicit cRecordingGUI(std::vector<std::string>& iLog) : fLog(iLog) {}
        ~cRecordingGUI() override { fLog.push_back("gui deleted"); }

        void mouseMove(float iX, float iY) override { add("move " + num(iX) + " " + num(iY)); }
        void mouseDown(int32_t iButton) override { add("down " + std::to_string(iButton)); }
        void mouseUp(int32_t iButton) override { add("up " + std::to_string(iButton)); }
        void mouseWheelMove(float iDX, float iDY, bool iReversed) override
        {
            add("wheel " + num(iDX) + " " + num(iDY) + (iReversed ? " reversed" : ""));
        }
        bool keyEvent(int32_t iKind, const std::string& iKey) override
        {
            add("key " + std::to_string(iKind) + " " + iKey);
            return iKey == "a";
        }
        void paint(int32_t iX, int32_t iY, int32_t iW, int32_t iH, std::vector<PlugWrap::PixelRefRect>& oRects,
                   float iScale, bool& oRetina) override
        {
            add("paint " + std::to_string(iX) + " " + std::to_string(iY) + " " + std::to_string(iW) + " " +
                std::to_string(iH) + " " + num(iScale));
            oRects.push_back(PlugWrap::PixelRefRect{1, 2, 3, 4, 12, nullptr});
            oRetina = true;
        }
        void filesDropped(const std::vector<std::wstring>& iPaths) override
        {
            add("dropped " + std::to_string(iPaths.size()));
        }
        void textEditorResult(const std::wstring& iText, bool iFinished) override
        {
            add("text " + std::to_string(iText.size()) + (iFinished ? " finished" : ""));
        }
        void setSize(int32_t iW, int32_t iH) override { add("size " + std::to_string(iW) + " " + std::to_string(iH)); }
        void setOpenGLEnabled(bool iEnabled) override { add(iEnabled ? "gl on" : "gl off"); }

    private:
        void add(const std::string& iText) { fLog.push_back(iText); }
        static std::string num(float iValue) { return std::to_string(static_cast<int>(iValue * 10.0f)); }
        std::vector<std::string>& fLog;
    };

    class cRecordingOwner : public iGUIProxyCallbacks
    {
    public:
        explicit cRecordingOwner(std::vector<std::string>& iLog) : fLog(iLog) {}
        void guiProxyDestroyed() override { fLog.push_back("proxy destroyed"); }

    private:
        std::vector<std::string>& fLog;
    };

    class cStoppedProxy : public cGUIProxy
    {
    public:
        using cGUIProxy::cGUIProxy;
        bool isForwarding() override { return false; }
    };

    void driveEveryOperation(PlugWrap::iGUI& ioGUI, std::vector<PlugWrap::PixelRefRect>& oRects, bool& oRetina,
                             bool& oKeyUsed)
    {
        ioGUI.mouseMove(1.5f, 2.0f);
        ioGUI.mouseDown(1);
        ioGUI.mouseUp(2);
        ioGUI.mouseWheelMove(0.5f, -1.0f, true);
        oKeyUsed = ioGUI.keyEvent(0, "a");
        ioGUI.paint(0, 0, 10, 20, oRects, 2.0f, oRetina);
        ioGUI.filesDropped({L"/tmp/x", L"/tmp/y"});
        ioGUI.textEditorResult(L"abc", true);
        ioGUI.setSize(300, 200);
        ioGUI.setOpenGLEnabled(false);
    }
}

TEST(GUIProxy, ForwardsEveryOperationWithItsArgumentsAndAnswers)
{
    std::vector<std::string> log;
    cGUIProxy proxy(nullptr, std::make_shared<cRecordingGUI>(log));
    EXPECT_TRUE(proxy.isForwarding());

    std::vector<PlugWrap::PixelRefRect> rects;
    bool retina = false;
    bool keyUsed = false;
    driveEveryOperation(proxy, rects, retina, keyUsed);

    EXPECT_TRUE(keyUsed);
    EXPECT_TRUE(retina);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].fWidth, 3);
    const std::vector<std::string> expected = {"move 15 20", "down 1", "up 2", "wheel 5 -10 reversed", "key 0 a",
                                               "paint 0 0 10 20 20", "dropped 2", "text 3 finished", "size 300 200",
                                               "gl off"};
    EXPECT_EQ(log, expected);
}

TEST(GUIProxy, PassesNothingWithoutAGUIOrWhileNotForwarding)
{
    std::vector<std::string> log;
    std::vector<PlugWrap::PixelRefRect> rects;
    bool retina = false;
    bool keyUsed = true;

    cGUIProxy empty(nullptr);
    driveEveryOperation(empty, rects, retina, keyUsed);
    EXPECT_FALSE(keyUsed);

    keyUsed = true;
    cStoppedProxy stopped(nullptr, std::make_shared<cRecordingGUI>(log));
    driveEveryOperation(stopped, rects, retina, keyUsed);
    EXPECT_FALSE(keyUsed);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(rects.empty());
    EXPECT_FALSE(retina);
}

TEST(GUIProxy, TellsItsOwnerBeforeTheLastReferenceDeletesTheGUI)
{
    std::vector<std::string> log;
    cRecordingOwner owner(log);
    {
        cGUIProxy proxy(&owner, std::make_shared<cRecordingGUI>(log));
    }
    EXPECT_EQ(log, (std::vector<std::string>{"proxy destroyed", "gui deleted"}));

    // A GUI still referenced elsewhere outlives the proxy.
    log.clear();
    auto shared = std::make_shared<cRecordingGUI>(log);
    {
        cGUIProxy proxy(&owner, shared);
    }
    EXPECT_EQ(log, (std::vector<std::string>{"proxy destroyed"}));
}

TEST(GUIProxy, ExchangedGUIReceivesTheCallsThatFollow)
{
    std::vector<std::string> firstLog;
    std::vector<std::string> secondLog;
    cGUIProxy proxy(nullptr, std::make_shared<cRecordingGUI>(firstLog));
    proxy.mouseDown(0);
    proxy.setGUI(std::make_shared<cRecordingGUI>(secondLog));
    proxy.mouseDown(1);
    EXPECT_EQ(firstLog, (std::vector<std::string>{"down 0", "gui deleted"}));
    EXPECT_EQ(secondLog, (std::vector<std::string>{"down 1"}));
}
