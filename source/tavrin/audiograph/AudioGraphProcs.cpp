/*
 * Serves the script procedures that build a replacement audio graph, render ports offline, forward
 * automation edits and reach values in all stores. "createBlock" and "connect" collect blocks in a
 * next root, apart from the graph the engine is running, until "swapAudioRoot" hands that root
 * over and starts an empty one. "drainOfflinePort" instead pulls batches from the engine's current
 * root, and is refused while offline rendering is on. forEachHandler ties the script names to the
 * methods, and must be called for scripts to reach them.
 */
#include "AudioGraphProcs.h"

#include "platform/audio/AudioBatch.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/Container.h"
#include "platform/common/Exceptions.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "tavrin/audioengine/TavrinAudioEngine.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/interfaces/TavrinInstanceInterface.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <stdexcept>

namespace
{
    // Element 0 is the procedure's name, so a count of 2 needs 3 elements. Further ones are let
    // through, since some procedures read optional arguments after the required ones.
    void requireArguments(const Lua::LuaValueList& iArguments, size_t iCount, const char* iProc)
    {
        if (iArguments.size() < iCount + 1)
            THROW(std::runtime_error(std::string(iProc) + ": expects " + std::to_string(iCount) + " arguments, got " +
                                     std::to_string(iArguments.empty() ? 0 : iArguments.size() - 1)));
    }

    // Turns a missing instance into a script error that names the procedure, so callers can use
    // the reference directly. The instance stays owned by others.
    iTavrinInstance& instanceOf(iTavrinInstance* iInstance, const char* iProc)
    {
        if (iInstance == nullptr)
            THROW(std::runtime_error(std::string(iProc) + ": the window has no engine instance"));
        return *iInstance;
    }
}

cAudioGraphProcs::cAudioGraphProcs(cContext iContext, tPublishRoot iPublishRoot)
    : fContext(std::move(iContext)), fPublishRoot(std::move(iPublishRoot))
{
}

// Replaces the next root with an empty container, stored either through the context's setter or in
// fNextAudioRoot. Setter and getter must be supplied as a pair: with only one of them,
// getNextAudioRoot would look in a different place from where the root was put.
void cAudioGraphProcs::makeNextRoot()
{
    std::shared_ptr<Block::iBlock> root = createRootContainerBlock(
        instanceOf(fContext.fInstance, "createRootContainerBlock").getBlockFactory(), fContext.fStore);
    if (fContext.fSetNextRoot)
        fContext.fSetNextRoot(std::move(root));
    else
        fNextAudioRoot = std::move(root);
}

std::shared_ptr<Block::iBlock> cAudioGraphProcs::getNextAudioRoot()
{
    std::shared_ptr<Block::iBlock> root = fContext.fGetNextRoot ? fContext.fGetNextRoot() : fNextAudioRoot;
    // Made on first use when nobody made one yet.
    if (!root)
    {
        makeNextRoot();
        // Read again from its home instead of being returned by makeNextRoot, because the
        // context's callbacks may be what holds it.
        root = fContext.fGetNextRoot ? fContext.fGetNextRoot() : fNextAudioRoot;
    }
    return root;
}

// Declares the value on first use and keeps its id; a negative id means that it was not looked up
// yet. The stamp lives in the store, so successive drains carry on from one another.
int cAudioGraphProcs::offlineTimeStampId()
{
    if (fOfflineTimeStampId < 0)
        fOfflineTimeStampId = Model::findOrCreateFloat(fContext.fStore, "OfflineTimeStamp", 0.0f, false);
    return fOfflineTimeStampId;
}

// Needs no check for the boot phase, unlike the engine's procedure of the same name, because the
// block joins the next root, which is not published yet.
void cAudioGraphProcs::procCreateBlock(const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
{
    requireArguments(iArguments, 4, "createBlock");
    const std::string name = iArguments[1].asString();
    const std::string type = iArguments[2].asString();
    const std::string config = iArguments[3].asString();
    const std::string prefix = iArguments[4].asString();
    // As the engine's own createBlock: argument 5 fills the record's first flag, argument 6 the second.
    const bool declareInState = iArguments.size() >= 6 ? iArguments[5].asBoolean() : true;
    // A size of 7 means that argument 6 is present, as element 0 is the name; a flag left out
    // counts as true.
    const bool declareInSet = iArguments.size() >= 7 ? iArguments[6].asBoolean() : true;

    const std::shared_ptr<Block::iBlockFactory> factory = instanceOf(fContext.fInstance, "createBlock").getBlockFactory();
    Block::cBlockConstructArgs args;
    // The next root has the path "Root" as well, so a block gets the same path here as one the
    // boot script creates under that name.
    args.fPath = "Root/" + name;
    args.fType = type;
    args.fModel = fContext.fStore;
    // Observer, binding and drive manager come from the context here, not from the engine's own
    // members.
    args.fObserverHandle = fContext.fBlockHandle;
    args.fBindingHandle = fContext.fBlockBindingHandle;
    args.fParamPrefix = prefix;
    args.fConfig = config;
    args.fDeclareInState = declareInState;
    args.fDeclareInSet = declareInSet;
    args.fServices = getTavrinGlobals();
    args.fDriveManager = fContext.fDriveManager;
    std::shared_ptr<Block::iBlock> block;
    factory->createBlock(block, args);
    if (!block)
        THROW(std::runtime_error("createBlock: unknown block type: " + type));
    // Creates the next root if this is the first call to need it. The path above includes "Root/",
    // but the container knows the block by its bare name.
    getNextAudioRoot()->asConstruct()->addBlock(name, block);
}

void cAudioGraphProcs::procConnect(const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
{
    requireArguments(iArguments, 2, "connect");
    const std::string from = iArguments[1].asString();
    const std::string to = iArguments[2].asString();
    // Both ends are looked up in the next root, so the blocks have to be created there before they
    // are connected.
    getNextAudioRoot()->asConstruct()->connect(from, to);
}

void cAudioGraphProcs::procSwapAudioRoot(const Lua::LuaValueList&, Lua::LuaValueList&)
{
    const std::shared_ptr<Block::iBlock> built = getNextAudioRoot();
    // Done before publication, while the graph is not yet being rendered; afterwards the render
    // thread may be running it.
    Block::optimiseGraph(*built);
    // Only searches and does not create: the engine's init declares both values. If either is
    // missing, the throw below comes before the next root is replaced, so the built graph is kept
    // and the swap can be tried again.
    const int publicationId = fContext.fStore->find("AudioRootPtr");
    const int acknowledgementId = fContext.fStore->find("AudioRootPtrCount");
    if (publicationId < 0 || acknowledgementId < 0)
        THROW(std::runtime_error("swapAudioRoot: the audio engine has not declared \"AudioRootPtr\" and "
                                 "\"AudioRootPtrCount\""));
    // Starts the following root first, so blocks created later cannot land in the published one,
    // and an exception here leaves nothing published. The local pointer keeps the finished graph
    // alive in the meantime.
    makeNextRoot();
    fPublishRoot(publicationId, acknowledgementId, built);
}

void cAudioGraphProcs::procSetOfflineRendering(const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
{
    requireArguments(iArguments, 1, "setOfflineRendering");
    const bool on = iArguments[1].asBoolean();
    // The instance is told first: if this throws, the flag that procDrainOfflinePort tests keeps
    // its old value.
    instanceOf(fContext.fInstance, "setOfflineRendering").setOfflineRendering(on);
    fOfflineRendering.store(on);
}

// Pulls batches from a named port of the engine's root until the source raises the batch's flag or
// the maximum is reached, and returns how many were rendered. The audio itself is not returned;
// the call serves to make the blocks run.
void cAudioGraphProcs::procDrainOfflinePort(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
{
    requireArguments(iArguments, 1, "drainOfflinePort");
    const std::string portName = iArguments[1].asString();
    // Optional arguments: 1 channel and at most 10 batches when left out. Fractions are cut off,
    // so 2.9 channels become 2.
    const int32_t channels = iArguments.size() >= 3 ? truncToInt32(iArguments[2].asNumber()) : 1;
    const int32_t maximum = iArguments.size() >= 4 ? truncToInt32(iArguments[3].asNumber()) : 10;
    // The render thread would run the same blocks at the same time.
    if (fOfflineRendering.load())
        THROW(std::runtime_error("drainOfflinePort: offline rendering active"));
    iAudioEngine* engine = instanceOf(fContext.fInstance, "drainOfflinePort").getAudioEngine();
    // Holding the root here keeps it, and the port taken from it below, alive through the loop
    // even if the engine changes its root.
    const std::shared_ptr<Block::iBlock> root = engine != nullptr ? engine->getRootBlock() : nullptr;
    const uint32_t port = root ? root->getPortManager()->findPort(portName) : Block::kNoPort;
    Block::iProcessor* source = port != Block::kNoPort ? root->getPortManager()->getPort(port) : nullptr;
    if (source == nullptr)
    {
        // No engine, no root or an unknown port is not an error for the script: it gets a count of
        // 0.
        oResults.emplace_back(0.0);
        return;
    }
    // A negative channel count becomes 0 instead of reaching the buffer.
    Block::cAudioBatchBuffer batch(std::max(channels, 0));
    batch.clear();
    batch.fGain = 0.0f;
    batch.fFlag = false;
    const Model::tStore& store = fContext.fStore;
    int32_t stamp = truncToInt32(store->getFloat(offlineTimeStampId()));
    int32_t count = 0;
    // The condition is tested after rendering, so even a maximum of 0 renders one batch. With a
    // maximum of 3, a stored stamp of 0 and a source that never raises the flag, the batches are
    // stamped 0, 1 and 2 times kBatchFrames, and the result is 3.
    do
    {
        batch.fStamp = stamp;
        source->process(port, batch);
        stamp += Block::kBatchFrames;
        ++count;
    } while (!batch.fFlag && count < maximum);
    // Stores the stamp after the last batch, so the next drain continues where this one ended.
    store->setFloat(offlineTimeStampId(), static_cast<float>(stamp));
    oResults.emplace_back(static_cast<double>(count));
}

void cAudioGraphProcs::procBeginEditAutomationParam(const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
{
    requireArguments(iArguments, 1, "beginEditAutomationParam");
    const int id = fContext.fStore->find(iArguments[1].asString().c_str());
    // A name the store does not know is ignored without an error, here and in the two procedures
    // that follow; the instance is asked for only once an id was found.
    if (id >= 0)
        instanceOf(fContext.fInstance, "beginEditAutomationParam").beginEditAutomationParam(static_cast<uint32_t>(id));
}

// Sends the value the store holds at this moment, so a script has to set the parameter before
// calling. A value passed as a further argument is not read.
void cAudioGraphProcs::procSetEditAutomationParam(const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
{
    requireArguments(iArguments, 1, "setEditAutomationParam");
    const int id = fContext.fStore->find(iArguments[1].asString().c_str());
    if (id >= 0)
        instanceOf(fContext.fInstance, "setEditAutomationParam")
            .setEditAutomationParam(static_cast<uint32_t>(id), fContext.fStore->getFloat(id));
}

// Closes an edit under the same id that procBeginEditAutomationParam looked up, so a script should
// pass the same name to both.
void cAudioGraphProcs::procEndEditAutomationParam(const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
{
    requireArguments(iArguments, 1, "endEditAutomationParam");
    const int id = fContext.fStore->find(iArguments[1].asString().c_str());
    if (id >= 0)
        instanceOf(fContext.fInstance, "endEditAutomationParam").endEditAutomationParam(static_cast<uint32_t>(id));
}

void cAudioGraphProcs::procPushAutomationToHost(const Lua::LuaValueList&, Lua::LuaValueList&)
{
    instanceOf(fContext.fInstance, "pushAutomationToHost").pushAutomationToHost();
}

void cAudioGraphProcs::procGetWrapperType(const Lua::LuaValueList&, Lua::LuaValueList& oResults)
{
    oResults.emplace_back(instanceOf(fContext.fInstance, "getWrapperType").getWrapperType());
}

void cAudioGraphProcs::procGetHostDescription(const Lua::LuaValueList&, Lua::LuaValueList& oResults)
{
    // Asks JUCE about the host process, so this also works without an engine instance.
    oResults.emplace_back(std::string(juce::PluginHostType().getHostDescription()));
}

void cAudioGraphProcs::procGetNumberOfPlugInstances(const Lua::LuaValueList&, Lua::LuaValueList& oResults)
{
    // Counts the stores reachable from this one and converts the number to double, the form in
    // which the script receives numbers.
    oResults.emplace_back(static_cast<double>(fContext.fStore->getNumStores()));
}

void cAudioGraphProcs::procSetInAllInstances(const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
{
    requireArguments(iArguments, 2, "setInAllInstances");
    const std::string& name = iArguments[1].asString();
    const int id = fContext.fStore->find(name.c_str());
    // Unlike the automation procedures, an unknown name is an error here, since the write would
    // otherwise be lost silently.
    if (id < 0)
        THROW(std::runtime_error("setInAllInstances: no such model param: " + name));
    // The Lua type of the value picks the setter, not the kind the parameter was declared with: a
    // quoted "0.5" is written as a string, while 0.5 is written as a float.
    if (iArguments[2].type() == Lua::eLuaType_string)
        fContext.fStore->setStringInAllStores(id, iArguments[2].asString().c_str());
    else
        fContext.fStore->setFloatInAllStores(id, static_cast<float>(iArguments[2].asNumber()));
}

void cAudioGraphProcs::procGetFromAllInstances(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
{
    requireArguments(iArguments, 1, "getFromAllInstances");
    const std::string& name = iArguments[1].asString();
    const int id = fContext.fStore->find(name.c_str());
    // Created before the lookup, so the script gets a table in every case and can loop over it
    // without testing for nil.
    Lua::LuaValue table = Lua::LuaValue::newTable();
    // An undeclared name has no values anywhere.
    if (id >= 0)
    {
        // Here the declared kind decides which list is read, as there is no script value to judge
        // by.
        if (fContext.fStore->getKind(id) == Model::kKindString)
        {
            std::vector<std::string> values;
            fContext.fStore->getStringInAllStores(id, values);
            // Lua lists start at 1, so the keys are shifted: values "a" and "b" arrive as [1] =
            // "a" and [2] = "b", and ipairs and the length operator work on them.
            for (size_t k = 0; k < values.size(); ++k)
                table[Lua::LuaValue(static_cast<double>(k + 1))] = Lua::LuaValue(values[k]);
        }
        else
        {
            std::vector<float> values;
            fContext.fStore->getFloatInAllStores(id, values);
            for (size_t k = 0; k < values.size(); ++k)
                table[Lua::LuaValue(static_cast<double>(k + 1))] = Lua::LuaValue(static_cast<double>(values[k]));
        }
    }
    oResults.push_back(table);
}

// Passes each script name to iAdd with a callable that forwards to the matching method. The
// callables hold a plain pointer to this object, so they must not be called after it is destroyed.
// A new procedure becomes reachable only through a row in this table.
void cAudioGraphProcs::forEachHandler(
    const std::function<void(const char*, std::function<void(const Lua::LuaValueList&, Lua::LuaValueList&)>)>& iAdd)
{
    typedef void (cAudioGraphProcs::*tMember)(const Lua::LuaValueList&, Lua::LuaValueList&);
    const std::pair<const char*, tMember> handlers[] = {
        {"beginEditAutomationParam", &cAudioGraphProcs::procBeginEditAutomationParam},
        {"setEditAutomationParam", &cAudioGraphProcs::procSetEditAutomationParam},
        {"endEditAutomationParam", &cAudioGraphProcs::procEndEditAutomationParam},
        {"createBlock", &cAudioGraphProcs::procCreateBlock},
        {"connect", &cAudioGraphProcs::procConnect},
        {"swapAudioRoot", &cAudioGraphProcs::procSwapAudioRoot},
        {"setOfflineRendering", &cAudioGraphProcs::procSetOfflineRendering},
        {"drainOfflinePort", &cAudioGraphProcs::procDrainOfflinePort},
        {"pushAutomationToHost", &cAudioGraphProcs::procPushAutomationToHost},
        {"getWrapperType", &cAudioGraphProcs::procGetWrapperType},
        {"getHostDescription", &cAudioGraphProcs::procGetHostDescription},
        {"getNumberOfPlugInstances", &cAudioGraphProcs::procGetNumberOfPlugInstances},
        {"setInAllInstances", &cAudioGraphProcs::procSetInAllInstances},
        {"getFromAllInstances", &cAudioGraphProcs::procGetFromAllInstances},
    };
    for (const auto& entry : handlers)
    {
        // Copied out of the row so that the lambda captures the member pointer by value; the table
        // is local and gone by the time a script calls the handler.
        const tMember member = entry.second;
        iAdd(entry.first, [this, member](const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults) {
            (this->*member)(iArguments, oResults);
        });
    }
}
