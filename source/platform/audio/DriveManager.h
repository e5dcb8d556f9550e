#pragma once
// The processors the engine runs every batch although nobody pulls them. Shared by the engine, the
// window that builds graphs and the blocks. Ids are (order + suborder) * 1000 + the registration
// count; higher ids are driven first.
//
// Threads: blocks register and unregister on graph-building threads; rebuildDriveList runs in the
// engine's prepare and driveAll every batch, both on the render thread. driveAll takes no lock.
// unregisterBlock (called by block destructors) clears the entry's processor in the drive list and,
// when another thread is inside driveAll, waits until that pass ends, so a destroyed block is never
// driven.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace Block
{
    class iProcessor;

    struct cDriveEntry
    {
        bool fEnabled = true;
        int32_t fIndex = -1;
        iProcessor* fProcessor = nullptr;
    };

    class cDriveManager
    {
    public:
        cDriveManager() = default;
        cDriveManager(const cDriveManager&) = delete;
        cDriveManager& operator=(const cDriveManager&) = delete;

        int32_t registerBlock(iProcessor* iProcessor, int32_t iOrder, int32_t iSuborder);
        // Removes the entry and its copy in the drive list; an unknown id changes nothing.
        void unregisterBlock(int32_t iId);
        // Acts on the built list only: before the first rebuild since the entry registered, nothing.
        // Render thread (it reads the list without a lock).
        void setDriveEnabled(int32_t iId, bool iEnabled);
        // Every entry, highest id first, enabled again.
        void rebuildDriveList();
        void driveAll(uint32_t iStamp);

        size_t getNumEntries();

    private:
        struct cListEntry
        {
            int32_t fId = 0;
            std::atomic<bool> fEnabled{true};
            std::atomic<iProcessor*> fProcessor{nullptr};
        };

        std::mutex fLock;  // fCount and fEntries, and replacing fList; never taken by driveAll
        int32_t fCount = 0;
        std::map<int32_t, cDriveEntry> fEntries;
        std::vector<cListEntry> fList;
        // Odd while a driveAll pass runs.
        std::atomic<uint32_t> fDrivePasses{0};
        std::atomic<std::thread::id> fDrivingThread{};
    };
}
