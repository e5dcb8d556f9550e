/*
 * Replaces the real plug and its GUI with fakes that do no audio work and write down the calls
 * they get. A test hands shared records to cFakePlug, which passes the GUI record on to each
 * cFakeGUI it creates; the test then reads the records, which outlive both objects. Data also
 * flows the other way: the dirty area in the GUI record and the state in the plug record are
 * handed back to the caller. Size, zoom and retina are public fields of the plug and must be set
 * before the editor is created, because the GUI builds its buffer once, in its constructor.
 */
#pragma once
// A plug and GUI that record what the filter and the editor tell them. The GUI's buffer is a known
// pattern, so painted pixels can be checked.

#include "platform/PlugWrap/JUCE/iGUI.h"
#include "platform/PlugWrap/JUCE/iPlug.h"
#include "tavrin/BusLayout.h"

#include <cstdio>

#include <memory>
#include <string>
#include <vector>

namespace QVR::Test
{
    // 0xAARRGGBB of buffer pixel (x, y): opaque, red from x, green from y, blue fixed.
    inline uint32_t patternPixel(int iX, int iY)
    {
        // Pixel (17, 9) has red 119 and green 45, so 0xFF772D40. Red wraps after x = 36 and green
        // after y = 51. Neighbours differ by at least 5 in one channel, so a picture shifted by
        // one pixel is told apart even with a tolerance of 3.
        return 0xFF000000u | (static_cast<uint32_t>((iX * 7) & 0xFF) << 16) |
               (static_cast<uint32_t>((iY * 5) & 0xFF) << 8) | 0x40u;
    }

    // Written from both sides: the GUI adds events, size and the OpenGL flag, the test sets the
    // dirty area.
    struct cGUIRecord
    {
        std::vector<std::string> fEvents;
        int32_t fWidth = 0, fHeight = 0;
        bool fOpenGLEnabled = false;
        // Tells "OpenGL is off" from "never told", which fOpenGLEnabled alone cannot, as it starts
        // out false.
        bool fOpenGLTold = false;
        // The buffer area each paint reports changed, in buffer pixels; the whole buffer while the
        // width is 0.
        int32_t fDirtyX = 0, fDirtyY = 0, fDirtyWidth = 0, fDirtyHeight = 0;
    };

    class cFakeGUI : public PlugWrap::iGUI
    {
    public:
        // Width and height are in GUI units. A retina buffer doubles both, so 200 x 100 becomes
        // 400 x 200, and the pattern runs over buffer pixels, not GUI units.
        cFakeGUI(std::shared_ptr<cGUIRecord> iRecord, int32_t iWidth, int32_t iHeight, bool iRetina)
            : fRecord(std::move(iRecord)), fRetina(iRetina)
        {
            const int factor = iRetina ? 2 : 1;
            fBufferWidth = iWidth * factor;
            fBufferHeight = iHeight * factor;
            fBuffer.resize(static_cast<size_t>(fBufferWidth * fBufferHeight));
            for (int y = 0; y < fBufferHeight; ++y)
                for (int x = 0; x < fBufferWidth; ++x)
                    fBuffer[static_cast<size_t>(y * fBufferWidth + x)] = patternPixel(x, y);
        }
        void mouseMove(float iX, float iY) override { add("move " + num(iX) + " " + num(iY)); }
        void mouseDown(int32_t iButton) override { add("down " + std::to_string(iButton)); }
        void mouseUp(int32_t iButton) override { add("up " + std::to_string(iButton)); }
        void mouseWheelMove(float iX, float iY, bool iReversed) override
        {
            add("wheel " + num(iX) + " " + num(iY) + (iReversed ? " reversed" : ""));
        }
        // Returns true for any key, so the caller sees each one as handled.
        bool keyEvent(int32_t iKind, const std::string& iKey) override
        {
            add("key " + std::to_string(iKind) + " " + iKey);
            return true;
        }
        void paint(int32_t, int32_t, int32_t, int32_t, std::vector<PlugWrap::PixelRefRect>& oDirtyRects, float,
                   bool& oRetina) override
        {
            PlugWrap::PixelRefRect rect;
            rect.fWidth = fBufferWidth;
            rect.fHeight = fBufferHeight;
            // Only the width decides whether the record's area replaces the whole buffer. The area
            // is not clipped, so a test must keep it within the buffer.
            if (fRecord->fDirtyWidth > 0)
            {
                rect.fX = fRecord->fDirtyX;
                rect.fY = fRecord->fDirtyY;
                rect.fWidth = fRecord->fDirtyWidth;
                rect.fHeight = fRecord->fDirtyHeight;
            }
            // The stride is that of the full buffer, since the rectangle is a window into it. For
            // an area at (39, 20) in a buffer 200 wide, fPixels starts at element 20 * 200 + 39 =
            // 4039 and rows are 800 bytes apart. The pointer is valid only while this GUI lives.
            rect.fRowStrideBytes = 4 * fBufferWidth;
            rect.fPixels = fBuffer.data() + rect.fY * fBufferWidth + rect.fX;
            oDirtyRects.push_back(rect);
            // The caller learns of a retina buffer only through a paint, which is why tests paint
            // once before they compare pixels.
            oRetina = fRetina;
        }
        void filesDropped(const std::vector<std::wstring>& iPaths) override
        {
            add("drop " + std::to_string(iPaths.size()));
        }
        void textEditorResult(const std::wstring& iText, bool iFinished) override
        {
            // Narrows character by character, so only ASCII text survives. Empty text is recorded
            // as "text " with its trailing space.
            add("text " + std::string(iText.begin(), iText.end()) + (iFinished ? " finished" : ""));
        }
        void setSize(int32_t iWidth, int32_t iHeight) override
        {
            // Only noted down; the buffer keeps the size it got in the constructor.
            fRecord->fWidth = iWidth;
            fRecord->fHeight = iHeight;
        }
        void setOpenGLEnabled(bool iEnabled) override
        {
            fRecord->fOpenGLEnabled = iEnabled;
            fRecord->fOpenGLTold = true;
        }

    private:
        static std::string num(float iValue)
        {
            char text[32];
            // %g drops trailing zeros, so 20.0f reads "20", and it keeps the sign of a negative
            // zero as "-0".
            std::snprintf(text, sizeof(text), "%g", static_cast<double>(iValue));
            return text;
        }
        void add(const std::string& iEvent) { fRecord->fEvents.push_back(iEvent); }

        std::shared_ptr<cGUIRecord> fRecord;
        bool fRetina;
        int fBufferWidth = 0, fBufferHeight = 0;
        std::vector<uint32_t> fBuffer;
    };

    struct cPlugRecord
    {
        std::vector<PlugWrap::cMidiEvent> fEvents;
        int32_t fProcessCalls = 0;
        // -1 means prepare has not been called; 0 would be a possible channel count.
        int32_t fNumInputs = -1, fNumOutputs = -1;
        std::vector<std::string> fTransport;  // "playing ppq jumped"
        // Serves both ways: setState stores here and getState hands it out, so a test can also
        // fill it beforehand.
        PlugWrap::tPlugState fState;
        int32_t fSetStateCalls = 0;
        std::vector<std::pair<int32_t, float>> fSetParams;
    };

    struct cFakeParam
    {
        std::string fName;
        float fDefault;
        int32_t fSteps;
    };

    class cFakePlug : public PlugWrap::iPlug
    {
    public:
        // The plug record is needed, as the methods use it without a check. The GUI record may be
        // left out, and then hasEditor answers false.
        explicit cFakePlug(std::shared_ptr<cPlugRecord> iRecord, std::shared_ptr<cGUIRecord> iGUIRecord = nullptr)
            : fRecord(std::move(iRecord)), fGUIRecord(std::move(iGUIRecord))
        {
        }
        bool hasEditor() override { return fGUIRecord != nullptr; }
        PlugWrap::iGUI* createEditor(PlugWrap::iHostGUI*) override
        {
            // Makes a new GUI per call, all sharing one record. The zoom is not passed on, so the
            // buffer stays in unzoomed GUI units.
            return new cFakeGUI(fGUIRecord, fWidth, fHeight, fRetina);
        }
        int32_t getWidth() override { return fWidth; }
        int32_t getHeight() override { return fHeight; }
        float getZoom() override { return fZoom; }
        float getIdleRate() override { return 30.0f; }
        int32_t getParamCount() override { return static_cast<int32_t>(fParams.size()); }
        // The index must lie within fParams. The pointer holds only until that vector or the name
        // changes.
        const char* getParamName(int32_t iIndex) override { return fParams[static_cast<size_t>(iIndex)].fName.c_str(); }
        float getParamDefault(int32_t iIndex) override { return fParams[static_cast<size_t>(iIndex)].fDefault; }
        int32_t getParamNumSteps(int32_t iIndex) override { return fParams[static_cast<size_t>(iIndex)].fSteps; }
        int32_t getLatencySamples(float) override { return fLatency; }
        bool isUsingLegacyAutomationParamIds() override { return false; }
        float getParam(int32_t) override { return 0.0f; }
        std::string getParamAsText(int32_t iIndex, float iValue) override
        {
            // Cuts the six decimals of to_string to four characters without rounding: 0.25 gives
            // "0.25", 0.999 gives "0.99".
            return fParams[static_cast<size_t>(iIndex)].fName + "=" + std::to_string(iValue).substr(0, 4);
        }
        // Recorded only; getParam goes on returning 0.
        void setParam(int32_t iIndex, float iValue) override { fRecord->fSetParams.emplace_back(iIndex, iValue); }
        void prepare(int32_t iNumInputs, int32_t iNumOutputs, float, int32_t, bool) override
        {
            fRecord->fNumInputs = iNumInputs;
            fRecord->fNumOutputs = iNumOutputs;
        }
        void updateTransport(float, int32_t, int32_t, bool iIsPlaying, double iPpq, bool iJumped) override
        {
            fRecord->fTransport.push_back(std::string(iIsPlaying ? "playing " : "stopped ") + std::to_string(iPpq) +
                                          (iJumped ? " jumped" : ""));
        }
        void stopTransport() override {}
        void process(int32_t, float**, int32_t, int32_t, int32_t iNumMidiEvents,
                     const PlugWrap::cMidiEvent* iMidiEvents) override
        {
            ++fRecord->fProcessCalls;
            // Replaces the events, so only those of the last block remain, whereas fTransport
            // grows with each call. The audio buffers are left untouched.
            fRecord->fEvents.assign(iMidiEvents, iMidiEvents + iNumMidiEvents);
        }
        void getState(PlugWrap::tPlugState& ioState) override
        {
            // Entries with the same key are overwritten; others already in ioState stay.
            for (const auto& entry : fRecord->fState)
                ioState[entry.first] = entry.second;
        }
        void setState(const PlugWrap::tPlugState& iState) override
        {
            ++fRecord->fSetStateCalls;
            fRecord->fState = iState;
        }
        void idle() override {}

        std::vector<cFakeParam> fParams;
        int32_t fWidth = 200, fHeight = 100;
        float fZoom = 1.0f;
        bool fRetina = false;
        int32_t fLatency = 0;

    private:
        std::shared_ptr<cPlugRecord> fRecord;
        std::shared_ptr<cGUIRecord> fGUIRecord;
    };

    // One stereo input and one stereo output bus.
    inline std::shared_ptr<const tBusLayouts> stereoLayouts()
    {
        cBusSpec spec;
        spec.fName = "Main";
        spec.fActivatedByDefault = true;
        spec.fMinChannels = 1;
        spec.fMaxChannels = 2;
        cBusLayout layout;
        layout.fInputs = {spec};
        layout.fOutputs = {spec};
        // The totals match the one bus per direction at its maximum of two channels; the bus
        // itself also accepts mono.
        layout.fTotalInputChannels = 2;
        layout.fTotalOutputChannels = 2;
        return std::make_shared<const tBusLayouts>(tBusLayouts{layout});
    }
}
