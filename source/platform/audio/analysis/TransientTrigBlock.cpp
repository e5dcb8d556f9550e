/*
 * Turns audio batches of 64 frames into delayed audio and MIDI notes at detected attacks. The pull
 * calls and the drive tick all enter processBatch, which runs at most once per stamp and leaves
 * its results in fInputBuffer and fMidiList. Within a batch the order matters: detect measures the
 * level and builds a pending event, middleProcessing revises an event half way through its delay
 * line, displayPoint turns the event kinds into their final state, and eventsOut sends the event
 * that leaves the line and stores the new one. The event, stamp, peak and ratio lines share one
 * delay, so an index has to mean the same batch in each. prepare must have sized the lines first;
 * until then a batch yields silence.
 */
#include "TransientTrigBlock.h"
#include "platform/common/MathConstants.h"

#include "platform/audio/ConfigRecord.h"
#include "platform/audio/DriveManager.h"
#include "platform/audio/ParamBinding.h"
#include "platform/audio/dsp/TimeShapes.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace Block
{
    namespace
    {
        using QVR::Math::kPi;
        // No stamp of a batch equals it, so the first batch always runs.
        constexpr int64_t kNoStamp = INT64_MIN;
        // The onset index counts back from the current batch; far enough back it stops mattering.
        constexpr int32_t kOnsetIndexFloor = -(1 << 30);
        constexpr int32_t kDefaultWindowSize = 256;
        constexpr int32_t kMaxWindowSize = 1 << 16;
        constexpr int32_t kMaxChannels = 64;

        // Name and default of one bound parameter. The table is indexed by the parameter
        // enumeration, so its order is part of the contract.
        struct cParamSpec
        {
            const char* fName;
            float fDefault;
        };

        // In the order of the block's parameter enumeration.
        const cParamSpec kParamSpecs[] = {
            {"Enable", 1.0f},
            {"Sense", 0.5f},
            {"Hold", 0.2222f},
            {"Floor", 0.6f},
            {"NoiseFloor", -50.0f},
            {"AudioPeakVizdBScaling", 1.0f},
            {"AudioPeakCurveResponse", 0.23f},
            {"Latency", -0.1f},
            {"TimeOffset", 0.0f},
            {"ShowTransientEnv", 1.0f},
            {"InternalInputGain", 1.0f},
            {"NewTrigAlgo", 0.0f},
            {"storeTrigCurvesInOutput", 0.0f},
            {"dbScaleEnvCurve", 0.0f},
            {"TrigSampleOffset", 0.0f},
            {"AllowCollapseNotes", 0.0f},
            {"DisableSampleOffsetCorrection", 0.0f},
            {"DisableEnvCurveDecaying", 0.0f},
            {"ShowTransDecayCurve", 0.0f},
            {"RetrigInhibitDecayTime", 0.03f},
            {"HPFilterInputEnable", 1.0f},
            {"HPFilterPostBoostEnable", 0.0f},
            {"DefaultTrigNote", 38.0f},
            {"SecondaryTrigNote", 0.0f},
            {"SplitVelocityTrigEnable", 0.0f},
            {"SplitVelocityTrigCrossing", 0.5f},
            {"NoteVelLo", 0.0f},
            {"NoteVelHi", 1.0f},
            {"NoteVelResponse", 0.5f},
            {"AutoLearnFingerprintAndGain", 0.0f},
            {"FingerprintReject", 0.6f},
            {"FingerprintMatchTooLow", 0.0f},
            {"FingerprintEnableNoteMapping", 1.0f},
        };

        // If the bounds cross, the upper one wins, because the minimum is taken last.
        float clampf(float iValue, float iLow, float iHigh) { return std::min(std::max(iValue, iLow), iHigh); }
        int32_t clampi(int32_t iValue, int32_t iLow, int32_t iHigh) { return std::min(std::max(iValue, iLow), iHigh); }
        float amplitudeToDb(float iValue) { return 20.0f * std::log10(iValue); }
        // Batches needed to hold a number of frames: 1 and 64 give 1, 65 gives 2, and zero or a
        // negative count gives 0.
        int32_t ceilDiv64(int32_t iValue) { return iValue <= 0 ? 0 : (iValue + 63) / 64; }
        // A note number from a Model value, kept a valid data byte.
        uint8_t noteFrom(float iValue) { return static_cast<uint8_t>(clampi(truncToInt32(iValue), 0, 127)); }

        // Kinds that still lead to a note. Rejected events, accept misses, retriggers and empty
        // entries (status 0) do not count, so the collapse, decay and output steps pass over them.
        bool isPlaying(uint8_t iKind)
        {
            return iKind == cTransientTrigBlock::kKindTrigger || iKind == cTransientTrigBlock::kKindAllRejectMiss ||
                   iKind == cTransientTrigBlock::kKindAccepted;
        }
    }

    // Reads the configuration first, because the channel count and window size fix the sizes of
    // the buffers, display arrays and ports created after it. Rate-dependent values are left to
    // prepare.
    cTransientTrigBlock::cTransientTrigBlock(const cBlockConstructArgs& iArgs)
        : abcBlock(iArgs), fLastStamp(kNoStamp), fLastReportedStamp(INT32_MIN)
    {
        // Only the count is checked here. Two swapped rows would still compile and bind each
        // parameter to the other's name and default.
        static_assert(sizeof(kParamSpecs) / sizeof(kParamSpecs[0]) == kParamCount, "one spec per parameter");
        const Model::tStore& store = fArgs.fModel;
        bool channelsFromModel = false;
        const cConfigRecord config(fArgs.fConfig);
        // The record is read as word and value pairs, and an odd cell at the end is ignored.
        // Unknown words are skipped together with their value.
        for (int cell = 0; cell + 1 < config.size(); cell += 2)
        {
            const std::string word = config.text(cell);
            if (word == "ch")
            {
                if (config.text(cell + 1) == "in")
                    channelsFromModel = true;
                else
                    fChannels = clampi(config.number(cell + 1), 1, kMaxChannels);
            }
            else if (word == "wsize")
                fWindowSize = clampi(config.number(cell + 1), 1, kMaxWindowSize);
        }
        // A channel count of "in" wins over a number wherever the two stand in the record. The
        // parameter carries no prefix, so blocks on the same store share it, and prepare reads it
        // again.
        if (channelsFromModel)
        {
            fNumInChannelsId = Model::findOrCreateFloat(store, "NumInChannels", 2.0f, false);
            fChannels = clampi(truncToInt32(store->getFloat(fNumInChannelsId)), 1, kMaxChannels);
        }
        fInputBuffer.setNumChannels(fChannels);
        fInputBuffer.clear();

        bindParam(fMsPerPointParam, fArgs, "AudioPeakBufMsPP", 11.609977f);
        fPeakBufL.declare(store, fArgs.fParamPrefix + "AudioPeakBufL", fWindowSize, 0.0f, true);
        fPeakBufR.declare(store, fArgs.fParamPrefix + "AudioPeakBufR", fWindowSize, 0.0f, true);
        fPeakBufTrig.declare(store, fArgs.fParamPrefix + "AudioPeakBufTrig", fWindowSize, 0.0f, true);
        fPeakBufLSizeId = store->find((fArgs.fParamPrefix + "AudioPeakBufL.Size").c_str());
        fPointStamps.assign(static_cast<size_t>(fWindowSize), 0);
        fHistory.setCapacity(fWindowSize);
        fHistory.setDelay(fWindowSize);
        fLearningRing.setCapacity(kLearningFingerprints);
        fLearningRing.setDelay(kLearningFingerprints);
        fGainVector.assign(static_cast<size_t>(fWindowSize), 0.0f);

        fPortManager->registerPort(&fInputSlot, "in", 0, fChannels);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort + 1, fChannels);
        fPortManager->registerPort(&fOutputMidi, "outMidi", kFirstOutputPort, 0);
        bindObjects();

        fFilter.fFrequency = -1.0f;
        fFilter.fMaxFrequency = 0.45f;
        fFilter.fDamping = 1.0f;
        fFilter.fMaxDamping = 1.0f;
        fFilter.fF = 1.0f;
        fFilter.fEffectiveDamping = 1.0f;
        // Owned by this block and given back through freeAlignedStorage in the destructor, so it
        // must not be released in any other way.
        fBlockBuffer = static_cast<float*>(allocAlignedStorage(sizeof(float) * 128));
        std::fill(fBlockBuffer, fBlockBuffer + 128, 0.0f);
        fMidiList.reserve(127);

        // Registration comes last because the manager receives this pointer, and by then the
        // buffers, ports and parameters exist.
        if (fArgs.fDriveManager)
            fDriveId = fArgs.fDriveManager->registerBlock(this, 80, 0);
    }

    // The listeners go first and the drive registration next, since both refer to this object;
    // only then is the buffer that detect writes to released. A drive id of -1 means the block was
    // never registered.
    cTransientTrigBlock::~cTransientTrigBlock()
    {
        fListeners.clear();
        if (fDriveId != -1 && fArgs.fDriveManager)
            fArgs.fDriveManager->unregisterBlock(fDriveId);
        void* storage = fBlockBuffer;
        freeAlignedStorage(&storage);
    }

    // Binds the parameters, creates the published values and subscribes to the ones that need a
    // reaction. The listeners are added at the end because they use ids obtained further up.
    void cTransientTrigBlock::bindObjects()
    {
        const Model::tStore& store = fArgs.fModel;
        const std::string& prefix = fArgs.fParamPrefix;
        for (int p = 0; p < kParamCount; ++p)
            bindParam(fParams[static_cast<size_t>(p)], fArgs, kParamSpecs[p].fName, kParamSpecs[p].fDefault);
        // Values the block publishes: found or created, not declared in a set.
        auto output = [&](const char* iName, float iInitial, bool iAudioToGui) {
            return Model::findOrCreateFloat(store, prefix + iName, iInitial, iAudioToGui);
        };
        fOutAudioGainId = output("outAudioGain", 1.0f, false);
        fSrcOutGainId = output("SrcOutGain", 1.0f, false);
        fNonSilenceTickId = output("NonSilenceTick", 1.0f, true);
        fGainNormQuoteId = output("AutoLearnFingerprintGainNormQuote", 0.0f, false);
        fLearnProgressId = output("AutoLearnProgress", 0.0f, true);
        fSetLastFromHistoryId = output("SetLastFingerprintFromHistory", -1.0f, false);
        fLastValueId = output("FingerprintLastValue", 0.0f, true);
        // Targets count from 0 in the arrays and from 1 in the parameter names, so index 0 belongs
        // to "FingerprintSetTarget1".
        for (int t = 0; t < kTargets; ++t)
        {
            char name[64];
            std::snprintf(name, sizeof name, "FingerprintSetTarget%d", t + 1);
            fSetTargetIds[static_cast<size_t>(t)] = output(name, 0.0f, false);
            std::snprintf(name, sizeof name, "FingerprintClearTarget%d", t + 1);
            fClearTargetIds[static_cast<size_t>(t)] = output(name, 0.0f, false);
            std::snprintf(name, sizeof name, "FingerprintTriggered%d", t + 1);
            fTriggeredIds[static_cast<size_t>(t)] = output(name, -1.0f, true);
            auto& params = fTargetParams[static_cast<size_t>(t)];
            std::snprintf(name, sizeof name, "FingerprintRejectTarget%d", t + 1);
            bindParam(params[eRejectTarget], fArgs, name, 0.0f);
            std::snprintf(name, sizeof name, "FingerprintEnableTarget%d", t + 1);
            bindParam(params[eEnableTarget], fArgs, name, 0.0f);
            std::snprintf(name, sizeof name, "FingerprintIsValid%d", t + 1);
            bindParam(params[eIsValid], fArgs, name, 0.0f);
            std::snprintf(name, sizeof name, "fp%d_FingerprintTrigNote", t + 1);
            bindParam(params[eTrigNote], fArgs, name, -1.0f);
            std::snprintf(name, sizeof name, "FingerprintVizTarget%d", t + 1);
            fTargetArrays[t].declare(store, prefix, name, cSpectralFingerprint::kNumValues, true, 0.0f, true,
                                     fArgs.fDeclareInSet);
        }
        fLastArray.declare(store, prefix, "FingerprintVizLast", cSpectralFingerprint::kNumValues, true, 0.0f, true,
                           false);

        fHPFilterFreqId = Model::findOrCreateFloat(store, prefix + "HPFilterinputFreq", 0.11111111f, false);
        fSteerSigLevelId = Model::findOrCreateFloat(store, prefix + "SteerSigLevel", 0.5f, false);
        fBalanceId = Model::findOrCreateFloat(store, prefix + "midiVsAudioBalance", 0.5f, false);
        fVizTimeDivideId = Model::findOrCreateFloat(store, prefix + "AudioPeakVizTimeDivide", 0.0f, false);
        fGuiFeedbackId = Model::findOrCreateFloat(store, prefix + "GuiFeedback", 0.0f, true);
        fGuiFeedbackStampId = Model::findOrCreateFloat(store, prefix + "GuiFeedbackTimeStamp", 0.0f, true);
        fGuiFeedbackStampHighId = Model::findOrCreateFloat(store, prefix + "GuiFeedbackTimeStampHigh", 0.0f, true);
        fTimeStampHighId = Model::findOrCreateFloat(store, "TimeStampHigh", 0.0f, true);

        const Model::tObserverHandle& handle = fArgs.fObserverHandle;
        fListeners.add(store, handle, fSteerSigLevelId, eObservedSteerSigLevel, this);
        fListeners.add(store, handle, fParams[eAutoLearnFingerprintAndGain].getId(), eObservedAutoLearn, this);
        fListeners.add(store, handle, fBalanceId, eObservedBalance, this);
        fListeners.add(store, handle, fHPFilterFreqId, eObservedHPFilterFreq, this);
        fListeners.add(store, handle, fVizTimeDivideId, eObservedVizTimeDivide, this);
        fListeners.add(store, handle, fSetLastFromHistoryId, eObservedSetLastFromHistory, this);
        // The user id carries the target number as an offset from a base. objectChanged takes it
        // apart by range, so the three bases must lie at least kTargets apart.
        for (int t = 0; t < kTargets; ++t)
        {
            fListeners.add(store, handle, fTargetArrays[t].getIndexId(), eObservedTargetIndex + t, this);
            fListeners.add(store, handle, fSetTargetIds[static_cast<size_t>(t)], eObservedSetTarget + t, this);
            fListeners.add(store, handle, fClearTargetIds[static_cast<size_t>(t)], eObservedClearTarget + t, this);
        }
    }

    void cTransientTrigBlock::setOutput(int iId, float iValue) { fArgs.fModel->setFloat(iId, iValue); }

    // Derives everything that depends on the sample rate, sizes the delay lines and clears the
    // running state. It can be called again for a new rate: the pending reset makes the next
    // enabled batch start with fresh envelopes and filters.
    void cTransientTrigBlock::prepare(float iSampleRate)
    {
        const Model::tStore& store = fArgs.fModel;
        fSampleRate = iSampleRate;
        fInvSampleRate = 1.0f / iSampleRate;
        fBatchesPerSecond = iSampleRate / 64.0f;
        const float bps = fBatchesPerSecond;
        fNoteLength = truncToInt32(bps * 0.016f);
        const int idleId = store->find("TavrinIdleRate");
        float idleRate = idleId >= 0 ? store->getFloat(idleId) : 60.0f;
        if (!(idleRate > 0.0f))
            idleRate = 60.0f;
        // Batches between two display ticks. At 48000 Hz there are 750 batches a second; with an
        // idle rate of 60 that is 750 / 60 = 12, then 12 / 3 = 4. The lower bound of 1 keeps the
        // modulo in processBatch from dividing by zero.
        fDisplayTickInterval = std::max(1, truncToInt32(bps / idleRate) / 3);

        // One-pole coefficients of the form 1 - exp(-2 pi f / rate) for the alternative detection.
        // The factor h is about 1.742, so the 5, 200 and 1.5 become roughly 8.7, 348 and 2.6 Hz.
        const double h = 4.0 * 0.66 * 0.66;
        fSlowAttack = static_cast<float>(1.0 - std::exp(-2.0 * kPi * 5.0 * h / iSampleRate));
        fFastAttack = static_cast<float>(1.0 - std::exp(-2.0 * kPi * 200.0 * h / iSampleRate));
        fRelease = static_cast<float>(1.0 - std::exp(-2.0 * kPi * 1.5 * h / iSampleRate));
        // Smoothers of the default detection. The fast one has a time constant of 1/1250 s = 0.8
        // ms and the slow one 1/30 s = 33 ms; their ratio rises while an attack has reached the
        // first but not yet the second.
        fFastC = std::exp(-1250.0f / iSampleRate);
        fFastOneMinusC = 1.0f - fFastC;
        fSlowC = std::exp(-30.0f / iSampleRate);
        fSlowOneMinusC = 1.0f - fSlowC;
        // The 0 to 1 control spans 100 to 1000 Hz, and its default of about 0.111 gives 200 Hz.
        // The filter takes the frequency as a fraction of the sample rate, so objectChanged
        // repeats this conversion.
        fFilter.setFrequency((store->getFloat(fHPFilterFreqId) * 900.0f + 100.0f) / iSampleRate);

        fFollower = 0.0f;
        fPreviousGate = 0.0f;
        fOnsetIndex = 0;
        std::fill(fBlockBuffer, fBlockBuffer + 128, 0.0f);
        fResetPending = true;

        if (fNumInChannelsId != -1)
        {
            fChannels = clampi(truncToInt32(store->getFloat(fNumInChannelsId)), 1, kMaxChannels);
            fInputBuffer.setNumChannels(fChannels);
        }
        fInputBuffer.clear();

        for (cSpectralAnalyzer& analyzer : fAnalyzers)
            analyzer.setSampleRate(iSampleRate, fChannels);
        // Batches needed to fill one analysis frame, rounded up. This is also the least latency,
        // so an event stays in the line at least as long as its frame takes to fill.
        fAnalysisBatches = (fAnalyzers[0].getFrameInputLength() + 63) / 64;
        fMinLatency = fAnalysisBatches;
        std::fill(fSlotCountdowns, fSlotCountdowns + kAnalysisSlots, 0);

        // A latency shorter than the analysis is raised and written back to the parameter as
        // negative seconds: 6 batches at 750 a second become -0.008.
        if (timeSpecToSamples(param(eLatency), iSampleRate, 64) / 64 < fMinLatency)
            fParams[eLatency].set(-(static_cast<float>(fMinLatency) / bps));

        fMsPerPoint = fMsPerPointParam.get();
        // Frames per display point, at least 1. The default of 11.609977 ms gives 557 at 48000 Hz
        // and 512 at 44100 Hz.
        fSamplesPerPoint = std::max(1, truncToInt32(fMsPerPoint * 0.001f * iSampleRate + 0.5f));
        fDisplayCountdown = fSamplesPerPoint;
        fPointStamps.assign(static_cast<size_t>(fWindowSize), 0);
        fPointStampIndex = 0;
        // Learning lasts as long as one full display window, counted in whole batches: 557 frames
        // take 9 batches, and 256 points make 2304.
        fLearningBatches = ceilDiv64(fSamplesPerPoint) * fWindowSize;
        fLearning = false;
        fCollecting = false;

        const int32_t hundredMs = truncToInt32(iSampleRate * 0.1f + 0.5f);
        // The lines hold 100 ms rounded up to batches, 75 at 48000 Hz, or the analysis time if
        // that is longer. The maximum therefore never falls below fMinLatency, which the clamp in
        // updateLatency relies on.
        fMaxLatency = std::max((hundredMs + 63) / 64, fMinLatency);
        fAudioLine.setCapacity(fMaxLatency, fChannels);
        fEventLine.setCapacity(fMaxLatency);
        fStampLine.setCapacity(fMaxLatency);
        fHighStampLine.setCapacity(fMaxLatency);
        fPeakLine.setCapacity(fMaxLatency);
        fRatioLine.setCapacity(fMaxLatency);
        fTriggerPeakLine.setCapacity(fMaxLatency);
        // No real latency is -1, so the first updateLatency sets the delay of each event line.
        fMidiLatency = -1;
        fMidiList.reserve(127);
        fLastStamp = kNoStamp;
        fNoteOffCountdown = 0;
        fStopped = false;
        fSilenceCountdown = 0;
    }

    // Whichever of process, processMidi and drive comes first with a new stamp does the work, and
    // the others hand out its results. The copy is made after the batch has run, when fInputBuffer
    // holds the output audio.
    void cTransientTrigBlock::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        processBatch(ioBatch.fStamp);
        ioBatch.copyFrom(fInputBuffer);
    }

    // The batch receives a pointer into fMidiList rather than a copy, so the events are valid only
    // until the next stamp clears the list.
    void cTransientTrigBlock::processMidi(uint32_t, cMidiBatch& ioBatch)
    {
        processBatch(ioBatch.fStamp);
        ioBatch.fEvents = fMidiList.empty() ? nullptr : fMidiList.data();
        ioBatch.fCount = static_cast<int32_t>(fMidiList.size());
    }

    // Runs the batch without waiting for a pull, and announces the MIDI output only when there is
    // something to fetch.
    void cTransientTrigBlock::drive(uint32_t iStamp)
    {
        processBatch(static_cast<int32_t>(iStamp));
        if (!fMidiList.empty())
            activateConnection(fOutputMidi, iStamp);
    }

    void cTransientTrigBlock::activate(uint32_t iPort, uint32_t iStamp)
    {
        if (iPort == 0)
        {
            activateConnection(fOutput, iStamp);
            activateConnection(fOutputMidi, iStamp);
        }
    }

    // Fetches the input and tells whether the batch has to be processed. Sound restarts the block
    // at once; silence is processed for a limited tail and then stops it until sound returns.
    bool cTransientTrigBlock::takeInput()
    {
        pullInto(fInput, fInputBuffer);
        if (!fInputBuffer.isSilent())
        {
            fStopped = false;
            fSilenceCountdown = 0;
            return true;
        }
        if (fStopped)
            return false;
        // Run on zeros until the lines are empty and a sounding note has ended.
        fInputBuffer.clear();
        fInputBuffer.fGain = 1.0f;
        // The extra 1 is consumed by the decrement in the same call. With a delay of 75 and a note
        // length of 21 the countdown starts at 97: 96 silent batches are processed, and the 97th
        // stops the block.
        if (fSilenceCountdown == 0)
            fSilenceCountdown = fAudioLine.getDelay() + fNoteLength + 1;
        if (--fSilenceCountdown == 0)
        {
            fStopped = true;
            fInputBuffer.fGain = 0.0f;
            return false;
        }
        return true;
    }

    // The stamp guard is what lets several outputs pull the same batch without advancing the delay
    // lines twice. The event list is cleared before the early returns, so a stopped or disabled
    // block does not repeat its last events.
    void cTransientTrigBlock::processBatch(int32_t iStamp)
    {
        if (static_cast<int64_t>(iStamp) == fLastStamp)
            return;
        fLastStamp = iStamp;
        fMidiList.clear();
        fInputBuffer.fStamp = iStamp;
        if (fAudioLine.getCapacity() == 0)
        {
            // Pulled before the graph was prepared: nothing to delay into yet.
            fInputBuffer.fGain = 0.0f;
            return;
        }
        if (!takeInput())
            return;
        if (++fBatchCounter % fDisplayTickInterval == 0)
            setOutput(fNonSilenceTickId, fArgs.fModel->getFloat(fNonSilenceTickId) + 1.0f);
        // While disabled the input is passed on as it is, without going through the delay line.
        // The reset flag makes detection begin from a clean state when the block is enabled again.
        if (param(eEnable) < 0.5f)
        {
            fResetPending = true;
            fPreviousTrigger = false;
            return;
        }

        bool inhibited = false;
        if (fResetPending)
        {
            // The four envelopes start at the same small bias that detect adds to each sample, so
            // silence gives a ratio of exactly 1 and a detection value of 0 in the alternative
            // detection.
            std::fill(fEnvelopes, fEnvelopes + 4, 0.00001f);
            fFilterStates[0] = cFilterState();
            fFilterStates[1] = cFilterState();
            fFast = 0.0f;
            fSlow = 0.0f;
            fInhibit = 0;
            fResetPending = false;
        }
        else if (fInhibit != 0)
        {
            --fInhibit;
            inhibited = fInhibit > 0;
        }

        PlugWrap::cMidiEvent pending;
        // Status 0 means no event. The record is stored in the line either way, because
        // middleProcessing also compares the velocities of batches that did not trigger.
        pending.fStatus = 0;
        pending.fData1 = noteFrom(param(eDefaultTrigNote));
        pending.fZero = 0;
        float triggerPeak = 0.0f;
        detect(inhibited, pending, triggerPeak);
        advanceAnalyses();
        updateLatency();
        // Half way through the line an event has neighbours on both sides, which the search for a
        // louder batch and the decay comparison need, and there is still time to move or cancel
        // it.
        const int32_t mid = fMidiLatency / 2;
        if (fEventLine.entry(mid).fStatus != 0)
            middleProcessing();
        if (param(eAutoLearnFingerprintAndGain) == 1.0f)
            autoLearn();
        displayPoint();

        fAudioLine.exchange(fInputBuffer, iStamp);
        if (!fInputBuffer.isSilent())
            activateConnection(fOutput, static_cast<uint32_t>(iStamp));
        eventsOut(pending, triggerPeak);
    }

    // Steps 8 to 12 of a batch: level, detection function, velocity, onset and the trigger.
    void cTransientTrigBlock::detect(bool iInhibited, PlugWrap::cMidiEvent& ioPending, float& oTriggerPeak)
    {
        // Only the first two channels take part in detection, while the audio line carries the
        // whole buffer. The louder channel wins sample by sample, so an attack on one side is not
        // averaged away.
        const int channels = std::min(fChannels, 2);
        const bool highPass = param(eHPFilterInputEnable) == 1.0f;
        const float boost = param(eHPFilterPostBoostEnable) == 1.0f ? 1.2589254f : 1.0f;
        const float gain = param(eInternalInputGain);
        const float f = fFilter.fF;
        const float q = fFilter.fEffectiveDamping;
        float rawPeak = 0.0f;
        float scaledPeak = 0.0f;
        float* v = fBlockBuffer;
        std::fill(v, v + kBatchFrames, 0.0f);
        for (int c = 0; c < channels; ++c)
        {
            cFilterState& state = fFilterStates[c];
            const float* x = fInputBuffer.fChannels[c];
            for (int k = 0; k < kBatchFrames; ++k)
            {
                float sample = x[k];
                if (highPass)
                {
                    // State-variable filter step, of which the high-pass output is used. The low
                    // state must be updated before the high value and the band state after it,
                    // since each uses the value just computed.
                    state.fLow += f * state.fBand;
                    state.fHigh = sample - q * state.fBand - state.fLow;
                    state.fBand += f * state.fHigh;
                    // Adding and subtracting 0.0001 rounds a vanishing band state to exactly zero,
                    // which keeps slow denormal numbers out of the feedback. An optimisation that
                    // reorders float arithmetic would remove the effect.
                    state.fBand = (state.fBand + 0.0001f) - 0.0001f;
                    sample = state.fHigh * boost;
                }
                const float a = std::fabs(sample);
                // The raw peak leaves out the input gain and goes to the peak lines; the scaled
                // peak includes it and determines the velocity. Both are taken after the high-pass
                // when that is on.
                rawPeak = std::max(rawPeak, a);
                const float scaled = gain * a;
                scaledPeak = std::max(scaledPeak, scaled);
                v[k] = std::max(v[k], scaled);
            }
        }

        const float noiseFloor = param(eNoiseFloor);
        const float range = std::fabs(noiseFloor);
        // The floor control is a position between the noise floor and 0 dB. With 0.6 and -50 dB it
        // is (0.6 - 1) * 50 = -20 dB, a level of 0.1. One sample above it is enough for the batch
        // not to count as quiet.
        const float floorLevel = std::pow(10.0f, (param(eFloor) - 1.0f) * range / 20.0f);
        bool quiet = true;
        for (int k = 0; k < kBatchFrames; ++k)
            quiet = quiet && v[k] <= floorLevel;
        auto dbScale = [noiseFloor, range](float iValue) {
            return (std::min(std::max(amplitudeToDb(iValue), noiseFloor), 10.0f) + range) / range;
        };

        // The strongest ratio is chosen by magnitude but keeps its sign. In a batch dominated by a
        // decay it is negative, so it cannot exceed the trigger threshold.
        float strongest = 0.0f;
        int32_t strongIndex = 0;
        const bool curvesInOutput = param(eStoreTrigCurvesInOutput) == 1.0f && fChannels == 2;
        if (param(eNewTrigAlgo) <= 0.5f)
        {
            const bool dbCurve = param(eDbScaleEnvCurve) == 1.0f;
            for (int k = 0; k < kBatchFrames; ++k)
            {
                // The small bias keeps fSlow above zero, so the division below is defined even for
                // digital silence.
                const float h = v[k] + 0.00001f;
                fFast = fFastC * fFast + fFastOneMinusC * h;
                fSlow = fSlowC * fSlow + fSlowOneMinusC * h;
                const float ratio = std::sqrt(fFast / fSlow) - 1.0f;
                // Peak follower with instant attack. The factor 0.998 per frame halves it in about
                // 346 frames, some 7 ms at 48000 Hz, and it is set to zero once it is negligible.
                if (h > fFollower)
                    fFollower = h;
                else
                {
                    fFollower *= 0.998f;
                    if (fFollower < 0.00001f)
                        fFollower = 0.0f;
                }
                float g0 = ratio >= 0.0f ? 0.25f * ratio : 0.0f;
                if (dbCurve)
                    g0 = dbScale(g0);
                // Weights the detection value with the current level, so a steep rise in near
                // silence does not mark an onset. An onset is the frame where the product passes
                // the limit from below; the previous value is kept across batches so that a
                // crossing at a batch edge is found.
                const float gate = g0 * dbScale(fFollower);
                const bool crossing = fPreviousGate <= 0.005623f && gate > 0.005623f;
                if (crossing)
                    fOnsetIndex = k;
                fPreviousGate = gate;
                if (curvesInOutput)
                {
                    // Replaces the audio with the two curves before processBatch puts the buffer
                    // through the audio line, so they come out delayed like the sound. Channel 1
                    // shows -1 at an onset.
                    fInputBuffer.fChannels[0][k] = g0;
                    fInputBuffer.fChannels[1][k] = crossing ? -1.0f : gate;
                }
                if (std::fabs(ratio) > std::fabs(strongest))
                {
                    strongest = ratio;
                    strongIndex = k;
                }
            }
        }
        else
        {
            float* e = fEnvelopes;
            for (int k = 0; k < kBatchFrames; ++k)
            {
                const float h = v[k] + 0.00001f;
                // Envelopes 0 and 1 form the slow pair, 2 and 3 the fast pair. The second of each
                // pair jumps up to the first and falls with the release rate, which holds peaks.
                // Each step reads its predecessor's new value, so the order counts.
                e[0] += (h - e[0]) * (h > e[0] ? fSlowAttack : fRelease);
                e[1] += (e[0] - e[1]) * (e[0] > e[1] ? 1.0f : fRelease);
                e[2] += (h - e[2]) * (h > e[2] ? fFastAttack : fRelease);
                e[3] += (e[2] - e[3]) * (e[2] > e[3] ? 1.0f : fRelease);
                const float ratio = std::sqrt(e[3] / e[1]) - 1.0f;
                if (std::fabs(ratio) > std::fabs(strongest))
                {
                    strongest = ratio;
                    strongIndex = k;
                }
            }
        }
        // Written for each processed batch, with or without a trigger. The neighbour search, the
        // decay comparison and the display read batches that have no event.
        fPeakLine.write(rawPeak);
        fRatioLine.write(strongest);

        float x;
        if (param(eAudioPeakVizdBScaling) == 1.0f)
            x = clampf((std::min(std::max(amplitudeToDb(scaledPeak), noiseFloor), 0.0f) + range) / range, 0.0f, 1.0f);
        else
            x = clampf(scaledPeak, 0.0f, 1.0f);
        // Bends the 0 to 1 level: a response of 0.5 leaves it straight, and a level of 0.5 comes
        // out as the response itself. With 0.23 it becomes 127 * 0.23 = 29. The lower limit of 1
        // avoids a velocity of zero, which MIDI reads as note-off.
        const float c = param(eAudioPeakCurveResponse);
        ioPending.fData2 =
            static_cast<uint8_t>(clampi(truncToInt32(127.0f * (x * c / ((2.0f * c - 1.0f) * x + 1.0f - c))), 1, 127));

        // The onset is used while it is at most 40 ms old, otherwise the frame with the strongest
        // ratio. The onset may lie in an earlier batch and is then negative: a crossing at frame
        // 50 two batches ago is 50 - 128 = -78, which middleProcessing resolves.
        if (param(eDisableSampleOffsetCorrection) != 1.0f && static_cast<float>(fOnsetIndex) >= -0.04f * fSampleRate)
            ioPending.fPosition =
                fOnsetIndex - truncToInt32(param(eTrigSampleOffset) * static_cast<float>(truncToInt32(fSampleRate * 0.001f)));
        else
            ioPending.fPosition = strongIndex;
        fOnsetIndex = std::max(fOnsetIndex - kBatchFrames, kOnsetIndexFloor);

        // Maps the sensitivity to a threshold in two straight pieces. A setting of 0 needs a ratio
        // above 4, 0.5 gives t = 0.8 and a threshold of 0.8, and 1 brings it close to zero.
        const float sense = param(eSense);
        const float t = sense <= 0.5f ? 1.6f * sense : 0.8f + 2.0f * 0.19999998f * (sense - 0.5f);
        const bool trigger = !iInhibited && !quiet && strongest > (1.0f - t) * 4.0f;
        // Only the first batch above the threshold starts an event. An inhibited batch counts as
        // no trigger, so a ratio that is still high when the hold ends triggers again.
        if (trigger && !fPreviousTrigger)
        {
            const float bps = fBatchesPerSecond;
            ioPending.fStatus = kKindTrigger;
            oTriggerPeak = rawPeak;
            const float hold = param(eAllowCollapseNotes) == 1.0f
                                   ? bps * 0.01f
                                   : bps * clampf(param(eHold) * 0.09f + 0.01f, 0.01f, 1.0f);
            // At 48000 Hz the default hold of 0.2222 gives 0.03 s, or 22 batches. The note is one
            // batch shorter, 21, so its note-off has gone out before the next possible trigger
            // reaches the output. Note lengths are capped at 50 ms.
            fInhibit = truncToInt32(hold + 0.5f);
            fNoteLength = std::min(std::max(truncToInt32(hold + 0.5f) - 1, 1), truncToInt32(bps * 0.05f));
            startAnalysis(static_cast<int32_t>(fLastStamp));
            // Per-batch factor with which a trigger's ratio fades when neighbours are compared. At
            // 48000 Hz a decay time of 0.03 gives 187 * 0.03 = 5.61 batches for a halving, a
            // factor of about 0.88. The small addend keeps the divisor above zero.
            fDecayFactor = std::pow(
                0.5f, 1.0f / (static_cast<float>(truncToInt32(bps) / 4) *
                                  clampf(param(eRetrigInhibitDecayTime), 0.01f, 0.1f) +
                              0.000001f));
        }
        fPreviousTrigger = trigger;
    }

    // Follows the latency parameters while running. The delays are touched only when the value in
    // batches changes.
    void cTransientTrigBlock::updateLatency()
    {
        const int32_t audioBatches =
            clampi(timeSpecToSamples(param(eLatency), fSampleRate, 64) / 64, 1, fAudioLine.getCapacity());
        if (audioBatches != fAudioLine.getDelay())
            fAudioLine.setDelay(audioBatches);
        // A positive time offset sends notes before the delayed audio: 0.5 at 750 batches a second
        // is 9 batches. The result stays between the analysis time and the line capacity.
        const int32_t midiLatency =
            clampi(audioBatches - truncToInt32(param(eTimeOffset) * 0.024f * fBatchesPerSecond + 0.5f), fMinLatency,
                   fMaxLatency);
        if (midiLatency != fMidiLatency)
        {
            // These lines describe the same batches and must change together, otherwise an event
            // would be paired with another batch's stamp, peak or ratio.
            fMidiLatency = midiLatency;
            fEventLine.setDelay(midiLatency);
            fStampLine.setDelay(midiLatency);
            fHighStampLine.setDelay(midiLatency);
            fPeakLine.setDelay(midiLatency);
            fTriggerPeakLine.setDelay(midiLatency);
            fRatioLine.setDelay(midiLatency);
        }
    }

    // Refines the event half way through the line: onset, doubles, velocity, collapse,
    // retrigger suppression and the split note.
    void cTransientTrigBlock::middleProcessing()
    {
        const int32_t latency = fMidiLatency;
        const int32_t mid = latency / 2;
        const float bps = fBatchesPerSecond;
        int32_t pos = mid;
        // The same formula as the hold in detect. The two need to agree for the collapse below to
        // span one hold time.
        const int32_t holdSpan =
            truncToInt32(bps * std::min(std::max(param(eHold) * 0.09f + 0.01f, 0.01f), 1.0f) + 0.5f);

        // An onset in an earlier batch moves the event there.
        const int32_t offset = fEventLine.entry(mid).fPosition;
        if (offset < 0)
        {
            // Earlier batches sit at higher indices here. With mid at 8 and a position of -10, n
            // is 1: the event moves to entry 9 and its position becomes -10 + 64 = 54, the same
            // instant expressed within that batch.
            const int32_t n = ceilDiv64(-offset);
            const int32_t target = clampi(mid + n, 0, latency);
            if (target != mid)
            {
                PlugWrap::cMidiEvent moved = fEventLine.entry(mid);
                moved.fPosition = offset + 64 * n;
                fEventLine.entry(target) = moved;
                fEventLine.entry(mid) = PlugWrap::cMidiEvent();
                fTriggerPeakLine.entry(target) = fTriggerPeakLine.entry(mid);
                fStampLine.entry(target) = fStampLine.entry(mid);
                // The stamp and its high part travel with the event, because eventsOut publishes
                // the time from the entry the note leaves from.
                fStampLine.entry(mid) = 0;
                fHighStampLine.entry(target) = fHighStampLine.entry(mid);
                fHighStampLine.entry(mid) = 0.0f;
            }
            else
                fEventLine.entry(mid).fPosition = offset + 64 * n;
            pos = target;
        }

        // Earlier detections of the same onset.
        const int32_t ref = fEventLine.entry(pos).fPosition;
        for (int32_t k = pos - 2; k >= 0; --k)
        {
            PlugWrap::cMidiEvent& other = fEventLine.entry(k);
            if (other.fStatus == 0)
                continue;
            // Another event is the same onset if its position, carried over by the distance, lands
            // on the same frame. With pos 9 and ref 54, an event at entry 7 with position -74 has
            // n = 2 and -74 + 128 = 54, so it is cancelled.
            const int32_t n = ceilDiv64(std::abs(other.fPosition));
            if (n == pos - k && other.fPosition + 64 * n == ref)
                other.fStatus = 0;
        }

        // The loudest neighbour's velocity.
        const int32_t w = truncToInt32(bps * 0.02f + 0.5f);
        int32_t best = pos;
        uint8_t bestVelocity = fEventLine.entry(pos).fData2;
        float peak = fPeakLine.entry(pos);
        for (int32_t j = pos - w; j < pos + w; ++j)
        {
            if (j < 0 || j >= latency)
                break;
            if (j == 0)
                continue;
            // The level often peaks some batches after the onset. Taking the highest velocity
            // within about 20 ms, 15 batches at 48000 Hz, gives the note the strength of the whole
            // attack while its time stays at the onset.
            if (fEventLine.entry(j).fData2 > bestVelocity)
            {
                bestVelocity = fEventLine.entry(j).fData2;
                best = j;
            }
            peak = std::max(peak, fPeakLine.entry(j));
        }
        if (best != pos)
        {
            fEventLine.entry(pos).fData2 = bestVelocity;
            fTriggerPeakLine.entry(pos) = peak;
        }

        int32_t split = pos;
        if (param(eAllowCollapseNotes) == 1.0f)
        {
            // Collapsing leaves one playing event per hold time: the one closest to the loudest
            // batch. On equal distance the higher index, found first, is kept, and the split step
            // then works on the survivor instead of pos.
            const int32_t s = clampi(pos - holdSpan, 0, pos);
            int32_t peakIndex = pos;
            float peakValue = 0.0f;
            for (int32_t k = pos; k > s; --k)
                if (fPeakLine.entry(k) > peakValue)
                {
                    peakValue = fPeakLine.entry(k);
                    peakIndex = k;
                }
            int32_t kept = -1;
            for (int32_t k = pos; k > s; --k)
                if (isPlaying(fEventLine.entry(k).fStatus) &&
                    (kept == -1 || std::abs(k - peakIndex) < std::abs(kept - peakIndex)))
                    kept = k;
            for (int32_t k = pos; k >= s; --k)
                if (k != kept && isPlaying(fEventLine.entry(k).fStatus))
                    fEventLine.entry(k) = PlugWrap::cMidiEvent();
            if (kept != -1)
                split = kept;
        }

        if (param(eDisableEnvCurveDecaying) == 0.0f)
        {
            const int32_t span = truncToInt32(clampf(param(eRetrigInhibitDecayTime), 0.0f, 1.0f) * bps + 0.5f);
            const bool showCurve = param(eShowTransDecayCurve) == 1.0f;
            const int32_t last = std::min(mid + span - 1, latency);
            for (int32_t j = std::max(mid - span, 0); j <= last; ++j)
            {
                PlugWrap::cMidiEvent& source = fEventLine.entry(j);
                if (!isPlaying(source.fStatus) || (source.fZero & kFlagDecaySource) != 0)
                    continue;
                // Marks the event as handled, so that later passes over the line do not spread its
                // decay again. displayPoint clears the flags.
                source.fZero |= kFlagDecaySource;
                for (const int direction : {-1, 1})
                {
                    // The ratio fades with distance in both directions, so a strong hit also
                    // silences a weaker one before it. With a factor of 0.88 a ratio of 2 covers a
                    // neighbour with 1.5 two batches away (1.55), but not three batches away
                    // (1.36).
                    float level = fRatioLine.entry(j);
                    for (int32_t k = j + direction; direction < 0 ? k > j - span : k < j + span; k += direction)
                    {
                        if (k < 0 || k > latency)
                        {
                            // Out of the line: this source is looked at again in a later batch.
                            source.fZero &= static_cast<uint8_t>(~kFlagDecaySource);
                            break;
                        }
                        level *= fDecayFactor;
                        PlugWrap::cMidiEvent& other = fEventLine.entry(k);
                        // A playing event above the faded level ends the walk, and whatever lies
                        // beyond is left to that event's own decay.
                        if (isPlaying(other.fStatus) && fRatioLine.entry(k) > level)
                            break;
                        if (showCurve)
                            fRatioLine.entry(k) = level;
                        // The entry keeps its place and velocity and only loses its right to play;
                        // displayPoint turns it into an empty one.
                        if (isPlaying(other.fStatus))
                            other.fStatus = kKindRetrigger;
                    }
                }
            }
        }

        if (param(eSplitVelocityTrigEnable) == 1.0f)
        {
            // Velocities above the crossing get the second note: at 0.5 that is 64 and up, since
            // 63 / 127 is 0.496. Events whose note was already mapped keep it.
            PlugWrap::cMidiEvent& event = fEventLine.entry(split);
            if ((event.fZero & kFlagNoteMapped) == 0 &&
                static_cast<float>(event.fData2) / 127.0f > param(eSplitVelocityTrigCrossing))
                event.fData1 = noteFrom(param(eSecondaryTrigNote));
        }
    }

    // Collects finished batches into one display point and settles the event kinds on the way. It
    // has to run before eventsOut, which relies on accepted events having become plain triggers
    // and rejected ones empty.
    void cTransientTrigBlock::displayPoint()
    {
        fDisplayCountdown -= kBatchFrames;
        if (fDisplayCountdown > 0)
            return;
        const int32_t n = ceilDiv64(fSamplesPerPoint);
        float peak = 0.0f;
        float strength = 0.0f;
        float marker = 0.0f;
        int32_t pointStamp = 0;
        for (int32_t i = 0; i < n; ++i)
        {
            const int32_t e = fMidiLatency - i;
            if (e < 0)
                break;
            const int32_t stamp = fStampLine.entry(e);
            if (stamp == fLastReportedStamp)
                continue;
            fLastReportedStamp = stamp;
            peak = std::max(peak, fPeakLine.entry(e));
            const float ratio = fRatioLine.entry(e);
            if (std::fabs(ratio) > std::fabs(strength))
                strength = ratio;
            PlugWrap::cMidiEvent& event = fEventLine.entry(e);
            event.fZero = 0;
            // For a peak below 1 the whole part of a marker is the kind and the fraction the peak:
            // a trigger at 0.5 is 1.5. At a peak of 1.25 it becomes -1.25, and the excess is
            // capped so that it cannot reach the next kind.
            const float p = fTriggerPeakLine.entry(e);
            // Negative markers show a clipping input.
            auto markerFor = [p](float iKind) { return p <= 1.0f ? p + iKind : -iKind - std::min(p - 1.0f, 0.9999f); };
            switch (event.fStatus)
            {
            case kKindTrigger:
                marker = markerFor(1.0f);
                pointStamp = stamp;
                break;
            case kKindAccepted:
                marker = markerFor(2.0f);
                event.fStatus = kKindTrigger;
                pointStamp = stamp;
                break;
            // Events that do not play leave a marker only if the point has none yet, while a
            // playing event overwrites whatever was set.
            case kKindRejected:
                if (marker == 0.0f)
                    marker = markerFor(3.0f);
                event.fStatus = 0;
                pointStamp = stamp;
                break;
            case kKindAllRejectMiss:
                marker = markerFor(4.0f);
                event.fStatus = kKindTrigger;
                pointStamp = stamp;
                break;
            case kKindAcceptMiss:
                if (marker == 0.0f)
                    marker = markerFor(5.0f);
                event.fStatus = 0;
                pointStamp = stamp;
                break;
            case kKindRetrigger:
                event.fStatus = 0;
                break;
            default:
                break;
            }
        }
        // The three arrays and the stamp ring advance together, so one index means the same point
        // in each. A point without a marked event gets the stamp 0.
        fPeakBufL.push(clampf(peak, -2.0f, 2.0f));
        // A quarter of the ratio brings the threshold range of 0 to 4 to the 0 to 1 range of the
        // display.
        fPeakBufR.push(clampf(0.25f * strength, -1.0f, 1.0f));
        fPeakBufTrig.push(param(eAutoLearnFingerprintAndGain) == 1.0f ? 0.0f : marker);
        fPointStamps[static_cast<size_t>(fPointStampIndex)] = pointStamp;
        fPointStampIndex = (fPointStampIndex + 1) % fWindowSize;

        // A changed time scale takes effect only between two points, so no point mixes two
        // lengths.
        const float msPerPoint = fMsPerPointParam.get();
        if (msPerPoint != fMsPerPoint)
        {
            fMsPerPoint = msPerPoint;
            fSamplesPerPoint = std::max(1, truncToInt32(msPerPoint * 0.001f * fSampleRate + 0.5f));
        }
        // Adding instead of assigning carries the overshoot on. With 557 frames a point ends after
        // 9 batches at -19, and the next countdown starts at 538, which keeps the average length
        // right.
        fDisplayCountdown += fSamplesPerPoint;
    }

    // Swaps the entry that is due for the new one and turns it into notes. At most one MIDI event
    // goes out per batch, either the end of a sounding note or the start of a new one.
    void cTransientTrigBlock::eventsOut(const PlugWrap::cMidiEvent& iPending, float iTriggerPeak)
    {
        // Copied before the writes below, which put the current batch into the lines. The writes
        // come before the early returns so that the lines advance by one entry in each batch.
        const PlugWrap::cMidiEvent oldest = fEventLine.entry(0);
        const int32_t oldestStamp = fStampLine.entry(0);
        const float oldestHigh = fHighStampLine.entry(0);
        fEventLine.write(iPending);
        fStampLine.write(static_cast<int32_t>(fLastStamp));
        fHighStampLine.write(fArgs.fModel->getFloat(fTimeStampHighId));
        fTriggerPeakLine.write(iTriggerPeak);

        // One note sounds at a time. An event that falls due while a note is sounding, or in the
        // batch of its note-off, is dropped.
        if (fNoteOffCountdown > 0)
        {
            if (--fNoteOffCountdown == 0)
            {
                PlugWrap::cMidiEvent off;
                off.fPosition = fNoteOffOffset;
                off.fStatus = 0x80;
                off.fData1 = fNoteOffNote;
                off.fData2 = 1;
                fMidiList.push_back(off);
            }
            return;
        }
        // While learning is on no notes are sent, but the lines above have still advanced.
        if (!isPlaying(oldest.fStatus) || param(eAutoLearnFingerprintAndGain) == 1.0f)
            return;
        int32_t velocity = oldest.fData2;
        const float low = param(eNoteVelLo);
        const float high = param(eNoteVelHi);
        const float response = param(eNoteVelResponse);
        if (!(low == 0.0f && high == 1.0f && response == 0.5f))
        {
            // Maps velocities 1 to 127 to 0 to 1, bends them and stretches them between the two
            // limits. With limits 0.5 and 1 and a response of 0.5, velocity 64 gives x = 0.5, then
            // 0.75, then 1 + 94 = 95.
            const float x = static_cast<float>(velocity - 1) / 126.0f;
            const float y = x * response / ((2.0f * response - 1.0f) * x + 1.0f - response);
            // A velocity of 0 would be a note-off and one above 127 no data byte.
            velocity = clampi(1 + truncToInt32(126.0f * (y * (high - low) + low)), 1, 127);
        }
        // The offset stays inside the batch the note goes out with.
        const int32_t position = clampi(oldest.fPosition, 0, kBatchFrames - 1);
        setOutput(fGuiFeedbackId, static_cast<float>(velocity) / 127.0f);
        setOutput(fGuiFeedbackStampId, static_cast<float>(oldestStamp + oldest.fPosition));
        setOutput(fGuiFeedbackStampHighId, oldestHigh);
        // The note-off repeats the frame offset of the note-on, so a note lasts a whole number of
        // batches. The note number is stored because the event has already left the line.
        fNoteOffCountdown = fNoteLength;
        fNoteOffNote = oldest.fData1;
        fNoteOffOffset = position;
        PlugWrap::cMidiEvent on;
        on.fPosition = position;
        on.fStatus = 0x90;
        on.fData1 = oldest.fData1;
        on.fData2 = static_cast<uint8_t>(velocity);
        fMidiList.push_back(on);
    }

    // Reacts to changes of the observed parameters. The value is read again from the store, and
    // the user id given at registration tells what to do with it.
    void cTransientTrigBlock::objectChanged(int iId, int iUserId, Model::cNotificationItem*)
    {
        const Model::tStore& store = fArgs.fModel;
        const float value = store->getFloat(iId);
        switch (iUserId)
        {
        case eObservedSteerSigLevel:
            // The level control covers 36 dB around its middle: 0 is -18 dB, 0.5 leaves the gain
            // at 1, and 1 is +18 dB.
            fParams[eInternalInputGain].set(std::pow(10.0f, (value - 0.5f) * 36.0f / 20.0f));
            setOutput(fNonSilenceTickId, store->getFloat(fNonSilenceTickId) + 1.0f);
            return;
        case eObservedAutoLearn:
            if (value == 0.0f)
                fLearning = false;
            return;
        case eObservedBalance:
            // One side of the balance stays at full gain while the other fades out. At 0.25 the
            // audio gain is 0.5 and the source gain 1; at 0.75 it is the reverse, and in the
            // middle both are 1.
            setOutput(fOutAudioGainId, value >= 0.5f ? 1.0f : 2.0f * value);
            setOutput(fSrcOutGainId, value <= 0.5f ? 1.0f : 2.0f * (1.0f - value));
            return;
        case eObservedHPFilterFreq:
            fFilter.setFrequency((value * 900.0f + 100.0f) / fSampleRate);
            return;
        case eObservedVizTimeDivide:
            // Spans 3.3 to 16.7 ms per display point. displayPoint picks the new value up when its
            // current point is complete.
            fMsPerPointParam.set((value * 800.0f + 200.0f) / 60.0f);
            return;
        case eObservedSetLastFromHistory:
            pickFromHistory(value);
            return;
        default:
            break;
        }
        // The remaining ids are a base plus a target number, and subtracting the base gives the
        // index again. Ids outside the three ranges are ignored.
        if (iUserId >= eObservedTargetIndex && iUserId < eObservedTargetIndex + kTargets)
            loadTargetFromArray(iUserId - eObservedTargetIndex);
        else if (iUserId >= eObservedSetTarget && iUserId < eObservedSetTarget + kTargets)
            setTarget(iUserId - eObservedSetTarget, value);
        else if (iUserId >= eObservedClearTarget && iUserId < eObservedClearTarget + kTargets)
            clearTarget(iUserId - eObservedClearTarget, value);
    }

    // Puts the new block into the caller's pointer, releasing that pointer's hold on a previous
    // block, and returns a reference to the same pointer.
    std::shared_ptr<iBlock>& createTransientTrigBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createTransientTrigBlock");
        oBlock = std::make_shared<cTransientTrigBlock>(iArgs);
        return oBlock;
    }
}
