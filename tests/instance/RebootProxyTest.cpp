// The reboot proxy: forwarding, reboots by mode, the retirement of replaced plugs and GUIs while an
// audio block may run, and a reboot of a real instance whose render thread is running.

#include "EngineInstanceTestSupport.h"
#include "TavrinGlobalsTestBase.h"

#include "tavrin/PlugWrapRebootProxy.h"

#include <chrono>
#include <condition_variable>
#include <thread>

using namespace QVR::Test;

namespace
{
    // Shared by all fake plugs and GUIs of a test, so counts survive the objects they describe.
    // The counters are atomic because the audio thread may run beside the test; the list of sizes
    // is not, and belongs to the test thread alone.
    struct cPlugLog
    {
        std::atomic<int> fMade{0};
        std::atomic<int> fDeleted{0};
        std::atomic<int> fDeletedWhileProcessing{0};
        std::atomic<int> fEditors{0};
        std::atomic<int> fGUIsDeleted{0};
        std::vector<std::string> fGUISizes;
    };

    // Holds one process call until released.
    struct cBlockLatch
    {
        // Guards both flags once the audio thread runs; the tests set fHold before they start it.
        std::mutex fLock;
        std::condition_variable fChanged;
        bool fHold = false;
        bool fEntered = false;

        // Announces the entry before waiting, so the test knows the block is inside the plug. With
        // fHold false it passes straight through.
        void enterAndWait()
        {
            std::unique_lock<std::mutex> lock(fLock);
            fEntered = true;
            fChanged.notify_all();
            fChanged.wait(lock, [&] { return !fHold; });
        }
        // fEntered is never cleared, so this returns at once when the block got there first. It
        // also means that a latch can announce only one entry.
        void waitEntered()
        {
            std::unique_lock<std::mutex> lock(fLock);
            fChanged.wait(lock, [&] { return fEntered; });
        }
        void release()
        {
            std::lock_guard<std::mutex> lock(fLock);
            fHold = false;
            fChanged.notify_all();
        }
    };

    // Stands in for a plug's GUI and reports just its sizes and its own deletion.
    class cFakeGUI : public PlugWrap::iGUI
    {
    public:
        explicit cFakeGUI(cPlugLog& iLog) : fLog(iLog) {}
        ~cFakeGUI() override { ++fLog.fGUIsDeleted; }
        void mouseMove(float, float) override {}
        void mouseDown(int32_t) override {}
        void mouseUp(int32_t) override {}
        void mouseWheelMove(float, float, bool) override {}
        bool keyEvent(int32_t, const std::string&) override { return false; }
        void paint(int32_t, int32_t, int32_t, int32_t, std::vector<PlugWrap::PixelRefRect>&, float, bool&) override {}
        void filesDropped(const std::vector<std::wstring>&) override {}
        void textEditorResult(const std::wstring&, bool) override {}
        void setSize(int32_t iWidth, int32_t iHeight) override
        {
            fLog.fGUISizes.push_back(std::to_string(iWidth) + "x" + std::to_string(iHeight));
        }
        void setOpenGLEnabled(bool) override {}

    private:
        cPlugLog& fLog;
    };

    class cFakeHostGUI : public PlugWrap::iHostGUI
    {
    public:
        // Kept as text so that a test can compare position and size in one go.
        void repaint(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight) override
        {
            fRepaints.push_back(std::to_string(iX) + "," + std::to_string(iY) + "," + std::to_string(iWidth) + "," +
                                std::to_string(iHeight));
        }
        PlugWrap::iWebBrowser* createWebBrowser(int32_t, int32_t, int32_t, int32_t,
                                                PlugWrap::iWebBrowserEvents*) override
        {
            return nullptr;
        }
        void createTextEditor(int32_t, int32_t, int32_t, int32_t, const std::wstring&, bool, int32_t, wchar_t, bool,
                              bool) override
        {
        }
        void grabKeyboardFocus() override {}
        bool performExternalDragDropOfFiles(const std::vector<std::wstring>&, bool, std::function<void()>) override
        {
            return false;
        }
        void setMouseCursorStyle(const std::string&) override {}
        PlugWrap::cPoint localToScreen(float, float) override { return {}; }

        std::vector<std::string> fRepaints;
    };

    // A plug that can be told from its successors: its number shows in its width, its parameter
    // text and its saved state. It also notices being deleted while one of its blocks is still
    // running.
    class cFakePlug : public PlugWrap::iPlug
    {
    public:
        cFakePlug(cPlugLog& iLog, PlugWrap::iHost* iHost, int iNumber) : fLog(iLog), fHost(iHost), fNumber(iNumber)
        {
            ++fLog.fMade;
        }
        ~cFakePlug() override
        {
            // Counted and not asserted here, because the deletion may come at any point of a race;
            // the tests look at the sum when the threads are done.
            if (fInProcess.load() != 0)
                ++fLog.fDeletedWhileProcessing;
            ++fLog.fDeleted;
        }
        bool hasEditor() override { return true; }
        PlugWrap::iGUI* createEditor(PlugWrap::iHostGUI*) override
        {
            ++fLog.fEditors;
            return new cFakeGUI(fLog);
        }
        // Plug 1 is 301 wide and plug 2 is 302, so a recorded GUI size tells which plug it came
        // from.
        int32_t getWidth() override { return 300 + fNumber; }
        int32_t getHeight() override { return 200; }
        float getZoom() override { return 1.0f; }
        float getIdleRate() override { return 60.0f; }
        int32_t getParamCount() override { return 1; }
        const char* getParamName(int32_t) override { return "P"; }
        float getParamDefault(int32_t) override { return 0.0f; }
        int32_t getParamNumSteps(int32_t) override { return 2; }
        int32_t getLatencySamples(float) override { return 64; }
        bool isUsingLegacyAutomationParamIds() override { return false; }
        float getParam(int32_t) override { return fParam; }
        std::string getParamAsText(int32_t, float) override { return "plug " + std::to_string(fNumber); }
        void setParam(int32_t, float iValue) override { fParam = iValue; }
        void prepare(int32_t iNumInputs, int32_t iNumOutputs, float iSampleRate, int32_t iMaxBlockSize,
                     bool iNonRealtime) override
        {
            // All five arguments go into one text, the sample rate cut to a whole number. An empty
            // text means that prepare was never called.
            fPrepared = std::to_string(iNumInputs) + " " + std::to_string(iNumOutputs) + " " +
                        std::to_string(static_cast<int>(iSampleRate)) + " " + std::to_string(iMaxBlockSize) +
                        (iNonRealtime ? " offline" : "");
        }
        void updateTransport(float, int32_t, int32_t, bool, double, bool) override {}
        void stopTransport() override {}
        void process(int32_t, float**, int32_t, int32_t, int32_t, const PlugWrap::cMidiEvent*) override
        {
            // Raised before the latch and lowered as the last step, so a plug held by the latch
            // counts as in use for the whole wait.
            ++fInProcess;
            if (fLatch)
                fLatch->enterAndWait();
            fProcessed.fetch_add(1);
            --fInProcess;
        }
        void getState(PlugWrap::tPlugState& ioState) override { ioState["from"] = std::to_string(fNumber); }
        void setState(const PlugWrap::tPlugState& iState) override { fState = iState; }
        void idle() override { ++fIdles; }

        cPlugLog& fLog;
        PlugWrap::iHost* fHost;
        int fNumber;
        float fParam = 0.0f;
        std::string fPrepared;
        PlugWrap::tPlugState fState;
        std::atomic<int> fInProcess{0};
        std::atomic<int> fProcessed{0};
        int fIdles = 0;
        // Not owned. It is null for plugs that should not be held, and a latch has to outlive the
        // block that waits on it.
        cBlockLatch* fLatch = nullptr;
    };

    class RebootProxy : public ::testing::Test
    {
    protected:
        // The factory runs once for the first plug and again for each new instance. It captures
        // the fixture, so a proxy must not outlive the test. Numbers go on across proxies of one
        // test.
        std::unique_ptr<cPlugWrapRebootProxy> makeProxy(PlugWrap::iHost* iRealHost = nullptr)
        {
            return std::make_unique<cPlugWrapRebootProxy>(iRealHost, [this](PlugWrap::iHost* iHost) {
                auto* plug = new cFakePlug(fLog, iHost, fNextNumber++);
                fLastPlug = plug;
                return plug;
            });
        }
        static cFakePlug& current(cPlugWrapRebootProxy& iProxy)
        {
            // The cast holds because every plug of these proxies comes from the factory above. The
            // reference is good only until that plug is retired and freed.
            return *static_cast<cFakePlug*>(iProxy.getCurrentPlug());
        }
        static void block(cPlugWrapRebootProxy& iProxy)
        {
            // Zero inputs and outputs are passed, and the fake plug does not look at the channels,
            // so the null pointer is never followed.
            float* channels[1] = {nullptr};
            iProxy.process(64, channels, 0, 0, 0, nullptr);
        }

        cPlugLog fLog;
        int fNextNumber = 1;
        cFakePlug* fLastPlug = nullptr;
    };
}

TEST_F(RebootProxy, ForwardsToThePlugAndToTheRealHost)
{
    cRecordingHost realHost;
    auto proxy = makeProxy(&realHost);
    cFakePlug& plug = current(*proxy);
    EXPECT_EQ(proxy.get(), plug.fHost) << "the plug sees the proxy as its host";

    proxy->setParam(0, 0.5f);
    EXPECT_EQ(0.5f, proxy->getParam(0));
    EXPECT_EQ("plug 1", proxy->getParamAsText(0, 0.0f));
    EXPECT_EQ(64, proxy->getLatencySamples(44100.0f));

    // The plug calls its host, which is the proxy, and the recording shows that the calls arrive
    // at the real host in the same order and with the same values.
    EXPECT_TRUE(plug.fHost->beginEditParam(3));
    plug.fHost->setEditParam(3, 0.25f);
    plug.fHost->endEditParam(3);
    EXPECT_EQ((std::vector<std::string>{"begin 3", "set 3 0.25", "end 3"}), realHost.calls());
    EXPECT_EQ("Standalone", plug.fHost->getWrapperType());
    EXPECT_EQ("Test Host", plug.fHost->getHostName());
    EXPECT_EQ(&realHost, plug.fHost->getRealHost());

    // Without a real host the proxy answers for itself: it gives its own name as the wrapper type
    // and refuses an edit.
    auto alone = makeProxy(nullptr);
    EXPECT_EQ("cPlugWrapRebootProxy", alone->getWrapperType());
    EXPECT_FALSE(alone->beginEditParam(0));
}

TEST_F(RebootProxy, ARebootBetweenBlocksFreesTheOldPlugInTheSameIdle)
{
    auto proxy = makeProxy();
    cFakePlug* first = &current(*proxy);
    // A request is only noted down; the idle carries it out. A plug may thus ask for its own
    // replacement without being freed in the middle of its call.
    proxy->requestReboot(3);
    EXPECT_EQ(first, &current(*proxy)) << "nothing happens before the idle";
    proxy->idle();
    // By now the first plug is freed, so its pointer may be compared but no longer followed.
    EXPECT_NE(first, &current(*proxy));
    EXPECT_EQ(1, fLog.fDeleted.load());
    EXPECT_EQ(0, proxy->getRetireState());
}

TEST_F(RebootProxy, ARebootDuringABlockFreesTheOldPlugAtTheFirstIdleAfterIt)
{
    auto proxy = makeProxy();
    cFakePlug& first = current(*proxy);
    cBlockLatch latch;
    latch.fHold = true;
    first.fLatch = &latch;
    std::thread audio([&] { block(*proxy); });
    // Without this wait the idle could come before the block and find the plug free, which is the
    // case of the test above.
    latch.waitEntered();

    proxy->requestReboot(3);
    proxy->idle();
    EXPECT_NE(&first, &current(*proxy));
    // State 1 means that a replaced plug is waiting for its block to end. The end of the block
    // makes it 2, and the next idle frees the plug and goes back to 0.
    EXPECT_EQ(1, proxy->getRetireState());
    proxy->idle();
    EXPECT_EQ(0, fLog.fDeleted.load()) << "the block still runs on the old plug";

    latch.release();
    // Joined before the state is read, since the audio thread is what moves it from 1 to 2.
    audio.join();
    EXPECT_EQ(2, proxy->getRetireState());
    proxy->idle();
    EXPECT_EQ(1, fLog.fDeleted.load());
    EXPECT_EQ(0, fLog.fDeletedWhileProcessing.load());
    EXPECT_EQ(0, proxy->getRetireState());
}

TEST_F(RebootProxy, ModesDecideTheStateAndPrepareArgumentsCarryOver)
{
    // Modes 1 and 5 start the new plug afresh, while the others, including 0 and 7, hand over the
    // old plug's state.
    const struct
    {
        int fMode;
        bool fCarriesState;
    } cases[] = {{1, false}, {5, false}, {3, true}, {0, true}, {7, true}};
    for (const auto& test : cases)
    {
        auto proxy = makeProxy();
        // Called once, on the first plug. The replacement gets the same five values only because
        // the proxy remembers them.
        proxy->prepare(2, 4, 48000.0f, 256, true);
        proxy->requestReboot(test.fMode);
        proxy->idle();
        cFakePlug& plug = current(*proxy);
        EXPECT_EQ("2 4 48000 256 offline", plug.fPrepared) << test.fMode;
        // The state names the plug that saved it. In the third case, mode 3, the plugs are 5 and
        // 6, so plug 6 has to have received "from" with the value 5.
        if (test.fCarriesState)
            EXPECT_EQ((PlugWrap::tPlugState{{"from", std::to_string(plug.fNumber - 1)}}), plug.fState) << test.fMode;
        else
            EXPECT_TRUE(plug.fState.empty()) << test.fMode;
    }

    auto unprepared = makeProxy();
    unprepared->requestReboot(3);
    unprepared->idle();
    EXPECT_EQ("", current(*unprepared).fPrepared) << "no prepare before the first one";
}

TEST_F(RebootProxy, ServicesObjectIsFlaggedAndRebuiltByModeFour)
{
    // Keeps the restart flag in a plain member, so a test can see whether a reboot set it and on
    // which object.
    struct cFlagGlobals : cTavrinGlobalsTestBase
    {
        void setHasRestarted(bool iRestarted) override { fRestarted = iRestarted; }
        bool hasRestarted() override { return fRestarted; }
        bool fRestarted = false;
    };
    std::atomic<int> built{0};
    // The factory refers to the local counter, so the previous one has to be put back before this
    // test returns.
    const tTavrinGlobalsFactory previous = setTavrinGlobalsFactory([&built] {
        ++built;
        return std::make_shared<cFlagGlobals>();
    });
    // The test's own reference keeps the first services object alive, so its flag can still be
    // read after mode 4 has moved on to another one.
    std::shared_ptr<iTavrinGlobals> held = getTavrinGlobals();
    auto proxy = makeProxy();

    proxy->requestReboot(2);
    proxy->idle();
    EXPECT_FALSE(held->hasRestarted()) << "a GUI reboot leaves the services object alone";
    proxy->requestReboot(3);
    proxy->idle();
    EXPECT_TRUE(held->hasRestarted());
    EXPECT_EQ(1, built.load());

    // Cleared so that the check after mode 4 would notice a flag set on the old object.
    held->setHasRestarted(false);
    proxy->requestReboot(4);
    proxy->idle();
    EXPECT_EQ(2, built.load()) << "mode 4 builds a new services object";
    EXPECT_FALSE(held->hasRestarted());
    setTavrinGlobalsFactory(previous);
}

TEST_F(RebootProxy, TheEditorKeepsItsProxyWhileTheGUIBehindItChanges)
{
    auto proxy = makeProxy();
    cFakeHostGUI hostGUI;
    // The caller owns what createEditor returns. It is a proxy that stays the same for the host
    // while the plug's GUI behind it is exchanged.
    std::unique_ptr<PlugWrap::iGUI> editor(proxy->createEditor(&hostGUI));
    auto* guiProxy = dynamic_cast<cGUIProxy*>(editor.get());
    ASSERT_NE(nullptr, guiProxy);
    EXPECT_EQ(1, fLog.fEditors.load());

    // Mode 2: a new GUI from the same plug, sized and repainted; the old one goes at the idle.
    cFakePlug* plug = &current(*proxy);
    proxy->requestReboot(2);
    proxy->idle();
    EXPECT_EQ(plug, &current(*proxy));
    EXPECT_EQ(2, fLog.fEditors.load());
    EXPECT_EQ(1, fLog.fGUIsDeleted.load());
    // Exactly one size although two GUIs were made: the first is not sized by the proxy, the
    // replacement is. The width 301 says that plug 1 made both.
    EXPECT_EQ(std::vector<std::string>{"301x200"}, fLog.fGUISizes);
    EXPECT_EQ(std::vector<std::string>{"0,0,301,200"}, hostGUI.fRepaints);

    // A new instance brings its own GUI.
    proxy->requestReboot(3);
    proxy->idle();
    // Mode 3 makes a third GUI, now from plug 2, and frees both the old GUI and the old plug.
    EXPECT_EQ(3, fLog.fEditors.load());
    EXPECT_EQ(2, fLog.fGUIsDeleted.load());
    EXPECT_EQ("302x200", fLog.fGUISizes.back());
    EXPECT_EQ(1, fLog.fDeleted.load());

    // After the editor closed no GUI is made, and mode 2 only passes through the retire state.
    editor.reset();
    EXPECT_EQ(3, fLog.fGUIsDeleted.load());
    proxy->requestReboot(3);
    proxy->idle();
    proxy->requestReboot(2);
    proxy->idle();
    EXPECT_EQ(3, fLog.fEditors.load());
    // Two in all, one for each mode 3 reboot; mode 2 keeps the plug.
    EXPECT_EQ(2, fLog.fDeleted.load());
    EXPECT_EQ(0, proxy->getRetireState());
}

TEST_F(RebootProxy, ASecondRebootWaitsUntilTheFirstRetirementIsReleased)
{
    auto proxy = makeProxy();
    cFakePlug& first = current(*proxy);
    cBlockLatch latch;
    latch.fHold = true;
    first.fLatch = &latch;
    std::thread audio([&] { block(*proxy); });
    latch.waitEntered();

    proxy->requestReboot(3);
    proxy->idle();
    cFakePlug* second = &current(*proxy);
    // Asked for while the first plug is still held. There is room for one retired plug, so the
    // request has to stay pending and no third plug is made yet.
    proxy->requestReboot(3);
    proxy->idle();
    EXPECT_TRUE(proxy->isRebootPending());
    EXPECT_EQ(second, &current(*proxy));
    EXPECT_EQ(2, fLog.fMade.load());
    EXPECT_EQ(0, fLog.fDeleted.load());

    latch.release();
    audio.join();
    // One idle does all the remaining work: it frees the first plug, carries out the waiting
    // reboot and, as no block runs, frees the second plug as well.
    proxy->idle();
    EXPECT_FALSE(proxy->isRebootPending());
    EXPECT_EQ(3, fLog.fMade.load());
    EXPECT_EQ(2, fLog.fDeleted.load());
    EXPECT_EQ(0, fLog.fDeletedWhileProcessing.load());
}

TEST_F(RebootProxy, ManyRebootsAgainstARunningProcessLoopNeverFreeAPlugInUse)
{
    auto proxy = makeProxy();
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        while (!stop)
            block(*proxy);
    });
    // On a loaded machine the audio thread holds the plug for more of the time, so fewer idles find it free:
    // go on past the 10000 requests until enough reboots were carried out (bounded in time).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 10000 || (fLog.fMade.load() <= 1000 && std::chrono::steady_clock::now() < giveUp); ++i)
    {
        // Takes turns between carrying the state over and starting afresh, so both ways of
        // replacing a plug race against the audio thread.
        proxy->requestReboot(i % 2 == 0 ? 3 : 1);
        proxy->idle();
    }
    stop = true;
    audio.join();
    // Two idles, with the audio thread gone: whatever was still retired or pending is settled
    // before the counts are compared.
    proxy->idle();
    proxy->idle();
    EXPECT_EQ(0, fLog.fDeletedWhileProcessing.load());
    // Everything ever made has been freed except the plug now in use, so nothing leaked and
    // nothing was freed twice.
    EXPECT_EQ(fLog.fMade.load() - 1, fLog.fDeleted.load());
    EXPECT_GT(fLog.fMade.load(), 1000) << "most idles carried out a reboot";
}

namespace
{
    // Uses the engine fixture in place of the fake plugs, so that the proxy is tried with a real
    // instance and its render thread.
    class RebootProxyWithInstance : public cEngineInstanceTest
    {
    };
}

TEST_F(RebootProxyWithInstance, AScriptRebootReplacesTheInstanceWhileItRendersOffline)
{
    writeParams("Gain,float,0.25,%,x,x\r\n");
    // No factory is passed, and the plug that the proxy then makes is a cTavrinInstance, as the
    // cast below confirms.
    cPlugWrapRebootProxy proxy(&fHost);
    auto* first = dynamic_cast<cTavrinInstance*>(proxy.getCurrentPlug());
    ASSERT_NE(nullptr, first);
    proxy.prepare(2, 2, 44100.0f, 64, false);
    // Differs from the default of 0.25, so finding it in the second instance proves that the state
    // was carried over.
    first->getModel()->setFloat(first->getModel()->find("Gain"), 0.75f);
    first->setOfflineRendering(true);
    // Waits until batches are really running, so that the reboot has a live render thread to end
    // and not just an armed switch.
    ASSERT_TRUE(waitFor([&] { return first->getOfflineBatchCount() > 5; }));

    // Writing the parameter reaches the proxy within the call, since the reboot is already pending
    // on the next line. The replacement itself still waits for the idle.
    first->getModel()->setFloat(first->getModel()->find("reboot"), 3.0f);
    EXPECT_TRUE(proxy.isRebootPending());
    proxy.idle();

    auto* second = dynamic_cast<cTavrinInstance*>(proxy.getCurrentPlug());
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_EQ(0, proxy.getRetireState()) << "the old instance went in the same idle";
    EXPECT_EQ(0.75f, second->getModel()->getFloat(second->getModel()->find("Gain")));
    // The fake engine's counts span both instances: one init and one prepare each, the second
    // prepare being the proxy's repeat of the first.
    EXPECT_EQ(2, fEngine->fInits.load());
    EXPECT_EQ(2, fEngine->fPrepares.load());
    EXPECT_EQ(2, fGUI->fWindows.load());
    // The 3 must not come along with the carried state, or the new instance would start with a
    // reboot request of its own.
    EXPECT_EQ(0.0f, second->getModel()->getFloat(second->getModel()->find("reboot")));
    EXPECT_TRUE(fAlerts.texts().empty());
}
