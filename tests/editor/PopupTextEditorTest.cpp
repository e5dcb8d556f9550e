// The editor's pop-up text field under Xvfb: the starting text the GUI hears of, typing with the
// field's restrictions, the ways an edit ends, where the field sits, and modal-window mode.

#include "EditorWindowFixture.h"
#include "FakePlug.h"
#include "ScreenCapture.h"
#include "TestSupport.h"
#include "../services/ServicesTestSupport.h"

#include "platform/PlugWrap/JUCE/PopupTextEditorMode.h"
#include "tavrin/host/JuceWrapEditorComponent.h"
#include "tavrin/host/JuceWrapFilter.h"
#include "tavrin/services/TavrinGlobals.h"

#include <juce_gui_basics/juce_gui_basics.h>

using namespace QVR::Test;

namespace
{
    // Opens a real editor component over a fake plug and edits text in its pop-up field, comparing
    // the events the fake GUI records. A test calls openEditor, starts an edit with
    // createTextEditor, then hands keys or a focus loss straight to the field. Changes travel as
    // posted messages, so the helpers run the message loop after each input. An edit appears as
    // "text ..." lines, closed by one line ending in "finished". The modal-window flag is global,
    // so it is reset around each test.
    class PopupTextEditorTest : public cEditorWindowFixture
    {
    protected:
        void SetUp() override
        {
            cEditorWindowFixture::SetUp();
            PlugWrap::gPopupTextEditorOpenModalWindow.store(false);
        }
        void TearDown() override
        {
            // The editor goes before the filter it was created from, and both go while the base
            // fixture is still set up.
            fEditor.reset();
            fFilter.reset();
            PlugWrap::gPopupTextEditorOpenModalWindow.store(false);
            cEditorWindowFixture::TearDown();
        }

        // An editor of 200 x 100 GUI units, with the GUI's events cleared.
        void openEditor(float iZoom = 1.0f)
        {
            // Copied to locals because [=] would otherwise capture the fixture pointer instead of
            // the shared records.
            auto record = fPlugRecord;
            auto guiRecord = fGUIRecord;
            fFilter = std::make_unique<JuceWrapFilter>(stereoLayouts(), [=](PlugWrap::iHost*) {
                auto* plug = new cFakePlug(record, guiRecord);
                plug->fZoom = iZoom;
                return plug;
            });
            // A failed cast leaves the pointer null, which the next line reports.
            fEditor.reset(dynamic_cast<JuceWrapEditorComponent*>(fFilter->createEditorIfNeeded()));
            ASSERT_NE(nullptr, fEditor);
            // Not on the desktop: without a display focus of its own the field's focus changes only
            // as a test makes it (a late focus event of a new window would end an edit at random).
            fGUIRecord->fEvents.clear();
        }
        // Valid only after openEditor. The field exists before an edit starts and remains, hidden,
        // after it ends.
        juce::TextEditor& field() { return *fEditor->getPopupTextEditor()->getTextEditor(); }
        std::string shown() { return field().getText().toStdString(); }
        void type(const std::string& iKeys)
        {
            // The field reports changes by posted messages: one key per delivery.
            for (char key : iKeys)
            {
                // The third argument is the character the TextEditor inserts; press() leaves it
                // out because return and escape are commands, not text.
                field().keyPressed(juce::KeyPress(key, 0, static_cast<juce::juce_wchar>(key)));
                runLoop(20);
            }
        }
        void loseFocus()
        {
            // Calls the handler directly, since a field that is not on the desktop gets no focus
            // events from the display.
            field().focusLost(juce::Component::focusChangedDirectly);
            runLoop(50);
        }
        void press(int iKeyCode)
        {
            field().keyPressed(juce::KeyPress(iKeyCode));
            runLoop(50);
        }
        const std::vector<std::string>& events() const { return fGUIRecord->fEvents; }
        // Delivers posted messages for the given time; without it the field's change reports would
        // stay in the queue.
        static void runLoop(int iMilliseconds) { juce::MessageManager::getInstance()->runDispatchLoopUntil(iMilliseconds); }

        juce::ScopedJuceInitialiser_GUI fJuce;
        std::shared_ptr<cPlugRecord> fPlugRecord = std::make_shared<cPlugRecord>();
        std::shared_ptr<cGUIRecord> fGUIRecord = std::make_shared<cGUIRecord>();
        std::unique_ptr<JuceWrapFilter> fFilter;
        std::unique_ptr<JuceWrapEditorComponent> fEditor;
    };


    using tStrings = std::vector<std::string>;
}

TEST_F(PopupTextEditorTest, MaxLengthCutsTheStartingTextAndEscapeReturnsTheOriginal)
{
    openEditor();
    // After position, size and text come multi-line, maximum length (0 for no limit), password
    // character (0 for none), alphanumeric only and upper case. The limit of 5 cuts "abcdefgh" to
    // "abcde".
    fEditor->createTextEditor(10, 10, 100, 20, L"abcdefgh", false, 5, 0, false, false);
    EXPECT_EQ(tStrings{"text abcde"}, events()) << "told before the field shows";
    EXPECT_TRUE(field().isVisible());
    EXPECT_EQ("abcde", shown());
    type("xy");
    EXPECT_EQ("xy", shown()) << "the whole text was selected";
    press(juce::KeyPress::escapeKey);
    // Escape hands back all eight original letters, not the five that were shown, and drops the
    // typed "xy".
    EXPECT_EQ((tStrings{"text abcde", "text x", "text xy", "text abcdefgh finished"}), events());
    EXPECT_FALSE(field().isVisible());
    EXPECT_FALSE(fEditor->getPopupTextEditor()->isActive());
}

TEST_F(PopupTextEditorTest, TypedTextFollowsTheFieldsRestrictions)
{
    struct cCase
    {
        bool fAlphanumericOnly, fUpperCase;
        int fMaxLength;
        const char* fTyped;
        const char* fShown;
        tStrings fReported;
    };
    // Every list begins with "text " because each edit starts from an empty text. With a limit of
    // 3, the refused d reports "text abc" a second time.
    const cCase cases[] = {
        {false, true, 0, "ab", "AB", {"text ", "text A", "text AB"}},
        // A refused character still counts as a change: the same text is reported again.
        {true, false, 0, "a-b", "ab", {"text ", "text a", "text a", "text ab"}},
        {false, false, 3, "abcd", "abc", {"text ", "text a", "text ab", "text abc", "text abc"}},
        {false, false, 0, "a-b", "a-b", {"text ", "text a", "text a-", "text a-b"}},
    };
    openEditor();
    for (const cCase& c : cases)
    {
        // Removes the "finished" event that the return key of the case before has left.
        fGUIRecord->fEvents.clear();
        fEditor->createTextEditor(10, 10, 100, 20, L"", false, c.fMaxLength, 0, c.fAlphanumericOnly, c.fUpperCase);
        type(c.fTyped);
        EXPECT_EQ(c.fShown, shown()) << c.fTyped;
        EXPECT_EQ(c.fReported, events()) << c.fTyped;
        // Closes the edit, so the next case starts with none open.
        press(juce::KeyPress::returnKey);
    }
}

TEST_F(PopupTextEditorTest, ReturnAndFocusLossAcceptOnceAndTheFieldHides)
{
    openEditor();
    fEditor->createTextEditor(10, 10, 100, 20, L"old", false, 0, 0, false, false);
    type("new");
    press(juce::KeyPress::returnKey);
    loseFocus();
    EXPECT_EQ((tStrings{"text old", "text n", "text ne", "text new", "text new finished"}), events())
        << "the focus loss after return reports nothing";
    EXPECT_FALSE(field().isVisible());

    fGUIRecord->fEvents.clear();
    // Nothing is typed this time: losing focus accepts an unchanged text too.
    fEditor->createTextEditor(10, 10, 100, 20, L"kept", false, 0, 0, false, false);
    loseFocus();
    EXPECT_EQ((tStrings{"text kept", "text kept finished"}), events());
    EXPECT_FALSE(field().isVisible());
}

TEST_F(PopupTextEditorTest, AnEditStillOpenIsAcceptedWhenTheEditorGoes)
{
    openEditor();
    fEditor->createTextEditor(10, 10, 100, 20, L"open", false, 0, 0, false, false);
    type("z");
    // Destroys the editor in the middle of an edit. The GUI record is shared with the fixture, so
    // the final event can still be read afterwards.
    fEditor.reset();
    EXPECT_EQ((tStrings{"text open", "text z", "text z finished"}), events());
}

TEST_F(PopupTextEditorTest, TheFieldSitsOverTheScaledRectangle)
{
    openEditor(2.0f);
    ASSERT_EQ(2.0f, fEditor->getPixelScale());
    fEditor->createTextEditor(10, 20, 30, 8, L"", true, 0, 0, false, false);
    EXPECT_EQ(fEditor.get(), field().getParentComponent());
    // At zoom 2 each number doubles: 10, 20, 30, 8 in GUI units becomes 20, 40, 60, 16.
    EXPECT_EQ(juce::Rectangle<int>(20, 40, 60, 16), field().getBounds());
    EXPECT_TRUE(field().isMultiLine());
}

TEST_F(PopupTextEditorTest, APasswordFieldKeepsItsTextOutOfTheLogButNotFromTheGUI)
{
    openEditor();
    cCapturedLog log;
    // Tracing must be on before the edit starts, so that the starting text and every key are
    // covered by the log check.
    setTraceEnabled(true);
    fEditor->createTextEditor(10, 10, 100, 20, L"", false, 0, L'*', false, false);
    type("sesame");
    press(juce::KeyPress::returnKey);
    setTraceEnabled(false);
    EXPECT_EQ("text sesame finished", events().back());
    EXPECT_EQ(juce::juce_wchar('*'), field().getPasswordCharacter());
    // Shows that tracing did write something, without which the missing "sesa" below would prove
    // nothing. Searching for four letters also finds a partly typed text.
    EXPECT_TRUE(log.contains("Focus: ")) << log.text();
    EXPECT_FALSE(log.contains("sesa")) << log.text();

    // The plain field is the counterpart: its text does appear in the log, both when shown and
    // when rejected.
    log.clear();
    setTraceEnabled(true);
    fEditor->createTextEditor(10, 10, 100, 20, L"plain", false, 0, 0, false, false);
    press(juce::KeyPress::escapeKey);
    setTraceEnabled(false);
    EXPECT_TRUE(log.contains("PopupTextEditor::showOverWithText: plain")) << log.text();
    EXPECT_TRUE(log.contains("JuceWrapEditorComponent::textEditRejected plain")) << log.text();
}

TEST_F(PopupTextEditorTest, InModalWindowModeTheFieldIsAWindowOfItsOwnUntilTheEditEnds)
{
    PlugWrap::gPopupTextEditorOpenModalWindow.store(true);
    openEditor();
    // Taken before the edit, because createTextEditor blocks and the callback needs the field
    // while it does.
    juce::TextEditor* fieldSeen = &field();
    bool wasOnDesktop = false;
    // Queued ahead of createTextEditor and run by the message loop inside it. Capturing locals by
    // reference works because that call does not return before the edit has ended.
    juce::MessageManager::callAsync([&] {
        wasOnDesktop = fieldSeen->isOnDesktop() && fieldSeen->isCurrentlyModal(false);
        fieldSeen->keyPressed(juce::KeyPress('q', 0, 'q'));
        // Return is posted as a message of its own, so the change report for q is delivered first
        // and "text q" comes before "text q finished". It is also what lets the blocked call
        // return.
        juce::MessageManager::callAsync([fieldSeen] { fieldSeen->keyPressed(juce::KeyPress(juce::KeyPress::returnKey)); });
    });
    fEditor->createTextEditor(10, 10, 100, 20, L"", false, 0, 0, false, false);  // returns when the edit ends
    EXPECT_TRUE(wasOnDesktop);
    EXPECT_EQ(nullptr, field().getParentComponent());
    EXPECT_FALSE(field().isCurrentlyModal(false));
    EXPECT_EQ((tStrings{"text ", "text q", "text q finished"}), events());
}
