/*
 * Builds the sampler from its construction text and Model parameters, sorts change notifications,
 * and mixes the voices into the outputs. With one output, process does the whole batch itself.
 * With "multiout", renderStamp renders all slots once per time stamp into a shared buffer; process
 * copies one slot's part out of it, and drive wakes the ports that sound. In both modes a batch
 * takes MIDI first, then shifts the pitch flags, then renders the voices.
 */
#include "BasicSampler.h"

#include "platform/audio/ConfigRecord.h"
#include "platform/audio/DriveManager.h"
#include "platform/common/LogUtils.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Block
{
    namespace
    {
        struct cParamSpec
        {
            const char* fName;
            float fDefault;
            int fType;
            float fMin, fMax, fFifth;
        };

        // In the order of eBlockParam, which is used as the index when binding.
        const cParamSpec kBlockParams[] = {
            {"NumSlots", 1, 24, 0, 1, 0.5f},
            {"NumVoices", 1, 24, 0, 1, 0.5f},
            {"VelToVolDynamic", 1, 24, 0, 1, 0.5f},
            {"VelToSampleStartMaxOffset", 0.2f, 24, 0, 1, 0.5f},
            {"VelToSampleStartVelocityLimit", 1, 24, 1, 127, 0.5f},
            {"MuteSlotsBlockTime", 0.02f, 24, 0, 1, 0.5f},
            {"IgnoreCCAllOff", 0, 24, 0, 1, 0.5f},
            {"GlobalPitch", 0.5f, 25, -12, 12, 0.5f},
            {"MultiVeloEnable", 0, 26, 0, 1, 0.5f},
            {"EQMatchEnable", 0, 26, 0, 1, 0.5f},
            {"EQMatchFilterQ", 0.2f, 0, 0.1f, 10, 0.5f},
        };

        // In the order of cBasicSamplerSlot::eParam; "Pitch" is bound with smoothing.
        const cParamSpec kSlotParams[] = {
            {"MultiVeloEnable", 1, 26, 0, 1, 0.5f},
            {"LevelLL", 1, 24, 0, 1, 0.5f},
            {"LevelRR", 1, 24, 0, 1, 0.5f},
            {"LevelLR", 0, 24, 0, 1, 0.5f},
            {"LevelRL", 0, 24, 0, 1, 0.5f},
            {"Pitch", 0.5f, 25, -12, 12, 0},
            {"NoteNumber", -1, 24, 0, 1, 0.5f},
            {"MonoPhonic", 0, 24, 0, 1, 0.5f},
            {"VelToSampleStart", 0, 11, 0, 1, 0.05f},
            {"VelToVolDynamic", 1, 24, 0, 1, 0.5f},
            {"PlayMode", 0, 24, 0, 1, 0.5f},
            {"GateOnNoteOff", 0, 24, 0, 1, 0.5f},
            {"MidiDelay", 0, 24, 0, 1, 0.5f},
            {"BlockedBy", 0, 24, 0, 1, 0.5f},
            {"SampleHalfAmpPos", 0, 24, 0, 1, 0.5f},
            {"SampleExtendFactor", 1, 24, 0, 1, 0.5f},
            {"SampleFadeLoopMs", 0.5f, 0, 0, 20, 0.5f},
            {"SpreadAmount", 0, 0, 0, 0.01f, 0.5f},
            {"SpreadMode", 0, 24, 0, 1, 0.5f},
            {"MuteGroup", 0, 24, 0, 1, 0.5f},
            {"Mute", 0, 24, 0, 1, 0.5f},
            {"Solo", 0, 24, 0, 1, 0.5f},
            {"TriggedFeedback", 0, 24, 0, 1, 0.5f},
            {"LUFS", -10000, 24, 0, 1, 0.5f},
            {"AmpEnvEnable", 1, 26, 0, 1, 0.5f},
            {"AmpEnvAttackEnable", 1, 26, 0, 1, 0.5f},
            {"AmpEnvDecayEnable", 1, 26, 0, 1, 0.5f},
            {"AmpEnvSustainEnable", 1, 26, 0, 1, 0.5f},
            {"AmpEnvReleaseEnable", 1, 26, 0, 1, 0.5f},
            {"AmpEnvAttackLevel", 0, 24, 0, 1, 0.5f},
            {"AmpEnvReleaseLevel", 0, 24, 0, 1, 0.5f},
            {"AmpEnvDecayLevel", 1, 24, 0, 1, 0.5f},
            {"AmpEnvSustainLevel", 1, 24, 0, 1, 0.5f},
            {"AmpEnvAttack", 0, 7, 0, 15, 0.5f},
            {"AmpEnvDecay", 1, 7, 0, 15, 0.5f},
            {"AmpEnvSustain", 1, 7, 0, 15, 0.5f},
            {"AmpEnvRelease", 1, 7, 0, 15, 0.5f},
            {"AmpEnvAttackCurve", 0.5f, 24, 0, 1, 0.5f},
            {"AmpEnvDecayCurve", 0.5f, 24, 0, 1, 0.5f},
            {"AmpEnvSustainCurve", 0.5f, 24, 0, 1, 0.5f},
            {"AmpEnvReleaseCurve", 0.5f, 24, 0, 1, 0.5f},
            {"AmpEnvTransient", 0.5f, 24, 0, 1, 0.5f},
            {"AmpEnvTransientReduceTime", 0.282f, 7, 0, 1, 0.5f},
            {"AmpEnvTransientBoostTime", 0.4f, 7, 0, 1, 0.5f},
            {"AmpEnvTransientBoostLevel", 2.16f, 24, 0, 1, 0.5f},
            {"AmpEnvTransientReduceLevel", 1, 24, 0, 1, 0.5f},
            {"AmpEnvTransientReduceCurve", 0.1f, 24, 0, 1, 0.5f},
            {"AmpEnvTransientBoostCurve", 0.1f, 24, 0, 1, 0.5f},
        };
        // Checks the length only; rows in the wrong order would compile and bind parameters to the
        // wrong names.
        static_assert(sizeof(kSlotParams) / sizeof(kSlotParams[0]) == cBasicSamplerSlot::eParamCount,
                      "one spec per slot parameter");

        // Listened with the slot's user id; the others are read where they are used.
        bool isListenedSlotParam(int iParam)
        {
            using S = cBasicSamplerSlot;
            // These changes leave the slot's cached state valid. Listening is the default, so a
            // new parameter invalidates the cache unless it is added here. Solo, loudness and the
            // layer switch get listeners of their own, with other user ids.
            switch (iParam)
            {
            case S::eMidiDelay:
            case S::eBlockedBy:
            case S::eSampleHalfAmpPos:
            case S::eSampleExtendFactor:
            case S::eSampleFadeLoopMs:
            case S::eSpreadAmount:
            case S::eMuteGroup:
            case S::eMute:
            case S::eTriggedFeedback:
            case S::eMultiVeloEnable:
            case S::eLUFS:
            case S::eSolo: return false;
            default: return true;
            }
        }

        void bindSpec(Model::cFloatParam& oParam, const Model::tStore& iStore, const std::string& iName,
                      const cParamSpec& iSpec, const Model::tObserverHandle& iHandle, bool iAudioToGui)
        {
            // Lives until the end of the function, so the pointer passed to bind stays valid
            // during the call.
            const std::string spec =
                Model::makeMetaSpec(iSpec.fDefault, iSpec.fType, iSpec.fMin, iSpec.fMax, iSpec.fFifth, "%f");
            oParam.bind(iStore, iName.c_str(), -1, iHandle, spec.c_str(), false, iAudioToGui);
        }

        // A count from a Model value a script can set: negative gives 0, huge is held to the bound.
        int32_t boundedCount(float iValue, int32_t iMaximum, const char* iWhat, const std::string& iBlock)
        {
            const int32_t count = truncToInt32(iValue);
            const int32_t bounded = std::clamp(count, 0, iMaximum);
            // Compared after truncation, so 3.9 becomes 3 without a message, while 5000 slots are
            // held to 1024 and logged.
            if (bounded != count)
                logPrintf(eLogLevel_Error, "%s: %s %d held to %d", iBlock.c_str(), iWhat, count, bounded);
            return bounded;
        }
    }

    void cAlignedBuffer::allocate(size_t iFloats)
    {
        // The old storage goes first; with a count of 0 the buffer is then already in its empty
        // state.
        release();
        if (iFloats == 0)
            return;
        fData = static_cast<float*>(allocAlignedStorage(iFloats * sizeof(float)));
        std::memset(fData, 0, iFloats * sizeof(float));
        fCount = iFloats;
    }

    void cAlignedBuffer::release()
    {
        // freeAlignedStorage takes the address of a void pointer, hence the copy; the member is
        // cleared separately.
        void* holder = fData;
        freeAlignedStorage(&holder);
        fData = nullptr;
        fCount = 0;
    }

    void cEqMatchBand::initBands(std::vector<cEqMatchBand>& ioBands, size_t iCount)
    {
        // Existing bands are replaced, so filter history and frequencies go back to 0 until
        // prepare sets the frequencies.
        ioBands.assign(iCount, cEqMatchBand());
    }

    // The order matters: the construction text decides which parts exist, the parameters give the
    // slot and voice counts, and the storage sized by those counts must be in place before ports
    // are registered and slots are bound.
    cBasicSamplerBlock::cBasicSamplerBlock(const cBlockConstructArgs& iArgs) : abcBlock(iArgs)
    {
        const Model::tStore& store = fArgs.fModel;
        const std::string& prefix = fArgs.fParamPrefix;

        const cConfigRecord config(fArgs.fConfig);
        // A word may stand in any cell. "fpsize" takes its value from the next cell, which the
        // loop then visits as a word as well; a number matches none of them. As the last cell,
        // "fpsize" is ignored.
        for (int cell = 0; cell < config.size(); ++cell)
        {
            const std::string word = config.text(cell);
            if (word == "multiout")
                fMultiOut = true;
            else if (word == "multivelo")
                fMultiVelo = true;
            else if (word == "trigfeedback")
                fSettings.fTriggerFeedback = true;
            else if (word == "fpsize" && cell + 1 < config.size())
                fSettings.fBandCount = boundedCount(static_cast<float>(config.number(cell + 1)), kMaxBands,
                                                   "band count", fName);
        }

        fPortManager->registerPort(&fMidiInputSlot, "inMidi", 0, 0);

        for (int k = 0; k < eBlockParamCount; ++k)
            bindSpec(fParams[static_cast<size_t>(k)], store, prefix + kBlockParams[k].fName, kBlockParams[k],
                     fArgs.fBindingHandle, false);
        // User id 1 means that the settings are recomputed.
        for (int k : {eVelToVolDynamic, eVelToSampleStartMaxOffset, eVelToSampleStartVelocityLimit, eMuteSlotsBlockTime,
                      eGlobalPitch})
            fListeners.add(store, fArgs.fObserverHandle, fParams[static_cast<size_t>(k)].getId(), 1, this);
        if (fMultiVelo)
            for (int k : {eMultiVeloEnable, eEQMatchEnable, eEQMatchFilterQ})
                fListeners.add(store, fArgs.fObserverHandle, fParams[static_cast<size_t>(k)].getId(), 1, this);
        // Uses the initial 44100 Hz for the value that depends on the rate; prepare computes it
        // again.
        updateSettings();

        // Both counts are read here once. They have no listener, so a later change in the Model
        // does not add or remove slots or voices.
        const int32_t slots = boundedCount(fParams[eNumSlots].get(), kMaxSlots, "slot count", fName);
        const int32_t voices = boundedCount(fParams[eNumVoices].get(), kMaxVoices, "voice count", fName);
        for (int32_t k = 0; k < slots; ++k)
            fSlots.push_back(std::make_unique<cBasicSamplerSlot>());
        fVoices.resize(static_cast<size_t>(voices));
        if (fMultiVelo)
        {
            // Each voice gets its own bands, since the filter history belongs to the note being
            // played.
            for (cBasicSamplerVoice& voice : fVoices)
                cEqMatchBand::initBands(voice.fBands, static_cast<size_t>(fSettings.fBandCount));
            fLayerGroups.resize(4);
            for (int32_t g = 0; g < 4; ++g)
            {
                // One entry per slot in each group, so the tables already have room for all slots
                // in one group.
                fLayerGroups[static_cast<size_t>(g)].fEntries.assign(static_cast<size_t>(slots), cVelocityLayerEntry());
                fLayerGroups[static_cast<size_t>(g)].fNoteKey = g;
            }
        }
        if (fMultiOut)
        {
            fSoundingPorts.assign(static_cast<size_t>(slots), false);
            // Three slots give six channels of kBatchFrames floats. The buffer must be allocated
            // before the pointers are taken and not again afterwards, or they would dangle.
            fOutputBuffer.allocate(static_cast<size_t>(slots) * 2 * kBatchFrames);
            for (int32_t k = 0; k < 2 * slots; ++k)
                fChannelPointers.push_back(fOutputBuffer.data() + static_cast<size_t>(k) * kBatchFrames);
        }
        // Sized before registration, which hands out the addresses of the elements.
        fOutputs.assign(fMultiOut ? static_cast<size_t>(slots) : 1, nullptr);
        if (!fMultiOut)
            fPortManager->registerPort(&fOutputs[0], "out", kFirstOutputPort, 2);

        // Counts from 1 because the Model names do: slot index 0 is "Slot1_". Its user id is k +
        // 3, so ids from 4 upward belong to the slots and objectChanged subtracts 4 to get the
        // index.
        for (int32_t k = 1; k <= slots; ++k)
        {
            cBasicSamplerSlot& slot = *fSlots[static_cast<size_t>(k - 1)];
            char slotPrefix[512];
            std::snprintf(slotPrefix, sizeof slotPrefix, "%sSlot%d_", prefix.c_str(), k);
            // Gives the slot the ids that the listener list below reads.
            slot.bindSampleSource(store, slotPrefix);
            slot.fName = slotPrefix;
            slot.fSettings = &fSettings;
            slot.fFingerprint.assign(static_cast<size_t>(fSettings.fBandCount), 0.0f);
            for (int id : {slot.fSource.getListId(), slot.fOffsetId, slot.fEndId, slot.fLoopId, slot.fFadeInId,
                           slot.fFadeOutId})
                fListeners.add(store, fArgs.fObserverHandle, id, k + 3, this);
            // User id 3 covers changes that concern the layers. Without bands there is no
            // fingerprint to follow.
            if (fSettings.fBandCount > 0)
                fListeners.add(store, fArgs.fObserverHandle, slot.fFingerprintId, 3, this);
            for (int p = 0; p < cBasicSamplerSlot::eParamCount; ++p)
            {
                Model::cFloatParam& param = slot.fParams[static_cast<size_t>(p)];
                const std::string name = std::string(slotPrefix) + kSlotParams[p].fName;
                // Stays unbound unless "trigfeedback" asked for it.
                if (p == cBasicSamplerSlot::eTriggedFeedback && !fSettings.fTriggerFeedback)
                    continue;
                // The pitch is the one slot parameter bound with smoothing, so its row in the
                // table only keeps the order.
                if (p == cBasicSamplerSlot::ePitch)
                    param.bindWithSmoothing(store, name.c_str(), -1, fArgs.fBindingHandle, 0.5f, 0.01f, 0.2f, false, 25,
                                            -12.0f, 12.0f, 0.0f, "%.1f semitones");
                else
                    bindSpec(param, store, name, kSlotParams[p], fArgs.fBindingHandle,
                             p == cBasicSamplerSlot::eTriggedFeedback);
                if (isListenedSlotParam(p))
                    fListeners.add(store, fArgs.fObserverHandle, param.getId(), k + 3, this);
            }
            // User id 2: a solo change concerns all slots, so it is handled apart from the slot's
            // own id.
            fListeners.add(store, fArgs.fObserverHandle, slot.fParams[cBasicSamplerSlot::eSolo].getId(), 2, this);
            if (fMultiVelo)
            {
                fListeners.add(store, fArgs.fObserverHandle, slot.fParams[cBasicSamplerSlot::eMultiVeloEnable].getId(), 3,
                               this);
                fListeners.add(store, fArgs.fObserverHandle, slot.fParams[cBasicSamplerSlot::eLUFS].getId(), 3, this);
            }
            if (fMultiOut)
            {
                char portName[16];
                // Port names count from 0, unlike the Model names: "Slot1_" plays into "o00".
                std::snprintf(portName, sizeof portName, "o%02d", k - 1);
                fPortManager->registerPort(&fOutputs[static_cast<size_t>(k - 1)], portName,
                                           kFirstOutputPort + static_cast<uint32_t>(k - 1), 2);
            }
        }
        // Only multi-output mode renders from drive. Registration comes last, when the slots,
        // buffers and ports it works on exist.
        if (fMultiOut && fArgs.fDriveManager)
            fDriveId = fArgs.fDriveManager->registerBlock(this, 60, 0);
    }

    cBasicSamplerBlock::~cBasicSamplerBlock()
    {
        fListeners.clear();
        // The manager was given a pointer to this block, which must not outlive it. An id of -1
        // means the block was never registered.
        if (fArgs.fDriveManager && fDriveId >= 0)
            fArgs.fDriveManager->unregisterBlock(fDriveId);
    }

    // Run again after each listened change and after a change of sample rate. The slots point to
    // fSettings, so they see the new values without being told.
    void cBasicSamplerBlock::updateSettings()
    {
        fSettings.fVelocityDynamic = fParams[eVelToVolDynamic].get();
        fSettings.fStartOffsetMax = fParams[eVelToSampleStartMaxOffset].get();
        fSettings.fStartOffsetVelocityLimit = fParams[eVelToSampleStartVelocityLimit].getScaled();
        fSettings.fMuteGroupProtection = truncToInt32(fParams[eMuteSlotsBlockTime].get() * fSampleRate);
        // The scaled value is in semitones, and 12 of them double the ratio.
        fSettings.fGlobalPitchRatio = std::pow(2.0f, fParams[eGlobalPitch].getScaled() / 12.0f);
        fSettings.fMultiVeloActive = fParams[eMultiVeloEnable].get() == 1.0f;
        // The layer table exists only with "multivelo": without it EQ match stays off.
        fSettings.fEqMatchActive = fMultiVelo && fParams[eEQMatchEnable].get() == 1.0f;
        fSettings.fEqMatchQ = fParams[eEQMatchFilterQ].getScaled();
    }

    void cBasicSamplerBlock::readFingerprint(cBasicSamplerSlot& ioSlot)
    {
        const Model::tStore& store = fArgs.fModel;
        // The stored length is in bytes and four make a float, so 1026 bytes give 256 floats. A
        // negative length counts as 0.
        size_t floats = static_cast<size_t>(std::max(store->getStringLength(ioSlot.fFingerprintId), 0)) / 4;
        for (;;)
        {
            ioSlot.fFingerprint.resize(floats);
            // The length is read again after the resize, and the loop repeats until both readings
            // agree, so that the vector fits the stored text.
            const size_t again = static_cast<size_t>(std::max(store->getStringLength(ioSlot.fFingerprintId), 0)) / 4;
            if (again == floats)
                break;
            floats = again;
        }
        if (floats > 0)
            store->getStringBytes(ioSlot.fFingerprintId, ioSlot.fFingerprint.data(), static_cast<int>(floats * 4));
    }

    // The user id given at registration picks the branch: 1 settings, 2 solo, 3 layers and
    // fingerprints, 4 and up one slot. The id of the changed object is compared only where a
    // branch serves several.
    void cBasicSamplerBlock::objectChanged(int iId, int iUserId, Model::cNotificationItem*)
    {
        if (iUserId == 1)
            updateSettings();
        else if (iUserId == 2)
        {
            // Worked out anew from all slots, since switching one solo off says nothing about the
            // others.
            fSoloActive = false;
            for (const auto& slot : fSlots)
                if (slot->fParams[cBasicSamplerSlot::eSolo].get() == 1.0f)
                {
                    fSoloActive = true;
                    break;
                }
        }
        else if (iUserId == 3)
        {
            // These listeners share one user id, so the slot is found by comparing object ids.
            for (const auto& slot : fSlots)
            {
                if (iId == slot->fFingerprintId)
                    readFingerprint(*slot);
                else if (iId == slot->fParams[cBasicSamplerSlot::eLUFS].getId() ||
                         iId == slot->fParams[cBasicSamplerSlot::eMultiVeloEnable].getId())
                    rebuildVelocityLayers(slot->fLayerGroup);
            }
        }
        else if (iUserId >= 4 && static_cast<size_t>(iUserId - 4) < fSlots.size())
        {
            const int32_t index = iUserId - 4;
            cBasicSamplerSlot& slot = *fSlots[static_cast<size_t>(index)];
            // For most parameters this is enough, and the slot rebuilds its state at its next
            // refresh. A new sample, offset or end needs the immediate steps below.
            slot.fCacheValid = false;
            if (iId == slot.fSource.getListId() || iId == slot.fOffsetId || iId == slot.fEndId)
            {
                if (fSettings.fMultiVeloActive)
                    rebuildVelocityLayers(slot.fLayerGroup);
                // Voices on this slot hold positions in the old sample, so they stop before
                // refresh switches the slot to the new one.
                for (cBasicSamplerVoice& voice : fVoices)
                    if (voice.fSlot == &slot)
                        voice.silence();
                slot.refresh(false);
            }
        }
    }

    void cBasicSamplerBlock::prepare(float iSampleRate)
    {
        // Reserved ahead of rendering, so that queueing delayed events within this capacity does
        // not allocate.
        if (fPending.capacity() < 12700)
            fPending.reserve(12700);
        fSampleRate = iSampleRate;
        fInverseSampleRate = 1.0f / iSampleRate;
        // 0.001953125 is 1/512, so w is 1/2048 of the sample rate: 23.4375 Hz at 48000 Hz.
        const double w = fSampleRate * 0.25 * 0.001953125;
        for (cBasicSamplerVoice& voice : fVoices)
            for (size_t j = 0; j < voice.fBands.size(); ++j)
            {
                const double a = std::pow(2.0, static_cast<double>(j));
                // The middle between a * w and (2a - 1) * w, as a fraction of the sample rate. At
                // 48000 Hz bands 0, 1 and 2 lie at 1, 2.5 and 5.5 times w, about 23.4, 58.6 and
                // 128.9 Hz. As w grows with the rate, the stored fractions are the same at each
                // rate.
                voice.fBands[j].fFrequency = static_cast<float>(((2.0 * a - 1.0) * w + a * w) * 0.5 / fSampleRate);
            }
        for (const auto& slot : fSlots)
        {
            slot->fSampleRate = iSampleRate;
            slot->fCacheValid = false;
            slot->fSource.reserve(4);
            // One over the fade length in frames: 0.01 s at 48000 Hz gives 1/480.
            slot->fNoteOffFadeStep = 1.0f / (iSampleRate * slot->fNoteOffFadeTime);
        }
        // The mute group time is kept in frames and has to follow the new rate.
        updateSettings();
    }

    // Must run exactly once per batch. A second run would clear the mark of the last batch as
    // well.
    void cBasicSamplerBlock::shiftPitchFlags()
    {
        for (const auto& slot : fSlots)
        {
            slot->fPitchDoneLastBatch = slot->fPitchDoneThisBatch;
            slot->fPitchDoneThisBatch = false;
        }
    }

    void cBasicSamplerBlock::renderSingleOutput(cAudioBatchBuffer& ioBatch)
    {
        // Comes before the channel check, so events are taken in even when the batch has no
        // channels to fill.
        processMidiInput(ioBatch.fStamp);
        shiftPitchFlags();
        ioBatch.fGain = 0.0f;
        if (ioBatch.fNumChannels < 1)
            return;
        float* left = ioBatch.fChannels[0];
        // With one channel both pointers are the same, and the voices add both sides into it.
        float* right = ioBatch.fNumChannels > 1 ? ioBatch.fChannels[1] : left;
        std::memset(left, 0, kBatchFrames * sizeof(float));
        std::memset(right, 0, kBatchFrames * sizeof(float));
        for (cBasicSamplerVoice& voice : fVoices)
            if (voice.isSounding())
            {
                voice.render(left, right);
                ioBatch.fGain = 1.0f;
            }
        // Events still waiting for their delay keep the batch marked as active, although it holds
        // only zeros if no voice sounds.
        if (!fPending.empty())
            ioBatch.fGain = 1.0f;
        ioBatch.fFlag = false;
    }

    void cBasicSamplerBlock::renderStamp(int32_t iStamp)
    {
        // process runs for each port and drive may run as well, all with the same stamp. Only the
        // first call does the work; a second would take in MIDI again and move the voices on
        // twice.
        if (iStamp == fLastStamp)
            return;
        fLastStamp = iStamp;
        processMidiInput(iStamp);
        shiftPitchFlags();
        // The ports are marked before rendering, because a voice that ends within this batch would
        // no longer count as sounding afterwards, and its last frames would be lost.
        std::fill(fSoundingPorts.begin(), fSoundingPorts.end(), false);
        for (const cBasicSamplerVoice& voice : fVoices)
            if (voice.isSounding() && voice.fSlotIndex >= 0 && static_cast<size_t>(voice.fSlotIndex) < fSoundingPorts.size())
                fSoundingPorts[static_cast<size_t>(voice.fSlotIndex)] = true;
        // Voices add into the buffer, so the previous batch is cleared first. With no slots there
        // is no storage at all.
        if (fOutputBuffer.data() != nullptr)
            std::memset(fOutputBuffer.data(), 0, fOutputBuffer.size() * sizeof(float));
        for (cBasicSamplerVoice& voice : fVoices)
            if (voice.isSounding() && voice.fSlotIndex >= 0 && static_cast<size_t>(voice.fSlotIndex) < fSoundingPorts.size())
                voice.render(fChannelPointers[2 * static_cast<size_t>(voice.fSlotIndex)],
                             fChannelPointers[2 * static_cast<size_t>(voice.fSlotIndex) + 1]);
    }

    void cBasicSamplerBlock::process(uint32_t iPort, cAudioBatchBuffer& ioBatch)
    {
        if (!fMultiOut)
        {
            renderSingleOutput(ioBatch);
            return;
        }
        ioBatch.fGain = 0.0f;
        // Whichever port asks first renders for all of them; the others find the stamp already
        // done.
        renderStamp(ioBatch.fStamp);
        // Unsigned arithmetic: a port number below kFirstOutputPort wraps to a huge value and
        // fails the range check that follows.
        const size_t slot = static_cast<size_t>(iPort - kFirstOutputPort);
        if (slot >= fSoundingPorts.size() || ioBatch.fNumChannels < 1)
            return;
        if (!fPending.empty() || fSoundingPorts[slot])
            ioBatch.fGain = 1.0f;
        ioBatch.fFlag = false;
        copyFloats(kBatchFrames, ioBatch.fChannels[0], fChannelPointers[2 * slot]);
        if (ioBatch.fNumChannels > 1)
            copyFloats(kBatchFrames, ioBatch.fChannels[1], fChannelPointers[2 * slot + 1]);
    }

    // Renders ahead of the ports, since only then is it known which of them sound and need waking.
    // It then switches its own drive off, and activate switches it on again.
    void cBasicSamplerBlock::drive(uint32_t iStamp)
    {
        if (!fMultiOut)
            return;
        renderStamp(static_cast<int32_t>(iStamp));
        for (size_t k = 0; k < fOutputs.size() && k < fSoundingPorts.size(); ++k)
            if (fSoundingPorts[k])
                activateConnection(fOutputs[k], iStamp);
        if (fArgs.fDriveManager)
            fArgs.fDriveManager->setDriveEnabled(fDriveId, false);
    }

    // A single output is woken directly. With several, the drive is enabled instead, and drive
    // later wakes just the ports that have sound.
    void cBasicSamplerBlock::activate(uint32_t, uint32_t iStamp)
    {
        if (!fMultiOut)
            activateConnection(fOutputs[0], iStamp);
        else if (fArgs.fDriveManager)
            fArgs.fDriveManager->setDriveEnabled(fDriveId, true);
    }

    std::shared_ptr<iBlock>& createBasicSamplerBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createBasicSamplerBlock");
        oBlock = std::make_shared<cBasicSamplerBlock>(iArgs);
        return oBlock;
    }
}
