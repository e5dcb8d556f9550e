#pragma once
// "cAudioRecorderAndPlayback": keeps the latest stretch of its stereo input in a ring (by hand,
// following the host's play state, or while the input sounds), plays a window of the ring back on
// a trigger with a short fade-in and fade-out, feeds visualisation histories of what it records,
// and optionally publishes the ring as a pad that gives trimmed WAV images of any part of it.
//
// Threads: drive, process and objectChanged run on the render thread; the pad's methods on the
// GUI thread, which reads the ring while it is written (an image taken while recording may mix
// batches from before and after a write).

#include "platform/audio/AudioBatch.h"
#include "platform/audio/BlockBases.h"

#include "platform/common/AudioScratchPad.h"
#include "platform/common/ModelHandles.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class cAudioVizHistory;

namespace Block
{
    // The ring seen as a scratch pad: ranges count from the oldest frame, or are ring positions.
    class RecordWaveFileHelper : public Model::iAudioScratchPad
    {
    public:
        RecordWaveFileHelper() = default;
        RecordWaveFileHelper(const RecordWaveFileHelper&) = delete;
        RecordWaveFileHelper& operator=(const RecordWaveFileHelper&) = delete;

        // Publishes the pad under iName; the image buffer grows with the ring.
        void setup(int32_t iChannels, int32_t iSampleRate, int32_t iRingFrames, const float* iLeft,
                   const float* iRight, const std::atomic<int32_t>* iWritePosition, const std::string& iName);

        bool hasData() override { return true; }
        const uint8_t* getWaveFileData(int32_t& oByteSize, float iFadeSeconds, float iGain, int32_t iStart,
                                       int32_t iEnd, bool iRelative, bool iTrim) override;
        void releaseWaveFileData(const uint8_t* iImage) override;
        int32_t getNumFrames() override { return fRingFrames; }
        void getPeaks(int32_t iStart, int32_t iEnd, bool iRelative, int32_t iNumPoints,
                      std::vector<float>& ioPeaks) override;

    protected:
        ~RecordWaveFileHelper() = default;

        // (offset from the oldest frame, frame count), the count within 0 .. ring frames.
        void range(int32_t iStart, int32_t iEnd, bool iRelative, int32_t& oOffset, int32_t& oCount) const;
        bool silentAt(int32_t iOffset) const;

        std::unique_ptr<float[]> fImage;
        size_t fImageFloats = 0;
        uint8_t* fHeader = nullptr;
        float* fData = nullptr;
        Model::tStore fStore;
        const float* fLeft = nullptr;
        const float* fRight = nullptr;
        const std::atomic<int32_t>* fWritePosition = nullptr;
        int32_t fRingFrames = 0;
        int32_t fSampleRate = 0;
        int32_t fChannels = 2;
        std::atomic<bool> fBusy{false};
    };

    class cAudioRecorderAndPlaybackBlock : public abcBlock, public Model::iObserver, public RecordWaveFileHelper
    {
    public:
        explicit cAudioRecorderAndPlaybackBlock(const cBlockConstructArgs& iArgs);
        ~cAudioRecorderAndPlaybackBlock() override;

        void prepare(float iSampleRate) override;
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t iStamp) override;
        // The block wakes its output itself while it plays.
        void activate(uint32_t, uint32_t) override {}

        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        int32_t getRingFrames() const { return fRingFrames; }
        int32_t getWritePosition() const { return fWrite.load(); }
        int32_t getDelayFrames() const { return fDelayFrames; }
        int32_t getDriveId() const { return fDriveId; }
        bool isPlaying() const { return fPlayBatch >= 0; }
        // The ring index the next playback batch reads from.
        int32_t playReadIndex() const;

    private:
        float value(int iId) const { return fArgs.fModel->getFloat(iId); }
        bool recordingRule();
        void startPlayback();
        void clearRing();
        void drivePlayback(uint32_t iStamp);

        std::vector<float> fRing[2];
        std::atomic<int32_t> fWrite{0};
        int32_t fRingFrames = 0;
        int32_t fRingBatches = 0;
        int32_t fDelayFrames = 0;
        int32_t fPlayBatch = -1;
        int32_t fPlayBatchesLeft = 0;
        int32_t fPlayLengthBatches = 0;
        int32_t fFadeInLength = 0;
        float fFadeInStep = 0.0f;
        float fFadeInGain = 0.0f;
        int32_t fFadeInLeft = 0;
        int32_t fFadeOutLength = 0;
        float fFadeOutStep = 0.0f;
        float fFadeOutGain = 0.0f;
        int32_t fFadeOutLeft = 0;
        bool fFirstPlayBatch = false;
        cAudioBatchBuffer fBatch{2};
        int64_t fLastStamp = -1;
        bool fRecordingNow = false;
        bool fRecordedBefore = false;
        bool fWaveExport = false;
        std::vector<std::unique_ptr<cAudioVizHistory>> fHistories;
        int32_t fDriveId = -1;
        int32_t fRate = 44100;

        double fSizeMs = 1000.0;
        int32_t fDelayMs = 0;

        cConnection fInput;
        cConnection* fInputSlot = &fInput;
        cConnection* fOutput = nullptr;

        Model::cFloatWrap fPlayOffset;
        Model::cFloatWrap fPlayLengthMs;
        Model::cFloatWrap fPlayCurrPos;
        Model::cFloatWrap fSyncRecToHostPlay;
        Model::cFloatWrap fManualRecMode;
        Model::cFloatWrap fManualRecActive;
        int fHostIsPlayingId = -1;
        int fPlayTrigId = -1;
        int fTimeStampId = -1;
        int fClearRecTrigId = -1;
        int fPlayingId = -1;
    };

    std::shared_ptr<iBlock>& createAudioRecorderAndPlaybackBlock(std::shared_ptr<iBlock>& oBlock,
                                                                 const cBlockConstructArgs& iArgs);
}
