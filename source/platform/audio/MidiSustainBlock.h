#pragma once
// "cMidiSustain": performs the sustain pedal for consumers that do not understand controller 64.
// While a channel's pedal is down its note-offs are held back, and sent at the pedal-up frame;
// controller 64 never leaves the block, and an all-notes-off under the pedal waits for it.

#include "BlockBases.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Block
{
    class cMidiSustainBlock : public abcMidiFilter
    {
    public:
        explicit cMidiSustainBlock(const cBlockConstructArgs& iArgs);

        void filterMidi(cMidiBatch& ioInput) override;

    private:
        // Sends the held note-offs of the note on every channel, re-timed to the frame.
        void flush(uint8_t iNote, int32_t iFrame);

        std::array<bool, 16> fPedalDown{};
        std::array<bool, 16> fAllNotesOffDeferred{};
        std::array<uint8_t, 16> fLastPedal{};
        std::array<std::array<uint8_t, 16>, 128> fStartCount{};
        std::array<std::array<std::vector<PlugWrap::cMidiEvent>, 16>, 128> fHeld;
    };

    std::shared_ptr<iBlock>& createMidiSustainBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
