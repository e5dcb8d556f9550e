// runProc starts a procedure now or as a job of the window's thread pool; runProcHandle follows a
// job: its status, its results, a stop request, and freeing it.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/RunProcJob.h"
#include "platform/common/Exceptions.h"
#include "platform/common/ExpectedFailure.h"
#include "platform/common/JobPool.h"
#include "platform/common/KindedFailure.h"

#include <juce_core/juce_core.h>

using QVR::GUI::procArg;

namespace
{
    constexpr int kWaitRoundMs = 100;

    void waitUntilGone(juce::ThreadPool& iPool, cRunProcJob* iJob)
    {
        while (iPool.contains(iJob))
            iPool.waitForJobToFinish(iJob, kWaitRoundMs);
    }
}

void cLuaGGUIWindow::procRunProc(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
{
    const Lua::LuaValue& options = procArg(iArguments, 0);
    options.asTable();
    const std::string name = options[Lua::LuaValue("proc")].asString();
    const bool async = options[Lua::LuaValue("async")].asBoolean();
    const std::string prefix = options[Lua::LuaValue("modelPrefix")].asString();
    const Lua::LuaValue& priority = options[Lua::LuaValue("priority")];
    if (!priority.isNil())
        priority.asNumber();  // must be a number; scheduling ignores it
    LOG_DEBUG("procRunProc: %d: %s: %s", fNextJobId, name.c_str(), prefix.c_str());
    if (!async)
    {
        // The same table would name runProc again and again, until the stack ran out.
        if (name == "runProc")
            THROW(std::runtime_error("procRunProc: runProc cannot run itself"));
        proc(name, iArguments, oResults);
        return;
    }
    const auto entry = fProcs.find(name);
    if (entry == fProcs.end() || entry->second.fAsync == 0)
        THROW(std::runtime_error("procRunProc can not run in thread!!"));
    const int32_t id = fNextJobId++;
    auto job = std::make_unique<cRunProcJob>(name, iArguments, fStore, prefix, fObserverHandle, this);
    fJobPool->addJob(job.get(), false);
    fJobs.emplace(id, std::move(job));
    oResults.push_back(Lua::LuaValue(id));
}

cRunProcJob& cLuaGGUIWindow::findJob(int32_t iId)
{
    const auto found = fJobs.find(iId);
    if (found == fJobs.end())
        THROW(std::runtime_error("Cannot find job with id: " + std::to_string(iId)));
    return *found->second;
}

void cLuaGGUIWindow::procRunProcHandle(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
{
    const int32_t id = static_cast<int32_t>(procArg(iArguments, 1).asInteger());
    const std::string operation = procArg(iArguments, 2).asString();
    LOG_DEBUG("procRunProcHandle: %d: %s", id, operation.c_str());
    cRunProcJob& job = findJob(id);
    if (operation == "status")
    {
        oResults.push_back(Lua::LuaValue(job.getStatus()));
        const std::string error = job.getError();
        if (!error.empty())
            oResults.push_back(Lua::LuaValue(error));
    }
    else if (operation == "get")
    {
        waitUntilGone(*fJobPool, &job);
        const std::string error = job.getError();
        // The failure is handed on with its kind, for the script to decide on.
        const QVR::tFailureKindNote& kind = job.failureKind();
        // An expected failure was written once where it arose; the script tells the user.
        if (!error.empty() && job.failedAsExpected())
        {
            if (kind.fKind != QVR::OS::eFailureKind::none)
                throw QVR::xKindedExpectedFailure(kind.fKind, kind.fError, error);
            throw QVR::xExpectedFailure(error);
        }
        if (!error.empty() && kind.fKind != QVR::OS::eFailureKind::none)
            THROW(QVR::xKindedFailure(kind.fKind, kind.fError, error));
        if (!error.empty())
            THROW(std::runtime_error(error));
        oResults = job.getResults();
    }
    else if (operation == "stop")
    {
        job.signalJobShouldExit();
        const int timeout = static_cast<int>(procArg(iArguments, 3).asInteger());
        if (!fJobPool->waitForJobToFinish(&job, timeout))
        {
            LOG_ERROR("%s", ("Thread pool job with name " + job.getName() + " and id " + std::to_string(id) +
                             " did not stop within " + std::to_string(timeout) + " ms.")
                                .c_str());
            waitUntilGone(*fJobPool, &job);
            oResults.push_back(Lua::LuaValue(false));
        }
        else
            oResults.push_back(Lua::LuaValue(true));
    }
    else if (operation == "askToStop")
    {
        // The stop request alone: the window goes on while the job comes to a point where it may
        // stop (a job that waits on a slow disk may take long); "status" tells when it has ended.
        job.signalJobShouldExit();
    }
    else if (operation == "delete")
    {
        LOG_DEBUG("Erasing proc %s with id %d", job.getName().c_str(), id);
        // Never freed while the pool holds it: a queued job leaves the queue, a running one is
        // asked to stop and waited for.
        job.signalJobShouldExit();
        fJobPool->removeJob(&job, true, 0);
        waitUntilGone(*fJobPool, &job);
        fJobs.erase(id);
    }
    else
        THROW(std::runtime_error("procRunProcHandle: Unrecognized op: " + operation));
}

namespace QVR::GUI::ProcGroups
{
    void addJobProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        ioHandlers.add("runProc", iWindow.makeHandler(&cLuaGGUIWindow::procRunProc));
        ioHandlers.add("runProcHandle", iWindow.makeHandler(&cLuaGGUIWindow::procRunProcHandle));
    }
}
