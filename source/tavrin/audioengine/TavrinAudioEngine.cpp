/*
 * Sets up and tears down an audio engine, and holds the helpers that other code shares with it for
 * making root containers and for reading and writing root tokens. The constructor prepares only
 * what needs no model. init then declares the Model values, creates the root, lets the boot script
 * fill it through proc, adds the audio input and finally publishes the root's token. That order
 * matters, because each step uses what the earlier ones stored in members. The destructor first
 * stops notifications, then releases the blocks, and lets go of the model last.
 */
#include "TavrinAudioEngine.h"

#include "DrumSampleEngine.h"

#include "platform/audio/AudioBatch.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/PWSampler/PWSamplerBlock.h"
#include "platform/audio/RoutingBlocks.h"
#include "platform/audio/analysis/AnalysisBlockTypes.h"
#include "platform/audio/effects/EffectBlockTypes.h"
#include "platform/audio/plugs/PlugChainBlock.h"
#include "platform/audio/recorders/RecorderBlockTypes.h"
#include "platform/audio/samplers/SamplerBlockTypes.h"
#include "platform/audio/scripted/LuaMidiProcessor.h"
#include "platform/common/Alert.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/BusLayout.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/services/AppCommandLine.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{
    // Called from the constructor's initializer list, so the registrations below are repeated for
    // each engine that is made.
    std::shared_ptr<Block::iBlockFactory> makeEngineBlockFactory()
    {
        // Blocks of other libraries join the shared table before the factory copies it.
        Block::registerRecorderBlockTypes();
        Block::registerSamplerBlockTypes();
        Block::registerPlugChainBlockType();
        Block::registerEffectBlockTypes();
        Block::registerLuaMidiProcessorBlockType();
        Block::registerAnalysisBlockTypes();
        Block::registerDrumSamplerBlockType();
        return Block::makeBlockFactory();
    }

    // Compares plain character ranges, so the result does not depend on the locale. Dots and
    // slashes fail, which keeps the mode from turning the script's name into a path to another
    // directory.
    bool isSafeAppModeCharacter(char iCharacter)
    {
        return (iCharacter >= 'a' && iCharacter <= 'z') || (iCharacter >= 'A' && iCharacter <= 'Z') ||
               (iCharacter >= '0' && iCharacter <= '9') || iCharacter == '_' || iCharacter == '-';
    }
}

std::unique_ptr<iAudioEngine> AudioEngine_createInstance()
{
    TRACE_SCOPE_DEBUG("AudioEngine_createInstance");
    // Done before the engine exists, and so before its init fetches the services object.
    installDrumSampleEngineFactories();
    return std::make_unique<cTavrinAudioEngine>();
}

cTavrinAudioEngine::cTavrinAudioEngine()
    : fBlockFactory(makeEngineBlockFactory()),
      fOutputBatch(std::make_unique<Block::cAudioBatchBuffer>()),
      fInputBatch(std::make_unique<Block::cAudioBatchBuffer>())
{
    // Takes the memory for queued MIDI up front, so that procPushMidiEvent can append on the
    // render thread without allocating.
    fPendingMidi.reserve(kPendingMidiCapacity);
}

cTavrinAudioEngine::~cTavrinAudioEngine()
{
    // Blocks may keep the engine handle alive: no notification may reach the engine once it is gone.
    if (fDebugListening)
        fModel->removeListener(fEngineHandle, fAudioDebugMonitorPortId, -1, this);
    // From here on the members are released by hand, since their order matters: wiring and value
    // bindings go first, while the blocks and the model they refer to still exist.
    dropDebugMonitor();
    unwireRoot();
    fMonitorSetCountMax.unbind();
    fMonitorGetCountMax.unbind();
    fProcessDriveMul.unbind();
    fModelSyncDriveEnable.unbind();
    fPendingMidi.clear();
    fOutputBatch.reset();
    fInputBatch.reset();
    fServices.reset();
    // The Lua state was given this engine as its listener, so it goes while the engine's members
    // are still usable.
    fLua.reset();
    fRootToken.reset();
    fRootHolders.clear();
    fAudioInBlock.reset();
    // Goes through setRoot so that the pointer changes under the lock that getRootBlock takes on
    // other threads.
    setRoot(nullptr);
    fBlockFactory.reset();
    fDriveManager.reset();
    fBindingHandle.reset();
    fEngineHandle.reset();
    // The model goes last, after the blocks, bindings and handles that were used with it.
    fModel.reset();
}

// Returns a copy made under the lock, so the caller keeps its root alive even if setRoot replaces
// it a moment later. Before init it is null.
std::shared_ptr<Block::iBlock> cTavrinAudioEngine::getRootBlock()
{
    const std::lock_guard<std::mutex> hold(fRootLock);
    return fRootBlock;
}

void cTavrinAudioEngine::setRoot(const std::shared_ptr<Block::iBlock>& iRoot)
{
    std::shared_ptr<Block::iBlock> previous;
    {
        const std::lock_guard<std::mutex> hold(fRootLock);
        // Moving the old pointer out first means that the assignment below cannot drop the last
        // reference while the lock is held; destroying a whole graph there would make callers of
        // getRootBlock wait.
        previous = std::move(fRootBlock);
        fRootBlock = iRoot;
    }
    // The previous root (and its blocks) may go here, outside the lock.
}

// Looks up or creates the values once and keeps their ids, so later code can reach them without
// searching by name. It needs fModel and fBindingHandle, which init must have set before.
void cTavrinAudioEngine::declareEngineValues()
{
    const Model::tStore& model = fModel;
    fMonitorSetCountMax.bind(model, Model::findOrCreateFloat(model, "MonitorSetCountMax", 0.0f, false));
    fMonitorGetCountMax.bind(model, Model::findOrCreateFloat(model, "MonitorGetCountMax", 0.0f, false));
    fProcessDriveMul.bind(model, Model::findOrCreateFloat(model, "ProcessDriveMul", 1.0f, false), fBindingHandle);
    fModelSyncDriveEnable.bind(model, Model::findOrCreateFloat(model, "ModelSyncDriveEnable", 1.0f, false),
                               fBindingHandle);

    fTimeStampId = Model::findOrCreateFloat(model, "TimeStamp", 0.0f, true);
    fTimeStampHighId = Model::findOrCreateFloat(model, "TimeStampHigh", 0.0f, true);
    fSampleRateId = Model::findOrCreateFloat(model, "SampleRate", 44100.0f, false);
    fHostTempoId = Model::findOrCreateFloat(model, "HostTempo", 120.0f, false);
    fHostTimeSignId = Model::findOrCreateString(model, "HostTimeSign", "4/4", false);
    fHostTimeSignRatioId = Model::findOrCreateFloat(model, "HostTimeSignRatio", 1.0f, false);
    fHostIsPlayingId = Model::findOrCreateFloat(model, "HostIsPlaying", 0.0f, false);
    fHostPositionId = Model::findOrCreateFloat(model, "HostPosition", 0.0f, false);
    fHostResyncPositionId = Model::findOrCreateFloat(model, "HostResyncPosition", 0.0f, false);
    fHostResyncBeatPositionId = Model::findOrCreateFloat(model, "HostResyncBeatPosition", 0.0f, false);
    fHostResyncTimeStampId = Model::findOrCreateFloat(model, "HostResyncTimeStamp", 0.0f, false);
    fHostPositionBeatId = Model::findOrCreateFloat(model, "HostPositionBeat", 0.0f, false);
    fHostPositionFracId = Model::findOrCreateFloat(model, "HostPositionFrac", 0.0f, false);
    fHostMarkFirstBeatId = Model::findOrCreateFloat(model, "HostMarkFirstBeat", 0.0f, false);
    fHostFirstBeatOffsetId = Model::findOrCreateFloat(model, "HostFirstBeatOffset", 0.0f, false);
    fFreeRunningModeId = Model::findOrCreateFloat(model, "FreeRunningMode", 0.0f, false);
    fForceResyncId = Model::findOrCreateFloat(model, "ForceResync", 0.0f, false);
    fOverrideHostTransportId = Model::findOrCreateFloat(model, "OverrideHostTransport", 0.0f, false);
    // Differs from the 0 with which "OverrideHostTransport" is declared, so a comparison with that
    // default finds a change.
    fLastOverride = -1.0f;
    // The store-wide clock of the blocks that measure time (the chord transform's settle and release).
    fGlobalTimeId = Model::findOrCreateFloat(model, "GlobalTime", 0.0f, false);
}

void cTavrinAudioEngine::init(const Model::tStore& iModel, const Model::tObserverHandle& iEngineHandle,
                              const Model::tObserverHandle& iBindingHandle,
                              const std::shared_ptr<Block::cDriveManager>& iDriveManager)
{
    TRACE_SCOPE_INFO("cTavrinAudioEngine::init");
    fModel = iModel;
    fEngineHandle = iEngineHandle;
    fBindingHandle = iBindingHandle;
    fDriveManager = iDriveManager;
    declareEngineValues();

    // Fills both members before the channel values below use them as defaults; the audio input
    // block takes its channel count from the same result.
    getLargestBusChannels(fLayoutInputs, fLayoutOutputs);
    fNumInChannelsId = Model::findOrCreateFloat(fModel, "NumInChannels", static_cast<float>(fLayoutInputs), false);
    fNumOutChannelsId =
        Model::findOrCreateFloat(fModel, "NumOutChannels", static_cast<float>(fLayoutOutputs), false);

    fAudioRootPtrId = Model::findOrCreateString(fModel, "AudioRootPtr", "", false);
    fAudioRootPtrCountId = Model::findOrCreateFloat(fModel, "AudioRootPtrCount", 0.0f, false);
    fIsOfflineId = Model::findOrCreateFloat(fModel, "IsOffline", 0.0f, false);
    fLoadingDataId = Model::findOrCreateFloat(fModel, "LoadingData", 0.0f, false);
    fAudioDebugMonitorPortId = Model::findOrCreateString(fModel, "AudioDebugMonitorPort", "", false);
    if (fEngineHandle)
    {
        // The destructor must pass the same handle, id, -1 and this to take the listener away
        // again. Without an engine handle nothing is registered, and fDebugListening stays false
        // so that nothing is removed.
        fModel->addListener(fEngineHandle, fAudioDebugMonitorPortId, -1, this, false);
        fDebugListening = true;
    }
    fVerboseTraceAudioId = Model::findOrCreateFloat(fModel, "VerboseTraceAudio", 0.0f, false);

    // Fetched before the boot script runs, because the script is loaded through the services and
    // procCreateBlock passes them on to each block.
    fServices = getTavrinGlobals();
    // The root must exist before the boot script, whose "createBlock" and "connect" work on it.
    setRoot(createRootContainerBlock(fBlockFactory, fModel));

    // With "appMode=demo" the script is "AudioBootdemo.lua"; without a mode it is "AudioBoot.lua".
    // If the resource is not there, init goes on with an empty root and no Lua state.
    const std::string path = "AudioBoot" + bootScriptAppMode(getCommandLineArgsAsString()) + ".lua";
    if (fServices && fServices->resourceExists("app", path.c_str(), true))
        runBootScript(path);

    // The input block stands outside the root, under its own path, and gets a plain pointer to
    // fInputBatch, which the engine keeps owning. Its configuration is just the channel count as
    // text, such as "2".
    Block::cBlockConstructArgs inArgs;
    inArgs.fPath = "AudioIn";
    inArgs.fType = "cAudioIn";
    inArgs.fModel = fModel;
    inArgs.fConfig = std::to_string(fLayoutInputs);
    inArgs.fDeclareInState = true;
    inArgs.fDeclareInSet = true;
    Block::createAudioInBlock(fAudioInBlock, inArgs, fInputBatch.get());

    const std::shared_ptr<Block::iBlock> root = getRootBlock();
    Block::connect(fOutputConnection, root, "outAudio", root, "", false);

    fRootToken = LiveObjects::cToken(root);
    fRootHolders.assign(1, fRootToken.get());
    // Published after the boot script has run, so a reader of the value finds the root as the
    // script left it. The list holds one token here, which makes a value of 8 bytes.
    writeAudioRootTokens(fModel, fAudioRootPtrId, fRootHolders);

    fBlockReflectionId = Model::findOrCreateString(fModel, "BlockReflection_CSV", "", false);
}

void cTavrinAudioEngine::runBootScript(const std::string& iPath)
{
    // Passing this as the listener brings the script's procedure calls to proc.
    fLua = createLuaWithModelConnection(fModel, fServices, this, false, true);
    // Opens the graph to procCreateBlock and procConnect. The handlers below end with one for
    // everything else, so a failing script still gets to the line that clears the flag; blocks it
    // added before failing stay in the root.
    fBooting = true;
    try
    {
        fLua->doResourceFile("app", iPath, true, true, "luaErrorFunc");
    }
    catch (const std::bad_alloc& error)
    {
        // std::bad_alloc derives from std::exception, so its handler has to stand before the
        // general one to be reached.
        alert(getCrashMessage(true) + "cTavrinAudioEngine::init() AudioBoot.txt exception: exception: " +
              error.what());
    }
    catch (const std::exception& error)
    {
        alert(getCrashMessage(false) + "cTavrinAudioEngine::init() AudioBoot.txt exception: exception: " +
              error.what());
    }
    catch (...)
    {
        alert(getCrashMessage(false) + "cTavrinAudioEngine::init() AudioBoot.txt exception:unknown exception");
    }
    // Cleared before any more Lua runs, so a later "createBlock" or "connect" throws.
    fBooting = false;

    Lua::LuaValueList results;
    // Asks the Lua state itself whether the script defined a global "process". This also runs
    // after a failed script, so a function defined before the error still counts.
    fLua->doString(results, "return process ~= nil", "", true, "luaErrorFunc");
    // The size and type are tested first, so an empty or non-boolean result simply means that
    // there is no process function.
    fHasProcessFunction = !results.empty() && results[0].type() == Lua::eLuaType_boolean && results[0].asBoolean();
}

std::shared_ptr<Block::iBlock> createRootContainerBlock(const std::shared_ptr<Block::iBlockFactory>& iFactory,
                                                        const Model::tStore& iModel)
{
    int32_t inputs = 0;
    int32_t outputs = 0;
    getLargestBusChannels(inputs, outputs);
    Block::cBlockConstructArgs args;
    args.fPath = "Root";
    args.fType = "cContainer";
    args.fModel = iModel;
    // With at most 2 inputs and 8 outputs among the layouts this reads "in,2,out,8". Roots built
    // later by scripts come from this function too, so they get ports sized by the same rule as
    // the boot root's.
    args.fConfig = "in," + std::to_string(inputs) + ",out," + std::to_string(outputs);
    args.fDeclareInState = true;
    args.fDeclareInSet = true;
    std::shared_ptr<Block::iBlock> root;
    iFactory->createBlock(root, args);
    return root;
}

// The two maxima are independent: layouts of 2 in, 2 out and 0 in, 16 out give 2 and 16, a pair
// that neither layout has. An empty list gives 0 and 0.
void getLargestBusChannels(int32_t& oInputs, int32_t& oOutputs)
{
    // The shared pointer keeps the list alive for the length of the loop.
    const std::shared_ptr<const tBusLayouts> layouts = getBusLayouts();
    oInputs = 0;
    oOutputs = 0;
    for (const cBusLayout& layout : *layouts)
    {
        oInputs = std::max(oInputs, layout.fTotalInputChannels);
        oOutputs = std::max(oOutputs, layout.fTotalOutputChannels);
    }
}

std::string bootScriptAppMode(const std::string& iCommandLine)
{
    const std::string mode = QVR::Shell::commandLineValue(iCommandLine, "appMode=", " ");
    // An empty mode passes, as all_of is true for an empty range, and is returned without a log
    // entry. A mode of 33 characters, or one such as "a.b", is logged and replaced by the empty
    // string.
    const bool safe = mode.size() <= 32 && std::all_of(mode.begin(), mode.end(), isSafeAppModeCharacter);
    if (safe)
        return mode;
    LOG_ERROR("cTavrinAudioEngine: ignoring the application mode \"%s\": only up to 32 letters, digits, '_' and "
              "'-' may name the audio boot script",
              mode.c_str());
    return std::string();
}

std::vector<uint64_t> readAudioRootTokens(const Model::tStore& iModel, int iId)
{
    std::vector<uint64_t> tokens;
    std::string bytes;
    // The value may change between the length and the copy: read until both agree.
    for (;;)
    {
        const int length = iModel->getStringLength(iId);
        bytes.resize(static_cast<size_t>(std::max(length, 0)));
        const int copied = bytes.empty() ? 0 : iModel->getStringBytes(iId, &bytes[0], length);
        if (copied == length && iModel->getStringLength(iId) == length)
            break;
    }
    // Integer division drops an incomplete token at the end: 20 bytes give 2 tokens.
    tokens.resize(bytes.size() / sizeof(uint64_t));
    // Copied byte by byte because a character buffer need not be aligned for 64-bit reads. The
    // test keeps memcpy away from the null pointer that an empty vector may return.
    if (!tokens.empty())
        std::memcpy(tokens.data(), bytes.data(), tokens.size() * sizeof(uint64_t));
    return tokens;
}

void writeAudioRootTokens(const Model::tStore& iModel, int iId, const std::vector<uint64_t>& iTokens)
{
    // Tokens are stored as raw bytes and may contain zeros, so the length is passed explicitly: 2
    // tokens make 16 bytes. readAudioRootTokens expects the same byte order and size.
    iModel->setString(iId, iTokens.data(), static_cast<int>(iTokens.size() * sizeof(uint64_t)));
}
