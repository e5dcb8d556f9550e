/*
 * Hosts the plug-in's GUI in a JUCE editor. The GUI paints into a buffer of its own and reports
 * changed rectangles, which are shown through the OpenGL renderer when there is one and in
 * software otherwise; mouse, keys, dropped files and text edits travel the other way. validateGUI
 * creates the GUI on demand and guards its use. updateSize sets fPixelScale, which converts
 * between GUI units and window pixels throughout. Size changes only raise fSizeChanged, and the
 * next paint remakes the buffers.
 */
#include "JuceWrapEditorComponent.h"

#include "CPURescaler.h"
#include "EditorOpenGLRenderer.h"
#include "JuceWebBrowser.h"
#include "JuceWrapFilter.h"
#include "OpenGLHelpers.h"
#include "platform/common/Alert.h"
#include "platform/common/DisplayScaling.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/QVRMicroprofile.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TraceScope.h"
#include "platform/os/OpenGLSupport.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/resources/ResourceIdentity.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace
{
    constexpr int32_t kButtonCount = 3;
    constexpr float kWheelStep = -0.3515625f;
    constexpr int kNumStandardCursorTypes = 20;

    // -1 means that JUCE has not been asked yet.
    float gCachedDesktopScale = -1.0f;
    std::mutex gOpenGLSetupMutex;
    // One editor per process renders with OpenGL unless the user allows more; a named file lock would
    // not keep a second editor of the same process out.
    std::atomic<bool> gOpenGLProcessFlag{false};

    std::string productUserDomain() { return std::string(getOnlineInstallerName()) + "/user"; }

    // Whether the display can give the editor its OpenGL context at all; asked once a process, and
    // told once in the log when it cannot (the editor then draws on the CPU by itself, without the
    // switch file, so a later start on a display with OpenGL uses it again).
    bool displayOffersOpenGL()
    {
        static const bool sOffers = [] {
            std::string reason;
            if (QVR::OS::canMakeOpenGLContext(3, 2, reason))
                return true;
            // Written whatever the trace switches say: it explains how the window is drawn.
            logPrintf(eLogLevel_Info, "WARNING: no OpenGL for the window (%s): it is drawn on the CPU",
                      reason.c_str());
            return false;
        }();
        return sOffers;
    }

    // The start-failure mark only tells the next start to try without OpenGL: a disk that cannot
    // take it (full, read-only) costs that hint, never the window. It is written on the OpenGL
    // thread, where nothing may escape.
    void markOpenGLStart(iTavrinGlobals& iGlobals, bool iStarting)
    {
        try
        {
            if (iStarting)
                iGlobals.saveTextResource("user", "Settings/startup_failed.txt", false, "newOpenGLContextCreated",
                                          false);
            else
                iGlobals.removeResource("user", "Settings/startup_failed.txt", false);
        }
        catch (const std::exception& exception)
        {
            logPrintf(eLogLevel_Info, "WARNING: the OpenGL start mark Settings/startup_failed.txt cannot be %s: %s",
                      iStarting ? "written" : "removed", exception.what());
        }
    }

    // The numbers are cast straight to JUCE's StandardCursorType, so they have to follow the order
    // of that enum.
    const std::unordered_map<std::string, int>& cursorTable()
    {
        static const std::unordered_map<std::string, int> sTable = {
            {"NoCursor", 1}, {"NormalCursor", 2}, {"WaitCursor", 3}, {"IBeamCursor", 4}, {"CrosshairCursor", 5},
            {"CopyingCursor", 6}, {"PointingHandCursor", 7}, {"DraggingHandCursor", 8},
            {"LeftRightResizeCursor", 9}, {"UpDownResizeCursor", 10}, {"UpDownLeftRightResizeCursor", 11},
            {"TopEdgeResizeCursor", 12}, {"BottomEdgeResizeCursor", 13}, {"LeftEdgeResizeCursor", 14},
            {"RightEdgeResizeCursor", 15}, {"TopLeftCornerResizeCursor", 16}, {"TopRightCornerResizeCursor", 17},
            {"BottomLeftCornerResizeCursor", 18}, {"BottomRightCornerResizeCursor", 19},
            {"NumStandardCursorTypes", kNumStandardCursorTypes}};
        return sTable;
    }

    // Button 0 is left, 1 right and 2 middle. The same numbers index fMouseButtonDown and go to
    // the GUI in mouseDown and mouseUp.
    bool isButtonHeld(const juce::ModifierKeys& iMods, int32_t iButton)
    {
        switch (iButton)
        {
            case 0: return iMods.isLeftButtonDown();
            case 1: return iMods.isRightButtonDown();
            default: return iMods.isMiddleButtonDown();
        }
    }

    // Named keys are tested first, because Return, Escape and Space can carry a text character of
    // their own that would otherwise be sent. Other keys give the typed character in UTF-8, so
    // Shift changes "a" to "A". A key without a character, such as F5, falls back to JUCE's
    // description.
    std::string keyText(const juce::KeyPress& iKey)
    {
        const int code = iKey.getKeyCode();
        if (code == juce::KeyPress::returnKey)
            return "Key_Return";
        if (code == juce::KeyPress::escapeKey)
            return "Key_Escape";
        if (code == juce::KeyPress::spaceKey)
            return "Key_Space";
        if (code == juce::KeyPress::leftKey)
            return "Key_Left";
        if (code == juce::KeyPress::upKey)
            return "Key_Up";
        if (code == juce::KeyPress::rightKey)
            return "Key_Right";
        if (code == juce::KeyPress::downKey)
            return "Key_Down";
        const juce::juce_wchar character = iKey.getTextCharacter();
        std::string text = character != 0 ? wideToUtf8(std::wstring(1, static_cast<wchar_t>(character))) : "";
        if (text.empty())
            text = iKey.getTextDescription().toStdString();
        return text;
    }
}

// The first answer is kept for the life of the process, so a later change of the desktop scale has
// no effect here.
bool isRetinaDisplay()
{
    if (gCachedDesktopScale == -1.0f)
        gCachedDesktopScale = juce::Desktop::getInstance().getGlobalScaleFactor();
    return gCachedDesktopScale > 1.0f;
}

// updateSize runs early because it sets fPixelScale, on which createTextEditor depends. With a
// plug of non-zero size it already creates the GUI as well.
JuceWrapEditorComponent::JuceWrapEditorComponent(JuceWrapFilter& iFilter)
    : juce::AudioProcessorEditor(iFilter), fFilter(iFilter)
{
    fKeyDownTest = [](int iCode) { return juce::KeyPress::isKeyCurrentlyDown(iCode); };
    fRetinaFactor = isRetinaDisplay() ? 2 : 1;
    updateSize();
    setWantsKeyboardFocus(true);
    setMouseClickGrabsKeyboardFocus(false);
    // Opens the field once without size or text; it is hidden right after. The GUI also receives
    // an empty, unfinished text result from this call, before it has asked for any field.
    createTextEditor(0, 0, 0, 0, std::wstring(), false, 0, 0, false, false);
    if (fPopupTextEditor)
        fPopupTextEditor->getTextEditor()->setVisible(false);
    {
        // Decision and attachment form one step under the lock, which the destructor also takes to
        // detach, so editors cannot interleave here.
        std::lock_guard<std::mutex> lock(gOpenGLSetupMutex);
        decideOpenGL();
        if (fUseOpenGL)
        {
            // The version displayOffersOpenGL has tested. Version and renderer have to be set
            // before attachTo.
            fOpenGLContext.setOpenGLVersionRequired(juce::OpenGLContext::openGL3_2);
            fOpenGLContext.setRenderer(this);
            fOpenGLContext.attachTo(*this);
            // Without continuous repainting a frame is drawn only when something asks for a
            // repaint.
            fOpenGLContext.setContinuousRepainting(false);
        }
    }
    if (validateGUI())
        fGUI->setOpenGLEnabled(fUseOpenGL);
    // Made even with OpenGL on, since painting falls back to software whenever there is no
    // renderer.
    fCPURescaler = std::make_unique<cCPURescaler>();
}

// Takes things down in order of use: first the GL context, then the text field, then the GUI.
JuceWrapEditorComponent::~JuceWrapEditorComponent()
{
    {
        // Detaching makes JUCE call openGLContextClosing while the context is still current, and
        // the renderer's GL objects are freed there. The reset further down then finds nothing
        // left to delete.
        std::lock_guard<std::mutex> lock(gOpenGLSetupMutex);
        if (fUseOpenGL)
            fOpenGLContext.detach();
    }
    fCPURescaler.reset();
    fOpenGLRenderer.reset();
    // Only the editor that claimed the flag may clear it; another one would open the way for a
    // second OpenGL editor.
    if (fHoldsOpenGLProcessFlag)
        gOpenGLProcessFlag.store(false);
    fKeysDown.clear();
    fTextEditorText.clear();
    // An edit still open reports its text to the GUI.
    fPopupTextEditor.reset();
    fDirtyRects.clear();
    fImage.reset();
    // Last, because the closing text field still reports through validateGUI. With the GUI already
    // gone, that call would create a new one in the middle of destruction.
    fGUI.reset();
}

void JuceWrapEditorComponent::decideOpenGL()
{
    std::shared_ptr<iTavrinGlobals> globals = getTavrinGlobals();
    const std::string product = productUserDomain();
    if (globals->resourceExists("user", "Settings/startup_failed.txt", false))
    {
        globals->saveTextResource("user", "Settings/no_opengl.txt", false, "startup_failed", false);
        globals->removeResource("user", "Settings/startup_failed.txt", false);
    }
    // The switch file counts in both places: the start check above writes the user's,
    // openGLAlertAndDisable the product's.
    if (fUseOpenGL && (globals->resourceExists("user", "Settings/no_opengl.txt", false) ||
                       globals->resourceExists(product.c_str(), "Settings/no_opengl.txt", false)))
        fUseOpenGL = false;
    if (fUseOpenGL && !displayOffersOpenGL())
        fUseOpenGL = false;
    // The process flag is claimed last, so an editor that ends up in software for another reason
    // does not keep OpenGL from the next one. With multi_window_opengl.txt present the flag is
    // left alone.
    if (fUseOpenGL && !globals->resourceExists("user", "Settings/multi_window_opengl.txt", false) &&
        !globals->resourceExists(product.c_str(), "Settings/multi_window_opengl.txt", false))
    {
        bool expected = false;
        // Test and claim are one atomic step: of two editors arriving together, one finds false
        // and takes it, the other finds true and draws in software.
        if (gOpenGLProcessFlag.compare_exchange_strong(expected, true))
            fHoldsOpenGLProcessFlag = true;
        else
        {
            LOG_INFO("An OpenGL instance is already running in this process.");
            fUseOpenGL = false;
        }
    }
}

// Creates the GUI on first need and tells whether there is one. createEditor receives this object
// and may call back into it; the flag makes such a nested call return false instead of creating a
// second GUI. Without a plug the result is false and a later call tries again.
bool JuceWrapEditorComponent::validateGUI()
{
    if (fValidatingGUI)
        return false;
    fValidatingGUI = true;
    try
    {
        if (!fGUI)
        {
            PlugWrap::iPlug* plug = fFilter.getPlug();
            if (plug != nullptr)
                fGUI.reset(plug->createEditor(this));
            if (fGUI)
            {
                // The old field is destroyed before its successor is built, so the two don't exist
                // side by side.
                fPopupTextEditor.reset();
                fPopupTextEditor = std::make_unique<PopupTextEditor>(getName(), *this, *this);
            }
        }
    }
    catch (const std::exception& exception)
    {
        // The flag has to be cleared before rethrowing, or validateGUI would return false from
        // then on.
        fValidatingGUI = false;
        THROW(std::runtime_error(exception.what()));
    }
    catch (...)
    {
        fValidatingGUI = false;
        THROW(std::runtime_error("JuceWrapEditorComponent::validateGUI() Unknown exception"));
    }
    fValidatingGUI = false;
    return fGUI != nullptr;
}

// Compares the plug's size and zoom with the last known ones and acts only on a difference.
// updateMousePosition calls it too, so a size the GUI changes in answer to the mouse is picked up
// straight away.
void JuceWrapEditorComponent::updateSize()
{
    PlugWrap::iPlug* plug = fFilter.getPlug();
    if (plug == nullptr)
        return;
    const int32_t width = plug->getWidth(), height = plug->getHeight();
    // A standalone program uses 1 and a plug-in the system's factor; a scale set by the host
    // replaces either.
    float scale = juce::JUCEApplicationBase::isStandaloneApp() ? 1.0f : QVR::getWindowsScalingFactor();
    if (fHostScaleSet)
        scale = fHostScale;
    const float zoom = plug->getZoom() * scale;
    const int32_t windowWidth = static_cast<int32_t>(static_cast<float>(width) * zoom);
    const int32_t windowHeight = static_cast<int32_t>(static_cast<float>(height) * zoom);
    // Taken from the truncated window width, not from the zoom, so that the GUI's right edge meets
    // the window's. Width 333 at zoom 1.25 gives 416.25, cut to 416, and a pixel scale of 416 /
    // 333, about 1.2492.
    fPixelScale = width > 0 ? static_cast<float>(windowWidth) / static_cast<float>(width) : 1.0f;
    if (windowWidth != fWindowWidth || windowHeight != fWindowHeight)
    {
        fWindowWidth = windowWidth;
        fWindowHeight = windowHeight;
        setSize(windowWidth, windowHeight);
        // Takes GUI units and converts them with the fPixelScale just set, hence the GUI's width
        // and height here.
        repaint(0, 0, width, height);
        fSizeChanged = true;
    }
    if (width != fGUIWidth || height != fGUIHeight)
    {
        // Stored before the GUI is told, so if setSize leads back into updateSize, the sizes
        // already match and the recursion ends.
        fGUIWidth = width;
        fGUIHeight = height;
        if (validateGUI())
            fGUI->setSize(width, height);
    }
}

// The buffer has the GUI's size times the retina factor; zoom plays no part, since it is applied
// when the buffer is shown. Either the texture or the software image is remade, depending on
// whether a renderer exists.
void JuceWrapEditorComponent::resizeBuffers()
{
    fBufferWidth = fRetinaFactor * fGUIWidth;
    fBufferHeight = fRetinaFactor * fGUIHeight;
    if (fUseOpenGL && fOpenGLRenderer)
    {
        fOpenGLRenderer->allocateTexture(fBufferWidth, fBufferHeight);
        return;
    }
    // An image needs at least one pixel a side, even while the GUI's size is still 0. Its pixels
    // start uninitialised.
    fImage = std::make_unique<juce::Image>(juce::Image::ARGB, std::max(1, fBufferWidth), std::max(1, fBufferHeight),
                                           false, juce::SoftwareImageType());
}

// ---- Painting

void JuceWrapEditorComponent::paint(juce::Graphics& iGraphics)
{
    {
        QVRMicroprofile zone("paint", "paint");
        if (!validateGUI())
            return;
        paintGUIBuffer(iGraphics);
    }
    // After the outermost zone has ended, so that the frame holds the whole paint. With OpenGL on,
    // the context's renderOpenGL ends the frames.
    if (!fUseOpenGL)
        QVRMicroprofile::flip();
}

void JuceWrapEditorComponent::paintGUIBuffer(juce::Graphics& iGraphics)
{
    const juce::Rectangle<int> clip = iGraphics.getClipBounds();
    // The clip is in window pixels and the GUI paints in its own units, hence the inverse scale.
    const cIntRect area = scaleRectangle(cIntRect{clip.getX(), clip.getY(), clip.getWidth(), clip.getHeight()},
                                         1.0f / fPixelScale, 1.0f / fPixelScale, fGUIWidth, fGUIHeight);
    fDirtyRects.clear();
    const float scale = fHostScaleSet ? fHostScale : QVR::getWindowsScalingFactor();
    bool retina = false;
    {
        QVRMicroprofile zone("paint", "TavrinGUI::draw");
        fGUI->paint(area.fX, area.fY, area.fWidth, area.fHeight, fDirtyRects, scale, retina);
    }
    // Whether the GUI drew at double size is known only after it has painted, so the buffers are
    // adapted here, between painting and showing.
    const int factor = retina ? 2 : 1;
    if (factor != fRetinaFactor)
    {
        fRetinaFactor = factor;
        fSizeChanged = true;
    }
    if (fSizeChanged)
    {
        resizeBuffers();
        fSizeChanged = false;
    }
    // The renderer appears some time after the context was attached. Until then paints take the
    // software path, and the first one with OpenGL uploads the whole image and not just the
    // rectangles.
    if (fUseOpenGL && !fOpenGLRenderer)
    {
        fNeedFullUpload = true;
        if (!fImage)
            resizeBuffers();
    }
    QVRMicroprofile zone("paint", "scaling");
    if (fUseOpenGL && fOpenGLRenderer)
        paintOpenGL();
    else
        paintSoftware(iGraphics);
}

// Uploads the changed rectangles and draws the region they cover, both in buffer pixels. An
// exception drops the renderer, and since paintGUIBuffer looks for it, the following paints go
// through paintSoftware.
void JuceWrapEditorComponent::paintOpenGL()
{
    try
    {
        cRectRegion region;
        for (const PlugWrap::PixelRefRect& rect : fDirtyRects)
            region.addRect(cRegionRect{static_cast<float>(rect.fX), static_cast<float>(rect.fY),
                                       static_cast<float>(rect.fX + rect.fWidth),
                                       static_cast<float>(rect.fY + rect.fHeight)});
        if (fNeedFullUpload && fImage)
        {
            const juce::Image::BitmapData data(*fImage, juce::Image::BitmapData::readOnly);
            // uploadImage counts its stride in pixels, JUCE in bytes, hence the division by 4.
            fOpenGLRenderer->uploadImage(reinterpret_cast<const uint32_t*>(data.data), data.lineStride / 4,
                                         fImage->getWidth(), fImage->getHeight());
            // After a full upload the whole buffer has to be drawn. renderOnScreen still uploads
            // the changed rectangles afterwards, on top of the image.
            region.clear();
            region.addRect(cRegionRect{0.0f, 0.0f, static_cast<float>(fBufferWidth),
                                       static_cast<float>(fBufferHeight)});
            fNeedFullUpload = false;
        }
        // The text field is a component of its own on top: the quads leave its area out.
        const PopupTextEditor::TextEditorModal* field =
            fPopupTextEditor ? fPopupTextEditor->getTextEditor() : nullptr;
        if (field != nullptr && field->isVisible())
        {
            // k turns window pixels into buffer pixels. With pixel scale 1.5 and a retina buffer
            // it is 1.333, so a field ending at 100 ends at 133.33 in the buffer. The added 1
            // moves that to 134.33, which leaves out the partly covered pixel 133 as a whole.
            const float k = (fRetinaFactor == 2 ? 2.0f : 1.0f) / fPixelScale;
            const juce::Rectangle<int> bounds = field->getBounds();
            region.subtractRect(cRegionRect{static_cast<float>(bounds.getX()) * k, static_cast<float>(bounds.getY()) * k,
                                            static_cast<float>(bounds.getRight()) * k + 1.0f,
                                            static_cast<float>(bounds.getBottom()) * k + 1.0f});
        }
        fOpenGLRenderer->renderOnScreen(fDirtyRects, region);
    }
    catch (const std::exception& exception)
    {
        // Dropped before the alert, so that a paint arriving while the message shows does not use
        // the failed renderer.
        fOpenGLRenderer.reset();
        LOG_ERROR("JuceWrapEditorComponent::paint exception: %s", exception.what());
        openGLAlertAndDisable();
    }
    catch (...)
    {
        fOpenGLRenderer.reset();
        LOG_ERROR("JuceWrapEditorComponent::paint unknown exception");
        openGLAlertAndDisable();
    }
}

// Shows the changed rectangles without OpenGL: by plain copy where a buffer pixel is exactly one
// physical pixel, otherwise through paintRescaled.
void JuceWrapEditorComponent::paintSoftware(juce::Graphics& iGraphics)
{
    if (!fImage)
        resizeBuffers();
    // d is window units per buffer pixel, e physical pixels per window unit. A retina buffer at
    // pixel scale 1 on a display of scale 2 has d = 0.5 and e = 2; the product is 1 and no
    // filtering is needed.
    const float d = (fRetinaFactor == 2 ? 0.5f : 1.0f) * fPixelScale;
    const float e = getDesktopScaleFactor() * iGraphics.getInternalContext().getPhysicalPixelScaleFactor();
    if (e * d != 1.0f)
    {
        QVRMicroprofile zone("paint", "CPU Rescaler");
        paintRescaled(iGraphics, e);
        return;
    }
    const int imageWidth = fImage->getWidth(), imageHeight = fImage->getHeight();
    for (const PlugWrap::PixelRefRect& rect : fDirtyRects)
    {
        QVRMicroprofile zone("paint", "setPixelData");
        // The rectangle is cut to the image, and the source pointer below moves by the same
        // amount, so the copied pixels keep their place.
        const int x0 = std::max(0, rect.fX), y0 = std::max(0, rect.fY);
        const int x1 = std::min(imageWidth, rect.fX + rect.fWidth), y1 = std::min(imageHeight, rect.fY + rect.fHeight);
        if (x1 <= x0 || y1 <= y0 || rect.fPixels == nullptr)
            continue;
        juce::Image::BitmapData data(*fImage, x0, y0, x1 - x0, y1 - y0, juce::Image::BitmapData::writeOnly);
        const uint8_t* source = reinterpret_cast<const uint8_t*>(rect.fPixels) +
                                static_cast<std::ptrdiff_t>(y0 - rect.fY) * rect.fRowStrideBytes + 4 * (x0 - rect.fX);
        // Copied row by row, because the image and the GUI buffer can have different strides.
        for (int y = 0; y < y1 - y0; ++y)
            std::memcpy(data.getLinePointer(y), source + static_cast<std::ptrdiff_t>(y) * rect.fRowStrideBytes,
                        static_cast<size_t>(4 * (x1 - x0)));
    }
    // A second loop, so that the image is complete and its pixel access has ended before anything
    // is drawn from it.
    for (const PlugWrap::PixelRefRect& rect : fDirtyRects)
    {
        if (d == 1.0f)
        {
            QVRMicroprofile zone("paint", "drawImage");
            iGraphics.drawImage(*fImage, rect.fX, rect.fY, rect.fWidth, rect.fHeight, rect.fX, rect.fY, rect.fWidth,
                                rect.fHeight, false);
        }
        else
        {
            QVRMicroprofile zone("paint", "drawImageTransformed");
            iGraphics.drawImageTransformed(
                fImage->getClippedImage({rect.fX, rect.fY, rect.fWidth, rect.fHeight}),
                juce::AffineTransform::scale(d).translated(rect.fX * d, rect.fY * d));
        }
    }
}

void JuceWrapEditorComponent::paintRescaled(juce::Graphics& iGraphics, float iPhysicalScale)
{
    // JUCE gives no access to its render target: the rescaler draws into an image of physical size,
    // and only the pieces it wrote are drawn with the inverse scale, which JUCE copies straight when
    // they land on whole pixels.
    const int targetWidth = std::max(1, static_cast<int>(std::lround(fWindowWidth * iPhysicalScale)));
    const int targetHeight = std::max(1, static_cast<int>(std::lround(fWindowHeight * iPhysicalScale)));
    // The target is kept between paints and only changed pieces are written into it; a new size
    // starts again from black.
    if (!fRescaleTarget || fRescaleTarget->getWidth() != targetWidth || fRescaleTarget->getHeight() != targetHeight)
    {
        fRescaleTarget = std::make_unique<juce::Image>(juce::Image::ARGB, targetWidth, targetHeight, false,
                                                       juce::SoftwareImageType());
        // The window shows the buffer opaque; the rescaler never writes alpha, so once is enough.
        fRescaleTarget->clear(fRescaleTarget->getBounds(), juce::Colours::black);
    }
    fCPURescaler->updateResourceSizes(fBufferWidth, fBufferHeight, fWindowWidth, fWindowHeight, iPhysicalScale,
                                      iPhysicalScale);
    // Rounded outwards, so that partly covered physical pixels are redrawn too. At scale 1.25 a
    // clip from 10 to 21 becomes 12.5 to 26.25 and then 12 to 27.
    const juce::Rectangle<int> clip = iGraphics.getClipBounds()
                                          .toFloat()
                                          .transformedBy(juce::AffineTransform::scale(iPhysicalScale))
                                          .getSmallestIntegerContainer();
    {
        // The pixel access is confined to this block, so that it has ended before the image is
        // drawn below.
        juce::Image::BitmapData data(*fRescaleTarget, juce::Image::BitmapData::readWrite);
        cRescaleTarget target{data.data, data.lineStride, data.width, data.height, 0, 0};
        fCPURescaler->scaleToTarget(target, {cIntRect{clip.getX(), clip.getY(), clip.getWidth(), clip.getHeight()}},
                                    fDirtyRects, fRetinaFactor, fPixelScale);
    }
    // A piece at physical x = 125 with scale 1.25 is placed at 100 window units, which the
    // graphics context scales back to 125.
    for (const cIntRect& piece : fCPURescaler->getFilledPieces())
        iGraphics.drawImageTransformed(
            fRescaleTarget->getClippedImage({piece.fX, piece.fY, piece.fWidth, piece.fHeight}),
            juce::AffineTransform::translation(static_cast<float>(piece.fX), static_cast<float>(piece.fY))
                .scaled(1.0f / iPhysicalScale));
}

// ---- OpenGL

void JuceWrapEditorComponent::newOpenGLContextCreated()
{
    // Runs with the new context current. The start mark is set before the first GL work and
    // removed at the end even after a caught exception, so it stays behind only when the process
    // does not get that far. Caught failures are recorded by openGLAlertAndDisable.
    TRACE_SCOPE_DEBUG("JuceWrapEditorComponent::newOpenGLContextCreated");
    std::shared_ptr<iTavrinGlobals> globals = getTavrinGlobals();
    markOpenGLStart(*globals, true);
    try
    {
        // Has to come before the renderer is built, since the renderer's GL calls go through
        // function pointers that GLEW loads.
        initialiseGLEW();
        // If construction then throws, the pointer stays empty and painting continues in software.
        fOpenGLRenderer.reset();
        fOpenGLRenderer = std::make_unique<cEditorOpenGLRenderer>();
        fSizeChanged = true;  // the texture is made at the next paint
    }
    catch (const std::exception& exception)
    {
        LOG_ERROR("newOpenGLContextCreated exception: %s", exception.what());
        openGLAlertAndDisable();
    }
    catch (...)
    {
        LOG_ERROR("newOpenGLContextCreated unknown exception");
        openGLAlertAndDisable();
    }
    markOpenGLStart(*globals, false);
}

void JuceWrapEditorComponent::renderOpenGL()
{
    // The editor's paint draws through the same context; a frame of the profiler ends here.
    QVRMicroprofile::flip();
}

void JuceWrapEditorComponent::openGLContextClosing()
{
    TRACE_SCOPE_INFO("JuceWrapEditorComponent::openGLContextClosing");
    // The GL objects have to be deleted while their context is still current, which is the case
    // here.
    fOpenGLRenderer.reset();
}

// The file is read by decideOpenGL, so it affects editors opened later. This editor keeps
// fUseOpenGL set and draws in software only because it has no renderer.
void JuceWrapEditorComponent::openGLAlertAndDisable()
{
    getTavrinGlobals()->saveTextResource(productUserDomain().c_str(), "Settings/no_opengl.txt", false,
                                         "openGLAlertAndDisable", false);
    alert("Failed to initialize graphics acceleration, it has been disabled.");
}

// ---- Host side of the GUI

void JuceWrapEditorComponent::repaint(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight)
{
    // Takes GUI units and marks the matching window pixels. Rectangles of negative size are
    // dropped, while empty ones are passed on.
    cIntRect rect{iX, iY, iWidth, iHeight};
    if (fPixelScale != 1.0f)
        rect = scaleRectangle(rect, fPixelScale, fPixelScale, fWindowWidth, fWindowHeight);
    if (rect.fWidth >= 0 && rect.fHeight >= 0)
        juce::Component::repaint(rect.fX, rect.fY, rect.fWidth, rect.fHeight);
}

PlugWrap::iWebBrowser* JuceWrapEditorComponent::createWebBrowser(int32_t iX, int32_t iY, int32_t iWidth,
                                                                 int32_t iHeight, PlugWrap::iWebBrowserEvents* iEvents)
{
    // The caller owns the browser: addAndMakeVisible does not take ownership, and deleting the
    // component removes it from the editor. Its bounds are worked out once, with the pixel scale
    // of this moment.
    auto* browser = new JuceWebBrowser(iEvents);
    browser->setBounds(static_cast<int>(static_cast<float>(iX) * fPixelScale),
                       static_cast<int>(static_cast<float>(iY) * fPixelScale),
                       static_cast<int>(static_cast<float>(iWidth) * fPixelScale),
                       static_cast<int>(static_cast<float>(iHeight) * fPixelScale));
    addAndMakeVisible(browser);
    return browser;
}

// Opens the text field over the given GUI area. With iMaxLength 4 and the text "Filter", the field
// and the GUI get "Filt", while fTextEditorText keeps "Filter" for textEditRejected to give back.
void JuceWrapEditorComponent::createTextEditor(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                                               const std::wstring& iText, bool iMultiLine, int32_t iMaxLength,
                                               wchar_t iPasswordCharacter, bool iAlphanumericOnly, bool iUpperCase)
{
    const int x = static_cast<int>(static_cast<float>(iX) * fPixelScale);
    const int y = static_cast<int>(static_cast<float>(iY) * fPixelScale);
    const int width = static_cast<int>(static_cast<float>(iWidth) * fPixelScale);
    const int height = static_cast<int>(static_cast<float>(iHeight) * fPixelScale);
    fTextEditorText = iText;
    std::wstring text = iText;
    if (iMaxLength > 0 && static_cast<int32_t>(text.size()) > iMaxLength)
        text.resize(static_cast<size_t>(iMaxLength));
    // Comes before the test of fPopupTextEditor, because validateGUI creates the field along with
    // the GUI. The false marks the text as not final.
    if (validateGUI())
        fGUI->textEditorResult(text, false);
    if (!fPopupTextEditor)
        return;
    PopupTextEditor::TextEditorModal* field = fPopupTextEditor->getTextEditor();
    // To JUCE a length of 0 means no limit, so negative values are mapped to it as well.
    if (field != nullptr)
        field->setInputRestrictions(iMaxLength > 0 ? iMaxLength : 0,
                                    iAlphanumericOnly
                                        ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        : juce::String());
    fPopupTextEditor->setUpperCase(iUpperCase);
    // The field is placed in screen coordinates, so the editor's own position is added.
    const juce::Point<int> origin = getScreenPosition();
    fPopupTextEditor->showOverWithText(origin.x + x, origin.y + y, width, height,
                                       juce::String(text.c_str()), iMultiLine,
                                       static_cast<juce::juce_wchar>(iPasswordCharacter));
}

// Sent while the user types. The false says that the edit goes on; accepting and rejecting send
// true to end it.
void JuceWrapEditorComponent::textEditChanged(PopupTextEditor&, const juce::String& iText)
{
    if (validateGUI())
        fGUI->textEditorResult(iText.toWideCharPointer(), false);
}

void JuceWrapEditorComponent::textEditAccepted(PopupTextEditor&, const juce::String& iText)
{
    if (validateGUI())
        fGUI->textEditorResult(iText.toWideCharPointer(), true);
}

// Ends the edit with the text it started from, at full length even if the field showed it
// shortened.
void JuceWrapEditorComponent::textEditRejected(PopupTextEditor&)
{
    LOG_DEBUG("JuceWrapEditorComponent::textEditRejected %ls", fTextEditorText.c_str());
    if (validateGUI())
        fGUI->textEditorResult(fTextEditorText, true);
}

// The constructor turned off focus by mouse click, which leaves the keyboard with the host. Once
// the GUI has asked for focus, later clicks take it too.
void JuceWrapEditorComponent::grabKeyboardFocus()
{
    juce::Component::grabKeyboardFocus();
    setMouseClickGrabsKeyboardFocus(true);
}

bool JuceWrapEditorComponent::performExternalDragDropOfFiles(const std::vector<std::wstring>& iPaths, bool iCanMove,
                                                             std::function<void()> iCompletion)
{
    // The release that ends a system drag need not reach this component, so the GUI is told
    // beforehand that the lowest-numbered pressed button is up. Its entry in fMouseButtonDown
    // stays set, and pressButtons sorts that out at the next press.
    for (int32_t button = 0; button < kButtonCount; ++button)
        if (fMouseButtonDown[static_cast<size_t>(button)])
        {
            if (validateGUI())
                fGUI->mouseUp(button);
            break;
        }
    juce::StringArray files;
    for (const std::wstring& path : iPaths)
        files.add(juce::String::fromUTF8(wideToUtf8(path).c_str()));
    return juce::DragAndDropContainer::performExternalDragDropOfFiles(files, iCanMove, this, std::move(iCompletion));
}

// An unknown name is logged and leaves the present cursor in place.
void JuceWrapEditorComponent::setMouseCursorStyle(const std::string& iName)
{
    const auto& table = cursorTable();
    const auto found = table.find(iName);
    if (found == table.end())
    {
        LOG_ERROR("setMouseCursorStyle: unrecognized cursor type %s", iName.c_str());
        return;
    }
    // The count of JUCE's cursors names no cursor of its own.
    if (found->second >= kNumStandardCursorTypes)
    {
        LOG_ERROR("setMouseCursorStyle: unrecognized cursor type %s", iName.c_str());
        return;
    }
    setMouseCursor(juce::MouseCursor(static_cast<juce::MouseCursor::StandardCursorType>(found->second)));
}

// Takes GUI units: with the editor at screen x 100 and pixel scale 1.5, an iX of 40 gives 160.
PlugWrap::cPoint JuceWrapEditorComponent::localToScreen(float iX, float iY)
{
    const juce::Point<int> origin = getScreenPosition();
    return PlugWrap::cPoint{static_cast<float>(origin.x) + iX * fPixelScale,
                            static_cast<float>(origin.y) + iY * fPixelScale};
}

// ---- Input

void JuceWrapEditorComponent::updateMousePosition(int iX, int iY)
{
    // Presses, releases, wheel turns and drops also come through here, so the same position often
    // arrives twice and is forwarded once. The size check follows the move, because the GUI may
    // resize itself in answer to it.
    if (validateGUI())
    {
        const float x = static_cast<float>(iX) / fPixelScale, y = static_cast<float>(iY) / fPixelScale;
        if (x != fLastMouseX || y != fLastMouseY)
        {
            fLastMouseX = x;
            fLastMouseY = y;
            fGUI->mouseMove(x, y);
        }
    }
    updateSize();
}

void JuceWrapEditorComponent::mouseMove(const juce::MouseEvent& iEvent) { updateMousePosition(iEvent.x, iEvent.y); }
void JuceWrapEditorComponent::mouseDrag(const juce::MouseEvent& iEvent) { updateMousePosition(iEvent.x, iEvent.y); }

// Sends one mouseDown for the first held button not yet marked as pressed. If all held buttons are
// marked, a release was missed: releaseButton sends the mouseUp and clears the mark, and the
// second round presses that button again. The loop therefore ends after at most two rounds.
void JuceWrapEditorComponent::pressButtons(const juce::ModifierKeys& iMods)
{
    while (validateGUI())
    {
        bool anyHeld = false, pressed = false;
        for (int32_t button = 0; button < kButtonCount && !pressed; ++button)
        {
            if (!isButtonHeld(iMods, button))
                continue;
            anyHeld = true;
            if (!fMouseButtonDown[static_cast<size_t>(button)])
            {
                fMouseButtonDown[static_cast<size_t>(button)] = true;
                fGUI->mouseDown(button);
                pressed = true;
            }
        }
        if (pressed || !anyHeld)
            return;
        releaseButton(iMods);
    }
}

// In a mouseUp event JUCE's modifiers still contain the button being released, so the button to
// release is found among the held ones. The lowest number wins, and one call releases one button.
void JuceWrapEditorComponent::releaseButton(const juce::ModifierKeys& iMods)
{
    if (!validateGUI())
        return;
    for (int32_t button = 0; button < kButtonCount; ++button)
    {
        if (!isButtonHeld(iMods, button))
            continue;
        // A release whose press was not seen gets its mouseDown first, so the GUI receives a
        // complete pair.
        if (!fMouseButtonDown[static_cast<size_t>(button)])
            fGUI->mouseDown(button);
        fMouseButtonDown[static_cast<size_t>(button)] = false;
        fGUI->mouseUp(button);
        return;
    }
}

void JuceWrapEditorComponent::mouseDown(const juce::MouseEvent& iEvent)
{
    // The position goes first, because mouseDown tells the GUI only the button and not the place.
    mouseMove(iEvent);
    pressButtons(iEvent.mods);
}

void JuceWrapEditorComponent::mouseUp(const juce::MouseEvent& iEvent)
{
    mouseMove(iEvent);
    releaseButton(iEvent.mods);
}

void JuceWrapEditorComponent::mouseWheelMove(const juce::MouseEvent& iEvent, const juce::MouseWheelDetails& iWheel)
{
    if (!validateGUI())
        return;
    mouseMove(iEvent);
    // A delta of 0.3515625 becomes -1, or 1 when isReversed is set; the flag itself is passed on
    // as well.
    const float k = (iWheel.isReversed ? -1.0f : 1.0f) / kWheelStep;
    fGUI->mouseWheelMove(k * iWheel.deltaX, k * iWheel.deltaY, iWheel.isReversed);
}

void JuceWrapEditorComponent::filesDropped(const juce::StringArray& iFiles, int iX, int iY)
{
    // filesDropped carries paths only, so the GUI learns the place of the drop from this mouse
    // move.
    updateMousePosition(iX, iY);
    std::vector<std::wstring> paths;
    for (const juce::String& file : iFiles)
        paths.push_back(utf8ToWide(file.toStdString()));
    if (validateGUI())
        fGUI->filesDropped(paths);
}

// Kind 0 is a first press, 2 a repeat while the key is held, and 1 the release sent by
// keyStateChanged. The returned value tells JUCE whether the GUI used the key; on false JUCE
// offers it elsewhere.
bool JuceWrapEditorComponent::keyPressed(const juce::KeyPress& iKey)
{
    const std::string text = keyText(iKey);
    int32_t kind = 2;
    if (fKeysDown.find(iKey.getKeyCode()) == fKeysDown.end())
    {
        // The text is remembered by key code, so the release repeats the text of the press: "A"
        // typed with Shift is released as "A" even if Shift was let go first.
        fKeysDown[iKey.getKeyCode()] = text;
        kind = 0;
    }
    return validateGUI() && fGUI->keyEvent(kind, text);
}

// JUCE reports that some key changed, not which one, so the remembered keys are searched for one
// that is no longer down. One call reports one release.
bool JuceWrapEditorComponent::keyStateChanged(bool iIsKeyDown)
{
    if (iIsKeyDown)
        return false;
    for (auto entry = fKeysDown.begin(); entry != fKeysDown.end(); ++entry)
    {
        if (fKeyDownTest(entry->first))
            continue;
        // Copied before the erase, which invalidates the entry.
        const std::string text = entry->second;
        fKeysDown.erase(entry);
        return validateGUI() && fGUI->keyEvent(1, text);
    }
    LOG_INFO("Inconsistent keyStateChanged (up without a matching down)");
    return false;
}

// From here on the host's scale replaces the system's, both in updateSize and in the scale handed
// to the GUI when it paints. updateSize applies it to the window at once.
void JuceWrapEditorComponent::setScaleFactor(float iScale)
{
    LOG_DEBUG("setScaleFactor: %f", static_cast<double>(iScale));
    fHostScale = iScale;
    fHostScaleSet = true;
    updateSize();
}
