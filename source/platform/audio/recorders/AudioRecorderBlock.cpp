/*
 * Passes audio through while recording it as stereo floats into a buffer that starts with a wave
 * header, so the same memory later serves as the finished file image. Each process call pulls the
 * input, works out from the record switch, the auto-record mode, notes, play state and silence
 * whether to start, go on or stop, and appends the batch. getWaveFileData converts the floats in
 * place and lends the buffer out until releaseWaveFileData gets the same pointer back. The two
 * atomic flags fStoring and fBusy keep storing and converting apart.
 */
#include "AudioRecorderBlock.h"

#include "platform/audio/ConfigRecord.h"
#include "platform/audio/ParamBinding.h"
#include "WaveImage.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace Block
{
    namespace
    {
        // Frames whose image still has 32-bit RIFF sizes (8 bytes a frame while recording).
        constexpr int64_t kMaxRecorderFrames = (0x7FFFFFFF - kWaveHeaderBytes) / 8;

        // Clears the storing flag however the store ends.
        struct cStoringScope
        {
            explicit cStoringScope(std::atomic<bool>& ioFlag) : fFlag(ioFlag) { fFlag.store(true); }
            ~cStoringScope() { fFlag.store(false); }
            std::atomic<bool>& fFlag;
        };
    }

    void withdrawScratchPad(const cBlockConstructArgs& iArgs, const std::string& iName, Model::iAudioScratchPad* iPad)
    {
        if (!iArgs.fModel)
            return;
        try
        {
            // Removes the entry only while it still points to this pad, so another pad registered
            // under the same name later keeps its place. The destructor calls this, and an
            // exception escaping from there would end the program, hence the empty handler.
            if (iArgs.fModel->getNamedValue(iName) == static_cast<Model::tNamedValue>(iPad))
                iArgs.fModel->setNamedValue(iName, nullptr);
        }
        catch (const std::out_of_range&)
        {
        }
    }

    cAudioRecorderBlock::cAudioRecorderBlock(const cBlockConstructArgs& iArgs) : abcBlock(iArgs)
    {
        const Model::tStore& store = fArgs.fModel;
        const std::string& prefix = fArgs.fParamPrefix;
        const int recordingId = bindOutputParam(fRecording, fArgs, "Recording", 0.0f, true);
        bindOutputParam(fBufferOverflow, fArgs, "BufferOverflow", 0.0f, true);
        fAutoRecordId = Model::findOrCreateFloat(store, prefix + "AutoRecord", 0.0f, false);
        fAutoRecordModeId = Model::findOrCreateFloat(store, prefix + "AutoRecordMode", 0.0f, false);
        fStoppedCountId = Model::findOrCreateFloat(store, prefix + "RecordingStoppedCount", 0.0f, false);

        std::string playStateName = prefix + "GlobalPlayState";
        const cConfigRecord config(fArgs.fConfig);
        for (int cell = 0; cell < config.size();)
        {
            const std::string key = config.text(cell);
            // A known key takes the next cell as its value and moves on by two; anything else is
            // skipped by one. For the cells foo, msBufferLength, 5000 the scan passes foo and then
            // reads the pair. A known key in the last cell has no value and ends the scan.
            const bool known = key == "GlobalPlayState" || key == "msBufferLength" || key == "msGateOffSilence";
            if (!known)
            {
                ++cell;
                continue;
            }
            if (cell + 1 >= config.size())
                break;
            if (key == "GlobalPlayState")
                playStateName = config.text(cell + 1);
            else if (key == "msBufferLength")
                fBufferMs = config.number(cell + 1);
            else
                fGateMs = config.number(cell + 1);
            cell += 2;
        }
        // Looked up only after the scan, since the configuration may have replaced the default
        // name.
        fPlayStateId = Model::findOrCreateFloat(store, playStateName, 0.0f, false);
        fNoteOnCountId = Model::findOrCreateFloat(store, "NoteOnCount", 0.0f, false);
        fTimeStampId = Model::findOrCreateFloat(store, "TimeStamp", 0.0f, false);

        fPortManager->registerPort(&fInputSlot, "in", 0, 2);
        fPortManager->registerPort(&fMidiInputSlot, "inMidi", 1, 0);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, 2);
        fPortManager->registerPort(&fMidiOutput, "outMidi", kFirstOutputPort + 1, 0);

        if (store)
            store->setNamedValue(fName, static_cast<Model::tNamedValue>(static_cast<Model::iAudioScratchPad*>(this)));
        fListeners.add(store, fArgs.fBindingHandle, recordingId, 0, this);
        fListeners.add(store, fArgs.fObserverHandle, fPlayStateId, 1, this);
    }

    cAudioRecorderBlock::~cAudioRecorderBlock()
    {
        // Listeners go first, so that no notification reaches a block that is being torn down.
        fListeners.clear();
        withdrawScratchPad(fArgs, fName, this);
    }

    void cAudioRecorderBlock::prepare(float iSampleRate)
    {
        fSampleRate = iSampleRate;
        // In 64 bits: a large length would overflow the product, and a negative one means none.
        const double frames = std::trunc(static_cast<double>(fBufferMs) * 0.001 * static_cast<double>(iSampleRate));
        // Clamped while still a double, since converting an out-of-range value to an integer is
        // undefined. 5000 ms at 48000 Hz gives 240000 frames.
        fCapacity = static_cast<int32_t>(std::clamp(frames, 0.0, static_cast<double>(kMaxRecorderFrames)));
        // The allocation only grows; a smaller capacity reuses it, which is why fBufferFrames is
        // kept apart from fCapacity.
        if (!fBuffer || fCapacity > fBufferFrames)
        {
            const size_t floats = static_cast<size_t>(fCapacity) * 2 + kWaveHeaderBytes / sizeof(float);
            fBuffer.reset(new float[floats]());
            fBufferFrames = fCapacity;
        }
        fHeader = reinterpret_cast<uint8_t*>(fBuffer.get());
        // Samples start right behind the header, so header and data form one contiguous image.
        fData = fBuffer.get() + kWaveHeaderBytes / sizeof(float);
        fRecordedFrames = 0;
        fSilenceLevel = kRecorderSilenceLevel;
        // The silence gate counts in frames: 500 ms at 48000 Hz is 24000.
        fGateFrames = truncToInt32(static_cast<double>(fGateMs) * (static_cast<double>(iSampleRate) * 0.001));
        writeWaveHeader(fHeader, 2, static_cast<uint32_t>(std::max(truncToInt32(iSampleRate), 0)));
    }

    void cAudioRecorderBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        const auto stamp = [this] { return static_cast<uint32_t>(truncToInt32(value(fTimeStampId))); };
        if (value(fRecording.getId()) > 0.5f)
            activate(0, stamp());
        // In mode 2 the play state alone works the record switch. Stopping also disarms
        // auto-record, so the next play doesn't record until it is armed again.
        if (iId == fPlayStateId && value(fAutoRecordId) > 0.5f && truncToInt32(value(fAutoRecordModeId)) == 2)
        {
            if (value(fPlayStateId) > 0.5f)
            {
                fRecording.set(1.0f);
                if (isTraceEnabled())
                    logPrintf(eLogLevel_Debug, "### %s: recording started. timestamp:%.0f", fName.c_str(),
                              static_cast<double>(value(fTimeStampId)));
            }
            else
            {
                fRecording.set(0.0f);
                fArgs.fModel->setFloat(fAutoRecordId, 0.0f);
            }
            activate(0, stamp());
        }
    }

    void cAudioRecorderBlock::activate(uint32_t iPort, uint32_t iStamp)
    {
        if (iPort == 0)
            activateConnection(fOutput, iStamp);
        else if (iPort == 1)
            activateConnection(fMidiOutput, iStamp);
    }

    void cAudioRecorderBlock::countStop(bool iWasRecording)
    {
        // The count rises only if the record parameter was on when the batch began, so stopping
        // something already stopped leaves it alone.
        if (iWasRecording)
            fArgs.fModel->setFloat(fStoppedCountId, static_cast<float>(++fStoppedCount));
        fRecording.set(0.0f);
    }

    void cAudioRecorderBlock::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        int32_t noteCount = 0;
        // MIDI is pulled once per stamp; a repeated call with the same stamp must not count the
        // same notes again.
        if (ioBatch.fStamp != fLastMidiStamp)
        {
            fLastMidiStamp = ioBatch.fStamp;
            if (fMidiInput.fActive && fMidiInput.fFrom != nullptr)
            {
                cMidiBatch midi;
                midi.fStamp = ioBatch.fStamp;
                fMidiInput.fFrom->processMidi(fMidiInput.fFromPort, midi);
                fMidiInput.fActive = false;
                for (int32_t k = 0; k < midi.fCount && midi.fEvents != nullptr; ++k)
                    if ((midi.fEvents[k].fStatus & 0xF0) == 0x90)
                        ++noteCount;
            }
        }
        const int32_t mode = truncToInt32(value(fAutoRecordModeId));
        // Mode 0 replaces the notes counted in this batch by the model's count, so the comparison
        // with fLastNoteCount further down looks for a rise in that value.
        if (mode == 0)
            noteCount = truncToInt32(value(fNoteOnCountId));

        // Pulled before any early return, so the audio passes through whether or not it is
        // recorded.
        pullInto(fInput, ioBatch);

        // Raised before fBusy is read, while getWaveFileData raises fBusy before it reads
        // fStoring. With the default sequentially consistent atomics at least one side sees the
        // other, so storing and converting don't overlap.
        const cStoringScope storing(fStoring);
        if (fBusy.load())
            return;

        const bool rec = value(fRecording.getId()) > 0.5f;
        const bool autoRecord = value(fAutoRecordId) > 0.5f;
        const bool playing = value(fPlayStateId) > 0.5f;
        if (ioBatch.fGain == 0.0f && rec && autoRecord && ((mode == 2 && playing) || mode == 3))
        {
            // Judged by its samples below, so the silence gate can close.
            ioBatch.fGain = 1.0f;
            ioBatch.clear();
        }

        bool start = rec;
        if (!rec && autoRecord)
        {
            // Starts on a rise: with 4 remembered, a count of 5 starts a recording. A lower count
            // is taken over, so after a drop to 0 the next note is a rise again.
            if (noteCount > fLastNoteCount)
            {
                if (isTraceEnabled())
                    logPrintf(eLogLevel_Debug, "### %s: Start auto-recording on midi input!", fName.c_str());
                fRecording.set(1.0f);
                start = true;
            }
            else if (noteCount < fLastNoteCount)
                fLastNoteCount = noteCount;
        }

        if (start != fWasRecording)
        {
            fWasRecording = start;
            if (!start)
            {
                // Remembers the count at the stop, so notes already counted don't start the next
                // recording at once.
                fLastNoteCount = noteCount;
                return;
            }
            // A new recording overwrites the previous one from the first frame, and the buffer
            // holds floats again instead of a converted image.
            fRecordedFrames.store(0);
            fConverted = false;
            fBufferOverflow.set(0.0f);
        }
        else if (!start)
            return;

        if (fConverted)
            countStop(rec);

        if (autoRecord)
        {
            // Notes keep the gate open, and so does playing in every mode but 3. Otherwise quiet
            // batches use up fGateLeft, and a loud one refills it.
            if (noteCount != 0 || (mode != 3 && playing))
                fGateLeft = fGateFrames;
            else if (ioBatch.fGain == 0.0f)
            {
                countStop(rec);
                fWasRecording = false;
            }
            else
            {
                const float* left = ioBatch.fChannels[0];
                bool loud = false;
                for (int k = 0; k < kBatchFrames && !loud; ++k)
                    loud = std::fabs(left[k]) > fSilenceLevel;
                if (loud)
                    fGateLeft = fGateFrames;
                else if (fGateLeft <= kBatchFrames)
                {
                    // fWasRecording stays set here, so the next batch sees the switch off, takes
                    // the stop path above and updates the remembered note count.
                    countStop(rec);
                    return;
                }
                else
                    fGateLeft -= kBatchFrames;
            }
        }
        store(ioBatch);
    }

    void cAudioRecorderBlock::store(const cAudioBatchBuffer& iBatch)
    {
        const int32_t recorded = fRecordedFrames.load();
        int32_t frames = kBatchFrames;
        // With 1000 frames of capacity and 900 recorded, a batch longer than 100 frames is cut to
        // 100 and the overflow is flagged. An exact fill sets the flag too, though nothing is lost
        // yet.
        if (recorded + kBatchFrames >= fCapacity)
        {
            fBufferOverflow.set(1.0f);
            frames = std::max(fCapacity - recorded, 0);
        }
        if (frames == 0 || fData == nullptr)
            return;
        float* at = fData + static_cast<size_t>(recorded) * 2;
        // A silent batch still takes up time, and the zeros must really be written because the
        // buffer may hold an earlier recording.
        if (iBatch.fGain == 0.0f || iBatch.fNumChannels < 1)
            std::memset(at, 0, static_cast<size_t>(frames) * 2 * sizeof(float));
        else
        {
            const float* left = iBatch.fChannels[0];
            // With one channel the index is 0 and the right side repeats the left; with two or
            // more it is 1.
            const float* right = iBatch.fChannels[std::min(iBatch.fNumChannels - 1, 1)];
            for (int32_t k = 0; k < frames; ++k)
            {
                at[2 * k] = left[k];
                at[2 * k + 1] = right[k];
            }
        }
        // Raised only after the samples are written, so a reader going by this count doesn't reach
        // unfinished frames.
        fRecordedFrames.store(recorded + frames);
    }

    const uint8_t* cAudioRecorderBlock::getWaveFileData(int32_t& oByteSize, float iFadeSeconds, float iGain,
                                                        int32_t iStart, int32_t iEnd, bool, bool iTrim)
    {
        oByteSize = 0;
        // Refused while an earlier image is still lent out; the caller must release that one
        // first.
        if (fRecordedFrames.load() == 0 || fBusy.load())
            return nullptr;
        fRecording.set(0.0f);
        fBusy.store(true);
        // A store that began before busy was seen ends before the buffer is converted.
        while (fStoring.load())
            std::this_thread::yield();

        // The conversion happens once per recording. Later calls return the same image, whatever
        // range, gain or fade they ask for.
        if (!fConverted)
        {
            const int32_t recorded = fRecordedFrames.load();
            // The range is clamped to what was recorded; an empty one gives no image.
            const int32_t start = std::clamp(iStart, 0, recorded) & ~1;
            const int32_t end = iEnd == 0 ? recorded : std::clamp(iEnd, 0, recorded);
            if (end <= start)
            {
                // No image goes out, so nobody would release it; the flag has to be dropped here
                // or recording would stay blocked.
                fBusy.store(false);
                return nullptr;
            }
            int32_t frames = end - start;
            const float* first = fData + static_cast<size_t>(start) * 2;
            if (iTrim)
            {
                int32_t kept = frames;
                // Drops frames from the end while both channels are at or below the silence level.
                // If nothing louder is found, the full length is kept instead of an empty file.
                while (kept > 0 && std::fabs(first[2 * (kept - 1)]) <= fSilenceLevel &&
                       std::fabs(first[2 * (kept - 1) + 1]) <= fSilenceLevel)
                    --kept;
                if (kept > 0)
                    frames = kept;
            }
            const int64_t fade = static_cast<int64_t>(std::trunc(static_cast<double>(iFadeSeconds) * fSampleRate));
            // Two channels of 3 bytes each: 48000 frames make 288000 bytes.
            setWaveDataSize(fHeader, static_cast<uint32_t>(frames) * 6u);
            // Source and target share the buffer. The target starts at or before the source and
            // needs 6 bytes where 8 are read, so front-to-back encoding doesn't overwrite samples
            // still to come. The floats are gone afterwards.
            encodeWaveSamples(first, static_cast<int64_t>(frames) * 2, reinterpret_cast<uint8_t*>(fData),
                              std::max<int64_t>(fade, 0), iGain);
            fConverted = true;
        }
        uint32_t riffSize;
        std::memcpy(&riffSize, fHeader + 4, sizeof(riffSize));
        // The RIFF size field leaves out its own 4 bytes and the 4-byte tag before it.
        oByteSize = static_cast<int32_t>(riffSize + 8);
        return fHeader;
    }

    void cAudioRecorderBlock::releaseWaveFileData(const uint8_t* iImage)
    {
        // Only the pointer that was lent out ends the loan; null or any other pointer changes
        // nothing.
        if (iImage != nullptr && iImage == fHeader)
            fBusy.store(false);
    }

    void cAudioRecorderBlock::getPeaks(int32_t iStart, int32_t iEnd, bool, int32_t iNumPoints,
                                       std::vector<float>& ioPeaks)
    {
        const int32_t recorded = fRecordedFrames.load();
        const int32_t start = std::clamp(iStart, 0, recorded);
        const int32_t end = iEnd == 0 ? recorded : std::clamp(iEnd, 0, recorded);
        if (end <= start || iNumPoints <= 0 || fData == nullptr)
            return;
        // A fractional step spreads the frames evenly: 10 frames on 4 points give 2.5, and the
        // remainder carried in count makes groups of 3, 2, 3 and 2.
        const float step = static_cast<float>(end - start) / static_cast<float>(iNumPoints);
        const size_t wanted = ioPeaks.size() + static_cast<size_t>(iNumPoints);
        float kept = 0.0f;
        float count = 0.0f;
        for (int32_t frame = start; frame < end; ++frame)
        {
            const float sample = (fData[2 * frame] + fData[2 * frame + 1]) * 0.5f;
            // Compares magnitudes but keeps the sign, so a negative peak stays negative.
            if (std::fabs(sample) >= std::fabs(kept))
                kept = sample;
            count += 1.0f;
            if (count >= step)
            {
                ioPeaks.push_back(kept);
                count -= step;
                kept = 0.0f;
            }
        }
        // Rounding in count can leave the last group open; its peak is added here.
        if (ioPeaks.size() < wanted)
            ioPeaks.push_back(kept);
    }

    std::shared_ptr<iBlock>& createAudioRecorderBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createAudioRecorderBlock");
        oBlock = std::make_shared<cAudioRecorderBlock>(iArgs);
        // The reference is to the caller's own pointer, so it is valid only as long as that
        // pointer lives.
        return oBlock;
    }
}
