/*
 * Runs one named procedure through the dispatcher and turns each way it can end into a status
 * value, with an error text for failures. The constructor publishes the queued state, and runJob
 * moves it to running and then to one final state.
 */
#include "RunProcJob.h"

#include "ProgressHandler.h"
#include "platform/common/CountedLogContext.h"
#include "platform/common/Exceptions.h"
#include "platform/common/ExpectedFailure.h"
#include "platform/common/ModelUtils.h"
#include "tavrin/lua/LuaWithModelConnection.h"

// The procedure name doubles as the pool job's name; runJob reads it back through getName().
cRunProcJob::cRunProcJob(const std::string& iProcName, Lua::LuaValueList iArguments, const Model::tStore& iStore,
                         const std::string& iPrefix, const Model::tObserverHandle& iHandle,
                         iHardCodedLuaListener* iDispatcher)
    : juce::ThreadPoolJob(juce::String(iProcName)), fArguments(std::move(iArguments)), fDispatcher(iDispatcher),
      fStore(iStore)
{
    fStatus.bind(fStore, (iPrefix + "Status").c_str(), -1, iHandle, "", false, false);
    const std::string errorName = iPrefix + "Error";
    Model::findOrCreateString(fStore, errorName, "", false);
    fError.bindByName(fStore, errorName.c_str());
    fStatus.set(kQueued);
    fError.set("");
}

cRunProcJob::~cRunProcJob() { LOG_DEBUG("Calling proc job destructor for %s", getName().c_str()); }

juce::ThreadPoolJob::JobStatus cRunProcJob::runJob()
{
    const std::string name = getName();
    {
        LOG_CONTEXT_COUNTED(fStore, "runJob");
        cLogContext procContext(name.c_str());
        try
        {
            fStatus.set(kRunning);
            fDispatcher->proc(name, fArguments, fResults);
            fStatus.set(kFinished);
        }
        catch (const cCheckStopExecutor::xStopExecutor&)
        {
            // A stop is no failure, so the error text stays empty. This handler must precede the
            // std::exception one, which would otherwise catch the stop too.
            fStatus.set(kStopped);
        }
        catch (const QVR::xExpectedFailure& error)
        {
            fExpectedFailure = true;
            // Kind and text are stored before the status, so whoever sees -1 finds them already
            // written.
            fFailureKind = QVR::noteKindOf(error);
            fError.set(error.what());
            fStatus.set(kFailed);
        }
        catch (const std::exception& error)
        {
            fFailureKind = QVR::noteKindOf(error);
            fError.set(error.what());
            fStatus.set(kFailed);
        }
        catch (...)
        {
            fError.set("unknown exception");
            fStatus.set(kFailed);
        }
    }
    // Returned after failures and stops too, so the pool does not run the job again.
    return jobHasFinished;
}

float cRunProcJob::getStatus() { return fStore->getFloat(fStatus.getId()); }

std::string cRunProcJob::getError()
{
    std::string text;
    fStore->getString(fError.getId(), text);
    // Going through c_str() cuts the text at its first zero byte.
    return std::string(text.c_str());
}
