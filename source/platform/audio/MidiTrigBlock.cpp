/*
 * Lets one note trigger others, either layered on top of it or picked in turn. Target lists arrive
 * through Model strings used as mailboxes: objectChanged takes a record out, empties the mailbox
 * and fills fList and the shuffled fDeck for the trigger note. filterMidi reads fList to decide
 * what to add, and in round-robin mode calls pickRoundRobin, which deals cards from fDeck and
 * remembers the last one in fLastPick. A zero byte means no target in all these arrays.
 */
#include "MidiTrigBlock.h"

#include "ParamBinding.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <string>

namespace Block
{
    cMidiTrigBlock::cMidiTrigBlock(const cBlockConstructArgs& iArgs) : abcMidiFilter(iArgs), fStore(iArgs.fModel)
    {
        fRecords.reserve(16);
        for (int32_t k = 0; k < kNumMailboxes; ++k)
            fIds[static_cast<size_t>(k)] = Model::findOrCreateString(
                fStore, iArgs.fParamPrefix + "KeyTrigInjected" + std::to_string(k), "", false);
        bindSmoothedParam(fRoundRobin, iArgs, "RoundRobinModeEnable",
                          Model::makeMetaSpec(0.0f, 26, 0.0f, 1.0f, 0.5f, nullptr), false);
        for (int32_t id : fIds)
            fListeners.add(fStore, iArgs.fObserverHandle, id, 0, this, false);
    }

    // The listeners were registered with a pointer to this block, so they are removed before its
    // members go away.
    cMidiTrigBlock::~cMidiTrigBlock() { fListeners.clear(); }

    void cMidiTrigBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        for (int32_t id : fIds)
        {
            if (id != iId)
                continue;
            // The block's own emptying comes back here.
            if (fStore->getStringLength(id) == 0)
                return;
            // The records must be read before the mailbox is emptied. Emptying it makes room for
            // the next post.
            Model::readKeyTrigArray(fStore, id, fRecords);
            fStore->setString(id, "", 0);
            fLastPick.fill(0);
            if (fRecords.empty())
                return;
            // Only the last record counts. Its first byte names the trigger note, whatever mailbox
            // it came through, and the other 20 are targets; a record with only zero targets
            // removes the note's list.
            const Model::tKeyTrigRecord& record = fRecords.back();
            const uint8_t trigger = record[0];
            if (trigger >= 127)
                return;
            std::copy(record.begin() + 1, record.end(), fList[trigger].begin());
            fDeck[trigger] = fList[trigger];
            shuffleDeck(trigger);
            return;
        }
    }

    void cMidiTrigBlock::shuffleDeck(uint8_t iNote) { std::shuffle(fDeck[iNote].begin(), fDeck[iNote].end(), fRandom); }

    // Requires at least one nonzero target, which filterMidi checks beforehand; otherwise the
    // search for the first one would dereference the end of the list.
    uint8_t cMidiTrigBlock::pickRoundRobin(uint8_t iNote)
    {
        const tTargets& list = fList[iNote];
        const auto targets = std::count_if(list.begin(), list.end(), [](uint8_t iTarget) { return iTarget != 0; });
        const uint8_t first = *std::find_if(list.begin(), list.end(), [](uint8_t iTarget) { return iTarget != 0; });
        if (targets == 1)
            return first;
        tTargets& deck = fDeck[iNote];
        // A list whose targets all equal the last pick has no other candidate: one refill, then the
        // repeated note.
        for (int pass = 0; pass < 2; ++pass)
        {
            // Dealt cards become 0. With targets 60, 64 and 67, each is dealt once before the
            // refill. If 67 came last and the new deck starts with 67, that card is passed over
            // but stays in the deck for a later pick.
            for (uint8_t& card : deck)
            {
                if (card != 0 && card != fLastPick[iNote])
                {
                    const uint8_t pick = card;
                    card = 0;
                    fLastPick[iNote] = pick;
                    return pick;
                }
            }
            deck = list;
            shuffleDeck(iNote);
        }
        fLastPick[iNote] = first;
        return first;
    }

    void cMidiTrigBlock::filterMidi(cMidiBatch& ioInput)
    {
        // Read once, so the mode cannot change within a batch.
        const bool roundRobin = fRoundRobin.get() != 0.0f;
        for (int32_t k = 0; k < ioInput.fCount; ++k)
        {
            const PlugWrap::cMidiEvent& event = ioInput.fEvents[k];
            const uint8_t note = event.fData1;
            // Notes beyond 127 have no list.
            const bool anyTarget =
                note < 128 && std::any_of(fList[note].begin(), fList[note].end(), [](uint8_t t) { return t != 0; });
            if (!roundRobin || !anyTarget)
                fEvents.push_back(event);
            if ((event.fStatus & 0xF0) != 0x90 || !anyTarget)
                continue;
            if (roundRobin)
            {
                PlugWrap::cMidiEvent picked = event;
                picked.fData1 = pickRoundRobin(note);
                fEvents.push_back(picked);
            }
            else
            {
                for (uint8_t target : fList[note])
                {
                    // The first zero ends the list. Targets 64 and 67 turn note 60 into 60, 64 and
                    // 67, all with the same position, channel and velocity.
                    if (target == 0)
                        break;
                    PlugWrap::cMidiEvent layered = event;
                    layered.fData1 = target;
                    fEvents.push_back(layered);
                }
            }
        }
    }

    std::shared_ptr<iBlock>& createMidiTrigBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createMidiTrigBlock");
        oBlock = std::make_shared<cMidiTrigBlock>(iArgs);
        return oBlock;
    }
}
