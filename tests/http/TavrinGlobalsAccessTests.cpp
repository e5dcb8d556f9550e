// The accessor of the process-wide services object and the stop source of non-JUCE job threads.

#include "FakeTavrinGlobals.h"
#include "TestSupport.h"
#include "tavrin/globals/Progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace QVR::Test;

TEST(TavrinGlobalsAccess, OneLivingObjectAtATime)
{
    int made = 0;
    const tTavrinGlobalsFactory previous = setTavrinGlobalsFactory([&made] {
        ++made;
        return std::make_shared<cFakeTavrinGlobals>(makeTempDir());
    });
    {
        std::shared_ptr<iTavrinGlobals> first = getTavrinGlobals();
        std::shared_ptr<iTavrinGlobals> again = getTavrinGlobals();
        EXPECT_EQ(first, again);
        EXPECT_EQ(1, made);
    }
    // Nobody held it any more: the next call makes a new one.
    std::shared_ptr<iTavrinGlobals> second = getTavrinGlobals();
    EXPECT_NE(nullptr, second);
    EXPECT_EQ(2, made);

    // Installing a factory forgets the object handed out before, even while it lives.
    auto installed = std::make_shared<cFakeTavrinGlobals>(makeTempDir());
    setTavrinGlobalsFactory([installed] { return installed; });
    EXPECT_EQ(installed, getTavrinGlobals());

    setTavrinGlobalsFactory({});
    EXPECT_EQ(nullptr, getTavrinGlobals());
    setTavrinGlobalsFactory(previous);
}

TEST(JobStopSource, TellsItsListenersOnce)
{
    struct cCounter : Model::iJobExitListener
    {
        void exitSignalSent() override { ++fCalls; }
        std::atomic<int> fCalls{0};
    };
    EXPECT_EQ(nullptr, Model::cJobStopSource::forCurrentThread());
    cCounter kept;
    cCounter removed;
    {
        Model::cJobStopSource source;
        EXPECT_EQ(&source, Model::cJobStopSource::forCurrentThread());
        source.addListener(&kept);
        source.addListener(&removed);
        source.removeListener(&removed);
        std::thread([&source] {
            EXPECT_EQ(nullptr, Model::cJobStopSource::forCurrentThread());  // per thread
            source.signalStop();
        }).join();
        EXPECT_TRUE(source.isStopRequested());
        source.removeListener(&kept);
    }
    EXPECT_EQ(1, kept.fCalls.load());
    EXPECT_EQ(0, removed.fCalls.load());
    EXPECT_EQ(nullptr, Model::cJobStopSource::forCurrentThread());
}
