#pragma once
// The plug-in's editor: shows the engine GUI's ARGB buffer, by the CPU or as an OpenGL texture,
// and forwards mouse, wheel, key and file-drop input to it in GUI units. Window pixels are GUI units
// times fPixelScale; buffer pixels are GUI units times the retina factor.

#include "PopupTextEditor.h"
#include "RectangleRule.h"
#include "platform/PlugWrap/JUCE/iGUI.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_opengl/juce_opengl.h>

#include <array>
#include <map>
#include <memory>
#include <vector>

class JuceWrapFilter;
class cCPURescaler;
class cEditorOpenGLRenderer;

// Whether the desktop scale (read once per process) is above 1.
bool isRetinaDisplay();

class JuceWrapEditorComponent : public juce::AudioProcessorEditor,
                                public PlugWrap::iHostGUI,
                                public juce::FileDragAndDropTarget,
                                public PopupTextEditorListener,
                                public juce::OpenGLRenderer
{
public:
    explicit JuceWrapEditorComponent(JuceWrapFilter& iFilter);
    ~JuceWrapEditorComponent() override;

    // ---- juce::Component
    void mouseMove(const juce::MouseEvent& iEvent) override;
    void mouseDown(const juce::MouseEvent& iEvent) override;
    void mouseDrag(const juce::MouseEvent& iEvent) override;
    void mouseUp(const juce::MouseEvent& iEvent) override;
    void mouseWheelMove(const juce::MouseEvent& iEvent, const juce::MouseWheelDetails& iWheel) override;
    void paint(juce::Graphics& iGraphics) override;
    bool keyPressed(const juce::KeyPress& iKey) override;
    bool keyStateChanged(bool iIsKeyDown) override;
    void setScaleFactor(float iScale) override;

    // ---- PlugWrap::iHostGUI (its repaint is in GUI units; JUCE's whole-component repaint stays)
    using juce::Component::repaint;
    void repaint(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight) override;
    PlugWrap::iWebBrowser* createWebBrowser(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                                            PlugWrap::iWebBrowserEvents* iEvents) override;
    void createTextEditor(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight, const std::wstring& iText,
                          bool iMultiLine, int32_t iMaxLength, wchar_t iPasswordCharacter, bool iAlphanumericOnly,
                          bool iUpperCase) override;
    void grabKeyboardFocus() override;
    bool performExternalDragDropOfFiles(const std::vector<std::wstring>& iPaths, bool iCanMove,
                                        std::function<void()> iCompletion) override;
    void setMouseCursorStyle(const std::string& iName) override;
    PlugWrap::cPoint localToScreen(float iX, float iY) override;

    // ---- juce::FileDragAndDropTarget
    bool isInterestedInFileDrag(const juce::StringArray&) override { return true; }
    void filesDropped(const juce::StringArray& iFiles, int iX, int iY) override;

    // ---- PopupTextEditorListener
    void textEditChanged(PopupTextEditor& iPopup, const juce::String& iText) override;
    void textEditAccepted(PopupTextEditor& iPopup, const juce::String& iText) override;
    void textEditRejected(PopupTextEditor& iPopup) override;

    // ---- juce::OpenGLRenderer
    void newOpenGLContextCreated() override;
    void renderOpenGL() override;
    void openGLContextClosing() override;

    // Key releases come through keyStateChanged; this is the key-down test it uses.
    void setKeyDownTestForTesting(std::function<bool(int)> iTest) { fKeyDownTest = std::move(iTest); }
    bool isUsingOpenGL() const { return fUseOpenGL; }
    bool hasOpenGLRenderer() const { return fOpenGLRenderer != nullptr; }
    float getPixelScale() const { return fPixelScale; }
    PopupTextEditor* getPopupTextEditor() const { return fPopupTextEditor.get(); }

private:
    bool validateGUI();
    void updateSize();
    void resizeBuffers();
    void decideOpenGL();
    void updateMousePosition(int iX, int iY);
    void pressButtons(const juce::ModifierKeys& iMods);
    void releaseButton(const juce::ModifierKeys& iMods);
    void paintGUIBuffer(juce::Graphics& iGraphics);
    void paintSoftware(juce::Graphics& iGraphics);
    // The CPU rescaler's path, for window pixels that are iPhysicalScale render-target pixels.
    void paintRescaled(juce::Graphics& iGraphics, float iPhysicalScale);
    void paintOpenGL();
    // Writes the switch file and tells the user; later paints run in software.
    void openGLAlertAndDisable();

    JuceWrapFilter& fFilter;
    bool fValidatingGUI = false;
    std::unique_ptr<PlugWrap::iGUI> fGUI;
    std::unique_ptr<PopupTextEditor> fPopupTextEditor;
    std::unique_ptr<juce::Image> fImage;
    std::vector<PlugWrap::PixelRefRect> fDirtyRects;
    std::array<bool, 3> fMouseButtonDown{{false, false, false}};
    float fLastMouseX = -1.0f;
    float fLastMouseY = -1.0f;
    int fRetinaFactor = 1;
    std::wstring fTextEditorText;
    std::map<int, std::string> fKeysDown;
    int32_t fGUIWidth = 0;
    int32_t fGUIHeight = 0;
    int32_t fWindowWidth = 0;
    int32_t fWindowHeight = 0;
    float fPixelScale = 1.0f;
    bool fHostScaleSet = false;
    float fHostScale = 1.0f;
    bool fSizeChanged = true;
    bool fNeedFullUpload = false;
    int32_t fBufferWidth = 0;
    int32_t fBufferHeight = 0;
    bool fHoldsOpenGLProcessFlag = false;
    bool fUseOpenGL = true;
    juce::OpenGLContext fOpenGLContext;
    std::unique_ptr<cEditorOpenGLRenderer> fOpenGLRenderer;
    std::unique_ptr<cCPURescaler> fCPURescaler;
    std::unique_ptr<juce::Image> fRescaleTarget;
    std::function<bool(int)> fKeyDownTest;
};
