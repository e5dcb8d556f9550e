#pragma once
// swapAudioRoot's hand-over through the window's map of double-buffered audio roots, keyed by the
// acknowledgement id ("AudioRootPtrCount"): the first hand-over makes the entry and registers the
// acknowledgement listener; a root handed over while the previous one awaits its acknowledgement
// waits as pending (replacing one that waited before) and goes out when the acknowledgement comes.

#include "platform/common/Model.h"

#include <map>
#include <memory>

namespace Block
{
    class iBlock;
}

template <typename tEntry>
void handOverAudioRoot(std::map<int, tEntry>& ioRoots, const Model::tStore& iStore,
                       const Model::tObserverHandle& iHandle, Model::iObserver* iListener, int iListenerKind,
                       int iPublicationId, int iAcknowledgementId, const std::shared_ptr<Block::iBlock>& iRoot)
{
    auto entry = ioRoots.find(iAcknowledgementId);
    if (entry == ioRoots.end())
    {
        iStore->addListener(iHandle, iAcknowledgementId, iListenerKind, iListener, false);
        entry = ioRoots.try_emplace(iAcknowledgementId, iPublicationId, iRoot).first;
    }
    else
        entry->second.setPending(iRoot);
    if (!entry->second.isAwaiting())
        entry->second.swap(iStore);
}
