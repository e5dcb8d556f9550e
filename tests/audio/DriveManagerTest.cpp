/*
 * Exercises the drive manager, which calls drive on registered processors in order of their ids.
 * Registering and rebuilding are separate steps: a new entry is driven only after
 * rebuildDriveList, whereas disabling or unregistering acts on the built list at once. Fake
 * processors log their names or count their calls, and the last test runs the manager on a second
 * thread to check that a processor is left alone once it has been withdrawn.
 */
#include "AudioTestSupport.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
    // Appends its name to a shared log when driven.
    class cDrivenProcessor : public Block::iProcessor
    {
    public:
        cDrivenProcessor(std::vector<std::string>& ioLog, std::string iName) : fLog(ioLog), fName(std::move(iName)) {}
        void prepare(float) override {}
        void process(uint32_t, Block::cAudioBatchBuffer&) override {}
        void processMidi(uint32_t, Block::cMidiBatch&) override {}
        void drive(uint32_t iStamp) override
        {
            fLog.push_back(fName);
            fLastStamp = iStamp;
        }
        void activate(uint32_t, uint32_t) override {}
        Block::iBlock* asBlock() override { return nullptr; }
        Block::cPortManager* getOwnerPortManager() override { return nullptr; }

        std::vector<std::string>& fLog;
        std::string fName;
        uint32_t fLastStamp = 0;
    };
}

TEST(DriveManager, HighestIdFirstAndLatestFirstAtEqualOrder)
{
    std::vector<std::string> log;
    cDrivenProcessor low(log, "40"), high(log, "60"), later(log, "40 later"), sub(log, "40+30");
    Block::cDriveManager manager;
    // An id is (first order + second order) * 1000 plus a running number: (40 + 30) * 1000 + 4 =
    // 70004. Driving from the highest id down therefore gives 70004, 60002, 40003, 40001, which
    // puts the later of two equal orders first.
    EXPECT_EQ(manager.registerBlock(&low, 40, 0), 40001);
    EXPECT_EQ(manager.registerBlock(&high, 60, 0), 60002);
    EXPECT_EQ(manager.registerBlock(&later, 40, 0), 40003);
    EXPECT_EQ(manager.registerBlock(&sub, 40, 30), 70004);

    manager.driveAll(0);
    EXPECT_TRUE(log.empty()) << "nothing is driven before the list is built";
    manager.rebuildDriveList();
    manager.driveAll(64);
    EXPECT_EQ(log, std::vector<std::string>({"40+30", "60", "40 later", "40"}));
    EXPECT_EQ(low.fLastStamp, 64u);
}

TEST(DriveManager, EnablingActsOnTheBuiltListOnly)
{
    std::vector<std::string> log;
    cDrivenProcessor first(log, "a"), second(log, "b");
    Block::cDriveManager manager;
    const int32_t a = manager.registerBlock(&first, 40, 0);
    const int32_t b = manager.registerBlock(&second, 60, 0);
    manager.setDriveEnabled(a, false);  // before any rebuild: no effect
    manager.rebuildDriveList();
    manager.driveAll(0);
    EXPECT_EQ(log, std::vector<std::string>({"b", "a"}));

    log.clear();
    manager.setDriveEnabled(b, false);
    manager.setDriveEnabled(999999, false);
    manager.driveAll(64);
    EXPECT_EQ(log, std::vector<std::string>({"a"}));

    log.clear();
    manager.rebuildDriveList();  // every entry enabled again
    manager.driveAll(128);
    EXPECT_EQ(log, std::vector<std::string>({"b", "a"}));
}

TEST(DriveManager, UnregisteredProcessorIsNeverDrivenAgain)
{
    std::vector<std::string> log;
    cDrivenProcessor first(log, "a"), second(log, "b");
    Block::cDriveManager manager;
    const int32_t a = manager.registerBlock(&first, 40, 0);
    manager.registerBlock(&second, 40, 0);
    manager.rebuildDriveList();
    manager.unregisterBlock(a);
    manager.unregisterBlock(a);  // twice: nothing more happens
    // No rebuild lies between withdrawing and this pass: the entry has to drop out of the list
    // already in use.
    manager.driveAll(0);
    EXPECT_EQ(log, std::vector<std::string>({"b"}));
    EXPECT_EQ(manager.getNumEntries(), 1u);
    manager.rebuildDriveList();
    manager.driveAll(64);
    EXPECT_EQ(log, std::vector<std::string>({"b", "b"}));
}

namespace
{
    // Counts drives and is checked for being alive at each one.
    class cGuardedProcessor : public Block::iProcessor
    {
    public:
        void prepare(float) override {}
        void process(uint32_t, Block::cAudioBatchBuffer&) override {}
        void processMidi(uint32_t, Block::cMidiBatch&) override {}
        void drive(uint32_t) override
        {
            EXPECT_TRUE(fAlive.load()) << "driven after it was withdrawn";
            // Stretches each drive, so that a withdrawal from the other thread is likely to fall
            // between the two checks.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            EXPECT_TRUE(fAlive.load()) << "withdrawn while being driven";
            ++fDrives;
        }
        void activate(uint32_t, uint32_t) override {}
        Block::iBlock* asBlock() override { return nullptr; }
        Block::cPortManager* getOwnerPortManager() override { return nullptr; }
        // Atomic because the test thread and the render thread both touch them while the passes
        // run.
        std::atomic<bool> fAlive{true};
        std::atomic<int> fDrives{0};
    };
}

TEST(DriveManager, UnregisterFromAnotherThreadWaitsForTheRunningPass)
{
    Block::cDriveManager manager;
    std::vector<std::unique_ptr<cGuardedProcessor>> processors;
    std::vector<int32_t> ids;
    for (int k = 0; k < 20; ++k)
    {
        processors.push_back(std::make_unique<cGuardedProcessor>());
        ids.push_back(manager.registerBlock(processors.back().get(), 40, 0));
    }
    manager.rebuildDriveList();
    std::atomic<bool> stop{false};
    std::thread render([&] {
        for (uint32_t stamp = 0; !stop.load(); stamp += 64)
            manager.driveAll(stamp);
    });
    // Waits until the render thread is at work. With equal orders the first registered processor
    // is driven last, so a count here means that the first pass has already gone through the
    // others.
    while (processors.front()->fDrives.load() == 0)
        std::this_thread::yield();
    for (size_t k = 0; k < processors.size(); ++k)
    {
        // Must not return while this processor is inside drive; otherwise the flag cleared next
        // would be seen by the second check.
        manager.unregisterBlock(ids[k]);
        processors[k]->fAlive.store(false);  // from here a drive would be a use after free
    }
    // Stop comes before join, or the loop would never end; join comes before the locals that the
    // thread uses are destroyed.
    stop.store(true);
    render.join();
}
