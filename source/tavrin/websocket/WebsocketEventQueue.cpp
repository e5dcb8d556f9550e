/*
 * Holds events in three deques by how readily they may be lost, and numbers them on arrival so
 * that pop can merge them back into order. Push adds first and then drops until the bounds hold or
 * only kept events are left, which may therefore exceed the count.
 */
#include "WebsocketEventQueue.h"

#include <iterator>
#include <utility>

const char* const cWebsocketEventQueue::kDroppedMessagesPayload =
    "Boost Beast error event queue full, oldest messages dropped from context async_read";

cWebsocketEventQueue::cWebsocketEventQueue(size_t iMaxEvents, size_t iMaxMessageBytes)
    : fMaxEvents(iMaxEvents), fMaxMessageBytes(iMaxMessageBytes)
{
}

void cWebsocketEventQueue::push(cWebsocketEvent iEvent)
{
    tEntry entry{fNextSequence++, std::move(iEvent), false};
    switch (entry.fEvent.fType)
    {
    case eWebsocketEventType_Message:
        fMessageBytes += entry.fEvent.fPayload.size();
        fMessages.push_back(std::move(entry));
        break;
    case eWebsocketEventType_MessageSent: fSent.push_back(std::move(entry)); break;
    default: fKept.push_back(std::move(entry)); break;
    }

    uint64_t droppedSequence = 0;
    // The notice counts as an event too. With a bound of 3 and messages 0 to 2 queued, message 3
    // drops 0, the notice brings the count back to 4, and 1 is dropped as well; pop then gives the
    // notice, 2 and 3.
    while (isOverBounds() && dropOldest(droppedSequence))
    {
        if (fDropNoticeQueued)
            continue;
        // The notice is delivered where the gap begins: after every older event, before every
        // message that is still queued. The few kept events stay in sequence order.
        fDropNoticeQueued = true;
        auto at = fKept.end();
        while (at != fKept.begin() && std::prev(at)->fSequence > droppedSequence)
            --at;
        fKept.insert(at, {droppedSequence, {eWebsocketEventType_Error, kDroppedMessagesPayload}, true});
    }
}

std::optional<cWebsocketEvent> cWebsocketEventQueue::pop()
{
    std::deque<tEntry>* oldest = nullptr;
    // Each deque is in sequence order, so the oldest event is at one of the three fronts.
    for (std::deque<tEntry>* queue : {&fKept, &fMessages, &fSent})
        if (!queue->empty() && (!oldest || queue->front().fSequence < oldest->front().fSequence))
            oldest = queue;
    if (!oldest)
        return std::nullopt;
    tEntry entry = std::move(oldest->front());
    oldest->pop_front();
    if (oldest == &fMessages)
        fMessageBytes -= entry.fEvent.fPayload.size();
    // Once the script has taken the notice, a later loss queues a new one.
    if (entry.fIsDropNotice)
        fDropNoticeQueued = false;
    return std::move(entry.fEvent);
}

bool cWebsocketEventQueue::isOverBounds() const
{
    return size() > fMaxEvents || fMessageBytes > fMaxMessageBytes;
}

bool cWebsocketEventQueue::dropOldest(uint64_t& oSequence)
{
    if (!fMessages.empty())
    {
        oSequence = fMessages.front().fSequence;
        fMessageBytes -= fMessages.front().fEvent.fPayload.size();
        fMessages.pop_front();
        return true;
    }
    // Bytes are only counted for messages, so this is about the count alone.
    if (!fSent.empty())
    {
        oSequence = fSent.front().fSequence;
        fSent.pop_front();
        return true;
    }
    return false;
}
