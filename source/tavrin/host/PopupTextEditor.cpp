/*
 * Reuses one text field for successive edits. showOverWithText() sets it up and opens it, the JUCE
 * callbacks pass changes and the outcome to the listener, and endEdit() closes it. fActive marks
 * the open edit; change and focus-loss callbacks that arrive outside it are ignored. The modal
 * switch is read again at each use and decides whether the field sits in its parent or on the
 * desktop, and whether showOverWithText() blocks.
 */
#include "PopupTextEditor.h"

#include "platform/PlugWrap/JUCE/PopupTextEditorMode.h"
#include "platform/common/LogUtils.h"

namespace
{
    bool openModalWindow() { return PlugWrap::gPopupTextEditorOpenModalWindow.load(); }

    void logFocus()
    {
        LOG_INFO("Focus: %p", static_cast<void*>(juce::Component::getCurrentlyFocusedComponent()));
    }

    // The field's text for a log line; a password field's text never reaches the log.
    void logText(const char* iName, const juce::TextEditor& iEditor)
    {
        if (iEditor.getPasswordCharacter() == 0)
            LOG_DEBUG("%s: %ls", iName, iEditor.getText().toWideCharPointer());
    }
}

// The click outside is treated like the return key; leaving the modal state then lets
// runModalLoop() in showOverWithText() return.
void PopupTextEditor::TextEditorModal::inputAttemptWhenModal()
{
    if (!openModalWindow())
        return;
    logText("PopupTextEditor::TextEditorModal::inputAttemptWhenModal", *this);
    logFocus();
    returnPressed();
    exitModalState(0);
}

PopupTextEditor::PopupTextEditor(const juce::String& iName, PopupTextEditorListener& iListener,
                                 juce::Component& iParent)
    : fName(iName), fListener(iListener), fTextEditor(std::make_unique<TextEditorModal>(iName))
{
    fTextEditor->addListener(this);
    if (!openModalWindow())
        iParent.addChildComponent(fTextEditor.get());
}

PopupTextEditor::~PopupTextEditor()
{
    if (fTextEditor)
    {
        if (fActive)
        {
            // Cleared before the call, so a listener that asks isActive() already sees the edit as
            // closed.
            fActive = false;
            fListener.textEditAccepted(*this, fTextEditor->getText());
        }
        // Detached before the field leaves its modal state and is destroyed, so neither step can
        // call back into this half-destroyed object.
        fTextEditor->removeListener(this);
        if (fTextEditor->isCurrentlyModal(false))
            fTextEditor->exitModalState(0);
        fTextEditor.reset();
    }
}

void PopupTextEditor::logOperation(const char* iName) const
{
    if (isTraceEnabled())
        logText(iName, *fTextEditor);
    logFocus();
}

void PopupTextEditor::showOverWithText(int iX, int iY, int iWidth, int iHeight, const juce::String& iText,
                                       bool iMultiLine, juce::juce_wchar iPasswordCharacter)
{
    logOperation("PopupTextEditor::showOverWithText");
    TextEditorModal& editor = *fTextEditor;
    editor.setMultiLine(iMultiLine, true);
    editor.setPasswordCharacter(iPasswordCharacter);
    editor.setText(iText, false);
    editor.setWantsKeyboardFocus(true);
    editor.setAlwaysOnTop(true);
    const bool modal = openModalWindow();
    int x = iX, y = iY;
    // Child bounds are relative to the parent: with the parent at screen x 300, a requested x of
    // 340 becomes 40. A desktop window keeps the screen position.
    if (!modal && editor.getParentComponent() != nullptr)
    {
        const juce::Point<int> origin = editor.getParentComponent()->getScreenPosition();
        x -= origin.x;
        y -= origin.y;
    }
    editor.setBounds(x, y, iWidth, iHeight);
    editor.setHighlightedRegion(juce::Range<int>(0, editor.getTotalNumChars()));
    if (modal)
        editor.addToDesktop(juce::ComponentPeer::windowIsTemporary);
    editor.addListener(this);
    logFocus();
    editor.setVisible(true);
    if (iWidth > 0)
        editor.grabKeyboardFocus();
    // Must precede the modal loop, which returns only after the edit; set later, every change
    // typed meanwhile would be ignored.
    fActive = true;
    logOperation("PopupTextEditor::showOverWithText");
    if (modal && iWidth != 0)
        editor.runModalLoop();
}

void PopupTextEditor::textEditorTextChanged(juce::TextEditor& iEditor)
{
    logOperation("PopupTextEditor::textEditorTextChanged");
    if (!fActive)
        return;
    juce::String text = iEditor.getText();
    if (fUpperCase)
    {
        text = text.toUpperCase();
        // False suppresses the change notification, which would otherwise bring the field back
        // into this method. Typing "abc" reports "ABC".
        iEditor.setText(text, false);
    }
    fListener.textEditChanged(*this, text);
}

void PopupTextEditor::textEditorReturnKeyPressed(juce::TextEditor& iEditor)
{
    logOperation("PopupTextEditor::textEditorReturnKeyPressed");
    fListener.textEditAccepted(*this, iEditor.getText());
    endEdit();
}

void PopupTextEditor::textEditorFocusLost(juce::TextEditor& iEditor)
{
    logOperation("PopupTextEditor::textEditorFocusLost");
    // Closing the field can itself cost it the focus; once fActive is false, such a late callback
    // must not accept the text again.
    if (!fActive)
        return;
    fListener.textEditAccepted(*this, iEditor.getText());
    endEdit();
}

void PopupTextEditor::textEditorEscapeKeyPressed(juce::TextEditor&)
{
    logOperation("PopupTextEditor::textEditorEscapeKeyPressed");
    fListener.textEditRejected(*this);
    endEdit();
}

void PopupTextEditor::endEdit()
{
    // False asks whether the field is modal at all, not only whether it is the foremost modal
    // component.
    if (openModalWindow() && fTextEditor->isCurrentlyModal(false))
        fTextEditor->exitModalState(0);
    fTextEditor->setVisible(false);
    fActive = false;
}
