/*
 * Turns MIDI events and Model values into the state of a pool of sample voices and has the pool
 * render them. The constructor parses the kit, builds parameters per slot, sizes the pool from
 * them and binds the Model objects; prepare then resets the pool for the sample rate. Each render
 * first refreshes voice limits, pitch bend, modulation and vibrato. MIDI handling tracks held,
 * sustained and sostenuto notes per channel and decides when a note-off reaches handleNote. A
 * separate idle tick refreshes sample stacks and moves the loading progress forward.
 */
#include "AudioEngine.h"

#include "CatmullRomTable.h"

#include "platform/audio/BlockInterfaces.h"
#include "platform/audio/drums/KitDescription.h"
#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace Block
{
    namespace
    {
        int32_t clampCount(float iValue)
        {
            // Written as a negated comparison so that NaN also ends up at 1. Both limits are
            // tested before the cast, because converting an out-of-range float to an integer is
            // undefined.
            if (!(iValue >= 1.0f))
                return 1;
            if (iValue >= 200.0f)
                return 200;
            return static_cast<int32_t>(iValue);
        }
    }

    // Bends iValue (0..1) between iLow and iHigh, with both ends fixed. A curve of 0.5 is linear;
    // 0.8 lifts an input of 0.5 to 0.4 / (0.3 + 0.2) = 0.8 of the range.
    float velocityCurve(float iValue, float iLow, float iHigh, float iCurve)
    {
        if (iHigh == iLow)
            return iHigh;
        // Keeps the denominator above zero: a curve of exactly 1 at value 0, or of 0 at value 1,
        // would divide zero by zero.
        const float c = std::min(std::max(iCurve, 0.00001f), 0.99999f);
        return iLow + (iHigh - iLow) * c * iValue / ((2.0f * c - 1.0f) * iValue + 1.0f - c);
    }

    cQZAudioEngine::cParamIds::cParamIds()
    {
        // -1 marks an unbound id, for which readFloat returns the caller's default.
        std::fill(std::begin(fNoteTuning), std::end(fNoteTuning), -1);
    }

    cQZAudioEngine::cQZAudioEngine(const std::shared_ptr<scAEGlobals>& iKit, const cBlockConstructArgs& iArgs)
        : fKit(iKit), fModel(iArgs.fModel), fServices(iArgs.fServices)
    {
        catmullRomTable();
        std::memset(fControllers, 0, sizeof(fControllers));
        std::memset(fHeld, 0, sizeof(fHeld));
        std::memset(fSustained, 0, sizeof(fSustained));
        std::memset(fSostenuto, 0, sizeof(fSostenuto));
        for (auto& channel : fControllers)
        {
            // Channel volume (7) starts at 100 and pan (10) at its centre; controller 121 restores
            // the same values.
            channel[7] = 100;
            channel[10] = 64;
        }
        for (cParamRamp* ramp : {&fBendRamp, &fXModRamp})
        {
            ramp->fMaxStep = 1000000.0f;
            ramp->fJumpThreshold = 0.0001f;
            ramp->fSteps = 64;
            ramp->fStepIndex = -1;
        }

        std::vector<std::string> pairs;
        parseKitFile(*fKit, iArgs, pairs);
        for (const std::shared_ptr<cAEKPSlot>& slot : fKit->fSlots)
            fSlotParams.push_back(std::make_shared<cAEKPSlotParams>(*slot, iArgs, this, pairs));

        std::vector<int32_t> strokes;
        // Takes the larger of the declared stroke count and the number of listed stroke ids, so
        // the pool is sized for both.
        for (const std::shared_ptr<cAEKPSlot>& slot : fKit->fSlots)
            strokes.push_back(std::max<int32_t>(slot->fStrokeTypeCount, int32_t(slot->fStrokeTypeIds.size())));
        fPool = std::make_unique<cAEVoicePool>(this, static_cast<int32_t>(fKit->fSlots.size()), strokes,
                                               static_cast<int32_t>(fKit->fVoiceStealingGroups.size()));
        // Must come before readVoiceCounts, which would otherwise find unbound ids and use its
        // defaults. The pool is not reset here; prepare does that once it has the sample rate.
        bindParams(iArgs);
        readVoiceCounts(false);
        // Replaces the 64 steps set above, so bends settle in fewer steps; prepare likewise
        // replaces the modulation ramp's count.
        fBendRamp.fSteps = 8;
        updateActivity();
    }

    cQZAudioEngine::~cQZAudioEngine()
    {
        // Voices hold uses of suppliers and stacks of the slots: they go first.
        fPool.reset();
        // Makes notifyLoadStart return at once, so a call arriving while the slot parameters are
        // torn down no longer writes to the Model.
        fDestroying = true;
        fSlotParams.clear();
        fHandle.reset();
    }

    void cQZAudioEngine::bindParams(const cBlockConstructArgs& iArgs)
    {
        const std::string& prefix = iArgs.fParamPrefix;
        // Prefixed names belong to this instance's parameters; the others, such as PitchBend and
        // XMod, are looked up under their bare names and so are shared within the store.
        auto bind = [this, &prefix](const char* iName, float iDefault, bool iPrefixed) {
            return Model::findOrCreateFloat(fModel, (iPrefixed ? prefix : std::string()) + iName, iDefault, false);
        };
        fIds.fVoiceCounter = bind("VoiceCounter", 0.0f, true);
        fIds.fTotalVoiceCount = bind("TotalVoiceCount", 20.0f, true);
        fIds.fMinActiveVoiceCount = bind("MinActiveVoiceCount", 4.0f, true);
        fIds.fMaxActiveVoiceCount = bind("MaxActiveVoiceCount", 16.0f, true);
        fIds.fTraceFilenames = bind("TraceFilenames", 0.0f, true);
        fIds.fLoadingProgress = bind("LoadingProgress", 0.0f, true);
        fIds.fLoadingData = bind("LoadingData", 0.0f, true);
        fIds.fIdleTimerTick = bind("IdleTimerTick", 0.0f, false);
        fHandle = fModel->createObserverHandle(this, true, -1);
        // The idle tick is the one object subscribed here, which is why objectChanged can ignore
        // its arguments. The other values are polled.
        fModel->addListener(fHandle, fIds.fIdleTimerTick, 0, this, true);
        fIds.fFilterEnvUpdateRate = bind("FilterEnvUpdateRate", 2.0f, true);
        fIds.fPitchBend = bind("PitchBend", 0.5f, false);
        fIds.fPitchBendRangeUp = bind("PitchBendRangeUp", 2.0f, true);
        fIds.fPitchBendRangeDown = bind("PitchBendRangeDown", -2.0f, true);
        for (int32_t n = 0; n < kNoteTunings; ++n)
            fIds.fNoteTuning[n] = bind(("NoteTuning_" + std::to_string(n)).c_str(), 0.0f, true);
        fIds.fVibratoRate = bind("Vibrato_Rate", 0.0f, true);
        fIds.fVibratoDepth = bind("Vibrato_Depth", 0.0f, true);
        fIds.fVibratoXMod = bind("Vibrato_XMod", 0.5f, true);
        fIds.fXMod = bind("XMod", 0.0f, false);
        // Looked up without being created, so these ids stay -1 when no such object exists yet.
        fIds.fHostTempo = fModel->find("HostTempo");
        fIds.fHostPosition = fModel->find("HostPosition");
        fIds.fResetCounter = bind("FX_ResetCounter", 0.0f, false);
    }

    float cQZAudioEngine::readFloat(int32_t iId, float iDefault) const
    {
        return iId < 0 ? iDefault : fModel->getFloat(iId);
    }

    void cQZAudioEngine::readVoiceCounts(bool iResetOnChange)
    {
        const int32_t total = clampCount(readFloat(fIds.fTotalVoiceCount, 20.0f));
        const int32_t lowest = clampCount(readFloat(fIds.fMinActiveVoiceCount, 4.0f));
        const int32_t highest = clampCount(readFloat(fIds.fMaxActiveVoiceCount, 16.0f));
        cAEVoicePool& pool = *fPool;
        // render gets here on each call, so this early return keeps an unchanged setting from
        // resetting the pool again and again.
        if (total == pool.fTotalVoiceCount && lowest == pool.fMinActiveVoiceCount &&
            highest == pool.fMaxActiveVoiceCount)
            return;
        pool.fTotalVoiceCount = total;
        pool.fMinActiveVoiceCount = lowest;
        pool.fMaxActiveVoiceCount = highest;
        if (iResetOnChange)
            pool.reset(fSampleRate < 0.0f ? 0.0f : fSampleRate);
    }

    void cQZAudioEngine::updateActivity()
    {
        uint8_t any = 0;
        for (const auto& params : fSlotParams)
            any = any || params->fSolo;
        fAnySolo = any;
    }

    // Puts the Model into the state idleStep takes as a fresh load: progress 0 with LoadingData at
    // 1.
    void cQZAudioEngine::notifyLoadStart(int32_t)
    {
        if (fDestroying)
            return;
        if (fIds.fResetCounter >= 0)
            fModel->setFloat(fIds.fResetCounter, fModel->getFloat(fIds.fResetCounter) + 1.0f);
        if (fIds.fLoadingProgress >= 0)
            fModel->setFloat(fIds.fLoadingProgress, 0.0f);
        if (fIds.fLoadingData >= 0)
            fModel->setFloat(fIds.fLoadingData, 1.0f);
    }

    void cQZAudioEngine::objectChanged(int, int, Model::cNotificationItem*) { idleStep(); }

    // Runs the loading display as a small state machine. LoadingData 0 means nothing is loading
    // and holds progress at 1. While it is 1, progress 0 starts a new count, values in between
    // follow the loaded stacks, and 1 waits for the sample manager before LoadingData is cleared.
    void cQZAudioEngine::idleStep()
    {
        // Stands before the early returns so that the stacks are refreshed on each tick, loading
        // or not.
        for (const auto& params : fSlotParams)
            for (int32_t role = 0; role < cAEKPSlotParams::kRoles; ++role)
                params->UpdateStacksPointer(role, nullptr);
        if (fIds.fLoadingProgress < 0 || fIds.fLoadingData < 0)
            return;
        const float p = fModel->getFloat(fIds.fLoadingProgress);
        const float d = fModel->getFloat(fIds.fLoadingData);
        if (d == 0.0f)
        {
            if (p != 1.0f)
                fModel->setFloat(fIds.fLoadingProgress, 1.0f);
            return;
        }
        if (p == 1.0f)
        {
            // With no services or no manager there is nothing to wait for, and loading counts as
            // finished.
            std::shared_ptr<iAESampleManager> manager = fServices ? fServices->getSampleManager() : nullptr;
            if (!manager || manager->IsIdle())
                fModel->setFloat(fIds.fLoadingData, 0.0f);
            return;
        }
        if (p == 0.0f)
        {
            for (const auto& params : fSlotParams)
                params->resetLoadingStats();
            // A small non-zero value marks the load as started, so the next tick does not reset
            // the statistics again.
            fModel->setFloat(fIds.fLoadingProgress, 0.001f);
        }
        int64_t done = 0, total = 0;
        for (const auto& params : fSlotParams)
        {
            int32_t slotDone = 0, slotTotal = 0;
            params->countLoadedStacks(slotDone, slotTotal, 32);
            done += slotDone;
            total += slotTotal;
        }
        // Weighted by stacks, not by slots: 10 of 40 and 30 of 40 give 40 / 80 = 0.5. A total of
        // zero counts as complete and avoids the division.
        const float q = total == 0 ? 1.0f : static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
        // Progress may only rise here. It is read again because p may predate the 0.001 written
        // above.
        if (q > p && q > fModel->getFloat(fIds.fLoadingProgress))
            fModel->setFloat(fIds.fLoadingProgress, q);
    }

    void cQZAudioEngine::prepare(float iSampleRate)
    {
        fSampleRate = iSampleRate;
        fPool->reset(iSampleRate);
        // Counts the whole 64-sample steps that fit into 20 ms: at 44100 Hz, 882 / 64 = 13.78
        // becomes 13, and the largest step becomes 4410 / 44100 = 0.1.
        fXModRamp.fSteps = static_cast<int32_t>(iSampleRate * 0.02f / 64.0f);
        fXModRamp.fMaxStep = 4410.0f / iSampleRate;
    }

    void cQZAudioEngine::restartRamps()
    {
        fBendRamp.fStepIndex = -1;
        fXModRamp.fStepIndex = -1;
    }

    void cQZAudioEngine::render(float* const* ioChannels, std::vector<bool>& ioSilent)
    {
        // Controls are refreshed first so that the pool renders with this call's bend and vibrato;
        // the voice count is published afterwards.
        updateVoiceControls();
        fPool->render(ioSilent, getNumChannels(), ioChannels);
        if (fIds.fVoiceCounter >= 0)
            fModel->setFloat(fIds.fVoiceCounter, static_cast<float>(fPool->countActive(true)));
    }

    void cQZAudioEngine::updateVoiceControls()
    {
        readVoiceCounts(true);
        const float rate = readFloat(fIds.fFilterEnvUpdateRate, 2.0f);
        fFilterEnvUpdateRate = !(rate >= 1.0f) ? 1 : rate >= 64.0f ? 64 : static_cast<int32_t>(rate);

        // Maps 0..1 to -1..1 around the centre 0.5. Within 0.05 of zero the bend is ignored. The
        // down range is itself negative, hence the fabs: a PitchBend of 0.25 gives b = -0.5 and,
        // with a range of -2, a bend of -1 semitone.
        const float b = (readFloat(fIds.fPitchBend, 0.5f) - 0.5f) * 2.0f;
        float semitones = 0.0f;
        if (b > 0.05f)
            semitones = b * readFloat(fIds.fPitchBendRangeUp, 2.0f);
        else if (b < -0.05f)
            semitones = std::fabs(b) * readFloat(fIds.fPitchBendRangeDown, -2.0f);
        const bool moved = fBendRamp.next(semitones, fBendSemitones);
        if (moved || fPitchBendChanged)
        {
            fBendFactor = std::pow(2.0, static_cast<double>(fBendSemitones) / 12.0);
            for (int32_t i = 0; i < cAEVoicePool::kVoices; ++i)
            {
                cAEVoice& voice = fPool->voice(i);
                if (voice.fPitchLocked)
                    continue;
                voice.fBendFactor = fBendFactor;
                // Computed from the base rate, not the current one, so successive bends do not
                // accumulate. Voices with a locked pitch keep their rate.
                voice.fRate = voice.fBaseRate * fBendFactor;
            }
            fPitchBendChanged = 0;
        }

        fXModRamp.next(readFloat(fIds.fXMod, 0.0f), fXModValue);

        const float v = readFloat(fIds.fVibratoRate, 0.0f);
        // The same curve as velocityCurve with 0.25, scaled to 24: a setting of 0.5 gives 3 / 0.5
        // = 6 and 1 gives 24. The floor of 0.1 keeps the rate above zero at setting 0.
        fVibratoRate = std::max(0.1f, 24.0f * 0.25f * v / (1.0f - 0.5f * v - 0.25f));
        float depth = readFloat(fIds.fVibratoDepth, 0.0f);
        const float xmodShare = readFloat(fIds.fVibratoXMod, 0.5f);
        if (fXModValue != 0.0f && xmodShare != 0.5f)
        {
            // A share of 0.5 is neutral; above it modulation moves the depth towards 1, below it
            // towards 0. With depth 0.2 and modulation 0.5, a share of 1 gives 0.8 * 0.5 + 0.2 =
            // 0.6, and a share of 0 gives 0.5 * 0.2 = 0.1.
            const float m = 2.0f * fXModValue * (xmodShare - 0.5f);
            depth = m > 0.0f ? (1.0f - depth) * m + depth : (m + 1.0f) * depth;
        }
        fVibratoDepth = depth;
    }

    // ---- MIDI ----

    void cQZAudioEngine::pedal(int32_t iChannel, int32_t iOffset, int32_t iOnNote, int32_t iOffNote)
    {
        PlugWrap::cMidiEvent event;
        event.fPosition = iOffset;
        event.fData2 = 64;
        event.fStatus = static_cast<uint8_t>(0x90 | iChannel);
        event.fData1 = static_cast<uint8_t>(iOnNote);
        handleNote(event, 3);
        event.fStatus = static_cast<uint8_t>(0x80 | iChannel);
        event.fData1 = static_cast<uint8_t>(iOffNote);
        handleNote(event, 3);
    }

    void cQZAudioEngine::handleMidiEvent(const PlugWrap::cMidiEvent& iEvent)
    {
        // Such a position is logged, but the event is still handled.
        if (iEvent.fPosition < -1 || iEvent.fPosition > 64)
        {
            LOG_INFO("Midi msg: %d(%x)\t%d(%02x): %d(%02x), %d(%02x), %d(%02x)", iEvent.fPosition,
                         iEvent.fPosition, iEvent.fStatus, iEvent.fStatus, iEvent.fData1, iEvent.fData1,
                         iEvent.fData2, iEvent.fData2, iEvent.fZero, iEvent.fZero);
        }
        const int32_t kind = iEvent.fStatus & 0xF0;
        const int32_t c = iEvent.fStatus & 15;
        const int32_t n = iEvent.fData1 & 127;
        int8_t* controllers = fControllers[c];
        // A note-on with velocity 0 is a note-off by MIDI convention.
        if (kind == 0x80 || (kind == 0x90 && iEvent.fData2 == 0))
        {
            fHeld[c][n] = 0;
            if (controllers[64] >= 64)
            {
                // The sustain pedal postpones the note-off; lifting the pedal sends it if the key
                // is still up.
                fSustained[c][n] = 1;
                return;
            }
            // A note captured by sostenuto keeps its mark and sounds on until that pedal is
            // lifted.
            if (controllers[66] >= 64 && fSostenuto[c][n])
                return;
            PlugWrap::cMidiEvent off = iEvent;
            // The status is rewritten so that a velocity-0 note-on also reaches handleNote as a
            // true note-off.
            off.fStatus = static_cast<uint8_t>(0x80 | c);
            handleNote(off, 0);
            fSostenuto[c][n] = 0;
            return;
        }
        if (kind == 0x90)
        {
            // The key is down again, so a note-off postponed from an earlier strike no longer
            // applies.
            fSustained[c][n] = 0;
            if (fHeld[c][n] < 255)
                ++fHeld[c][n];
            // With sustain down a strike reaches handleNote twice, first with mode 2 and then with
            // the normal mode 0.
            if (controllers[64] >= 64)
                handleNote(iEvent, 2);
            handleNote(iEvent, 0);
            return;
        }
        if (kind != 0xB0)
            return;
        const int32_t value = iEvent.fData2 & 127;
        const int32_t old = controllers[n];
        PlugWrap::cMidiEvent off;
        off.fPosition = iEvent.fPosition;
        off.fStatus = static_cast<uint8_t>(0x80 | c);
        off.fData2 = 64;
        if (n == 64)
        {
            // Compares the old and new values around 64, so a pedal acts only when it crosses the
            // threshold: 100 followed by 110 does nothing.
            if (old >= 64 && value < 64)
            {
                // Releases notes whose key is up, except those sostenuto still holds; these get
                // their note-off when controller 66 falls.
                for (int32_t k = 0; k < 128; ++k)
                    if (fSustained[c][k] && !fSostenuto[c][k] && fHeld[c][k] == 0)
                    {
                        off.fData1 = static_cast<uint8_t>(k);
                        handleNote(off, 0);
                    }
                std::memset(fSustained[c], 0, sizeof(fSustained[c]));
                for (int32_t i = 0; i < cAEVoicePool::kVoices; ++i)
                {
                    cAEVoice& voice = fPool->voice(i);
                    if (voice.fChokeGroup == -10 && !voice.fReleased && voice.isActive())
                        voice.release();
                }
                pedal(c, iEvent.fPosition, 2, 1);
            }
            else if (old < 64 && value >= 64)
                pedal(c, iEvent.fPosition, 1, 2);
        }
        else if (n == 66)
        {
            if (old < 64 && value >= 64)
            {
                // Captures just the keys down at this moment; notes struck later are not held by
                // sostenuto.
                for (int32_t k = 0; k < 128; ++k)
                    fSostenuto[c][k] = fHeld[c][k] != 0;
                pedal(c, iEvent.fPosition, 3, 4);
            }
            else if (old >= 64 && value < 64)
            {
                for (int32_t k = 0; k < 128; ++k)
                {
                    if (!fSostenuto[c][k])
                        continue;
                    // Hands the note over to a sustain pedal that is still down, whose release
                    // then decides about the note-off.
                    if (controllers[64] >= 64)
                        fSustained[c][k] = 1;
                    else if (fHeld[c][k] == 0)
                    {
                        off.fData1 = static_cast<uint8_t>(k);
                        handleNote(off, 0);
                    }
                }
                std::memset(fSostenuto[c], 0, sizeof(fSostenuto[c]));
                pedal(c, iEvent.fPosition, 4, 3);
            }
        }
        else if (n == 67)
        {
            if (old < 64 && value >= 64)
                pedal(c, iEvent.fPosition, 5, 6);
            else if (old >= 64 && value < 64)
                pedal(c, iEvent.fPosition, 6, 5);
        }
        else if (n == 120)
        {
            for (int32_t i = 0; i < cAEVoicePool::kVoices; ++i)
            {
                cAEVoice& voice = fPool->voice(i);
                if (!voice.fReleased && voice.isActive())
                    voice.release();
            }
        }
        else if (n == 121)
        {
            // The block is cleared first, then volume and pan get their starting values back. The
            // bend is centred in the Model, from where updateVoiceControls picks it up on the next
            // render.
            std::memset(controllers, 0, 128);
            controllers[7] = 100;
            controllers[10] = 64;
            if (fIds.fPitchBend >= 0)
                fModel->setFloat(fIds.fPitchBend, 0.5f);
        }
        // Stored last because the branches above need the previous value in old to detect a
        // crossing.
        controllers[n] = static_cast<int8_t>(value);
    }
}
