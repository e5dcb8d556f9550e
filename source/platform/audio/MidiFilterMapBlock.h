#pragma once
// "cMidiFilterMap": runs the MIDI of its input through an e-drum mapping filter bound to the
// Model (its configuration text is the kit map) and adds the note-offs the filter asks for.

#include "BlockBases.h"
#include "MidiFilterMapWithModel.h"

#include <cstdint>
#include <memory>

namespace Block
{
    class cMidiFilterMapBlock : public abcMidiFilter
    {
    public:
        // Batch stamps wrap at 2^24.
        static constexpr int32_t kStampRange = 1 << 24;

        explicit cMidiFilterMapBlock(const cBlockConstructArgs& iArgs);

        void filterMidi(cMidiBatch& ioInput) override;

        cMidiFilterMapWithModel& getWrapper() { return fWrapper; }

    private:
        cMidiFilterMapWithModel fWrapper;
        int32_t fPreviousStamp = 0;
    };

    std::shared_ptr<iBlock>& createMidiFilterMapBlock(std::shared_ptr<iBlock>& oBlock,
                                                      const cBlockConstructArgs& iArgs);
}
