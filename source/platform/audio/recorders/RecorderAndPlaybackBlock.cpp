/*
 * Keeps recent stereo input in a ring of 64-frame batches and plays parts of it back. Control
 * enters through drive, which runs once per stamp and either plays a batch from the ring or pulls
 * the input and, if the recording rule agrees, stores it. The result stays in fBatch, from which
 * process serves its callers. The write position fWrite is shared by recording, playback and the
 * pad: it marks the oldest frame, so offsets count from there. prepare must run before anything is
 * recorded, played or exported, because it sizes the ring and hands its addresses to the pad.
 */
#include "RecorderAndPlaybackBlock.h"

#include "AudioRecorderBlock.h"
#include "WaveImage.h"

#include "platform/audio/ConfigRecord.h"
#include "platform/audio/DriveManager.h"
#include "platform/audio/ParamBinding.h"
#include "platform/audio/dsp/AudioVizHistory.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Block
{
    namespace
    {
        // Without "size" the ring holds a second; it never holds less than two batches, since the
        // playback index is taken modulo the ring less one batch.
        constexpr double kDefaultRingMs = 1000.0;
        constexpr int32_t kMinRingBatches = 2;
        // The limit keeps byte counts within 32 bits: about 134 million frames at 6 bytes each
        // make some 805 million bytes, which still fits the int32_t size that getWaveFileData
        // reports.
        constexpr int32_t kMaxRingFrames = 0x7FFFFFFF / 16;

        // The remainder of a negative number is negative in C++, so one modulus is added: -70 in a
        // ring of 640 gives 570. The 64-bit input lets callers add positions and offsets without
        // overflow. The modulus must not be zero.
        int32_t positiveMod(int64_t iValue, int64_t iModulus)
        {
            const int64_t rest = iValue % iModulus;
            return static_cast<int32_t>(rest < 0 ? rest + iModulus : rest);
        }
    }

    // ---- the ring as a scratch pad ----

    void RecordWaveFileHelper::setup(int32_t iChannels, int32_t iSampleRate, int32_t iRingFrames, const float* iLeft,
                                     const float* iRight, const std::atomic<int32_t>* iWritePosition,
                                     const std::string& iName)
    {
        // The pad only borrows the ring and the write position, so setup has to be called again
        // whenever the ring's storage may have moved, as prepare does after resizing.
        fChannels = iChannels;
        fSampleRate = iSampleRate;
        fLeft = iLeft;
        fRight = iRight;
        fWritePosition = iWritePosition;
        fRingFrames = iRingFrames;
        const size_t floats = static_cast<size_t>(iChannels) * static_cast<size_t>(iRingFrames) +
                              kWaveHeaderBytes / sizeof(float);
        // The image buffer is kept when the ring shrinks and replaced only when it is too small,
        // so fImageFloats may exceed what the present ring needs.
        if (!fImage || floats > fImageFloats)
        {
            fImage.reset(new float[floats]());
            fImageFloats = floats;
        }
        // Header and samples share one allocation, with the samples directly behind the header, so
        // that a single pointer can hand out the finished image.
        fHeader = reinterpret_cast<uint8_t*>(fImage.get());
        fData = fImage.get() + kWaveHeaderBytes / sizeof(float);
        writeWaveHeader(fHeader, iChannels, static_cast<uint32_t>(std::max(iSampleRate, 0)));
        if (fStore)
            fStore->setNamedValue(iName, static_cast<Model::tNamedValue>(static_cast<Model::iAudioScratchPad*>(this)));
    }

    // Turns a caller's range into an offset from the oldest frame and a count. With iRelative the
    // bounds are ring positions and -1 means open; without it they already count from the oldest
    // frame, and an end of 0 means the end of the ring.
    void RecordWaveFileHelper::range(int32_t iStart, int32_t iEnd, bool iRelative, int32_t& oOffset,
                                     int32_t& oCount) const
    {
        const int64_t n = fRingFrames;
        const int64_t w = fWritePosition != nullptr ? fWritePosition->load() : 0;
        int64_t offset = 0;
        int64_t count = n;
        if (iRelative)
        {
            // The oldest frame sits at the write position, so the distance from there is the
            // offset. In a ring of 640 with w = 128, a start of 64 gives 576; with an open end 64
            // frames remain, which are positions 64 to 127, the newest ones.
            offset = iStart == -1 ? 0 : positiveMod(iStart - w, n);
            const int64_t from = iStart != -1 ? iStart : (w + 1) % n;
            if (iEnd != -1)
                count = iEnd - from + (iEnd < from ? n : 0);
            else
                count = n - offset;
        }
        else if (iStart == 0 && iEnd == 0)
            count = n;
        else
        {
            // A start of 128 with an end of 0 in a ring of 640 gives 512 frames. An end before the
            // start gives a negative count, which the clamp below turns into an empty range.
            const int64_t end = iStart != 0 && iEnd == 0 ? n : iEnd;
            count = end - iStart;
            offset = positiveMod(iStart, n);
        }
        // A count outside the ring would copy past the image.
        oOffset = static_cast<int32_t>(offset);
        // A count of 0 is a valid result: getWaveFileData answers it with null.
        oCount = static_cast<int32_t>(std::clamp<int64_t>(count, 0, n));
    }

    // Takes an offset from the oldest frame, not a ring index. Both channels must be at or below
    // the silence level, so a sound on one side alone stops the trimming.
    bool RecordWaveFileHelper::silentAt(int32_t iOffset) const
    {
        const int32_t index = positiveMod(static_cast<int64_t>(fWritePosition->load()) + iOffset, fRingFrames);
        return std::fabs(fLeft[index]) <= kRecorderSilenceLevel && std::fabs(fRight[index]) <= kRecorderSilenceLevel;
    }

    // Copies the range out of the ring in time order, then encodes it in place. A non-null result
    // keeps the pad busy until the same pointer goes to releaseWaveFileData; until then further
    // calls return null with a size of 0.
    const uint8_t* RecordWaveFileHelper::getWaveFileData(int32_t& oByteSize, float iFadeSeconds, float iGain,
                                                         int32_t iStart, int32_t iEnd, bool iRelative, bool iTrim)
    {
        oByteSize = 0;
        // The busy flag is tested last because the exchange also takes it: a refusal for lack of a
        // ring must not leave it set.
        if (fRingFrames <= 0 || fHeader == nullptr || fBusy.exchange(true))
            return nullptr;
        int32_t offset = 0;
        int32_t count = 0;
        range(iStart, iEnd, iRelative, offset, count);
        if (iTrim)
        {
            // The offset moves up as the count goes down, so the end of the range stays put. A
            // wholly silent range reaches a count of 0 here, and the second loop then does not
            // run.
            while (count > 0 && silentAt(offset))
            {
                ++offset;
                --count;
            }
            while (count > 0 && silentAt(offset + count - 1))
                --count;
        }
        if (count <= 0)
        {
            // No pointer goes out on this path, so no release will follow; the flag has to be
            // given back here or each later request would be refused.
            fBusy.store(false);
            return nullptr;
        }
        const int64_t first = static_cast<int64_t>(fWritePosition->load()) + offset;
        for (int32_t frame = 0; frame < count; ++frame)
        {
            // Wraps frame by frame, since a range may run over the end of the ring: in a ring of
            // 640, position 639 is followed by 0.
            const int32_t index = positiveMod(first + frame, fRingFrames);
            fData[2 * frame] = fLeft[index];
            fData[2 * frame + 1] = fRight[index];
        }
        // Six bytes are one stereo frame of two 24-bit samples.
        const uint32_t dataBytes = static_cast<uint32_t>(count) * 6u;
        setWaveDataSize(fHeader, dataBytes);
        // Seconds become frames: 0.01 s at 48000 Hz is 480. A negative fade counts as none.
        const int64_t fade = static_cast<int64_t>(std::trunc(static_cast<double>(iFadeSeconds) * fSampleRate));
        // Source and target are the same memory. A sample shrinks from 4 bytes to 3, so the result
        // fits, but the floats are lost; the next request copies them from the ring again.
        encodeWaveSamples(fData, static_cast<int64_t>(count) * 2, reinterpret_cast<uint8_t*>(fData),
                          std::max<int64_t>(fade, 0), iGain);
        oByteSize = static_cast<int32_t>(dataBytes + 44u);
        return fHeader;
    }

    void RecordWaveFileHelper::releaseWaveFileData(const uint8_t* iImage)
    {
        // Null or a pointer other than the one handed out leaves the flag alone, so a stray
        // release cannot free an image still in use.
        if (iImage != nullptr && iImage == fHeader)
            fBusy.store(false);
    }

    // Reads the ring directly and leaves the image buffer alone, so it also works while an image
    // is handed out. Peaks are appended to ioPeaks, which is not cleared first.
    void RecordWaveFileHelper::getPeaks(int32_t iStart, int32_t iEnd, bool iRelative, int32_t iNumPoints,
                                        std::vector<float>& ioPeaks)
    {
        if (fRingFrames <= 0 || iNumPoints <= 0 || fLeft == nullptr)
            return;
        int32_t offset = 0;
        int32_t count = 0;
        range(iStart, iEnd, iRelative, offset, count);
        // The step may be fractional, and the tally carries the remainder into the next point: 10
        // frames for 4 points give a step of 2.5 and groups of 3, 2, 3 and 2 frames.
        const float step = static_cast<float>(count) / static_cast<float>(iNumPoints);
        const int64_t first = static_cast<int64_t>(fWritePosition->load()) + offset;
        float largest = 0.0f;
        float tally = 0.0f;
        for (int32_t frame = 0; frame < count; ++frame)
        {
            const int32_t index = positiveMod(first + frame, fRingFrames);
            // Stereo is averaged before the peak is taken, so opposite samples such as 0.5 and
            // -0.5 show as 0.
            const float value = fChannels < 2 ? fLeft[index] : (fLeft[index] + fRight[index]) * 0.5f;
            largest = std::max(largest, std::fabs(value));
            tally += 1.0f;
            if (tally >= step)
            {
                ioPeaks.push_back(largest);
                largest = 0.0f;
                tally -= step;
            }
        }
        // The size compared includes peaks the vector held on entry. One zero at most is added,
        // which covers a last point that rounding in the tally kept from being reached.
        if (ioPeaks.size() != static_cast<size_t>(iNumPoints))
            ioPeaks.push_back(0.0f);
    }

    // ---- the block ----

    cAudioRecorderAndPlaybackBlock::cAudioRecorderAndPlaybackBlock(const cBlockConstructArgs& iArgs) : abcBlock(iArgs)
    {
        // The pad publishes itself only if it has a store, so this must be set before prepare
        // calls setup.
        fStore = fArgs.fModel;
        const Model::tStore& store = fArgs.fModel;
        const std::string& prefix = fArgs.fParamPrefix;

        const cConfigRecord config(fArgs.fConfig);
        for (int cell = 0; cell < config.size();)
        {
            const std::string key = config.text(cell);
            // The number of cells that belong to a key. The walk needs it to step over the values,
            // so a new key must be given its count here as well as a branch below.
            const int values = key == "size" || key == "delay" || key == "enablewaveexport" ? 1
                               : key == "audiovizconf" || key == "audiomarkerconf"       ? 2
                                                                                          : 0;
            if (values == 0)
            {
                ++cell;
                continue;
            }
            // A key at the end of the record without all its values ends the reading; the settings
            // read so far stay.
            if (cell + values >= config.size())
                break;
            if (key == "size")
                fSizeMs = std::strtod(config.text(cell + 1).c_str(), nullptr);
            else if (key == "delay")
                fDelayMs = config.number(cell + 1);
            else if (key == "enablewaveexport")
                fWaveExport = config.number(cell + 1) != 0;
            else
            {
                // At least one point, because the window is divided by it below: 2000 ms over 100
                // points makes 20 ms per point.
                const int32_t points = std::max(config.number(cell + 1), 1);
                const int32_t windowMs = config.number(cell + 2);
                auto history = std::make_unique<cAudioVizHistory>();
                history->init(fArgs, points, static_cast<float>(windowMs) / static_cast<float>(points),
                              std::to_string(fHistories.size() + 1), cAudioVizHistory::eMode_Magnitude);
                // A marker history holds write positions, pushed at a later recording's point boundary.
                history->fFrozen = key == "audiomarkerconf";
                fHistories.push_back(std::move(history));
            }
            cell += values + 1;
        }

        bindParam(fPlayOffset, fArgs, "PlayOffset", 0.5f);
        bindParam(fPlayLengthMs, fArgs, "PlayLengthMs", 300.0f);
        bindOutputParam(fPlayCurrPos, fArgs, "PlayCurrPos", 0.0f, true);
        bindOutputParam(fSyncRecToHostPlay, fArgs, "SyncRecToHostPlay", 0.0f, true);
        bindOutputParam(fManualRecMode, fArgs, "ManualRecMode", 0.0f, false);
        bindOutputParam(fManualRecActive, fArgs, "ManualRecActive", 0.0f, false);
        // Names without the prefix are shared through the store; those with it belong to this
        // block's own parameters.
        fHostIsPlayingId = Model::findOrCreateFloat(store, "HostIsPlaying", 0.0f, false);
        fPlayTrigId = Model::findOrCreateFloat(store, prefix + "PlayTrig", 0.0f, false);
        fTimeStampId = Model::findOrCreateFloat(store, "TimeStamp", 0.0f, false);
        fClearRecTrigId = Model::findOrCreateFloat(store, prefix + "ClearRecTrig", 0.0f, false);
        fPlayingId = Model::findOrCreateFloat(store, prefix + "Playing", 0.0f, false);
        if (fArgs.fDriveManager)
            fDriveId = fArgs.fDriveManager->registerBlock(this, 40, 40);
        fPortManager->registerPort(&fInputSlot, "in", 0, 2);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, 2);

        // Listening starts last, when the ids that objectChanged compares against are known.
        fListeners.add(store, fArgs.fObserverHandle, fPlayTrigId, 0, this);
        fListeners.add(store, fArgs.fObserverHandle, fClearRecTrigId, 1, this);
        fListeners.add(store, fArgs.fObserverHandle, fPlayingId, 2, this);
    }

    cAudioRecorderAndPlaybackBlock::~cAudioRecorderAndPlaybackBlock()
    {
        // Notifications stop first, so that no parameter change starts a playback while the rest
        // is taken down.
        fListeners.clear();
        // Neither the engine nor the GUI may reach the block once it is gone.
        if (fArgs.fDriveManager && fDriveId >= 0)
            fArgs.fDriveManager->unregisterBlock(fDriveId);
        if (fWaveExport)
            withdrawScratchPad(fArgs, fName, this);
    }

    void cAudioRecorderAndPlaybackBlock::prepare(float iSampleRate)
    {
        const int32_t rate = truncToInt32(iSampleRate);
        fRate = rate;
        const double frames = std::trunc(fSizeMs * 0.001 * static_cast<double>(iSampleRate));
        // Rounds up to whole batches: 1000 ms at 44100 Hz are 44100 frames, which become 690
        // batches or 44160 frames. Clamping before the conversion keeps a negative or huge size
        // from overflowing.
        const int64_t batches = (63 + static_cast<int64_t>(std::clamp(frames, 0.0, double(kMaxRingFrames)))) / 64;
        fRingBatches = static_cast<int32_t>(std::max<int64_t>(batches, kMinRingBatches));
        fRingFrames = fRingBatches * kBatchFrames;
        fDelayFrames = std::max(truncToInt32(static_cast<double>(fDelayMs) / 1000.0 * iSampleRate), 0);
        for (std::vector<float>& ring : fRing)
            ring.resize(static_cast<size_t>(fRingFrames), 0.0f);
        // The write position stays a multiple of the batch size below the ring's length, which
        // lets drive copy a whole batch without a wrap. After the ring has shrunk it may lie
        // outside, so it goes back to 0.
        if (fWrite.load() >= fRingFrames)
            fWrite.store(0);
        // A playback under way ends here: its counters restart.
        fPlayBatch = -1;
        fPlayBatchesLeft = 0;
        fFadeInLeft = fFadeOutLeft = 0;
        fBatch.fGain = 0.0f;
        fPlayLengthBatches = truncToInt32(static_cast<double>(rate / 64) * (fPlayLengthMs.get() / 1000.0));
        // 0.015625 is 1/64, so both fades are rounded up to whole batches: at 48000 Hz, 5 ms are
        // 240 frames and become 256, and 35 ms are 1680 and become 1728. The result is at least
        // one batch for rates from 0 up, which the divisions below rely on.
        fFadeInLength = truncToInt32((iSampleRate * 0.005 + 64.0) * 0.015625) * 64;
        fFadeOutLength = truncToInt32((iSampleRate * 0.035 + 64.0) * 0.015625) * 64;
        fFadeInStep = 1.0f / static_cast<float>(fFadeInLength);
        fFadeOutStep = 1.0f / static_cast<float>(fFadeOutLength);
        fBatch.clear();
        // Comes after the resize, which may have moved the ring's storage.
        if (fWaveExport)
            setup(2, rate, fRingFrames, fRing[0].data(), fRing[1].data(), &fWrite, fName);
        for (const auto& history : fHistories)
            history->fFramesPerPoint = history->framesPerPoint(iSampleRate);
    }

    // Manual mode 1 follows ManualRecActive, and other values except 0 switch recording off. In
    // mode 0 the host's play state decides if the sync is on, otherwise the input's gain. That
    // gain is why drive pulls the input before asking.
    bool cAudioRecorderAndPlaybackBlock::recordingRule()
    {
        const float manualMode = fManualRecMode.get();
        if (manualMode == 1.0f)
            return fManualRecActive.get() == 1.0f;
        if (manualMode != 0.0f)
            return false;
        if (fSyncRecToHostPlay.get() != 0.0f)
            return value(fHostIsPlayingId) != 0.0f;
        return fBatch.fGain != 0.0f;
    }

    int32_t cAudioRecorderAndPlaybackBlock::playReadIndex() const
    {
        // With no delay, batch 0 starts at the oldest frame. The modulus is one batch short of the
        // ring so that 64 frames can be read from any index, even when the delay is no multiple of
        // 64: in a ring of 640 the highest index is 575, and the read ends at 638.
        const int64_t index = static_cast<int64_t>(fPlayBatch) * kBatchFrames - fDelayFrames + fWrite.load();
        return positiveMod(index, fRingFrames - kBatchFrames);
    }

    void cAudioRecorderAndPlaybackBlock::drive(uint32_t iStamp)
    {
        // Both the drive manager and process may arrive with the same stamp; a second pass would
        // record the batch twice or skip ahead in the playback. fLastStamp is wider than a stamp,
        // so its initial -1 matches none.
        if (static_cast<int64_t>(iStamp) == fLastStamp || fRingFrames == 0)
            return;
        fLastStamp = iStamp;
        // Playback replaces recording for this batch: the input is not pulled and fWrite stands
        // still, which keeps the playback's reference point fixed.
        if (fPlayBatch >= 0)
        {
            drivePlayback(iStamp);
            return;
        }
        fBatch.fStamp = static_cast<int32_t>(iStamp);
        pullInto(fInput, fBatch);
        fRecordingNow = recordingRule();
        if (fRecordingNow)
        {
            const int32_t at = fWrite.load();
            for (int channel = 0; channel < 2; ++channel)
            {
                float* ring = fRing[channel].data() + at;
                // Recording by hand or with the host goes on through silence. A gain of 0 marks
                // the batch as silent whatever its samples hold, so zeros are written to keep the
                // timing.
                if (fBatch.fGain == 0.0f)
                    std::memset(ring, 0, kBatchFrames * sizeof(float));
                else
                    copyFloats(kBatchFrames, ring, fBatch.fChannels[channel]);
            }
            const int32_t next = at + kBatchFrames;
            // Moved on only after both channels are written. In a ring of 640, 576 + 64 reaches
            // the end and becomes 0.
            fWrite.store(next >= fRingFrames ? 0 : next);
            for (const auto& history : fHistories)
                history->processBatch(fBatch);
            // Input being recorded is not passed on: process sees the zero gain and reports
            // silence. The histories need the real gain, so they run first.
            fBatch.fGain = 0.0f;
        }
        else
        {
            // True just for the first batch after a recording, so the marker histories get the
            // place where it stopped. Playback returns before fRecordedBefore is updated, so a
            // recording cut off by a playback is still noticed afterwards.
            if (fRecordedBefore)
                for (const auto& history : fHistories)
                    if (history->fFrozen)
                        history->fPushValue = static_cast<float>(fWrite.load());
            // A recording (or a playback's end) left the output switched off; the input that
            // passes through again must reach it.
            if (fBatch.fGain != 0.0f)
                activateConnection(fOutput, iStamp);
        }
        fRecordedBefore = fRecordingNow;
    }

    void cAudioRecorderAndPlaybackBlock::drivePlayback(uint32_t iStamp)
    {
        const int32_t from = playReadIndex();
        for (int channel = 0; channel < 2; ++channel)
            copyFloats(kBatchFrames, fBatch.fChannels[channel], fRing[channel].data() + from);
        if (fFirstPlayBatch)
        {
            fFirstPlayBatch = false;
            fFadeInLeft = fFadeInLength;
            fFadeInGain = 0.0f;
        }
        // The ramp is linear across batches: with a length of 256 the first batch rises from 0 to
        // 63/256 and the next starts at 0.25.
        if (fFadeInLeft > 0)
        {
            for (int channel = 0; channel < 2; ++channel)
                for (int k = 0; k < kBatchFrames; ++k)
                    fBatch.fChannels[channel][k] *= fFadeInGain + static_cast<float>(k) * fFadeInStep;
            fFadeInGain += kBatchFrames * fFadeInStep;
            fFadeInLeft -= kBatchFrames;
        }
        // Starts the fade-out once the batches left fit into it, so that both end together: 1728
        // frames begin with 27 batches to go. The test for 0 keeps a running fade from starting
        // over.
        if (fFadeOutLeft == 0 && static_cast<int64_t>(fFadeOutLength) >= static_cast<int64_t>(fPlayBatchesLeft) * 64)
        {
            fFadeOutLeft = fFadeOutLength;
            fFadeOutGain = 1.0f;
        }
        if (fFadeOutLeft > 0)
        {
            for (int channel = 0; channel < 2; ++channel)
                for (int k = 0; k < kBatchFrames; ++k)
                    fBatch.fChannels[channel][k] *= fFadeOutGain - static_cast<float>(k) * fFadeOutStep;
            fFadeOutGain -= kBatchFrames * fFadeOutStep;
            fFadeOutLeft -= kBatchFrames;
        }
        fPlayBatch = (fPlayBatch + 1) % fRingBatches;
        // At or below 0: a playback of no length ends after one batch instead of never.
        if (--fPlayBatchesLeft <= 0)
        {
            fPlayBatch = -1;
            // fPlayBatch is already -1 here, and if the change comes back through objectChanged,
            // the value 0 only stops the playback again.
            fArgs.fModel->setFloat(fPlayingId, 0.0f);
        }
        else
            fPlayCurrPos.set(static_cast<float>(fPlayBatch) / static_cast<float>(fRingBatches));
        // Repeated for each batch played, since the input, which may be silent, does not wake the
        // output during playback.
        activateConnection(fOutput, iStamp);
        fBatch.fGain = 1.0f;
        fBatch.fFlag = false;
    }

    // Further calls with the same stamp get the same batch, as drive then returns at once and
    // fBatch is unchanged.
    void cAudioRecorderAndPlaybackBlock::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        drive(static_cast<uint32_t>(ioBatch.fStamp));
        ioBatch.fFlag = fBatch.fFlag;
        // The samples are left as they are; the gain of 0 alone marks them as silent.
        if (fBatch.fGain == 0.0f)
        {
            ioBatch.fGain = 0.0f;
            return;
        }
        const int32_t common = std::min(ioBatch.fNumChannels, fBatch.fNumChannels);
        for (int32_t channel = 0; channel < common; ++channel)
            copyFloats(kBatchFrames, ioBatch.fChannels[channel], fBatch.fChannels[channel]);
        // Channels beyond the block's two get zeros, so a wider buffer carries no leftover
        // samples.
        for (int32_t channel = common; channel < ioBatch.fNumChannels; ++channel)
            std::memset(ioBatch.fChannels[channel], 0, kBatchFrames * sizeof(float));
        ioBatch.fGain = fBatch.fGain;
    }

    // The offset is a fraction of the ring counted from the oldest frame: 0.5 of 690 batches
    // starts at batch 345, and 1.0 wraps to 0. Called during a playback, it starts over from
    // there.
    void cAudioRecorderAndPlaybackBlock::startPlayback()
    {
        // Before prepare the ring has no batches, and the modulus below would be zero.
        if (fRingBatches <= 0)
            return;
        // Any offset lands inside the ring; a negative batch would read as "not playing".
        fPlayBatch = positiveMod(truncToInt32(fPlayOffset.get() * static_cast<float>(fRingBatches)), fRingBatches);
        // Whole batches per second times the length, cut down: 300 ms at 44100 Hz are 689 * 0.3,
        // so 206 batches.
        fPlayBatchesLeft =
            truncToInt32(static_cast<double>(std::max(fRate, 0) / 64) * (fPlayLengthMs.get() / 1000.0));
        // Drops ramps left from an interrupted playback; the flag then makes drivePlayback set up
        // a new fade-in.
        fFadeInLeft = fFadeOutLeft = 0;
        fFirstPlayBatch = true;
    }

    void cAudioRecorderAndPlaybackBlock::clearRing()
    {
        fWrite.store(0);
        for (std::vector<float>& ring : fRing)
            std::fill(ring.begin(), ring.end(), 0.0f);
        // Resets the trigger so that it can fire again. objectChanged ignores the value 0, so this
        // does not clear a second time.
        fArgs.fModel->setFloat(fClearRecTrigId, 0.0f);
        for (const auto& history : fHistories)
        {
            // As many zeros as the history has points push out what it showed before.
            for (int32_t point = 0; point < history->fPointCount; ++point)
                history->fHistory.push(0.0f);
            history->fTick += 1;
            history->set(static_cast<float>(history->fTick));
        }
    }

    void cAudioRecorderAndPlaybackBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        // A change of PlayTrig starts playback whatever its value, while Playing starts it at 1
        // and otherwise stops it at once, without a fade-out.
        if (iId == fPlayTrigId)
            startPlayback();
        else if (iId == fPlayingId)
        {
            if (value(fPlayingId) == 1.0f)
                startPlayback();
            else
                fPlayBatch = -1;
        }
        else if (iId == fClearRecTrigId && value(fClearRecTrigId) != 0.0f)
            clearRing();
    }

    std::shared_ptr<iBlock>& createAudioRecorderAndPlaybackBlock(std::shared_ptr<iBlock>& oBlock,
                                                                 const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createAudioRecorderAndPlaybackBlock");
        // The block exists but has no ring until prepare runs; until then drive returns at once
        // and startPlayback does nothing.
        oBlock = std::make_shared<cAudioRecorderAndPlaybackBlock>(iArgs);
        return oBlock;
    }
}
