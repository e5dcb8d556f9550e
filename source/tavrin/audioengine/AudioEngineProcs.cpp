// The engine's script procedures: the boot script builds the graph with "createBlock" and
// "connect"; "pushMidiEvent" and "getLatencySamples" may run at any time.

#include "TavrinAudioEngine.h"

#include "platform/audio/BlockFactory.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <stdexcept>

namespace
{
    // Checks only a minimum, so extra arguments pass and the callers treat them as optional. With
    // a count of 4 the list needs 5 elements; a list of 3 is reported as "got 2". The empty list
    // is handled apart because its size minus 1 would wrap to a huge unsigned number.
    void requireArguments(const Lua::LuaValueList& iArguments, size_t iCount, const char* iProc)
    {
        // Element 0 is the procedure name.
        if (iArguments.size() < iCount + 1)
            THROW(std::runtime_error(std::string(iProc) + ": expects " + std::to_string(iCount) + " arguments, got " +
                                     std::to_string(iArguments.empty() ? 0 : iArguments.size() - 1)));
    }

    // Reading an integer truncates toward zero.
    int64_t integerArgument(const Lua::LuaValueList& iArguments, size_t iIndex)
    {
        return iArguments[iIndex].asInteger();
    }
}

void cTavrinAudioEngine::proc(const std::string& iName, const Lua::LuaValueList& iArguments,
                              Lua::LuaValueList& oResults)
{
    // The names are compared one after another and an unknown one throws, so a misspelt call in a
    // script fails loudly. Only "getLatencySamples" is given oResults; the others leave it
    // untouched.
    TRACE_SCOPE_DEBUG("cTavrinAudioEngine::proc");
    if (iName == "createBlock")
        procCreateBlock(iArguments);
    else if (iName == "connect")
        procConnect(iArguments);
    else if (iName == "pushMidiEvent")
        procPushMidiEvent(iArguments);
    else if (iName == "getLatencySamples")
        procGetLatencySamples(iArguments, oResults);
    else
        THROW(std::runtime_error("No such proc (in audio): " + iName));
}

void cTavrinAudioEngine::procCreateBlock(const Lua::LuaValueList& iArguments)
{
    requireArguments(iArguments, 4, "createBlock");
    const std::string name = iArguments[1].asString();
    const std::string type = iArguments[2].asString();
    const std::string config = iArguments[3].asString();
    const std::string prefix = iArguments[4].asString();
    // Element 0 is the name, so a size of 6 means that argument 5 is present. Both flags default
    // to true when the script leaves them out.
    const bool declareInState = iArguments.size() >= 6 ? iArguments[5].asBoolean() : true;
    const bool declareInSet = iArguments.size() >= 7 ? iArguments[6].asBoolean() : true;
    // Once init has returned the render thread may be running the graph: it is built only by the boot script.
    if (!fBooting)
        THROW(std::runtime_error("createBlock is only allowed while the audio boot script runs"));

    Block::cBlockConstructArgs args;
    // The block's path carries the root's name in front, while addBlock below registers it under
    // the bare name: "Osc" gets the path "Root/Osc".
    args.fPath = "Root/" + name;
    args.fType = type;
    args.fModel = fModel;
    args.fObserverHandle = fEngineHandle;
    args.fBindingHandle = fBindingHandle;
    args.fParamPrefix = prefix;
    args.fConfig = config;
    args.fDeclareInState = declareInState;
    args.fDeclareInSet = declareInSet;
    args.fServices = fServices;
    // Driven blocks register with the engine's drive manager, so every batch drives them.
    args.fDriveManager = fDriveManager;

    std::shared_ptr<Block::iBlock> block;
    // The factory hands the block back through its first parameter; a pointer that is still null
    // afterwards is reported as an unknown type.
    fBlockFactory->createBlock(block, args);
    if (!block)
        THROW(std::runtime_error("createBlock: unknown block type: " + type));
    // The root comes back as a shared pointer, which keeps it alive until the whole statement has
    // finished. init sets the root before it runs the boot script, so there is one to add to.
    getRootBlock()->asConstruct()->addBlock(name, block);
}

void cTavrinAudioEngine::procConnect(const Lua::LuaValueList& iArguments)
{
    requireArguments(iArguments, 2, "connect");
    const std::string from = iArguments[1].asString();
    const std::string to = iArguments[2].asString();
    if (!fBooting)
        THROW(std::runtime_error("connect is only allowed while the audio boot script runs"));
    getRootBlock()->asConstruct()->connect(from, to);
}

void cTavrinAudioEngine::procPushMidiEvent(const Lua::LuaValueList& iArguments)
{
    requireArguments(iArguments, 5, "pushMidiEvent");
    PlugWrap::cMidiEvent event;
    // Going through uint32_t keeps the low 32 bits: 4294967295 is stored as -1, and -1 stays -1.
    event.fPosition = static_cast<int32_t>(static_cast<uint32_t>(integerArgument(iArguments, 1)));
    // The byte fields keep only the low 8 bits and nothing is range-checked: 400 (0x190) is stored
    // as 144 (0x90).
    event.fStatus = static_cast<uint8_t>(integerArgument(iArguments, 2));
    event.fData1 = static_cast<uint8_t>(integerArgument(iArguments, 3));
    event.fData2 = static_cast<uint8_t>(integerArgument(iArguments, 4));
    event.fZero = static_cast<uint8_t>(integerArgument(iArguments, 5));
    // Nothing reads the list before the next prepare empties it: beyond its room events are dropped,
    // so a script's process function cannot make the render thread allocate.
    if (fPendingMidi.size() >= kPendingMidiCapacity)
    {
        // Logs only the first dropped event; with the flag set, a script that keeps pushing does
        // not flood the log from the render thread.
        if (!fPendingMidiOverflowLogged)
            LOG_INFO("pushMidiEvent: more than %d events since prepare, later events are dropped",
                     static_cast<int>(kPendingMidiCapacity));
        fPendingMidiOverflowLogged = true;
        return;
    }
    // Never grows the vector, because the constructor reserved kPendingMidiCapacity elements and
    // the test above stops at that size.
    fPendingMidi.push_back(event);
}

// Turns an amount into whole samples, with the sign choosing the reading. Zero or more is seconds,
// rounded to the nearest sample. Below zero, a magnitude under 1 is seconds and a magnitude of 1
// or more counts batches of 64 frames; both are then rounded up to a full batch.
void cTavrinAudioEngine::procGetLatencySamples(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
{
    requireArguments(iArguments, 1, "getLatencySamples");
    const float amount = static_cast<float>(iArguments[1].asNumber());
    const int rateId = fModel->find("SampleRate");
    // A negative id means that the value is not declared; 44100 is also the default with which
    // declareEngineValues creates it.
    const float rate = rateId < 0 ? 44100.0f : fModel->getFloat(rateId);
    int32_t samples = 0;
    if (amount < 0.0f)
    {
        const float b = -amount;
        // At 44100 Hz, -0.01 gives 441 samples, while -2 gives 128 whatever the rate.
        const float x = b < 1.0f ? rate * b : 64.0f * b;
        const int32_t n = truncToInt32(x + 0.5f);
        // Adding 63 before the truncating division rounds up to a multiple of 64: 441 becomes 504
        // / 64 = 7.875, then 7, then 448. An exact 128 stays 128.
        samples = truncToInt32(static_cast<float>(n + 63) / 64.0f) * 64;
    }
    else
        samples = truncToInt32(rate * amount + 0.5f);
    oResults.emplace_back(static_cast<double>(samples));
}
