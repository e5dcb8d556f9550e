#pragma once
// "cMidiToParam": a MIDI sink that copies Model values when chosen messages arrive. Each row of
// its configuration table, "<note-on|note-off|cc>,<number>,<target id array>,<source id array>",
// copies source[j] into target[j] on every matching message, any channel. It outputs no MIDI.

#include "BlockBases.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Block
{
    class cMidiToParamBlock : public abcMidiFilter
    {
    public:
        struct cMapping
        {
            uint8_t fKind = 0xFF;  // 0x90, 0x80, 0xB0; 0xFF never matches
            uint8_t fNumber = 0;
            std::vector<int32_t> fTargets;
            std::vector<int32_t> fSources;
        };

        explicit cMidiToParamBlock(const cBlockConstructArgs& iArgs);

        void filterMidi(cMidiBatch& ioInput) override;

        const std::vector<cMapping>& getMappings() const { return fMappings; }

    private:
        Model::tStore fStore;
        std::vector<cMapping> fMappings;
    };

    std::shared_ptr<iBlock>& createMidiToParamBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
