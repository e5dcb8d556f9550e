// The editor in front of a GUI with a known buffer, under Xvfb: software and OpenGL painting read
// back as pixels, input forwarded in GUI units, and the OpenGL decision by its switch files.

#include "BilinearReference.h"
#include "FakePlug.h"
#include "ScreenCapture.h"
#include "X11Windows.h"
#include "../services/ServicesTestSupport.h"

#include "platform/common/Alert.h"
#include "platform/common/QVRMicroprofile.h"
#include "platform/common/profiling/ZoneProfiler.h"
#include "tavrin/host/JuceWrapEditorComponent.h"
#include "tavrin/host/JuceWrapFilter.h"
#include "tavrin/resources/ResourceIdentity.h"
#include "tavrin/services/TavrinGlobals.h"

#include <chrono>
#include <juce_gui_basics/juce_gui_basics.h>

#include <mutex>
#include <set>

using namespace QVR::Test;

namespace
{
    // The texts of the alerts shown while it lives; the OpenGL thread shows them too.
    class cAlertTexts : public QVR::iAlertBackend
    {
    public:
        // Puts itself in as alert backend and keeps the one it replaced. The destructor restores
        // that one, so nested instances must go in reverse order of creation.
        cAlertTexts() { fPrevious = QVR::setAlertBackend(this); }
        ~cAlertTexts() override { QVR::setAlertBackend(fPrevious); }
        // Answers true at once and opens no dialog, so an alert cannot stall the test. The first
        // string is dropped; only the second is kept.
        bool showOkCancel(const std::string&, const std::string& iText) override
        {
            std::lock_guard<std::mutex> hold(fMutex);
            fTexts.push_back(iText);
            return true;
        }
        // Returns a copy made under the lock, so a caller can walk through it while another thread
        // adds an alert.
        std::vector<std::string> texts()
        {
            std::lock_guard<std::mutex> hold(fMutex);
            return fTexts;
        }

    private:
        QVR::iAlertBackend* fPrevious = nullptr;
        std::mutex fMutex;
        std::vector<std::string> fTexts;
    };

    // Each test body's locals, editors and filters among them, are destroyed before TearDown runs,
    // so the globals are reset only when those objects are gone.
    class Editor : public cHermeticFolders
    {
    protected:
        // Before JUCE opens the display and reads its atoms.
        static void SetUpTestSuite() { sAtoms = std::make_unique<cWindowManagerAtoms>(); }
        static void TearDownTestSuite() { sAtoms.reset(); }
        // Lives for the whole suite. GoogleTest calls SetUpTestSuite before it constructs the
        // first fixture object, and constructing that object is what starts JUCE through fJuce.
        static std::unique_ptr<cWindowManagerAtoms> sAtoms;

        void SetUp() override
        {
            // The user path is overridden before domainFolder is asked for it, so fUserFolder and
            // the switch files written there belong to this test's own root.
            cHermeticFolders::SetUp();
            overrideSystemPath("user", utf8ToWide(fRoot + "/user/"));
            fUserFolder = domainFolder("user");
            fPreviousFactory = setTavrinGlobalsFactory(&createTavrinGlobals);
        }
        void TearDown() override
        {
            // Goes back through SetUp in reverse: the globals are reset while this fixture's
            // factory is still installed, then the earlier factory returns, and the folders go
            // last.
            resetTavrinGlobals();
            setTavrinGlobalsFactory(fPreviousFactory);
            cHermeticFolders::TearDown();
        }

        // The factory captures its own shares of the two records, so they stay alive as long as
        // the filter can call it. Filters made in one test write to the same records. Zoom and
        // retina are set before the plug is handed over, because the GUI takes its buffer size
        // from them when it is created.
        std::unique_ptr<JuceWrapFilter> makeFilter(float iZoom = 1.0f, bool iRetina = false)
        {
            auto record = fPlugRecord;
            auto guiRecord = fGUIRecord;
            return std::make_unique<JuceWrapFilter>(stereoLayouts(), [=](PlugWrap::iHost*) {
                auto* plug = new cFakePlug(record, guiRecord);
                plug->fZoom = iZoom;
                plug->fRetina = iRetina;
                return plug;
            });
        }
        // Gives null when there is no editor or it is of another type. JUCE returns the editor
        // that is already open if asked again, so take it once per filter and hold it in a single
        // owner.
        static JuceWrapEditorComponent* editorOf(JuceWrapFilter& iFilter)
        {
            return dynamic_cast<JuceWrapEditorComponent*>(iFilter.createEditorIfNeeded());
        }
        // Has to run before the editor is created; the tests ask isUsingOpenGL right after
        // creation and expect the decision to be made by then.
        void softwareOnly() { writeFile(fUserFolder + "Settings/no_opengl.txt", "test"); }
        // Dispatches JUCE messages on the calling thread for this long. Repaints and window events
        // are delivered here, so a wait that merely slept would never see them.
        static void runLoop(int iMilliseconds) { juce::MessageManager::getInstance()->runDispatchLoopUntil(iMilliseconds); }

        // A top-level window without decorations around the editor, at (iX, 40) of the screen.
        static std::unique_ptr<juce::DocumentWindow> showInWindow(juce::Component& iEditor, int iX)
        {
            auto window = std::make_unique<juce::DocumentWindow>("editor", juce::Colours::black, 0);
            window->setUsingNativeTitleBar(true);
            // The window does not own the editor: whoever holds it must clear the content, or
            // destroy the window, before freeing the editor. The true makes the window take its
            // size from the editor.
            window->setContentNonOwned(&iEditor, true);
            window->setTopLeftPosition(iX, 40);
            window->setVisible(true);
            return window;
        }

        // The largest channel difference between the known buffer and the screen at the editor's place,
        // over a grid of its pixels; 256 when the screen cannot be read.
        static int worstScreenDifference(cX11Display& iDisplay, juce::Component& iEditor)
        {
            const juce::Point<int> at = iEditor.getScreenPosition();
            cScreenImage screen;
            // The size is fixed at 200 x 100, so this fits only an editor at zoom 1 on an unscaled
            // screen. A capture of another size counts as unreadable. Real differences end at 255,
            // so 256 cannot be mistaken for one and keeps the waiting loops going.
            if (!iDisplay.capture(at.x, at.y, 200, 100, screen) || screen.fWidth != 200 || screen.fHeight != 100)
                return 256;
            int worst = 0;
            // Samples 24 rows of 49 pixels, from (2, 2) to (194, 94), leaving out the outermost
            // pixels of the editor.
            for (int y = 2; y < 98; y += 4)
                for (int x = 2; x < 198; x += 4)
                {
                    const uint32_t expected = patternPixel(x, y), shown = screen.at(x, y);
                    // Compares blue, green and red, the three low bytes; the alpha byte is left
                    // out.
                    for (int k = 0; k < 3; ++k)
                        worst = std::max(worst, std::abs(static_cast<int>((shown >> (8 * k)) & 0xFF) -
                                                         static_cast<int>((expected >> (8 * k)) & 0xFF)));
                }
            return worst;
        }

        // Builds an event by hand for a direct call of the editor's handlers, so no X11 input is
        // involved. The press position equals the current one, with one click and no drag; iMods
        // tells the handler which button is meant.
        juce::MouseEvent mouseAt(juce::Component& iComponent, float iX, float iY, juce::ModifierKeys iMods)
        {
            return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {iX, iY}, iMods, 0.0f, 0.0f,
                                    0.0f, 0.0f, 0.0f, &iComponent, &iComponent, juce::Time::getCurrentTime(),
                                    {iX, iY}, juce::Time::getCurrentTime(), 1, false);
        }

        // First of these members, so it is destroyed last: JUCE is still running while the others
        // go.
        juce::ScopedJuceInitialiser_GUI fJuce;
        tTavrinGlobalsFactory fPreviousFactory;
        std::string fUserFolder;
        // Both records are shared with the plugs and GUIs that makeFilter leads to, so a test can
        // set them up before an editor exists and read them afterwards.
        std::shared_ptr<cPlugRecord> fPlugRecord = std::make_shared<cPlugRecord>();
        std::shared_ptr<cGUIRecord> fGUIRecord = std::make_shared<cGUIRecord>();
    };

    std::unique_ptr<cWindowManagerAtoms> Editor::sAtoms;

    // Drops the alpha byte, so a value from patternPixel must be masked the same way before the
    // two are compared.
    uint32_t rgbOf(const juce::Colour& iColour) { return iColour.getARGB() & 0x00FFFFFFu; }

    // iW is a 16.16 weight: 0 gives iA, 65536 gives iB. The shift rounds down, also for negative
    // steps: lerp(0, 7, 32768) is 3, and lerp(7, 4, 32768) is 7 - 2 = 5.
    int lerp(int iA, int iB, int iW) { return iA + ((iB - iA) * iW >> 16); }

    // "group/name" of every zone of a profiler frame.
    std::multiset<std::string> zonesOf(const std::vector<QVR::Profiling::tZoneRecord>& iFrame)
    {
        // A multiset keeps repeats, so a zone entered twice in one frame makes a comparison with
        // the expected zones fail.
        std::multiset<std::string> zones;
        for (const QVR::Profiling::tZoneRecord& zone : iFrame)
            zones.insert(zone.fGroup + "/" + zone.fName);
        return zones;
    }

    std::vector<std::vector<QVR::Profiling::tZoneRecord>> profilerFrames()
    {
        // Casting to a reference throws std::bad_cast if another kind of profiler is installed;
        // the tests that use this enable profiling first.
        return dynamic_cast<QVR::Profiling::cFrameZoneProfiler&>(QVR::Profiling::zoneProfiler()).frames();
    }
}

TEST_F(Editor, SoftwarePaintShowsTheGUIBufferPixelForPixel)
{
    softwareOnly();
    auto filter = makeFilter();
    // Declared after the filter and therefore destroyed before it, even when a failed ASSERT
    // leaves the test early.
    std::unique_ptr<JuceWrapEditorComponent> editor(editorOf(*filter));
    ASSERT_NE(nullptr, editor);
    EXPECT_FALSE(editor->isUsingOpenGL());
    EXPECT_EQ(200, editor->getWidth());
    EXPECT_EQ(100, editor->getHeight());
    EXPECT_EQ(200, fGUIRecord->fWidth);
    EXPECT_TRUE(fGUIRecord->fOpenGLTold);
    EXPECT_FALSE(fGUIRecord->fOpenGLEnabled);
    ASSERT_FALSE(fGUIRecord->fEvents.empty());
    EXPECT_EQ("text ", fGUIRecord->fEvents.front()) << "the hidden text editor reports its empty text";

    // The snapshot paints the editor into an image, so this check needs neither a window nor the
    // screen.
    const juce::Image shot = editor->createComponentSnapshot(editor->getLocalBounds(), true, 1.0f);
    for (int y = 0; y < 100; y += 3)
        for (int x = 0; x < 200; x += 3)
            ASSERT_EQ(patternPixel(x, y) & 0x00FFFFFFu, rgbOf(shot.getPixelAt(x, y))) << x << "," << y;
    editor.reset();
}

TEST_F(Editor, ARetinaBufferIsRescaledOnTheCPU)
{
    softwareOnly();
    // With retina on, the GUI fills a buffer of 400 x 200 pixels while the editor stays 200 x 100.
    auto filter = makeFilter(1.0f, true);
    std::unique_ptr<JuceWrapEditorComponent> editor(editorOf(*filter));
    ASSERT_NE(nullptr, editor);
    editor->createComponentSnapshot(editor->getLocalBounds(), true, 1.0f);  // learns the retina state
    editor->repaint();
    const juce::Image shot = editor->createComponentSnapshot(editor->getLocalBounds(), true, 1.0f);
    // Half size: every window pixel is the mean of a 2 x 2 block, by 16.16 weights of one half.
    for (int y = 1; y < 99; y += 7)
        for (int x = 1; x < 199; x += 7)
        {
            // The reference blends each row first and then the two results, rounding down each
            // time; the other order can give another value. For x = y = 1 it reads columns and
            // rows 2 and 3: red 14 and 21 give 17, green 10 and 15 give 12, blue stays 64, so
            // 0x110C40 is expected.
            const uint32_t expected = [&] {
                uint32_t rgb = 0;
                for (int k = 0; k < 3; ++k)
                {
                    auto byteAt = [&](int iX, int iY) { return static_cast<int>((patternPixel(iX, iY) >> (8 * k)) & 0xFF); };
                    const int upper = lerp(byteAt(2 * x, 2 * y), byteAt(2 * x + 1, 2 * y), 32768);
                    const int lower = lerp(byteAt(2 * x, 2 * y + 1), byteAt(2 * x + 1, 2 * y + 1), 32768);
                    rgb |= static_cast<uint32_t>(lerp(upper, lower, 32768)) << (8 * k);
                }
                return rgb;
            }();
            ASSERT_EQ(expected, rgbOf(shot.getPixelAt(x, y))) << x << "," << y;
        }
}

TEST_F(Editor, ARescaledRepaintTouchesOnlyItsDirtyAreaAndMatchesTheBilinearReference)
{
    softwareOnly();
    // One area of a 200 x 100 GUI changed; the canvas holds what the window showed before. At 1.1
    // the inverse scale of its left edge rounds to just below a whole pixel.
    const cIntRect gui{39, 20, 60, 30};
    // The canvases come out as 300 x 150 for the first two cases, 220 x 110 at 1.1 and 200 x 100
    // for the retina buffer.
    const struct
    {
        const char* fName;
        float fZoom;
        bool fRetina;
        float fCanvasScale;  // render-target pixels per window pixel, as on a scaled display
    } cases[] = {{"zoomed", 1.5f, false, 1.0f},
                 {"scaled display", 1.0f, false, 1.5f},
                 {"display at 1.1", 1.0f, false, 1.1f},
                 {"retina buffer", 1.0f, true, 1.0f}};
    // Its blue of 0x56 never occurs in the pattern, where blue is fixed at 0x40, so a pattern
    // pixel written outside the dirty area cannot pass as untouched.
    const uint32_t shown = 0xFF123456u;
    for (const auto& c : cases)
    {
        // The record takes its dirty area in buffer pixels, so a retina buffer doubles it: 39, 20,
        // 60, 30 becomes 78, 40, 120, 60. The fake GUI reads these fields at each paint.
        const int factor = c.fRetina ? 2 : 1;
        fGUIRecord->fDirtyX = gui.fX * factor;
        fGUIRecord->fDirtyY = gui.fY * factor;
        fGUIRecord->fDirtyWidth = gui.fWidth * factor;
        fGUIRecord->fDirtyHeight = gui.fHeight * factor;
        auto filter = makeFilter(c.fZoom, c.fRetina);
        std::unique_ptr<JuceWrapEditorComponent> editor(editorOf(*filter));
        ASSERT_NE(nullptr, editor);
        // Rounded rather than cut off, so a float product that lands just below 220 would still
        // give 220.
        const int width = static_cast<int>(std::lround(editor->getWidth() * c.fCanvasScale));
        const int height = static_cast<int>(std::lround(editor->getHeight() * c.fCanvasScale));
        // The software image type keeps the pixels in plain memory for getPixelAt. The image is
        // not cleared on creation, hence the fill that follows.
        juce::Image canvas(juce::Image::ARGB, width, height, false, juce::SoftwareImageType());
        canvas.clear(canvas.getBounds(), juce::Colour(shown));
        {
            juce::Graphics g(canvas);
            g.addTransform(juce::AffineTransform::scale(c.fCanvasScale));
            editor->paint(g);  // learns the retina state and makes its buffers
            // The canvas is not refilled between the two paints, so the check below also catches
            // the first one touching pixels outside the area.
            editor->paint(g);
        }
        // The editor's own scale and that of the canvas multiply, which takes the dirty rectangle
        // from GUI units straight to canvas pixels.
        const float scale = editor->getPixelScale() * c.fCanvasScale;
        const cIntRect area = scaleRectangle(gui, scale, scale, width, height);
        const auto pixelAt = [](int iX, int iY) { return patternPixel(iX, iY); };
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                const uint32_t pixel = canvas.getPixelAt(x, y).getARGB();
                // The right and bottom edges are exclusive: the column at fX + fWidth must still
                // show the old colour.
                if (x < area.fX || x >= area.fX + area.fWidth || y < area.fY || y >= area.fY + area.fHeight)
                {
                    ASSERT_EQ(shown, pixel) << c.fName << ": touched outside the dirty area at " << x << "," << y;
                    continue;
                }
                // Alpha is part of the comparison, so an edge pixel blended to partial opacity
                // fails even if its colour is right.
                uint32_t expected = 0xFF000000u;
                for (int k = 0; k < 3; ++k)
                    expected |= static_cast<uint32_t>(bilinearReference(
                                     pixelAt, 200 * factor, 100 * factor, gui.fX * factor, gui.fY * factor,
                                     gui.fWidth * factor, gui.fHeight * factor, x, y, width, height, k))
                                 << (8 * k);
                ASSERT_EQ(expected, pixel) << c.fName << " at " << x << "," << y;
            }
        editor.reset();
    }
}

TEST_F(Editor, InputArrivesInGUIUnitsWithPairedButtonsAndKeys)
{
    softwareOnly();
    auto filter = makeFilter(1.5f);
    std::unique_ptr<JuceWrapEditorComponent> editor(editorOf(*filter));
    ASSERT_NE(nullptr, editor);
    EXPECT_EQ(300, editor->getWidth());
    EXPECT_FLOAT_EQ(1.5f, editor->getPixelScale());
    // Creating the editor has already recorded events, such as the empty text, which would come
    // ahead of the input below.
    fGUIRecord->fEvents.clear();

    const juce::ModifierKeys left(juce::ModifierKeys::leftButtonModifier);
    const juce::ModifierKeys right(juce::ModifierKeys::rightButtonModifier);
    // At zoom 1.5 positions are divided by 1.5: (30, 15) arrives as (20, 10), (60, 30) as (40, 20)
    // and (150, 75) as (100, 50). The expected list holds no second move for a position the GUI
    // already has.
    editor->mouseMove(mouseAt(*editor, 30, 15, {}));
    editor->mouseDown(mouseAt(*editor, 30, 15, left));
    editor->mouseDown(mouseAt(*editor, 30, 15, left));  // already marked: up, then down
    // The position has changed since the press, so the move must reach the GUI before the button
    // goes up; otherwise it would see the release at the old place.
    editor->mouseUp(mouseAt(*editor, 60, 30, left));
    editor->mouseUp(mouseAt(*editor, 60, 30, right));  // never pressed: down, then up
    juce::MouseWheelDetails wheel{};
    // This delta must arrive as exactly one unit with its sign turned. The x delta of 0 is negated
    // as well and prints as -0; the reversed wheel turns both signs back.
    wheel.deltaY = 0.3515625f;
    editor->mouseWheelMove(mouseAt(*editor, 60, 30, {}), wheel);
    wheel.isReversed = true;
    editor->mouseWheelMove(mouseAt(*editor, 60, 30, {}), wheel);
    editor->filesDropped(juce::StringArray{"/tmp/a.wav", "/tmp/b.wav"}, 150, 75);

    EXPECT_EQ((std::vector<std::string>{"move 20 10", "down 0", "up 0", "down 0", "move 40 20", "up 0", "down 1",
                                        "up 1", "wheel -0 -1", "wheel 0 1 reversed", "move 100 50", "drop 2"}),
              fGUIRecord->fEvents);

    fGUIRecord->fEvents.clear();
    std::set<int> held;
    // The editor asks this function whether a key is down, not the keyboard, so the test presses
    // and releases keys by changing the set.
    editor->setKeyDownTestForTesting([&held](int iCode) { return held.count(iCode) > 0; });
    const juce::KeyPress a('a', 0, 'a'), ret(juce::KeyPress::returnKey);
    held = {'a', juce::KeyPress::returnKey};
    editor->keyPressed(a);
    // The key is still down, so the second press must arrive as kind 2, a repeat, where the first
    // was kind 0.
    editor->keyPressed(a);
    editor->keyPressed(ret);
    held.clear();
    // Each call reports one released key as kind 1 and returns true. With two keys let go, the
    // third call finds nothing left and returns false.
    EXPECT_TRUE(editor->keyStateChanged(false));
    EXPECT_TRUE(editor->keyStateChanged(false));
    EXPECT_FALSE(editor->keyStateChanged(false));
    EXPECT_FALSE(editor->keyStateChanged(true));
    // The release with the lower key code is expected first. The code of the return key is JUCE's
    // and depends on the platform, so the order is worked out here.
    const std::string first = juce::KeyPress::returnKey < 'a' ? "key 1 Key_Return" : "key 1 a";
    const std::string second = juce::KeyPress::returnKey < 'a' ? "key 1 a" : "key 1 Key_Return";
    EXPECT_EQ((std::vector<std::string>{"key 0 a", "key 2 a", "key 0 Key_Return", first, second}),
              fGUIRecord->fEvents);

    cCapturedLog log;
    // Each of these names must leave one log line. The first two are enumerators of JUCE's cursor
    // list and are refused all the same; the third differs from a real name only in case.
    for (const char* name : {"NumStandardCursorTypes", "ParentCursor", "normalcursor"})
        editor->setMouseCursorStyle(name);
    EXPECT_EQ(3u, log.lines().size()) << log.text();
    editor->setMouseCursorStyle("PointingHandCursor");
    EXPECT_EQ(juce::MouseCursor(juce::MouseCursor::PointingHandCursor), editor->getMouseCursor());
}

TEST_F(Editor, ALeftoverStartupFailedFileSwitchesOpenGLOff)
{
    // The file is put there before the editor exists, as an OpenGL start that never finished would
    // leave it. The editor must turn it into no_opengl.txt, with the reason as its content, and
    // remove it.
    writeFile(fUserFolder + "Settings/startup_failed.txt", "newOpenGLContextCreated");
    auto filter = makeFilter();
    std::unique_ptr<JuceWrapEditorComponent> editor(editorOf(*filter));
    ASSERT_NE(nullptr, editor);
    EXPECT_FALSE(editor->isUsingOpenGL());
    EXPECT_FALSE(fGUIRecord->fOpenGLEnabled);
    EXPECT_EQ("startup_failed", readWholeFile(fUserFolder + "Settings/no_opengl.txt"));
    EXPECT_FALSE(std::filesystem::exists(fUserFolder + "Settings/startup_failed.txt"));
    const juce::Image shot = editor->createComponentSnapshot(editor->getLocalBounds(), true, 1.0f);
    EXPECT_EQ(patternPixel(17, 9) & 0x00FFFFFFu, rgbOf(shot.getPixelAt(17, 9)));
}

TEST_F(Editor, OpenGLAndSoftwareWindowsShowTheSameBuffer)
{
    auto glFilter = makeFilter();
    auto softwareFilter = makeFilter();
    std::unique_ptr<JuceWrapEditorComponent> glEditor(editorOf(*glFilter));
    ASSERT_NE(nullptr, glEditor);
    ASSERT_TRUE(glEditor->isUsingOpenGL());
    cCapturedLog log;
    // Tracing is on only while the second editor is created, since the message looked for below is
    // written at that moment. The first editor must still be alive then, or the second would get
    // OpenGL too.
    setTraceEnabled(true);
    std::unique_ptr<JuceWrapEditorComponent> softwareEditor(editorOf(*softwareFilter));
    setTraceEnabled(false);
    EXPECT_FALSE(softwareEditor->isUsingOpenGL());
    EXPECT_TRUE(log.contains("An OpenGL instance is already running in this process."));

    // The editors are 200 wide, so at 40 and 400 the windows stay apart and neither covers pixels
    // the other is checked for.
    auto glWindow = showInWindow(*glEditor, 40);
    auto softwareWindow = showInWindow(*softwareEditor, 400);
    // Two minutes are only the upper limit; the loop ends once the renderer exists, and the
    // assertion after it tells success from a timeout.
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < giveUp && !glEditor->hasOpenGLRenderer();)
        runLoop(50);
    ASSERT_TRUE(glEditor->hasOpenGLRenderer()) << log.text();
    glEditor->repaint();
    softwareEditor->repaint();

    // The software window shows the buffer exactly, the OpenGL one within the rounding of its
    // texture path. Painting is asynchronous: the screen is read until it shows both, or time is up.
    cX11Display display;
    int glWorst = 256, softwareWorst = 256;
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < giveUp && (glWorst > 3 || softwareWorst > 0);)
    {
        runLoop(50);
        glWorst = worstScreenDifference(display, *glEditor);
        softwareWorst = worstScreenDifference(display, *softwareEditor);
    }
    EXPECT_EQ(0, softwareWorst);
    EXPECT_LE(glWorst, 3) << "OpenGL pixels differ from the buffer";
    EXPECT_FALSE(log.contains("newOpenGLContextCreated exception"));
    // Falling back because another instance holds OpenGL applies to this editor only and must not
    // leave a switch file behind.
    EXPECT_FALSE(std::filesystem::exists(fUserFolder + "Settings/no_opengl.txt"));
    // The windows do not own the editors, so they have to let go of them before the editors are
    // freed.
    glWindow->clearContentComponent();
    softwareWindow->clearContentComponent();
    glEditor.reset();
    softwareEditor.reset();
}

TEST_F(Editor, AShaderThatFailsSwitchesOpenGLOffWithAnAlertAndTheWindowStillShowsTheBuffer)
{
    // The app domain's shader replaces the built-in one, so a broken one fails the renderer's start.
    writeFile(domainFolder("app") + "frag-scaling.glsl", "#version 330 core\nthis is no shader\n");
    // Declared before the filter and the editor, so it still catches alerts while those are being
    // destroyed.
    cAlertTexts alerts;
    cCapturedLog log;
    auto filter = makeFilter();
    std::unique_ptr<JuceWrapEditorComponent> editor(editorOf(*filter));
    ASSERT_NE(nullptr, editor);
    // Still true here: the shader is compiled only when the context starts, after the window is
    // shown.
    ASSERT_TRUE(editor->isUsingOpenGL());
    auto window = showInWindow(*editor, 40);
    // The start of the context ends with the alert, then the removal of the start-up file.
    const std::string startupFailed = fUserFolder + "Settings/startup_failed.txt";
    // Waits for both signs. The alert alone would be too early, because the start-up file is
    // removed after it.
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < giveUp && (alerts.texts().empty() || std::filesystem::exists(startupFailed));)
        runLoop(50);
    ASSERT_TRUE(log.contains("newOpenGLContextCreated exception: ")) << log.text();
    EXPECT_FALSE(editor->hasOpenGLRenderer());
    EXPECT_EQ(std::vector<std::string>{"Failed to initialize graphics acceleration, it has been disabled."},
              alerts.texts());
    // The switch file is expected in the user folder below the installer name, whereas the
    // start-up file lies in fUserFolder.
    const std::string productUser = domainFolder((std::string(getOnlineInstallerName()) + "/user").c_str());
    EXPECT_EQ("openGLAlertAndDisable", readWholeFile(productUser + "Settings/no_opengl.txt"));
    EXPECT_FALSE(std::filesystem::exists(startupFailed));

    // The buffer is painted in software from now on, into the window OpenGL still composes.
    editor->repaint();
    cX11Display display;
    int worst = 256;
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < giveUp && worst > 3;)
    {
        runLoop(50);
        worst = worstScreenDifference(display, *editor);
    }
    EXPECT_LE(worst, 3);
    window->clearContentComponent();
    editor.reset();
}

// Each test runs in a process of its own under CTest: profiling, once switched on, stays on.
TEST_F(Editor, EverySoftwarePaintEndsAProfilerFrameHoldingItsNamedZones)
{
    if (!runningAlone())
        GTEST_SKIP() << "needs a process of its own";
    QVRMicroprofile::enable();
    softwareOnly();
    // Expected in each case; the steps of the scaling path taken are added per case.
    const std::multiset<std::string> common{"paint/paint", "paint/TavrinGUI::draw", "paint/scaling"};
    // A double-resolution buffer on a display of two physical pixels per window pixel is scaled by
    // JUCE; at one physical pixel per window pixel, by the CPU rescaler.
    const struct
    {
        bool fRetina;
        float fPhysicalScale;
        std::multiset<std::string> fSteps;
    } cases[] = {
        {false, 1.0f, {"paint/setPixelData", "paint/drawImage"}},
        {true, 2.0f, {"paint/setPixelData", "paint/drawImageTransformed"}},
        {true, 1.0f,
         {"paint/CPU Rescaler", "paint/updateResourceSizes", "paint/scaleToJuceBackBuffer",
          "paint/iPixelRefRect loop"}}};
    // The snapshot's scale sets the size of its image: 200 x 100 buffer pixels go to as many, then
    // 400 x 200 to as many, and last 400 x 200 to 200 x 100, which needs the CPU rescaler.
    for (const auto& c : cases)
    {
        auto filter = makeFilter(1.0f, c.fRetina);
        std::unique_ptr<JuceWrapEditorComponent> editor(editorOf(*filter));
        ASSERT_NE(nullptr, editor);
        editor->createComponentSnapshot(editor->getLocalBounds(), true, c.fPhysicalScale);  // learns the retina state
        // Earlier cases and the first snapshot have already ended frames, so the test counts how
        // many this paint adds and looks only at the newest.
        const size_t before = profilerFrames().size();
        editor->createComponentSnapshot(editor->getLocalBounds(), true, c.fPhysicalScale);
        const auto frames = profilerFrames();
        ASSERT_EQ(before + 1, frames.size()) << "one paint, one frame";
        std::multiset<std::string> expected = common;
        expected.insert(c.fSteps.begin(), c.fSteps.end());
        EXPECT_EQ(expected, zonesOf(frames.back())) << (c.fRetina ? "retina at " : "at ") << c.fPhysicalScale;
        // A depth of 0 shows that each zone this thread opened has been closed again.
        EXPECT_EQ(0, QVRMicroprofile::threadDepth());
        editor.reset();
    }
}

TEST_F(Editor, WithOpenGLTheContextEndsTheFramesAndTheRendererZonesAreRecorded)
{
    if (!runningAlone())
        GTEST_SKIP() << "needs a process of its own";
    QVRMicroprofile::enable();
    auto filter = makeFilter();
    std::unique_ptr<JuceWrapEditorComponent> editor(editorOf(*filter));
    ASSERT_NE(nullptr, editor);
    ASSERT_TRUE(editor->isUsingOpenGL());
    auto window = showInWindow(*editor, 40);
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < giveUp && !editor->hasOpenGLRenderer();)
        runLoop(50);
    ASSERT_TRUE(editor->hasOpenGLRenderer());

    // A paint's zones are closed by the frame the next repaint's context pass ends.
    const std::multiset<std::string> wanted{"paint/paint",          "paint/TavrinGUI::draw", "paint/scaling",
                                            "paint/renderOnScreen", "paint/uploadTexture",   "paint/drawArrays"};
    // Collects across the recorded frames, since the zones of one paint need not lie in a single
    // frame. Each wanted zone is inserted once, so the sets are equal as soon as all six have been
    // seen.
    auto sawAll = [&] {
        std::multiset<std::string> seen;
        for (const auto& frame : profilerFrames())
            for (const std::string& zone : zonesOf(frame))
                if (wanted.count(zone) > 0 && seen.count(zone) == 0)
                    seen.insert(zone);
        return seen == wanted;
    };
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < giveUp && !sawAll();)
    {
        // Repaints in each round, because the zones of one paint are only closed by the pass that
        // the next one causes.
        editor->repaint();
        runLoop(50);
    }
    EXPECT_TRUE(sawAll());
    EXPECT_GE(profilerFrames().size(), 2u);
    window->clearContentComponent();
    editor.reset();
}
