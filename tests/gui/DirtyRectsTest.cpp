// The window's dirty rectangles: marking with clip and merge, the repaint requests to the host with
// their pass limit, and the merge of new rectangles into the waiting ones.

#include "GuiTestSupport.h"

using namespace GuiTest;

namespace QVR::GUI
{
    // Declared here so the merge can be tested without a window. The parameter types must stay
    // equal to those of the definition, or the test no longer links.
    void mergeDirtyRects(std::vector<cGUIRect>& ioTarget, const std::vector<cGUIRect>& iNew);
}

namespace
{
    class DirtyRects : public cGuiWindowTest
    {
    protected:
        // Returns an open 100 by 100 window with no rectangles left over: opening and painting use
        // up the whole-window rectangle, and the host's record is cleared, so a test sees only its
        // own marks. iBoot is appended to the minimal boot script.
        cLuaGGUIWindow& window100(const std::string& iBoot = "")
        {
            writeApp("GUIBoot.lua", "GUIPrimitivesN = 0; GUIPrimitives = {}; GUIStringPrimitivesN = 0;"
                                    " GUIStringPrimitives = {}\n" + iBoot);
            cLuaGGUIWindow& window = makeWindow();
            window.setSize(100, 100);
            window.applySize(false, false);
            window.open(nullptr, &fHost);  // takes the whole-window rectangle of the first size
            std::vector<PlugWrap::PixelRefRect> rects;
            bool retina = false;
            window.paint(0, 0, 100, 100, rects, 1.0f, retina);
            fHost.fRepaints.clear();
            return window;
        }
        void TearDown() override
        {
            // The window was opened with a pointer to fHost, so it is closed while fHost still
            // exists. The check is needed because the table test has already reset fWindow.
            if (fWindow)
                fWindow->close();
            cGuiWindowTest::TearDown();
        }
        cRecordingHostGUI fHost;
    };

    typedef std::vector<cGUIRect> tRects;
}

TEST_F(DirtyRects, MarkingClipsAndMergesTable)
{
    struct cCase
    {
        const char* name;
        tRects marks;
        tRects expected;
    };
    // Rectangles are x, y, width, height. In the first case the span -10 to 10 is cut to 0 to 10
    // on both axes.
    const cCase cases[] = {
        {"clipped", {{-10, -10, 20, 20}}, {{0, 0, 10, 10}}},
        {"outside right", {{100, 0, 10, 10}}, {}},
        {"outside above", {{0, -10, 10, 10}}, {}},
        {"overlap", {{0, 0, 10, 10}, {5, 5, 10, 10}}, {{0, 0, 15, 15}}},
        {"touching", {{0, 0, 10, 10}, {10, 0, 10, 10}}, {{0, 0, 10, 10}, {10, 0, 10, 10}}},
        // The grown rectangle swallows later entries too; earlier ones are not compared again.
        {"chain", {{0, 0, 10, 10}, {50, 0, 10, 10}, {30, 30, 5, 5}, {5, 5, 50, 2}},
         {{30, 30, 5, 5}, {0, 0, 60, 10}}},
        {"clipped right", {{95, 95, 20, 20}}, {{95, 95, 5, 5}}},
    };
    for (const cCase& test : cases)
    {
        SCOPED_TRACE(test.name);
        // A new window for each case keeps the marks of one case from merging with those of the
        // next.
        cLuaGGUIWindow& window = window100();
        for (const cGUIRect& rect : test.marks)
            window.addDirtyRect(rect.x, rect.y, rect.w, rect.h);
        // The order counts too. In the chain case {5, 5, 50, 2} joins {0, 0, 10, 10} to give {0,
        // 0, 55, 10}, which now overlaps {50, 0, 10, 10} and becomes {0, 0, 60, 10}. It ends up
        // behind the untouched {30, 30, 5, 5}.
        EXPECT_EQ(window.getNewDirtyRects(), test.expected);
        fWindow->close();
        fWindow.reset();
    }
}

TEST_F(DirtyRects, MergeIntoWaitingRects)
{
    tRects target = {{0, 0, 10, 10}, {50, 50, 10, 10}};
    QVR::GUI::mergeDirtyRects(target, {{2, 2, 3, 3}, {55, 55, 10, 10}, {80, 0, 5, 5}, {81, 1, 2, 2}});
    // Contained: dropped; overlapping: the first such grows; new: appended, and not compared with
    // later new ones.
    EXPECT_EQ(target, (tRects{{0, 0, 10, 10}, {50, 50, 15, 15}, {80, 0, 5, 5}, {81, 1, 2, 2}}));
}

TEST_F(DirtyRects, RepaintRequestsAndThePassLimit)
{
    cLuaGGUIWindow& window = window100();
    // Squares of side 2 at steps of 5 do not overlap, so 20 separate rectangles remain.
    for (int i = 0; i < 20; ++i)
        window.addDirtyRect(i * 5, i * 5, 2, 2);
    window.requestRepaint();
    EXPECT_EQ(fHost.fRepaints.size(), 20u);
    EXPECT_TRUE(window.getNewDirtyRects().empty());
    // The request moves the rectangles from the new list to the waiting one, where they stay until
    // a paint takes them.
    EXPECT_EQ(window.getDirtyRects().size(), 20u);
    std::vector<PlugWrap::PixelRefRect> rects;
    bool retina = false;
    window.paint(0, 0, 100, 100, rects, 1.0f, retina);
    EXPECT_TRUE(window.getDirtyRects().empty());

    fHost.fRepaints.clear();
    for (int i = 0; i < 25; ++i)
        window.addDirtyRect(i * 3, 10, 2, 2 + i);
    window.requestRepaint();
    ASSERT_EQ(fHost.fRepaints.size(), 1u);
    // Columns 2 wide at steps of 3 stay apart, but 25 are too many and become one bounding box:
    // the right edge is 24 * 3 + 2 = 74 and the greatest height 2 + 24 = 26.
    EXPECT_EQ(fHost.fRepaints[0], (cGUIRect{0, 10, 74, 26}));

}

TEST_F(DirtyRects, WithoutEditorTheRectanglesWaitForItsOpening)
{
    writeApp("GUIBoot.lua", "");
    cLuaGGUIWindow& window = makeWindow();
    window.setSize(100, 100);
    window.applySize(false, false);
    window.addDirtyRect(1, 1, 1, 1);
    window.requestRepaint();
    // The small mark lies inside the whole-window rectangle left by applySize and is absorbed.
    // With no host to ask, the request leaves the list as it is.
    EXPECT_EQ(window.getNewDirtyRects(), (tRects{{0, 0, 100, 100}}));
    EXPECT_TRUE(window.getDirtyRects().empty());
    window.open(nullptr, &fHost);
    EXPECT_EQ(fHost.fRepaints, (tRects{{0, 0, 100, 100}}));
    EXPECT_TRUE(window.getNewDirtyRects().empty());
}
