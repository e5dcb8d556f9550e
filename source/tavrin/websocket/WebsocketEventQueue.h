#pragma once
// The events of one websocket connection waiting for the script, oldest first, bounded in count
// and in message bytes. A peer that floods a script which does not poll loses its oldest Message
// events (then MessageSent events), never Open, Close or Error; the script learns of the loss from
// one Error event that takes the place of the first message dropped (and a new one for a loss
// after it has taken that one).
// Not synchronised: the connection's lock guards it.

#include "Websocket.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

class cWebsocketEventQueue
{
public:
    // The payload text of the Error event that reports dropped messages.
    static const char* const kDroppedMessagesPayload;

    cWebsocketEventQueue(size_t iMaxEvents, size_t iMaxMessageBytes);

    void push(cWebsocketEvent iEvent);
    std::optional<cWebsocketEvent> pop();

    size_t size() const { return fKept.size() + fMessages.size() + fSent.size(); }
    size_t messageBytes() const { return fMessageBytes; }

private:
    struct tEntry
    {
        uint64_t fSequence;
        cWebsocketEvent fEvent;
        bool fIsDropNotice;
    };

    bool isOverBounds() const;
    // False when only events that are never dropped are left; otherwise the dropped event's sequence.
    bool dropOldest(uint64_t& oSequence);

    const size_t fMaxEvents;
    const size_t fMaxMessageBytes;
    uint64_t fNextSequence = 0;
    std::deque<tEntry> fKept;      // Open, Close, Error and anything unknown
    std::deque<tEntry> fMessages;  // Message
    std::deque<tEntry> fSent;      // MessageSent
    size_t fMessageBytes = 0;
    bool fDropNoticeQueued = false;
};
