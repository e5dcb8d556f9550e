// General procedures: the tick from a script, the test procedures, and the procedures that accept
// any arguments and do nothing.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "platform/common/Exceptions.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <thread>

using QVR::GUI::procArg;

namespace
{
    // Sleeps the delay in short steps and ends it early when the job is asked to stop, so a job
    // with any delay can be stopped; the report after the delay then ends the job.
    void sleepUnlessStopped(cCheckStopExecutor& iCheckStop, int64_t iMilliseconds)
    {
        using namespace std::chrono;
        constexpr int64_t kLongestDelay = int64_t(1) << 40;  // about 35 years; keeps the deadline in range
        constexpr milliseconds kStep(10);
        const steady_clock::time_point end =
            steady_clock::now() + milliseconds(std::min(iMilliseconds, kLongestDelay));
        for (;;)
        {
            try
            {
                iCheckStop.checkStop();
            }
            catch (const cCheckStopExecutor::xStopExecutor&)
            {
                return;
            }
            const steady_clock::time_point now = steady_clock::now();
            if (now >= end)
                return;
            std::this_thread::sleep_for(std::min<steady_clock::duration>(end - now, kStep));
        }
    }
}

void cLuaGGUIWindow::procIdle(const Lua::LuaValueList&, Lua::LuaValueList&) { idle(); }

void cLuaGGUIWindow::procTestProc(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
{
    const Lua::LuaValue& prefix = procArg(iArguments, 0)[Lua::LuaValue("modelPrefix")];
    Model::cProgressHandler progress(fStore, prefix.type() == Lua::eLuaType_string ? prefix.asString() : "",
                                     fObserverHandle, &fCheckStop);
    const int64_t delay = procArg(iArguments, 1).asInteger();
    if (delay >= 0)
        sleepUnlessStopped(fCheckStop, delay);
    progress.setProgress(0.5f, 0, 1, "working", 0, 1, "");
    const std::string& name = procArg(iArguments, 2).asString();
    const std::string& text = procArg(iArguments, 3).asString();
    int id = fStore->find(name.c_str());
    if (id < 0)
        id = fStore->declare(name.c_str(), Model::kKindString);
    fStore->setString(id, text.c_str(), -1);
    if (iArguments.size() > 4)
        THROW(std::runtime_error("testProc error"));
    oResults.push_back(Lua::LuaValue(text));
}

void cLuaGGUIWindow::procTestStoppingProc(const Lua::LuaValueList&, Lua::LuaValueList&)
{
    juce::ThreadPoolJob* job = juce::ThreadPoolJob::getCurrentThreadPoolJob();
    if (job == nullptr)
        THROW(std::runtime_error("testStoppingProc must run as a job"));
    job->signalJobShouldExit();
    fCheckStop.checkStop();
}

void cLuaGGUIWindow::procDoNothing(const Lua::LuaValueList&, Lua::LuaValueList&) {}

namespace QVR::GUI::ProcGroups
{
    void addGeneralProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        auto member = [&iWindow](cLuaGGUIWindow::tProcMember iHandler) { return iWindow.makeHandler(iHandler); };
        ioHandlers.add("idle", member(&cLuaGGUIWindow::procIdle));
        ioHandlers.add("testProc", member(&cLuaGGUIWindow::procTestProc));
        ioHandlers.add("testStoppingProc", member(&cLuaGGUIWindow::procTestStoppingProc));
        // One shared empty handler for both.
        const tProcHandler nothing = member(&cLuaGGUIWindow::procDoNothing);
        ioHandlers.add("setMidiBeatAsWhitelisted", nothing);
        ioHandlers.add("exportMidiDbToMidiFiles", nothing);
    }
}
