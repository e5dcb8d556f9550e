// The engine instance's life: construction and destruction, its plain interface answers, its control
// values, its script procedures and the broadcast listener.

#include "TavrinInstance.h"
#include "TavrinInstanceConstants.h"

#include "platform/common/Alert.h"
#include "platform/common/CountedLogContext.h"
#include "platform/common/DebugAids.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TraceScope.h"
#include "platform/os/LocalBroadcast.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/resources/IOResourceInstance.h"
#include "tavrin/services/AppCommandLine.h"

#include <juce_events/juce_events.h>

#include <memory>
#include <mutex>

namespace
{
    using namespace QVR::InstanceConstants;
    constexpr int32_t kRebootModeGUIOnly = 2;
}

namespace
{
    // The process's listener on the user's broadcast channel, shared by its engine instances: texts
    // that other processes broadcast reach the toolkit's broadcast listeners on the message thread.
    std::shared_ptr<QVR::OS::cLocalBroadcastListener> joinLocalBroadcasts()
    {
        static std::mutex sMutex;
        static std::weak_ptr<QVR::OS::cLocalBroadcastListener> sShared;
        std::lock_guard<std::mutex> guard(sMutex);
        if (auto listener = sShared.lock())
            return listener;
        auto listener = std::make_shared<QVR::OS::cLocalBroadcastListener>([](const std::string& iText) {
            juce::MessageManager::callAsync([iText] {
                if (auto* manager = juce::MessageManager::getInstanceWithoutCreating())
                    manager->deliverBroadcastMessage(juce::String::fromUTF8(iText.data(), int(iText.size())));
            });
        });
        std::string error;
        if (!listener->start(error))
            LOG_ERROR("cTavrinBroadcastCallback: cannot listen to broadcasts: %s", error.c_str());
        sShared = listener;
        return listener;
    }
}

// Messages broadcast by the program's other processes arrive here and queue up like forwarded command lines.
class cTavrinBroadcastCallback : public juce::ActionListener
{
public:
    cTavrinBroadcastCallback() : fChannel(joinLocalBroadcasts())
    {
        juce::MessageManager::getInstance()->registerBroadcastListener(this);
    }
    ~cTavrinBroadcastCallback() override
    {
        if (auto* manager = juce::MessageManager::getInstanceWithoutCreating())
            manager->deregisterBroadcastListener(this);
    }
    void actionListenerCallback(const juce::String& iMessage) override
    {
        LOG_INFO("cTavrinBroadcastCallback: %s", iMessage.toRawUTF8());
        pendingCommandLines.push_back(iMessage.toStdString());
    }

private:
    std::shared_ptr<QVR::OS::cLocalBroadcastListener> fChannel;
};

cTavrinInstance::cTavrinInstance(PlugWrap::iHost* iHost) : fBroadcastCallback(new cTavrinBroadcastCallback())
{
    TRACE_SCOPE_INFO("cTavrinInstance::cTavrinInstance");
    doBoot(iHost);
    start();
}

cTavrinInstance::~cTavrinInstance()
{
    TRACE_SCOPE_INFO("cTavrinInstance::~cTavrinInstance");
    // An offline prepare may still wait for a loader on the host's thread: end the wait, then let
    // that prepare leave before anything it uses goes.
    fLeaving.store(true);
    if (fAudioEngine)
        fAudioEngine->cancelWaits();
    {
        const std::lock_guard<std::mutex> preparing(fPrepareLock);
    }
    fPendingRenderState.store(kRenderStateStopping);
    int32_t idle = kRenderStateIdle;
    fRenderState.compare_exchange_strong(idle, kRenderStateStopping);
    // An alert raised on the render thread waits for this (the message) thread, which is about to
    // wait for the render thread: let such waits give up while it is joined.
    QVR::cancelAlertWaits(true);
    join();
    QVR::cancelAlertWaits(false);

    fZoom.unbind();
    fAlwaysPushAutomationToHost.unbind();
    fBlockAutomationFromHost.unbind();
    fProcessTimeHistory = cParamArray();
    fEditingHostParams.clear();
    fHostExposedParamTextStyles.clear();
    fHostExposedParamNames.clear();
    fHostExposedParamIdToModelId.clear();
    fAutomationMirror.clear();
    fGUI.reset();
    fAudioEngine.reset();
    fLua.reset();
    fBindingObserver.reset();
    fEngineObserver.reset();
    fDriveManager.reset();
    fQueuedObserver.reset();
    fDirectObserver.reset();
    fModel.reset();
    fGlobals.reset();
    fBroadcastCallback.reset();
}

PlugWrap::iHost* cTavrinInstance::getRealHost()
{
    return fHost ? fHost->getRealHost() : nullptr;
}

std::string cTavrinInstance::getWrapperType()
{
    return fHost ? fHost->getWrapperType() : std::string();
}

std::shared_ptr<Block::iBlockFactory> cTavrinInstance::getBlockFactory()
{
    return fAudioEngine ? fAudioEngine->getBlockFactory() : std::shared_ptr<Block::iBlockFactory>();
}

iAudioEngine* cTavrinInstance::getAudioEngine()
{
    return fAudioEngine.get();
}

bool cTavrinInstance::hasEditor()
{
    if (!fModel)
        return true;
    const int id = fModel->find("HasEditor");
    return id < 0 || fModel->getFloat(id) != 0.0f;
}

PlugWrap::iGUI* cTavrinInstance::createEditor(PlugWrap::iHostGUI* iHost)
{
    LOG_CONTEXT_COUNTED(fModel, "createEditor");
    // Without a window (a boot that ended before the GUI) there is nothing to open.
    if (!fGUI || !fWindowCreated)
        return nullptr;
    return fGUI->openWindow(fHost, iHost);
}

void cTavrinInstance::idle()
{
    if (isTraceEnabled() && fGlobals && !fGlobals->resourceExists("user", "Settings/trace_hwb_no.txt", false))
        QVR::traceHardwareBreakpoints();
    if (fClearHardwareBreakpointsOnIdle)
    {
        QVR::clearHardwareBreakpoints();
        QVR::traceHardwareBreakpoints();
    }
    if (fGUI && fWindowCreated)
        fGUI->idle();
}

void cTavrinInstance::objectChanged(int iId, int iUserId, Model::cNotificationItem*)
{
    cTraceScope scope(isTraceEnabled(), eLogLevel_Debug);
    scope.beginText("cTavrinInstance::objectChanged");
    if (iUserId >= 0)
    {
        hostParamChanged(iUserId, iId);
        return;
    }
    switch (iUserId)
    {
    case kUserIdDoTrace:
        setTraceEnabled(fModel->getFloat(iId) != 0.0f);
        break;
    case kUserIdReboot:
    {
        const float mode = fModel->getFloat(iId);
        if (mode != 0.0f && fHost)
        {
            // Every mode but the GUI-only one replaces this instance: a wait for loaders ends now.
            if (static_cast<int32_t>(mode) != kRebootModeGUIOnly && fAudioEngine)
                fAudioEngine->cancelWaits();
            fHost->requestReboot(static_cast<int32_t>(mode));
        }
        // The write back to 0 comes here again with 0 and ends there.
        fModel->setFloat(iId, 0.0f);
        break;
    }
    case kUserIdMeasurePerformance:
        fProcessTiming.fEnabled = fModel->getFloat(iId) != 0.0f;
        fProcessTiming.fDepth = 0;
        fProcessTiming.fStart = 0;
        break;
    case kUserIdModelTraceMonitor:
        applyModelTraceMonitor(true);
        break;
    default:
        break;
    }
}

void cTavrinInstance::applyModelTraceMonitor(bool iSave)
{
    std::string text;
    fModel->getString(fModel->find("model_trace_monitor"), text);
    text = text.c_str();  // stored texts carry their NUL
    if (text.empty())
        fModel->setMonitorFilters(false, nullptr);
    else if (text == "*")
        fModel->setMonitorFilters(true, nullptr);
    else
    {
        const std::vector<std::string> filters = splitString(text, "|");
        fModel->setMonitorFilters(true, &filters);
    }
    if (iSave && fGlobals)
        fGlobals->saveTextResource("user", "Settings/model_trace_monitor.txt", false, text, false);
}

void cTavrinInstance::proc(const std::string& iName, const Lua::LuaValueList& iArguments,
                           Lua::LuaValueList& oResults)
{
    if (iName == "restartAsAdmin")
    {
        std::string arguments;
        if (iArguments.size() > 1 && iArguments[1].type() == Lua::eLuaType_string)
            arguments = iArguments[1].asString();
        fGlobals->getIOResourceInstance()->restartAsAdmin(arguments.empty() ? nullptr : arguments.c_str());
        return;
    }
    if (iName == "getDomainPath")
    {
        if (iArguments.size() < 2 || iArguments[1].type() != Lua::eLuaType_string)
            THROW(std::runtime_error("getDomainPath() Bad parameters!"));
        const std::string& domain = iArguments[1].asString();
        oResults.emplace_back(ConvertToUTF8(fGlobals->getIOResourceInstance()->getResourcePath(domain.c_str(), nullptr)));
        return;
    }
    if (iName == "scanAndManageSamples")
    {
        // Boot.lua runs before the audio boot script: a drum sampler made there finds its kit only
        // when the sample content was scanned first. The table's values are domain names.
        if (iArguments.size() < 2 || iArguments[1].type() != Lua::eLuaType_table)
            THROW(std::runtime_error("scanAndManageSamples() Bad parameters!"));
        std::vector<std::string> domains;
        for (const auto& entry : iArguments[1].asTable())
        {
            if (entry.second.type() != Lua::eLuaType_string)
                THROW(std::runtime_error("scanAndManageSamples() Bad parameters!"));
            domains.push_back(entry.second.asString());
        }
        fGlobals->scanAndManageSamples(domains);
        return;
    }
    const std::string& str = iName;
    THROW(std::runtime_error(std::string("No such proc (in instance): ") + str));
}
