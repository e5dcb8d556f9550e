#pragma once
// One procedure run as a job on the GUI window's thread pool. Its state and failure text reach the
// scripts as "<prefix>Status" (0 queued, 0.5 running, 1 finished, 2 stopped, -1 failed) and
// "<prefix>Error". The window's job table owns the job; the pool only runs it.

#include "platform/common/KindedFailure.h"
#include "platform/common/Model.h"
#include "platform/common/ModelHandles.h"
#include "tavrin/lua/LuaValue.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <string>

class iHardCodedLuaListener;

class cRunProcJob : public juce::ThreadPoolJob
{
public:
    static constexpr float kQueued = 0.0f;
    static constexpr float kRunning = 0.5f;
    static constexpr float kFinished = 1.0f;
    static constexpr float kStopped = 2.0f;
    static constexpr float kFailed = -1.0f;

    // Binds (and creates when absent) the status and error values, then writes status 0 and an
    // empty error text.
    cRunProcJob(const std::string& iProcName, Lua::LuaValueList iArguments, const Model::tStore& iStore,
                const std::string& iPrefix, const Model::tObserverHandle& iHandle,
                iHardCodedLuaListener* iDispatcher);
    ~cRunProcJob() override;

    JobStatus runJob() override;

    float getStatus();
    std::string getError();
    // Whether the failure was an expected one (a lost connection ...), already written to the log.
    bool failedAsExpected() const { return fExpectedFailure; }
    // The kind of the failure (a full disk, a failing drive ...), for the failure handed on; only
    // after the job has left the pool.
    const QVR::tFailureKindNote& failureKind() const { return fFailureKind; }
    // Only after the job has left the pool.
    const Lua::LuaValueList& getResults() const { return fResults; }
    std::string getName() const { return getJobName().toStdString(); }

private:
    Lua::LuaValueList fArguments;
    iHardCodedLuaListener* fDispatcher;
    Model::tStore fStore;
    Model::cFloatParam fStatus;
    Model::cStringWrap fError;
    Lua::LuaValueList fResults;
    std::atomic<bool> fExpectedFailure{false};
    QVR::tFailureKindNote fFailureKind;
};
