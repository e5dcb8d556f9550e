#pragma once
// "cMidiTrig": one note triggers others. Each note 0..126 may carry up to 20 target notes, posted
// as 21-byte key-trigger records to the mailboxes "<prefix>KeyTrigInjected<k>". In layer mode a
// note-on also sounds every target; with "RoundRobinModeEnable" every event of the note is
// replaced by one target, picked in shuffled passes that never repeat across a pass boundary.

#include "BlockBases.h"

#include "platform/common/ModelHandles.h"
#include "platform/common/ModelUtils.h"

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace Block
{
    class cMidiTrigBlock : public abcMidiFilter, public Model::iObserver
    {
    public:
        static constexpr int32_t kNumTargets = 20;
        static constexpr int32_t kNumMailboxes = 128;

        explicit cMidiTrigBlock(const cBlockConstructArgs& iArgs);
        ~cMidiTrigBlock() override;

        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;
        void filterMidi(cMidiBatch& ioInput) override;

        uint8_t pickRoundRobin(uint8_t iNote);
        const std::array<uint8_t, kNumTargets>& getList(uint8_t iNote) const { return fList[iNote]; }

    private:
        typedef std::array<uint8_t, kNumTargets> tTargets;
        void shuffleDeck(uint8_t iNote);

        std::array<int32_t, kNumMailboxes> fIds{};
        Model::tStore fStore;
        std::array<tTargets, 128> fList{};
        std::array<tTargets, 128> fDeck{};
        std::array<uint8_t, 128> fLastPick{};
        Model::cFloatParam fRoundRobin;
        std::vector<Model::tKeyTrigRecord> fRecords;
        std::mt19937 fRandom;  // default seed, never reseeded
    };

    std::shared_ptr<iBlock>& createMidiTrigBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
