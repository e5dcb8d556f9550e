/*
 * Forwards plug calls to the instance in fCurrentPlug and host calls to fRealHost, and swaps the
 * instance from idle when a reboot was requested. A request only stores a mode and a flag; idle
 * then builds the replacement, publishes its pointer and parks the old objects in the retired
 * slots. process and idle coordinate through two atomics, fProcessing and fRetireState: either the
 * end of a block or markRetired declares the parked objects due, and idle destroys them, so
 * process never runs their destructors.
 */
#include "PlugWrapRebootProxy.h"

#include "TavrinInstanceFactory.h"
#include "platform/common/LogUtils.h"
#include "tavrin/archives/ScanForResources.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

namespace
{
    constexpr int32_t kRetireNone = 0;
    constexpr int32_t kRetireWaiting = 1;
    constexpr int32_t kRetireDue = 2;
    constexpr int32_t kModeGUIOnly = 2;
    constexpr int32_t kModeRebuildServices = 4;

    // Modes 1 and 5 start the new instance without the old state; the other modes that reach
    // rebootInstance, such as 4, read it first and hand it on.
    bool carriesState(int32_t iMode) { return iMode != 1 && iMode != 5; }
}

cPlugWrapRebootProxy::cPlugWrapRebootProxy(PlugWrap::iHost* iRealHost)
    : cPlugWrapRebootProxy(iRealHost, &createPlugInstance)
{
}

// The factory runs while fCurrentPlug is still null, so until it returns the new plug may use the
// host side of this proxy, which needs only fRealHost, but not the plug side.
cPlugWrapRebootProxy::cPlugWrapRebootProxy(PlugWrap::iHost* iRealHost, tPlugFactory iPlugFactory)
    : fPlugFactory(std::move(iPlugFactory)), fRealHost(iRealHost)
{
    fPlugOwner.reset(fPlugFactory(this));
    fCurrentPlug.store(fPlugOwner.get());
}

cPlugWrapRebootProxy::~cPlugWrapRebootProxy()
{
    // An editor that outlives the proxy must not call back into it.
    if (fGUIProxy)
        fGUIProxy->setOwner(nullptr);
    fRetiredGUI.reset();
    fRetiredPlug.reset();
    fCurrentPlug.store(nullptr);
    fPlugOwner.reset();
}

// ---- Plug side

bool cPlugWrapRebootProxy::hasEditor() { return fCurrentPlug.load()->hasEditor(); }

// Wraps the instance's editor in a proxy, so a reboot can change the inner GUI while the caller
// keeps the same pointer. fGUIProxy is only borrowed: it is not deleted here, and
// guiProxyDestroyed clears it. iHost is kept because exchangeGUI needs it to create the next
// editor.
PlugWrap::iGUI* cPlugWrapRebootProxy::createEditor(PlugWrap::iHostGUI* iHost)
{
    fHostGUI = iHost;
    auto* proxy = new cGUIProxy(this);
    fGUIProxy = proxy;
    proxy->setGUI(std::shared_ptr<PlugWrap::iGUI>(fCurrentPlug.load()->createEditor(iHost)));
    return proxy;
}

int32_t cPlugWrapRebootProxy::getWidth() { return fCurrentPlug.load()->getWidth(); }
int32_t cPlugWrapRebootProxy::getHeight() { return fCurrentPlug.load()->getHeight(); }
float cPlugWrapRebootProxy::getZoom() { return fCurrentPlug.load()->getZoom(); }
float cPlugWrapRebootProxy::getIdleRate() { return fCurrentPlug.load()->getIdleRate(); }
int32_t cPlugWrapRebootProxy::getParamCount() { return fCurrentPlug.load()->getParamCount(); }
const char* cPlugWrapRebootProxy::getParamName(int32_t iIndex) { return fCurrentPlug.load()->getParamName(iIndex); }
float cPlugWrapRebootProxy::getParamDefault(int32_t iIndex) { return fCurrentPlug.load()->getParamDefault(iIndex); }
int32_t cPlugWrapRebootProxy::getParamNumSteps(int32_t iIndex)
{
    return fCurrentPlug.load()->getParamNumSteps(iIndex);
}
int32_t cPlugWrapRebootProxy::getLatencySamples(float iSampleRate)
{
    return fCurrentPlug.load()->getLatencySamples(iSampleRate);
}
bool cPlugWrapRebootProxy::isUsingLegacyAutomationParamIds()
{
    return fCurrentPlug.load()->isUsingLegacyAutomationParamIds();
}
float cPlugWrapRebootProxy::getParam(int32_t iIndex) { return fCurrentPlug.load()->getParam(iIndex); }
std::string cPlugWrapRebootProxy::getParamAsText(int32_t iIndex, float iValue)
{
    return fCurrentPlug.load()->getParamAsText(iIndex, iValue);
}
void cPlugWrapRebootProxy::setParam(int32_t iIndex, float iValue) { fCurrentPlug.load()->setParam(iIndex, iValue); }

void cPlugWrapRebootProxy::prepare(int32_t iNumInputs, int32_t iNumOutputs, float iSampleRate, int32_t iMaxBlockSize,
                                   bool iNonRealtime)
{
    // Kept so that rebootInstance can prepare a replacement with the same set-up.
    fPrepareArgs = tPrepareArgs{iNumInputs, iNumOutputs, iSampleRate, iMaxBlockSize, iNonRealtime};
    fPrepared = true;
    fCurrentPlug.load()->prepare(iNumInputs, iNumOutputs, iSampleRate, iMaxBlockSize, iNonRealtime);
}

void cPlugWrapRebootProxy::updateTransport(float iBpm, int32_t iTimeSigNumerator, int32_t iTimeSigDenominator,
                                           bool iIsPlaying, double iPpqPosition, bool iJumped)
{
    fCurrentPlug.load()->updateTransport(iBpm, iTimeSigNumerator, iTimeSigDenominator, iIsPlaying, iPpqPosition,
                                         iJumped);
}

void cPlugWrapRebootProxy::stopTransport() { fCurrentPlug.load()->stopTransport(); }

void cPlugWrapRebootProxy::process(int32_t iNumSamples, float** ioChannels, int32_t iNumInputs, int32_t iNumOutputs,
                                   int32_t iNumMidiEvents, const PlugWrap::cMidiEvent* iMidiEvents)
{
    // fProcessing is raised before the plug is read: a reboot that exchanged the plug after this read
    // sees the block running and leaves the old plug alone until the block has ended.
    fProcessing.store(1);
    fCurrentPlug.load()->process(iNumSamples, ioChannels, iNumInputs, iNumOutputs, iNumMidiEvents, iMidiEvents);
    // The flag drops before the exchange is tried, while markRetired stores waiting before it
    // reads the flag. At least one side therefore sees the other, and the state cannot get stuck
    // at waiting. The exchange changes only waiting to due.
    fProcessing.store(0);
    int32_t waiting = kRetireWaiting;
    fRetireState.compare_exchange_strong(waiting, kRetireDue);
}

void cPlugWrapRebootProxy::getState(PlugWrap::tPlugState& ioState) { fCurrentPlug.load()->getState(ioState); }
void cPlugWrapRebootProxy::setState(const PlugWrap::tPlugState& iState) { fCurrentPlug.load()->setState(iState); }

void cPlugWrapRebootProxy::idle()
{
    fCurrentPlug.load()->idle();
    releaseRetiredWhenDue();
    // A second reboot waits until the objects of the first are released: the retired slots hold one
    // plug and one GUI, and overwriting them could free a plug a running block still uses.
    if (fRebootPending.load() && fRetireState.load() == kRetireNone)
    {
        // Cleared before the mode is read: a request that arrives during the reboot raises the
        // flag again and is served by a later tick instead of being lost.
        fRebootPending.store(false);
        reboot(fRebootMode.load());
    }
    // With no block running, markRetired has already made the objects due, so they go in this same
    // tick.
    releaseRetiredWhenDue();
}

void cPlugWrapRebootProxy::releaseRetiredWhenDue()
{
    if (fRetireState.load() != kRetireDue)
        return;
    // The GUI goes before the plug that may have created it. The state returns to none last, which
    // lets idle start the next reboot.
    fRetiredGUI.reset();
    fRetiredPlug.reset();
    fRetireState.store(kRetireNone);
}

void cPlugWrapRebootProxy::reboot(int32_t iMode)
{
    LOG_INFO("cPlugWrapRebootProxy reboot mode %d", iMode);
    if (iMode == kModeGUIOnly)
        rebootGUIOnly();
    else
        rebootInstance(iMode);
    markRetired();
}

void cPlugWrapRebootProxy::markRetired()
{
    // Waiting first, then due unless a block runs; the end of a running block makes it due itself.
    fRetireState.store(kRetireWaiting);
    if (fProcessing.load() == 0)
    {
        int32_t waiting = kRetireWaiting;
        fRetireState.compare_exchange_strong(waiting, kRetireDue);
    }
}

bool cPlugWrapRebootProxy::exchangeGUI(PlugWrap::iPlug& iPlug)
{
    if (!fGUIProxy || !fGUIProxy->getGUI())
        return false;
    fRetiredGUI = fGUIProxy->getGUI();
    fGUIProxy->setGUI(std::shared_ptr<PlugWrap::iGUI>(iPlug.createEditor(fHostGUI)));
    // The size is asked of iPlug itself, because in rebootInstance it is not yet the current plug
    // and the proxy's own getWidth would still answer for the old one.
    const int32_t width = iPlug.getWidth();
    const int32_t height = iPlug.getHeight();
    if (auto gui = fGUIProxy->getGUI())
        gui->setSize(width, height);
    if (fHostGUI)
        fHostGUI->repaint(0, 0, width, height);
    return true;
}

void cPlugWrapRebootProxy::rebootGUIOnly()
{
    exchangeGUI(*fCurrentPlug.load());
}

void cPlugWrapRebootProxy::rebootInstance(int32_t iMode)
{
    PlugWrap::tPlugState state;
    if (carriesState(iMode))
        fCurrentPlug.load()->getState(state);
    // The services are reset after the old state was read and before the factory runs. The
    // restarted flag is set after the reset, so it lands on the globals in force from then on.
    if (iMode == kModeRebuildServices)
    {
        resetTavrinGlobals();
        clearResourceScanCache();
    }
    if (std::shared_ptr<iTavrinGlobals> globals = getTavrinGlobals())
        globals->setHasRestarted(true);

    std::shared_ptr<PlugWrap::iPlug> plug(fPlugFactory(this));
    if (fPrepared)
        plug->prepare(fPrepareArgs.fNumInputs, fPrepareArgs.fNumOutputs, fPrepareArgs.fSampleRate,
                      fPrepareArgs.fMaxBlockSize, fPrepareArgs.fNonRealtime);
    // Empty when the mode drops the state or the old instance gave none; the new plug then keeps
    // what it was built with.
    if (!state.empty())
        plug->setState(state);
    exchangeGUI(*plug);

    // The old plug moves to the retired slot before the pointer changes, so a block that loads it
    // in between still finds it alive. The pointer changes last, when the new plug has its set-up
    // and state.
    fRetiredPlug = std::move(fPlugOwner);
    fPlugOwner = plug;
    fCurrentPlug.exchange(plug.get());
}

// ---- Host side

bool cPlugWrapRebootProxy::beginEditParam(int32_t iIndex) { return fRealHost && fRealHost->beginEditParam(iIndex); }

void cPlugWrapRebootProxy::setEditParam(int32_t iIndex, float iValue)
{
    if (fRealHost)
        fRealHost->setEditParam(iIndex, iValue);
}

void cPlugWrapRebootProxy::endEditParam(int32_t iIndex)
{
    if (fRealHost)
        fRealHost->endEditParam(iIndex);
}

std::string cPlugWrapRebootProxy::getWrapperType()
{
    return fRealHost ? fRealHost->getWrapperType() : std::string("cPlugWrapRebootProxy");
}

std::string cPlugWrapRebootProxy::getHostName() { return fRealHost ? fRealHost->getHostName() : std::string(); }

void cPlugWrapRebootProxy::requestReboot(int32_t iMode)
{
    // The mode is stored before the flag, so once idle sees the flag it reads this mode or a newer
    // one. Two requests before one tick give a single reboot.
    fRebootMode.store(iMode);
    fRebootPending.store(true);
}

PlugWrap::iHost* cPlugWrapRebootProxy::getRealHost() { return fRealHost ? fRealHost->getRealHost() : nullptr; }

void cPlugWrapRebootProxy::guiProxyDestroyed() { fGUIProxy = nullptr; }
