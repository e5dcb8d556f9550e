/*
 * Keeps registered processors in a map under a lock and drives them from a separate list, sorted
 * by falling id, that the render pass walks without one. A new entry is driven only after
 * rebuildDriveList has copied it to the list and noted its position in the map. Unregistering uses
 * that position to blank the list's pointer, then waits on the pass counter while another thread
 * may still be using it.
 */
#include "DriveManager.h"

#include "BlockInterfaces.h"

namespace Block
{
    int32_t cDriveManager::registerBlock(iProcessor* iProcessor, int32_t iOrder, int32_t iSuborder)
    {
        const std::lock_guard<std::mutex> hold(fLock);
        ++fCount;
        // Order 2, suborder 1 and the fifth registration give 3005; for equal sums the later
        // registration has the higher id.
        const int32_t id = (iOrder + iSuborder) * 1000 + fCount;
        fEntries.emplace(id, cDriveEntry{true, -1, iProcessor});
        return id;
    }

    void cDriveManager::unregisterBlock(int32_t iId)
    {
        {
            const std::lock_guard<std::mutex> hold(fLock);
            const auto found = fEntries.find(iId);
            if (found == fEntries.end())
                return;
            const int32_t index = found->second.fIndex;
            if (index >= 0 && static_cast<size_t>(index) < fList.size())
                fList[static_cast<size_t>(index)].fProcessor.store(nullptr);
            fEntries.erase(found);
        }
        // A pass that already read the pointer may still be calling it.
        if (fDrivingThread.load() == std::this_thread::get_id())
            return;
        // The pointer was blanked before this read, so an even count needs no wait: a pass that
        // starts later reads null. An odd count is waited on until it changes at all, since the
        // next pass may already have begun.
        const uint32_t pass = fDrivePasses.load();
        if ((pass & 1u) == 0)
            return;
        while (fDrivePasses.load() == pass)
            std::this_thread::yield();
    }

    void cDriveManager::setDriveEnabled(int32_t iId, bool iEnabled)
    {
        // The list is sorted by id, highest first; building threads may change the map meanwhile.
        size_t low = 0;
        size_t high = fList.size();
        while (low < high)
        {
            const size_t middle = (low + high) / 2;
            if (fList[middle].fId > iId)
                low = middle + 1;
            else
                high = middle;
        }
        if (low < fList.size() && fList[low].fId == iId)
            fList[low].fEnabled.store(iEnabled);
    }

    void cDriveManager::rebuildDriveList()
    {
        const std::lock_guard<std::mutex> hold(fLock);
        // Built at full size because entries hold atomics and cannot be moved when a vector grows.
        std::vector<cListEntry> list(fEntries.size());
        int32_t index = 0;
        for (auto entry = fEntries.rbegin(); entry != fEntries.rend(); ++entry, ++index)
        {
            entry->second.fIndex = index;
            entry->second.fEnabled = true;
            list[static_cast<size_t>(index)].fId = entry->first;
            list[static_cast<size_t>(index)].fProcessor.store(entry->second.fProcessor);
        }
        fList.swap(list);
    }

    void cDriveManager::driveAll(uint32_t iStamp)
    {
        struct cPass
        {
            cDriveManager& fOwner;
            ~cPass()
            {
                fOwner.fDrivePasses.fetch_add(1);  // even again, also when a drive throws
                fOwner.fDrivingThread.store(std::thread::id());
            }
        };
        // Stored before the count turns odd, so a block that unregisters from inside its own drive
        // is recognised and does not wait for itself.
        fDrivingThread.store(std::this_thread::get_id());
        fDrivePasses.fetch_add(1);
        const cPass pass{*this};
        for (cListEntry& entry : fList)
        {
            if (!entry.fEnabled.load(std::memory_order_relaxed))
                continue;
            if (iProcessor* processor = entry.fProcessor.load())
                processor->drive(iStamp);
        }
    }

    size_t cDriveManager::getNumEntries()
    {
        const std::lock_guard<std::mutex> hold(fLock);
        return fEntries.size();
    }
}
