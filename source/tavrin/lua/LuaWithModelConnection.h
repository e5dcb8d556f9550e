#pragma once
// cLuaWithModelConnection binds one Lua state to one Model store and to the native object that
// answers the scripts' procedure calls. Every Lua state of the engine is made through it.
//
// Model notifications for the script wait in the connection's queued observer handles and reach
// the Lua function luaModelChange(userId) only while one of the connection's entry points runs
// (sendNotifications, sendCustomNotifications, doString), on the thread that entered it.

#include "LuaValue.h"
#include "platform/common/Model.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class cModelSync;
class iTavrinGlobals;
namespace Lua
{
    class LuaState;
}

// Answers cpp:proc. The argument list is the script's whole argument list: element 0 is the
// procedure name itself, or the runProc table.
class iHardCodedLuaListener
{
public:
    virtual void proc(const std::string& iName, const Lua::LuaValueList& iArguments,
                      Lua::LuaValueList& oResults) = 0;
    virtual ~iHardCodedLuaListener() = default;
};

// How many entry points of a connection run now, and the thread that entered the first of them.
// Owners that call into the Lua state directly keep it the same way.
struct cLuaCallDepth
{
    std::atomic<int32_t> fDepth{0};
    std::atomic<int64_t> fThreadId{0};
};

// Counts an entry point for its lifetime.
class cLuaEntryScope
{
public:
    explicit cLuaEntryScope(cLuaCallDepth& ioDepth);
    ~cLuaEntryScope();
    cLuaEntryScope(const cLuaEntryScope&) = delete;
    cLuaEntryScope& operator=(const cLuaEntryScope&) = delete;

private:
    cLuaCallDepth& fDepth;
};

class iLuaWithModel
{
public:
    virtual int sendCustomNotifications() = 0;
    virtual int sendNotifications(float iUpdateRate, bool iRunModulators) = 0;
    // Calls the global function with no arguments in protected mode; not an entry point.
    virtual void callGlobalFunction(const char* iName) = 0;
    virtual void doString(Lua::LuaValueList& oResults, const std::string& iCode, const std::string& iChunkName,
                          bool iIgnored, const std::string& iErrorFunction) = 0;
    // False when the resource does not exist; otherwise runs it (chunk name: its full path).
    virtual bool doResourceFile(const char* iDomain, const std::string& iPath, bool iFlat, bool iIgnored,
                                const std::string& iErrorFunction) = 0;
    virtual Lua::LuaState& getLuaState() = 0;
    virtual cLuaCallDepth* getCallDepth() = 0;
    virtual ~iLuaWithModel() = default;
};

class cLuaWithModelConnection : public iLuaWithModel, public Model::iObserver
{
public:
    // Makes the Lua state with its globals, the marshal module and the object cpp, and runs
    // "BaseSystem.lua". The listener is not owned and must outlive the connection.
    cLuaWithModelConnection(Model::tStore iStore, std::shared_ptr<iTavrinGlobals> iServices,
                            iHardCodedLuaListener* iListener, bool iWithCustomHandle, bool iOpenStandardLibraries);
    // A connection bound to nothing, as the class's "new" makes it; its methods raise errors.
    struct tUnbound
    {
    };
    explicit cLuaWithModelConnection(tUnbound);
    ~cLuaWithModelConnection() override;
    cLuaWithModelConnection(const cLuaWithModelConnection&) = delete;
    cLuaWithModelConnection& operator=(const cLuaWithModelConnection&) = delete;

    int sendCustomNotifications() override;
    int sendNotifications(float iUpdateRate, bool iRunModulators) override;
    void callGlobalFunction(const char* iName) override;
    void doString(Lua::LuaValueList& oResults, const std::string& iCode, const std::string& iChunkName,
                  bool iIgnored, const std::string& iErrorFunction) override;
    void doString(Lua::LuaValueList& oResults, const std::string& iCode, const std::string& iChunkName,
                  const std::string& iErrorFunction);
    bool doResourceFile(const char* iDomain, const std::string& iPath, bool iFlat, bool iIgnored,
                        const std::string& iErrorFunction) override;
    Lua::LuaState& getLuaState() override;
    cLuaCallDepth* getCallDepth() override { return &fCallDepth; }

    void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

    // For the script object's methods.
    bool isBound() const { return fLuaState != nullptr; }
    const Model::tStore& getStore() const { return fStore; }
    const std::shared_ptr<iTavrinGlobals>& getServices() const { return fServices; }
    iHardCodedLuaListener* getListener() const { return fListener; }
    const Model::tObserverHandle& getMainHandle() const { return fMainHandle; }
    const Model::tObserverHandle& getCustomHandle() const { return fCustomHandle; }
    lua_State* getRawState() const;
    // The relation specs and random modulators; null when unbound.
    cModelSync* getModelSync() const { return fModelSync.get(); }

    // The argument and result lists of the script object's method calls, one pair per nesting
    // depth (a method may run Lua code that calls methods again), kept with their room for reuse;
    // a Lua state runs on one thread at a time. enterCall gives the next depth's lists: the results
    // empty, the arguments those of the depth's last call, for the new call to overwrite in place;
    // leaveCall empties the results, drops large arguments and returns to the depth before.
    struct cCallLists
    {
        Lua::LuaValueList fArguments;
        Lua::LuaValueList fResults;
    };
    cCallLists& enterCall()
    {
        if (fCallDepthLists == fCallLists.size())
            fCallLists.push_back(std::make_unique<cCallLists>());
        return *fCallLists[fCallDepthLists++];
    }
    void leaveCall()
    {
        cCallLists& lists = *fCallLists[--fCallDepthLists];
        lists.fResults.clear();
        if (lists.fResults.capacity() > kKeptCallValues || lists.fArguments.capacity() > kKeptCallValues)
            dropCallLists(lists);
        else
            for (Lua::LuaValue& argument : lists.fArguments)
                argument.shedLarge(kKeptArgumentBytes);
    }

    // Hook switches of luaDebugHookEnable: kind 1 call trace, 2 call stack, 3 profiler.
    bool fCallStackHook = false;
    bool fCallTraceHook = false;
    bool fProfilerHook = false;

private:
    void runBaseScript();
    // A call with very many or large values does not keep them, nor their room, for the
    // connection's life; short arguments stay for the next call to overwrite.
    static constexpr size_t kKeptCallValues = 64;
    static constexpr size_t kKeptArgumentBytes = 256;
    void dropCallLists(cCallLists& ioLists);

    Model::tStore fStore;
    std::shared_ptr<iTavrinGlobals> fServices;
    Model::tObserverHandle fCustomHandle;
    Model::tObserverHandle fMainHandle;
    std::unique_ptr<cModelSync> fModelSync;
    std::shared_ptr<Lua::LuaState> fLuaState;
    iHardCodedLuaListener* fListener = nullptr;
    cLuaCallDepth fCallDepth;
    std::vector<std::unique_ptr<cCallLists>> fCallLists;
    size_t fCallDepthLists = 0;
};

std::shared_ptr<cLuaWithModelConnection> createLuaWithModelConnection(Model::tStore iStore,
                                                                      std::shared_ptr<iTavrinGlobals> iServices,
                                                                      iHardCodedLuaListener* iListener,
                                                                      bool iWithCustomHandle,
                                                                      bool iOpenStandardLibraries);

namespace QVR::LuaHostDetail
{
    // Forgets the base script text read earlier, so the next connection reads it again (tests).
    void forgetBaseScriptForTesting();
    // How many times the base script text was read in this process.
    int getBaseScriptReadCount();
}
