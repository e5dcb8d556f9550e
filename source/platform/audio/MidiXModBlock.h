#pragma once
// "cMidiXMod": the instance's MIDI front end for expression. It publishes in store-wide Model
// objects the combined modulation "XMod" (modulation wheel, channel aftertouch and one assignable
// controller), "PitchBend", the three pedals, "NoteOnCount", "MidiLastNoteOn" and the activity
// counter "MidiEventLed"; it reshapes note-on velocities with a response curve, lets controllers
// scale velocities and set a volume, learns the assignable controller, and turns pedal changes made
// in the Model into controller messages. Everything else passes unchanged.

#include "BlockBases.h"

#include "platform/common/ModelHandles.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Block
{
    class cMidiXModBlock : public abcBlock, public Model::iObserver
    {
    public:
        static constexpr uint8_t kNone = 255;

        explicit cMidiXModBlock(const cBlockConstructArgs& iArgs);
        ~cMidiXModBlock() override;

        void prepare(float) override { fEvents.reserve(127); }
        void process(uint32_t, cAudioBatchBuffer&) override {}
        // A second pull of the same stamp leaves the batch alone.
        void processMidi(uint32_t iPort, cMidiBatch& ioBatch) override;
        void drive(uint32_t) override {}
        void activate(uint32_t iPort, uint32_t iStamp) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        // The velocity the response curve and the velocity scaling make of v (1..127).
        uint8_t shapeVelocity(uint8_t iVelocity) const;

    private:
        struct cPedal
        {
            int32_t fId;
            uint8_t fController;
            bool fDown;
        };
        void handleController(uint8_t iNumber, uint8_t iValue, bool& ioControllerOn, bool& ioLearning);
        void setPedal(cPedal& ioPedal, bool iDown);
        void writeCount() { fStore->setFloat(fNoteOnCountId, static_cast<float>(fHeldCount)); }
        void clearNotes();

        Model::tStore fStore;
        cConnection fInput;  // fActive is the pull flag
        cConnection* fInputSlot = &fInput;
        cConnection* fOutput = nullptr;

        int32_t fXModId = -1;
        int32_t fModulationEnableId = -1;
        int32_t fAftertouchEnableId = -1;
        int32_t fControllerEnableId = -1;
        int32_t fControllerNumberId = -1;
        int32_t fLearnId = -1;
        int32_t fPitchBendId = -1;
        int32_t fLedId = -1;
        int32_t fResponseId = -1;
        int32_t fResponseMinId = -1;
        int32_t fResponseMaxId = -1;
        int32_t fVelocityControllerId = -1;
        int32_t fVelocityControllerEnableId = -1;
        int32_t fVolumeControllerId = -1;
        int32_t fVolumeControllerEnableId = -1;
        int32_t fVolumeValueId = -1;
        int32_t fNoteOnCountId = -1;
        int32_t fTimeStampId = -1;
        Model::cFloatWrap fLastNoteOn;

        // Settings cached from notifications; they start at the built-in defaults.
        float fResponse = 0.5f;
        float fResponseMin = 0.0f;
        float fResponseMax = 1.0f;
        uint8_t fVelocityController = 17;
        bool fVelocityScaling = false;
        uint8_t fVolumeController = 7;
        bool fVolumeByController = false;

        float fVelocityScale = 0.5f;
        float fVolume = 1.0f;
        bool fModulationOn = false;
        bool fAftertouchOn = false;
        bool fControllerOn = false;
        float fModulation = 0.0f;
        float fAftertouch = 0.0f;
        float fControllerValue = 0.0f;
        uint8_t fModulationLsb = kNone;
        uint8_t fControllerLsb = kNone;
        uint8_t fController = kNone;
        uint8_t fControllerLsbNumber = kNone;
        std::array<cPedal, 3> fPedals;  // sustain, soft, sostenuto
        bool fXModChanged = false;
        std::array<bool, 128> fHeld{};
        std::array<bool, 128> fSustained{};
        int32_t fHeldCount = 0;
        int32_t fLastStamp = -1;
        std::vector<PlugWrap::cMidiEvent> fEvents;
    };

    std::shared_ptr<iBlock>& createMidiXModBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
