#pragma once
// The GUI scripts' procedures for the audio side of their instance: build a second block graph
// ("createBlock", "connect") and hand it to the engine ("swapAudioRoot"), switch offline
// rendering and pull batches through a port of the engine's root ("setOfflineRendering",
// "drainOfflinePort"), report parameter edits to the host, ask about the host, and read or write
// one Model value in every instance of the process.
//
// The window owns one cAudioGraphProcs and registers its handlers in its procedure table. All
// handlers but drainOfflinePort run on the message thread.

#include "tavrin/lua/LuaValue.h"
#include "platform/common/Model.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class iTavrinInstance;
namespace Block
{
    class iBlock;
    class cDriveManager;
}

class cAudioGraphProcs
{
public:
    // What the window gives: its store and instance, and the block-construction context the
    // instance gave it (two observer handles, the second with room for 20000 notifications, and
    // the drive manager).
    struct cContext
    {
        Model::tStore fStore;
        iTavrinInstance* fInstance = nullptr;
        Model::tObserverHandle fBlockHandle;
        Model::tObserverHandle fBlockBindingHandle;
        std::shared_ptr<Block::cDriveManager> fDriveManager;
        // Where the build root lives (the window keeps it); without these the procedures keep their own.
        std::function<std::shared_ptr<Block::iBlock>()> fGetNextRoot;
        std::function<void(std::shared_ptr<Block::iBlock>)> fSetNextRoot;
    };
    // Publishes a built root for the engine: (publication id of "AudioRootPtr", acknowledgement id
    // of "AudioRootPtrCount", root). The window's double-buffered hand-over does it.
    typedef std::function<void(int, int, const std::shared_ptr<Block::iBlock>&)> tPublishRoot;

    // The first build root is made, and "OfflineTimeStamp" declared when absent, on first use.
    cAudioGraphProcs(cContext iContext, tPublishRoot iPublishRoot);

    void procCreateBlock(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procConnect(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procSwapAudioRoot(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procSetOfflineRendering(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procDrainOfflinePort(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procBeginEditAutomationParam(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procSetEditAutomationParam(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procEndEditAutomationParam(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procPushAutomationToHost(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procGetWrapperType(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procGetHostDescription(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procGetNumberOfPlugInstances(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procSetInAllInstances(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procGetFromAllInstances(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);

    // The root that createBlock and connect build into.
    std::shared_ptr<Block::iBlock> getNextAudioRoot();
    bool isOfflineRendering() const { return fOfflineRendering.load(); }

    // (name, handler) of every procedure above, for the window's table.
    void forEachHandler(
        const std::function<void(const char*, std::function<void(const Lua::LuaValueList&, Lua::LuaValueList&)>)>&
            iAdd);

private:
    void makeNextRoot();
    int offlineTimeStampId();

    cContext fContext;
    tPublishRoot fPublishRoot;
    std::shared_ptr<Block::iBlock> fNextAudioRoot;
    int fOfflineTimeStampId = -1;
    // drainOfflinePort runs the engine's graph on its caller's thread: never beside the render thread.
    std::atomic<bool> fOfflineRendering{false};
};
