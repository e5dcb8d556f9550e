#pragma once
// The voice engine of a drum sampler block: the kit, one parameter object per kit-piece slot, the
// voice pool, the MIDI channel state and the engine's Model parameters. The block hands it the
// batch's MIDI events one at a time and lets it render each batch once into one buffer per engine
// channel. Notes map through the kit's note map to slots, stacks and velocity layers; voices start,
// follow, choke and steal within the pool's limits. On every "IdleTimerTick" the engine applies
// kit-piece changes and reports loading progress.
//
// Threads: construction and the idle step on the message thread (the tick's writer); MIDI and
// rendering on the audio render thread, without locks.

#include "KitPieceSlotParams.h"
#include "OwnerCallbacks.h"
#include "VoicePool.h"

#include "platform/audio/drums/KitDescription.h"
#include "platform/audio/drums/TestSampleDataSupplier.h"
#include "platform/audio/dsp/ModulationHelpers.h"
#include "platform/common/MidiEvent.h"
#include "platform/common/Model.h"

#include <cstdint>
#include <memory>
#include <vector>

class iTavrinGlobals;

namespace Block
{
    struct cBlockConstructArgs;

    // What a place of the note map chose for a voice.
    struct cAEVoiceStart
    {
        const cAENoteMapping* fPlace = nullptr;
        cAEKPSlotParams* fParams = nullptr;
        const std::vector<iAESampleDataSupplier*>* fSuppliers = nullptr;
        float fVelocity = 0.0f;
        float fGain = 1.0f;
        int32_t fOffset = 0;
        cAEVoice* fFollowed = nullptr;
        double fRate = 1.0;
        int32_t fMode = 0;
        std::shared_ptr<iMultiSample> fStack;
        iSampleDataLayer* fLayer = nullptr;
    };

    class cQZAudioEngine : public iOwnerCallbacks, public Model::iObserver
    {
    public:
        static constexpr int32_t kMidiChannels = 16;
        static constexpr int32_t kNoteTunings = 128;
        // A note sounds once this many of its first frames are in memory.
        static constexpr int32_t kReadyFrames = 32768;

        // Parses the kit description of the args into iKit (xQZFormatException leaves), makes the
        // slot parameters and the pool, and binds the engine parameters.
        cQZAudioEngine(const std::shared_ptr<scAEGlobals>& iKit, const cBlockConstructArgs& iArgs);
        ~cQZAudioEngine() override;
        cQZAudioEngine(const cQZAudioEngine&) = delete;
        cQZAudioEngine& operator=(const cQZAudioEngine&) = delete;

        void updateActivity() override;
        int32_t getFilterEnvUpdateRate() override { return fFilterEnvUpdateRate; }
        void notifyLoadStart(int32_t iKitPiece) override;
        // Any notification of the engine's own handle ("IdleTimerTick") runs the idle step.
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        void prepare(float iSampleRate);
        // A stamp jump: the next ramp values are taken without ramping.
        void restartRamps();
        void handleMidiEvent(const PlugWrap::cMidiEvent& iEvent);
        // iMode: 0 normal, 2 a note-on under the sustain pedal, 3 a pedal pseudo-note.
        void handleNote(const PlugWrap::cMidiEvent& iEvent, int32_t iMode);
        // False when the samples are not ready (nothing starts).
        bool startVoice(const cAEVoiceStart& iStart);
        void updateVoiceControls();
        // One batch after its MIDI: voice controls, then the voices into the channels (64 floats
        // each); ioSilent holds one flag per channel, set where nothing was rendered.
        void render(float* const* ioChannels, std::vector<bool>& ioSilent);
        void idleStep();

        int32_t getNumChannels() const { return static_cast<int32_t>(fKit->fChannels.size()); }
        const std::shared_ptr<scAEGlobals>& getKit() const { return fKit; }
        const std::vector<std::shared_ptr<cAEKPSlotParams>>& getSlotParams() const { return fSlotParams; }
        cAEVoicePool& getPool() { return *fPool; }
        float getSampleRate() const { return fSampleRate; }
        float getXMod() const { return fXModValue; }
        float getVibratoRate() const { return fVibratoRate; }
        float getVibratoDepth() const { return fVibratoDepth; }
        double getBendFactor() const { return fBendFactor; }
        const std::shared_ptr<iTavrinGlobals>& getServices() const { return fServices; }

        // The Model ids of the engine parameters (-1 when not bound).
        struct cParamIds
        {
            int32_t fVoiceCounter = -1, fTotalVoiceCount = -1, fMinActiveVoiceCount = -1,
                    fMaxActiveVoiceCount = -1, fTraceFilenames = -1, fLoadingProgress = -1, fLoadingData = -1,
                    fIdleTimerTick = -1, fFilterEnvUpdateRate = -1, fPitchBend = -1, fPitchBendRangeUp = -1,
                    fPitchBendRangeDown = -1, fVibratoRate = -1, fVibratoDepth = -1, fVibratoXMod = -1, fXMod = -1,
                    fHostTempo = -1, fHostPosition = -1, fResetCounter = -1;
            int32_t fNoteTuning[kNoteTunings];
            cParamIds();
        };
        const cParamIds& getParamIds() const { return fIds; }

    private:
        void bindParams(const cBlockConstructArgs& iArgs);
        float readFloat(int32_t iId, float iDefault) const;
        void readVoiceCounts(bool iResetOnChange);
        void pedal(int32_t iChannel, int32_t iOffset, int32_t iOnNote, int32_t iOffNote);
        void setUpVoice(cAEVoice& ioVoice, const cAEVoiceStart& iStart, int32_t iChokeGroup);

        Model::tObserverHandle fHandle;
        cTestSampleDataSupplier fTestSupplier;
        std::unique_ptr<cAEVoicePool> fPool;
        float fSampleRate = -1.0f;
        uint8_t fAnySolo = 0;
        // Set while the destructor releases the slots: their kit pieces going is no load to report.
        bool fDestroying = false;
        std::shared_ptr<scAEGlobals> fKit;
        std::vector<std::shared_ptr<cAEKPSlotParams>> fSlotParams;
        Model::tStore fModel;
        int8_t fControllers[kMidiChannels][128];
        uint8_t fHeld[kMidiChannels][128];
        uint8_t fSustained[kMidiChannels][128];
        uint8_t fSostenuto[kMidiChannels][128];
        int32_t fPitchBendChanged = 0;
        int32_t fFilterEnvUpdateRate = 2;
        cParamRamp fBendRamp;
        cParamRamp fXModRamp;
        float fBendSemitones = 0.0f;
        double fBendFactor = 1.0;
        float fVibratoRate = 0.1f;
        float fVibratoDepth = 0.0f;
        float fXModValue = 0.0f;
        std::shared_ptr<iTavrinGlobals> fServices;
        cParamIds fIds;
    };

    // lo + (hi - lo) c v / ((2c - 1) v + 1 - c); hi when hi = lo. c is kept inside
    // 0.00001..0.99999, where the curve is defined at both ends.
    float velocityCurve(float iValue, float iLow, float iHigh, float iCurve);
}
