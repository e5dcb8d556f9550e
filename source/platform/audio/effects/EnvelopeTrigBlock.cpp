/*
 * Shapes the volume of a stereo input with tempo-synced envelopes, one per slot, that restart when
 * the song position wraps around the slot's cycle. Parameters are turned into levels, rates and
 * curves by buildEnvelope, at construction, in prepare and when a slot parameter changes. Audio
 * runs through updateForStamp, which both drive and process call: the first call for a stamp pulls
 * the input and applies the gains to fBatch, and later calls reuse it. The slots' gains multiply,
 * and an unarmed slot leaves the sound alone.
 */
#include "EnvelopeTrigBlock.h"

#include "EffectSupport.h"

#include "platform/audio/ConfigRecord.h"
#include "platform/audio/DriveManager.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Block
{
    namespace
    {
        // These values index both a slot's fParams and kSlotParamSpecs, so the order here and in
        // the table must stay the same, with kSlotParams matching the count of 20.
        enum eSlotParam
        {
            eEnable,
            eTimeSync,
            eAttackEnable,
            eDecayEnable,
            eSustainEnable,
            eReleaseEnable,
            ePreAttack,
            eAttack,
            eDecay,
            eSustain,
            eRelease,
            ePreAttackLevel,
            eAttackLevel,
            eDecayLevel,
            eSustainLevel,
            eReleaseLevel,
            eAttackCurve,
            eDecayCurve,
            eSustainCurve,
            eReleaseCurve,
        };

        struct cSlotParamSpec
        {
            const char* fName;
            float fDefault;
            int fType;
        };

        const cSlotParamSpec kSlotParamSpecs[cEnvelopeTrigBlock::kSlotParams] = {
            {"AmpEnvEnable", 0.0f, 26},         {"AmpEnvTimeSync", 0.25f, 28},    {"AmpEnvAttackEnable", 1.0f, 26},
            {"AmpEnvDecayEnable", 1.0f, 26},    {"AmpEnvSustainEnable", 1.0f, 26}, {"AmpEnvReleaseEnable", 1.0f, 26},
            {"AmpEnvPreAttack", 0.0f, 24},      {"AmpEnvAttack", 0.0f, 24},       {"AmpEnvDecay", 1.0f, 24},
            {"AmpEnvSustain", 1.0f, 24},        {"AmpEnvRelease", 1.0f, 24},      {"AmpEnvPreAttackLevel", 0.0f, 24},
            {"AmpEnvAttackLevel", 0.0f, 24},    {"AmpEnvDecayLevel", 1.0f, 24},   {"AmpEnvSustainLevel", 1.0f, 24},
            {"AmpEnvReleaseLevel", 0.0f, 24},   {"AmpEnvAttackCurve", 0.5f, 24},  {"AmpEnvDecayCurve", 0.5f, 24},
            {"AmpEnvSustainCurve", 0.5f, 24},   {"AmpEnvReleaseCurve", 0.5f, 0},
        };

        void bindWithHandle(Model::cFloatParam& oParam, const cBlockConstructArgs& iArgs, const std::string& iName,
                            const std::string& iSpec)
        {
            oParam.bind(iArgs.fModel, iName.c_str(), -1, iArgs.fObserverHandle, iSpec.c_str(), false, false);
        }

        // Keeps a curve off the exact ends 0 and 1.
        float clampCurve(float iValue) { return std::min(std::max(iValue, 0.00001f), 0.99999f); }
    }

    cEnvelopeTrigBlock::cEnvelopeTrigBlock(const cBlockConstructArgs& iArgs) : abcBlock(iArgs)
    {
        const Model::tStore& store = fArgs.fModel;
        fBatch.setNumChannels(2);
        fPortManager->registerPort(&fInputSlot, "in", 0, 2);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort + 1, 2);
        const std::string switchSpec = Model::makeMetaSpec(0.0f, 26, 0.0f, 1.0f, 0.5f, nullptr);
        bindWithHandle(fEnable, fArgs, fArgs.fParamPrefix + "Enable", switchSpec);
        bindWithHandle(fSyncToHost, fArgs, fArgs.fParamPrefix + "SyncToHost", switchSpec);
        fHostPositionId = findOrDeclareFloat(store, "HostPosition", 0.0f);
        fHostTempoId = findOrDeclareFloat(store, "HostTempo", 0.0f);
        const cConfigRecord config(fArgs.fConfig);
        // The record is read as a keyword followed by an object name in the next cell. Stopping
        // one cell before the end guarantees that the name exists, and ++cell steps over it so
        // that it is not taken for a keyword. Unknown words are skipped singly.
        for (int cell = 0; cell + 1 < config.size(); ++cell)
        {
            const std::string word = config.text(cell);
            if (word == "MidiPlayerTempoParam")
                fPlayerTempoId = Model::findOrCreateFloat(store, config.text(++cell), 0.0f, false);
            else if (word == "MidiPlayerPosParam")
                fPlayerPositionId = Model::findOrCreateFloat(store, config.text(++cell), 0.0f, false);
        }
        if (fArgs.fDriveManager)
            fDriveId = fArgs.fDriveManager->registerBlock(this, 40, 0);
        for (int s = 0; s < kSlots; ++s)
        {
            cSlot& slot = fSlots[s];
            char start[16];
            // Slot numbers in parameter names start at 1: the first slot's attack is the prefix
            // plus "1_AmpEnvAttack".
            std::snprintf(start, sizeof(start), "%d_", s + 1);
            for (int p = 0; p < kSlotParams; ++p)
            {
                const cSlotParamSpec& spec = kSlotParamSpecs[p];
                const std::string meta =
                    p == eReleaseCurve ? Model::makeMetaSpec(spec.fDefault, 0, 0.0311228f, 0.9688772f, 0.5f, nullptr)
                                       : Model::makeMetaSpec(spec.fDefault, spec.fType, 0.0f, 1.0f, 0.5f, nullptr);
                bindWithHandle(slot.fParams[static_cast<size_t>(p)], fArgs, fArgs.fParamPrefix + start + spec.fName,
                               meta);
            }
            // Has to follow the binding loop, which supplies the parameters it reads, and the
            // config scan, which may supply the player's tempo id.
            buildEnvelope(slot);
        }
        // User id 0 marks the block's own switch and s + 1 a slot, which is how objectChanged
        // finds the envelope to rebuild.
        fListeners.add(store, fArgs.fObserverHandle, fEnable.getId(), 0, this, false);
        for (int s = 0; s < kSlots; ++s)
            for (Model::cFloatParam& param : fSlots[s].fParams)
                fListeners.add(store, fArgs.fObserverHandle, param.getId(), s + 1, this, false);
    }

    cEnvelopeTrigBlock::~cEnvelopeTrigBlock()
    {
        fListeners.clear();
        if (fDriveId != -1 && fArgs.fDriveManager)
            fArgs.fDriveManager->unregisterBlock(fDriveId);
    }

    int32_t cEnvelopeTrigBlock::tempoInUse()
    {
        const Model::tStore& store = fArgs.fModel;
        // Without a player's tempo object the host's tempo is the one there is.
        const int id = fSyncToHost.get() == 1.0f || fPlayerTempoId == -1 ? fHostTempoId : fPlayerTempoId;
        // The tempo is cut to a whole number, so 120.9 counts as 120. Anything below 1, including
        // the 0 that HostTempo is declared with, becomes 120, which keeps the division in
        // buildEnvelope valid.
        const int32_t tempo = truncToInt32(store->getFloat(id));
        return tempo >= 1 ? tempo : 120;
    }

    float cEnvelopeTrigBlock::positionInUse()
    {
        const int id = fSyncToHost.get() == 1.0f || fPlayerPositionId == -1 ? fHostPositionId : fPlayerPositionId;
        return fArgs.fModel->getFloat(id);
    }

    void cEnvelopeTrigBlock::buildEnvelope(cSlot& ioSlot)
    {
        auto raw = [&](int iParam) { return ioSlot.fParams[static_cast<size_t>(iParam)].get(); };
        // A quarter of the cycle in seconds: time sync 0.25 at tempo 120 gives 0.125 s, so the
        // whole cycle lasts 0.5 s.
        const float unit = raw(eTimeSync) * 60.0f / static_cast<float>(tempoInUse());
        if (raw(eEnable) == 0.0f || (raw(eAttackEnable) == 0.0f && raw(eDecayEnable) == 0.0f &&
                                     raw(eSustainEnable) == 0.0f && raw(eReleaseEnable) == 0.0f))
        {
            ioSlot.fArmed = false;
            return;
        }
        ioSlot.fArmed = true;
        const float sampleRate = fSampleRate;
        // Stage times are shares of the cycle, and the rate is the phase step per sample. With a
        // cycle of 0.5 s at 44100 Hz, a time of 0.1 is 2205 samples and a rate of 1/2205. Zero or
        // negative lengths get 100 instead of a division by zero, so the stage is over at once.
        auto rate = [&](float iTime) {
            const float d = iTime * 4.0f * unit * sampleRate;
            return d < 0.01f ? 100.0f : 1.0f / d;
        };
        // Segment n uses fCurves[n] and fRates[n] and ends at fLevels[n + 1]. Points 0 and 1 share
        // the pre-attack level, so segment 0 is a flat hold before the attack.
        ioSlot.fLevels[0] = faderToGain(raw(ePreAttackLevel));
        ioSlot.fCurves[0] = 0.5f;
        ioSlot.fRates[0] = rate(raw(ePreAttack));
        ioSlot.fLevels[1] = faderToGain(raw(ePreAttackLevel));
        int n = 1;
        if (ioSlot.fParams[eAttackEnable].getScaled() != 0.0f)
        {
            ioSlot.fCurves[n] = clampCurve(raw(eAttackCurve));
            ioSlot.fRates[n] = rate(raw(eAttack));
            ioSlot.fLevels[n + 1] = faderToGain(raw(eAttackLevel));
            ++n;
        }
        if (ioSlot.fParams[eDecayEnable].getScaled() != 0.0f)
        {
            ioSlot.fCurves[n] = clampCurve(raw(eDecayCurve));
            ioSlot.fRates[n] = rate(raw(eDecay));
            ioSlot.fLevels[n + 1] = faderToGain(raw(eDecayLevel));
            ++n;
        }
        ioSlot.fCurves[n] = 0.5f;
        // A flat stretch at the decay level fills what is left of the cycle: times of 0.1, 0.2 and
        // 0.3 leave 0.4. When the three add up to 1 or more, rate returns 100.
        ioSlot.fRates[n] = rate(1.0f - (raw(ePreAttack) + raw(eAttack) + raw(eDecay)));
        ioSlot.fLevels[n + 1] = faderToGain(raw(eDecayLevel));
        ++n;
        // n is now the index of the last point. With attack and decay on it is 4, making five
        // points; with both off it is 2, making three. The loop start and end both sit on that
        // point.
        ioSlot.fLoopStart = ioSlot.fLoopEnd = n;
        ioSlot.fNumPoints = n + 1;
    }

    void cEnvelopeTrigBlock::prepare(float iSampleRate)
    {
        fSampleRate = iSampleRate;
        fBatch.clear();
        // The rates depend on the sample rate: envelopes made at construction used a guess.
        for (cSlot& slot : fSlots)
            buildEnvelope(slot);
    }

    void cEnvelopeTrigBlock::updateForStamp(int32_t iStamp)
    {
        // Several consumers may ask for the same stamp, and drive may have come first. Running
        // twice would pull the input again and advance the envelopes too far. The stamp is stored
        // before the pull, so a nested call returns here as well.
        if (iStamp == fLastStamp)
            return;
        fLastStamp = iStamp;
        fBatch.fStamp = iStamp;
        pullInto(fInput, fBatch);

        float gains[kBatchFrames];
        std::fill(gains, gains + kBatchFrames, 1.0f);
        const float position = positionInUse();
        // An unchanged position means the song is not moving: the pulled input stays in fBatch at
        // its own volume and the envelopes hold their state.
        if (position == fLastPosition)
            return;
        const int32_t tempo = tempoInUse();
        for (cSlot& slot : fSlots)
        {
            if (!slot.fArmed)
                continue;
            // A cycle shorter than a tick would have no remainder to follow.
            const int32_t cycle = std::max(1, truncToInt32(slot.fParams[eTimeSync].get() * 7680.0f));
            // Position within the cycle, with the fraction kept. Time sync 0.25 gives a cycle of
            // 1920 ticks, so position 2000.5 becomes 80.5.
            const auto phaseOf = [cycle](float iPosition) {
                const float whole = std::trunc(iPosition);
                return static_cast<float>(truncToInt32(whole) % cycle) + (iPosition - whole);
            };
            const float now = phaseOf(position);
            const float before = phaseOf(fLastPosition);
            // The phase fell, so a cycle boundary was crossed since the last batch: from 1910 to
            // 1930 the phase goes from 1910 to 10. A jump back in the song can trigger this too.
            if (before > now)
            {
                // Converts the ticks past the boundary to samples. Tempo 120 at 44100 Hz gives
                // about 0.087 ticks per sample, so 10 ticks are 114 samples before the clamp to
                // the batch length.
                const float ticksPerSample = static_cast<float>(tempo) * 32.0f / fSampleRate;
                fStartOffset = std::min(std::max(truncToInt32(now / ticksPerSample), 0), kBatchFrames);
                cMultiSegmentEnvelope& envelope = slot.fEnvelope;
                envelope.fSegment = 0;
                envelope.fPhase = 0.0f;
                envelope.fOutput = envelope.fStartLevel = slot.fLevels[0];
                envelope.fCurve = 1.0;
                envelope.fLoop = true;
            }
            // The envelope keeps its segment and phase in the slot between batches, so one cycle
            // can stretch over many of them. Multiplying lets armed slots stack in the same gain
            // array.
            for (int i = fStartOffset; i < kBatchFrames; ++i)
            {
                float level = 0.0f;
                float phase = 0.0f;
                int32_t segment = 0;
                slot.fEnvelope.advance(slot.fNumPoints, slot.fLoopStart, slot.fLoopEnd, 1.0f, slot.fLevels,
                                       slot.fRates, slot.fCurves, level, phase, segment);
                gains[i] *= level;
            }
        }
        for (int c = 0; c < 2; ++c)
            for (int i = fStartOffset; i < kBatchFrames; ++i)
                fBatch.fChannels[c][i] *= gains[i];
        fLastPosition = position;
        // The offset belongs to the batch in which a cycle began; the next one must be shaped from
        // its first sample.
        fStartOffset = 0;
    }

    void cEnvelopeTrigBlock::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        updateForStamp(ioBatch.fStamp);
        // The consumer gets a copy, so its changes do not reach others reading the same stamp.
        ioBatch.copyFrom(fBatch);
    }

    void cEnvelopeTrigBlock::drive(uint32_t iStamp)
    {
        // The audio is computed first because the decision to wake the output depends on the gain
        // of the fresh batch. A later process call for this stamp then just copies.
        updateForStamp(static_cast<int32_t>(iStamp));
        if (fBatch.fGain != 0.0f)
            activateConnection(fOutput, iStamp);
    }

    void cEnvelopeTrigBlock::activate(uint32_t iPort, uint32_t iStamp)
    {
        if (iPort == 0)
            activateConnection(fOutput, iStamp);
    }

    void cEnvelopeTrigBlock::objectChanged(int, int iUserId, Model::cNotificationItem*)
    {
        // User id 0, the block's own switch, falls outside the range and rebuilds nothing.
        if (iUserId >= 1 && iUserId <= kSlots)
            buildEnvelope(fSlots[iUserId - 1]);
    }

    std::shared_ptr<iBlock>& createEnvelopeTrigBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createEnvelopeTrigBlock");
        oBlock = std::make_shared<cEnvelopeTrigBlock>(iArgs);
        return oBlock;
    }
}
