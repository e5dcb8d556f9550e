#pragma once
// "cMidiTool": a general-purpose MIDI stage. In one pass per batch it can block everything, block
// channels, block notes outside a key range, turn notes into key-switch controllers, transpose with
// note-off repair (every note it started is stopped again, across transposition changes and
// sustain-pedal use), drive a Model parameter from a controller or pitch bend, remap channels and
// report key states and the last non-note message. Settings are synced parameters.

#include "BlockBases.h"
#include "ModelSyncedParameters.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Block
{
    class cMidiToolBlock : public abcMidiFilter, public abcModelSyncedParameters
    {
    public:
        enum eParam
        {
            eBlockAll = 0,
            eBlockNotes,
            eRangeBegin,
            eRangeEnd,
            eReset,
            eFixNoteOnNoteOff,
            eTranspose,
            eChannelBlockMask,
            eCCNumberToParam,
            eParamOutput,
            eParamRef,
            eKeySwitchMode,
            eChannelMatrix01,
            kNumParameters = eChannelMatrix01 + 16
        };

        explicit cMidiToolBlock(const cBlockConstructArgs& iArgs);
        ~cMidiToolBlock() override;

        void filterMidi(cMidiBatch& ioInput) override;
        void parameterChanged(int32_t iIndex, int32_t iKind, int32_t iId) override;
        void accessParameter(int32_t iIndex, const char** oName, void* oValue, const void* iValue, int32_t* oKind,
                             float* oDefault) override;

    private:
        struct cChannelNotes
        {
            std::array<bool, 128> fSounding{};
            std::array<bool, 128> fPending{};  // note-off seen under the sustain pedal
            bool fSustain = false;
        };
        bool flag(int32_t iIndex) const { return fValues[static_cast<size_t>(iIndex)] != 0.0f; }
        int32_t whole(int32_t iIndex) const;
        void releaseHeldNotes();
        void rebuildChannelMap();
        // Note-offs at the frame for the sounding notes of the channel (only the pending ones when asked).
        void stopNotes(cChannelNotes& ioNotes, uint8_t iChannel, int32_t iFrame, bool iPendingOnly);
        void writeParamRef(int32_t iRef, float iValue);
        void append(int32_t iFrame, uint8_t iStatus, uint8_t iData1, uint8_t iData2);

        std::array<float, kNumParameters> fValues{};
        int32_t fLastTranspose = 0;
        std::array<int32_t, 16> fChannelMap{};
        bool fIdentityMap = true;
        std::array<cChannelNotes, 16> fNotes;
        bool fKeyFeedback = false;
        bool fFullFeedback = false;
        std::vector<int32_t> fKeyFeedbackIds;  // [channel * 128 + note]
        std::array<int32_t, 3> fLastMessageIds{{-1, -1, -1}};
        bool fConstructing = true;
    };

    std::shared_ptr<iBlock>& createMidiToolBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
