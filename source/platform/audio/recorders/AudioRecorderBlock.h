#pragma once
// "cAudioRecorder": passes stereo through and, by hand ("Recording") or automatically (note-ons,
// a global play state, a silence gate), records it into a buffer of interleaved floats that the
// GUI takes as a 24-bit WAV image through the pad published under the block's name.
//
// Threads: process and objectChanged run on the render thread, the pad's methods on the GUI
// thread. The hand-over is the busy flag: the GUI sets it and waits for a store under way to end;
// while it is set nothing is stored.

#include "platform/audio/BlockBases.h"

#include "platform/common/AudioScratchPad.h"
#include "platform/common/ModelHandles.h"

#include <atomic>
#include <memory>
#include <string>

namespace Block
{
    class cAudioRecorderBlock : public abcBlock, public Model::iObserver, public Model::iAudioScratchPad
    {
    public:
        explicit cAudioRecorderBlock(const cBlockConstructArgs& iArgs);
        ~cAudioRecorderBlock() override;

        void prepare(float iSampleRate) override;
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t iPort, uint32_t iStamp) override;

        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        bool hasData() override { return fRecordedFrames > 0; }
        const uint8_t* getWaveFileData(int32_t& oByteSize, float iFadeSeconds, float iGain, int32_t iStart,
                                       int32_t iEnd, bool iRelative, bool iTrim) override;
        void releaseWaveFileData(const uint8_t* iImage) override;
        int32_t getNumFrames() override { return fRecordedFrames; }
        void getPeaks(int32_t iStart, int32_t iEnd, bool iRelative, int32_t iNumPoints,
                      std::vector<float>& ioPeaks) override;

        int32_t getCapacity() const { return fCapacity; }
        int32_t getGateFrames() const { return fGateFrames; }

    private:
        float value(int iId) const { return fArgs.fModel->getFloat(iId); }
        void countStop(bool iWasRecording);
        void store(const cAudioBatchBuffer& iBatch);

        Model::cFloatWrap fRecording;
        Model::cFloatWrap fBufferOverflow;
        int fAutoRecordId = -1;
        int fAutoRecordModeId = -1;
        int fStoppedCountId = -1;
        int fPlayStateId = -1;
        int fNoteOnCountId = -1;
        int fTimeStampId = -1;

        cConnection fInput;
        cConnection* fInputSlot = &fInput;
        cConnection fMidiInput;
        cConnection* fMidiInputSlot = &fMidiInput;
        cConnection* fOutput = nullptr;
        cConnection* fMidiOutput = nullptr;

        int32_t fStoppedCount = 0;
        float fSampleRate = 44100.0f;
        int32_t fLastMidiStamp = -1;
        int32_t fCapacity = 0;
        std::atomic<int32_t> fRecordedFrames{0};
        // The image: a header of kWaveHeaderBytes, then the frames as floats (later as 24-bit PCM).
        std::unique_ptr<float[]> fBuffer;
        int32_t fBufferFrames = 0;
        uint8_t* fHeader = nullptr;
        float* fData = nullptr;
        bool fWasRecording = false;
        std::atomic<bool> fBusy{false};
        std::atomic<bool> fStoring{false};
        bool fConverted = false;
        int32_t fLastNoteCount = 0;
        int32_t fGateLeft = 0;
        float fSilenceLevel = 0.0f;
        int32_t fGateFrames = 0;
        int32_t fBufferMs = 15000;
        int32_t fGateMs = 50;
    };

    std::shared_ptr<iBlock>& createAudioRecorderBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);

    // Withdraws a pad from the store's named values when it is still the one under the name.
    void withdrawScratchPad(const cBlockConstructArgs& iArgs, const std::string& iName, Model::iAudioScratchPad* iPad);
}
