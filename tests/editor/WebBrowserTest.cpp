// The editor's embedded web page under Xvfb: a local page opens through the editor at the scaled
// rectangle, its navigation is asked of the events object before and told after loading, and a
// refused navigation never loads. WebKit runs the page in a child process; where it cannot show a
// page on this display (a probe process tries first, with a deadline) the tests are skipped.

#include "EditorWindowFixture.h"
#include "FakePlug.h"
#include "ScreenCapture.h"
#include "../services/ServicesTestSupport.h"

#include "tavrin/host/JuceWebBrowser.h"
#include "tavrin/host/JuceWrapEditorComponent.h"
#include "tavrin/host/JuceWrapFilter.h"
#include "tavrin/services/TavrinGlobals.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

using namespace QVR::Test;

namespace
{
    const char* const kProbeArgument = "--webkit-probe";

    struct cNavigation
    {
        std::string fUrl;
        bool fFinished;
    };

    // Records every request; refuses the URLs that contain fRefused.
    class cRecordingEvents : public PlugWrap::iWebBrowserEvents
    {
    public:
        bool locationChangeRequest(const std::string& iUrl, bool iFinishedLoading) override
        {
            fRequests.push_back({iUrl, iFinishedLoading});
            return fRefused.empty() || iUrl.find(fRefused) == std::string::npos;
        }
        bool finished(const std::string& iUrl) const
        {
            for (const cNavigation& request : fRequests)
                if (request.fFinished && request.fUrl == iUrl)
                    return true;
            return false;
        }
        bool asked(const std::string& iUrl) const
        {
            for (const cNavigation& request : fRequests)
                if (!request.fFinished && request.fUrl == iUrl)
                    return true;
            return false;
        }
        std::vector<cNavigation> fRequests;
        std::string fRefused;
    };

    // JUCE starts WebKit's side by re-running the program, as in the real program, only when it
    // believes itself a standalone application (otherwise it forks and runs it in the copy of this
    // process); main below hands that run to JUCE.
    class cStandaloneForWebKit
    {
    public:
        cStandaloneForWebKit() : fPrevious(juce::JUCEApplicationBase::createInstance)
        {
            juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
        }
        ~cStandaloneForWebKit() { juce::JUCEApplicationBase::createInstance = fPrevious; }

    private:
        juce::JUCEApplicationBase::CreateInstanceFunction fPrevious;
    };

    void runLoop(int iMilliseconds) { juce::MessageManager::getInstance()->runDispatchLoopUntil(iMilliseconds); }

    bool pumpUntil(const std::function<bool()>& iDone, int iMilliseconds)
    {
        for (int waited = 0; waited < iMilliseconds && !iDone(); waited += 50)
            runLoop(50);
        return iDone();
    }

    std::string writePage(const std::string& iFolder, const std::string& iName, const std::string& iBody)
    {
        const std::string path = iFolder + "/" + iName;
        std::ofstream(path) << "<html><body>" << iBody << "</body></html>";
        return "file://" + path;
    }

    // In the probe process: shows a browser and loads the page; 0 when it loaded.
    int runProbe(const char* iUrl)
    {
        juce::ScopedJuceInitialiser_GUI juce;
        cStandaloneForWebKit standalone;
        cRecordingEvents events;
        juce::DocumentWindow window("probe", juce::Colours::black, 0);
        auto browser = std::make_unique<JuceWebBrowser>(&events);
        browser->setSize(200, 100);
        window.setContentNonOwned(browser.get(), true);
        window.setVisible(true);
        browser->goToURL(iUrl);
        const bool loaded = pumpUntil([&] { return events.finished(iUrl); }, 20000);
        browser.reset();
        return loaded ? 0 : 3;
    }

    // Why a page cannot be shown here; empty when the probe loaded one.
    std::string probeWebKit(const std::string& iUrl)
    {
        static std::string sResult = [&] {
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
            std::string self = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName().toStdString();
            std::vector<char*> argv{self.data(), const_cast<char*>(kProbeArgument), const_cast<char*>(iUrl.c_str()),
                                    nullptr};
            pid_t pid = 0;
            const int spawned = posix_spawn(&pid, self.c_str(), nullptr, &attributes, argv.data(), environ);
            posix_spawnattr_destroy(&attributes);
            if (spawned != 0)
                return std::string("the probe process could not start");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
            int status = 0;
            while (waitpid(pid, &status, WNOHANG) == 0)
            {
                if (std::chrono::steady_clock::now() > deadline)
                {
                    kill(-pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    return std::string("WebKit did not load a local page within 45 s under this display");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            kill(-pid, SIGKILL);  // WebKit's own processes
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return std::string();
            return std::string("WebKit could not load a local page under this display (probe status ") +
                   std::to_string(status) + ")";
        }();
        return sResult;
    }

    class WebBrowser : public cEditorWindowFixture
    {
    protected:
        void TearDown() override
        {
            fWindow.reset();
            fEditor.reset();
            fFilter.reset();
            cEditorWindowFixture::TearDown();
        }
        void openEditor(float iZoom)
        {
            auto record = std::make_shared<cPlugRecord>();
            auto guiRecord = std::make_shared<cGUIRecord>();
            fFilter = std::make_unique<JuceWrapFilter>(stereoLayouts(), [=](PlugWrap::iHost*) {
                auto* plug = new cFakePlug(record, guiRecord);
                plug->fZoom = iZoom;
                return plug;
            });
            fEditor.reset(dynamic_cast<JuceWrapEditorComponent*>(fFilter->createEditorIfNeeded()));
            ASSERT_NE(nullptr, fEditor);
            fWindow = std::make_unique<juce::DocumentWindow>("editor", juce::Colours::black, 0);
            fWindow->setContentNonOwned(fEditor.get(), true);
            fWindow->setTopLeftPosition(40, 40);
            fWindow->setVisible(true);
            runLoop(100);
        }

        juce::ScopedJuceInitialiser_GUI fJuce;
        cStandaloneForWebKit fStandalone;
        std::unique_ptr<JuceWrapFilter> fFilter;
        std::unique_ptr<JuceWrapEditorComponent> fEditor;
        std::unique_ptr<juce::DocumentWindow> fWindow;
    };

}

TEST_F(WebBrowser, APageOpensThroughTheEditorAndTheEventsObjectDecidesNavigation)
{
    const std::string allowed = writePage(fRoot, "allowed.html", "hello [\"page\"]");
    const std::string refused = writePage(fRoot, "refused.html", "never shown");
    const std::string why = probeWebKit(allowed);
    if (!why.empty())
        GTEST_SKIP() << why;

    openEditor(2.0f);
    cRecordingEvents events;
    events.fRefused = "refused";
    std::unique_ptr<PlugWrap::iWebBrowser> browser(fEditor->createWebBrowser(10, 20, 80, 30, &events));
    ASSERT_NE(nullptr, browser);
    auto* component = dynamic_cast<juce::Component*>(browser.get());
    ASSERT_NE(nullptr, component);
    EXPECT_EQ(fEditor.get(), component->getParentComponent());
    EXPECT_EQ(juce::Rectangle<int>(20, 40, 160, 60), component->getBounds());
    EXPECT_TRUE(component->isVisible());

    browser->goToURL(allowed);
    ASSERT_TRUE(pumpUntil([&] { return events.finished(allowed); }, 20000)) << "page never finished loading";
    EXPECT_TRUE(events.asked(allowed)) << "asked before loading";
    EXPECT_EQ("", browser->getContent()) << "the page text cannot be read back on Linux";

    browser->goToURL(refused);
    ASSERT_TRUE(pumpUntil([&] { return events.asked(refused); }, 20000));
    runLoop(1000);
    EXPECT_FALSE(events.finished(refused)) << "a refused navigation never loads";

    browser.reset();
    EXPECT_EQ(0, fEditor->getNumChildComponents() - 1) << "only the hidden text field is left";
}

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == kProbeArgument)
        return runProbe(argv[2]);
    if (argc >= 2 && std::string(argv[1]) == "--juce-gtkwebkitfork-child")
        return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
