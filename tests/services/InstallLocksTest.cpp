// The install locks "QVR_Process/NN" held by services objects, in one process and across processes,
// and the weak singleton behind getTavrinGlobals.

#include "ServicesTestSupport.h"

#include "platform/os/InterProcessLock.h"
#include "tavrin/services/InstallScopedLock.h"
#include "tavrin/services/TavrinGlobals.h"

#include <juce_core/juce_core.h>

using namespace QVR::Test;

namespace
{
    class InstallLocks : public cHermeticFolders
    {
    protected:
        void SetUp() override
        {
            cHermeticFolders::SetUp();
            fPreviousFactory = setTavrinGlobalsFactory(&createTavrinGlobals);
        }
        void TearDown() override
        {
            setTavrinGlobalsFactory(fPreviousFactory);
            cHermeticFolders::TearDown();
        }

        // A child holding a services object built with the arguments; its lock index, or -2.
        int startChild(juce::ChildProcess& oChild, const std::string& iStopFile,
                       const std::vector<std::string>& iArguments = {})
        {
            juce::StringArray arguments{SERVICES_CHILD, "globals", iStopFile.c_str()};
            for (const std::string& argument : iArguments)
                arguments.add(argument.c_str());
            if (!oChild.start(arguments, juce::ChildProcess::wantStdOut))
                return -2;
            const std::string line = readChildLine(oChild);
            return line.rfind("lock ", 0) == 0 ? std::stoi(line.substr(5)) : -2;
        }

        tTavrinGlobalsFactory fPreviousFactory;
    };
}

TEST_F(InstallLocks, ThreeProcesses)
{
    juce::ChildProcess first, second, third;
    cKillOnExit firstGuard{first};
    cKillOnExit secondGuard{second};
    cKillOnExit thirdGuard{third};
    EXPECT_EQ(0, startChild(first, fRoot + "/stop1"));
    EXPECT_EQ(1, startChild(second, fRoot + "/stop2"));
    writeFile(fRoot + "/stop1", "");
    ASSERT_TRUE(first.waitForProcessToFinish(10000));
    // The first index is free again once its holder is gone.
    EXPECT_EQ(0, startChild(third, fRoot + "/stop3"));
    for (const char* stop : {"/stop2", "/stop3"})
        writeFile(fRoot + stop, "");
    EXPECT_TRUE(second.waitForProcessToFinish(10000));
    EXPECT_TRUE(third.waitForProcessToFinish(10000));
}

TEST_F(InstallLocks, HelperProcessTakesNone)
{
    juce::ChildProcess helper, main;
    cKillOnExit helperGuard{helper};
    cKillOnExit mainGuard{main};
    EXPECT_EQ(-1, startChild(helper, fRoot + "/stop", {"appMode=Helper", "mainAppLockId=0"}));
    // A mode that only begins with "Helper" is a main process.
    EXPECT_EQ(0, startChild(main, fRoot + "/stop", {"appMode=HelperX"}));
    writeFile(fRoot + "/stop", "");
    EXPECT_TRUE(helper.waitForProcessToFinish(10000));
    EXPECT_TRUE(main.waitForProcessToFinish(10000));
}

TEST_F(InstallLocks, AllHeldElsewhereGivesNone)
{
    std::vector<std::unique_ptr<QVR::OS::cInterProcessLock>> held;
    for (int index = 0; index < cInterProcessInstallScopedLock::kLockCount; ++index)
    {
        held.push_back(std::make_unique<QVR::OS::cInterProcessLock>(makeInstallLockName(index)));
        ASSERT_TRUE(held.back()->enter(0));
    }
    EXPECT_EQ("QVR_Process/07", makeInstallLockName(7));
    EXPECT_EQ(-1, getTavrinGlobals()->getInstallLockId());
    held[42]->exit();
    cInterProcessInstallScopedLock lock;
    EXPECT_EQ(42, lock.getIndex());
}

TEST_F(InstallLocks, WeakSingletonAndReset)
{
    std::shared_ptr<iTavrinGlobals> first = getTavrinGlobals();
    EXPECT_EQ(first, getTavrinGlobals());
    EXPECT_EQ(0, first->getInstallLockId());
    first->setHasRestarted(true);

    // A reset while the old object is held gives a second object with the next index.
    resetTavrinGlobals();
    std::shared_ptr<iTavrinGlobals> second = getTavrinGlobals();
    EXPECT_NE(first, second);
    EXPECT_EQ(1, second->getInstallLockId());
    EXPECT_EQ(0, first->getInstallLockId());

    // Once every holder let go, a new object with a fresh lock and no restarted flag.
    first.reset();
    second.reset();
    std::shared_ptr<iTavrinGlobals> third = getTavrinGlobals();
    EXPECT_FALSE(third->hasRestarted());
    EXPECT_EQ(0, third->getInstallLockId());
}
