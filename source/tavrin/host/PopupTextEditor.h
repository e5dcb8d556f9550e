#pragma once
// The native text field the editor lends the scripted GUI: shown over a rectangle with a starting
// text, it reports every change while the edit is open and ends the edit on return, focus loss or
// escape. It is a hidden child of the editor, or, when the process-wide modal switch is on, a
// temporary window of its own that runs a modal loop while the edit is open.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class PopupTextEditor;

// Told about the edits of a PopupTextEditor (on the message thread).
class PopupTextEditorListener
{
public:
    virtual ~PopupTextEditorListener() = default;
    virtual void textEditChanged(PopupTextEditor& iPopup, const juce::String& iText) = 0;
    virtual void textEditAccepted(PopupTextEditor& iPopup, const juce::String& iText) = 0;
    virtual void textEditRejected(PopupTextEditor& iPopup) = 0;
};

class PopupTextEditor : public juce::TextEditor::Listener, public juce::ComponentListener
{
public:
    // The text field that ends the edit when the user clicks outside it in modal-window mode.
    class TextEditorModal : public juce::TextEditor
    {
    public:
        explicit TextEditorModal(const juce::String& iName) : juce::TextEditor(iName, 0) {}
        void inputAttemptWhenModal() override;
    };

    // iParent gets the text field as a hidden child unless the modal switch is on.
    PopupTextEditor(const juce::String& iName, PopupTextEditorListener& iListener, juce::Component& iParent);
    // An edit still open is accepted first.
    ~PopupTextEditor() override;
    PopupTextEditor(const PopupTextEditor&) = delete;
    PopupTextEditor& operator=(const PopupTextEditor&) = delete;

    // Screen pixels. Opens the edit; in modal-window mode with a width other than 0 it returns when
    // the edit has ended.
    void showOverWithText(int iX, int iY, int iWidth, int iHeight, const juce::String& iText, bool iMultiLine,
                          juce::juce_wchar iPasswordCharacter);
    void setUpperCase(bool iUpperCase) { fUpperCase = iUpperCase; }
    bool isActive() const { return fActive; }
    TextEditorModal* getTextEditor() const { return fTextEditor.get(); }

    // ---- juce::TextEditor::Listener
    void textEditorTextChanged(juce::TextEditor& iEditor) override;
    void textEditorReturnKeyPressed(juce::TextEditor& iEditor) override;
    void textEditorEscapeKeyPressed(juce::TextEditor& iEditor) override;
    void textEditorFocusLost(juce::TextEditor& iEditor) override;

private:
    void logOperation(const char* iName) const;
    void endEdit();

    juce::String fName;
    PopupTextEditorListener& fListener;
    std::unique_ptr<TextEditorModal> fTextEditor;
    bool fActive = false;
    bool fUpperCase = false;
};
