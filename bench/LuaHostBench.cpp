// Costs of the script paths into the Model: the fast globals against the method call path of cpp,
// marshal round trips, and what the profiler hook adds.

#include "BenchRatioReporter.h"
#include "TavrinGlobalsTestBase.h"
#include "platform/common/Model.h"
#include "tavrin/lua/LuaMarshal.h"
#include "tavrin/lua/LuaState.h"
#include "tavrin/lua/LuaWithModelConnection.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

namespace
{
    // Serves only the base script.
    class cBenchServices : public QVR::Test::cTavrinGlobalsTestBase
    {
    public:
        bool resourceExists(const char*, const char*, bool) override { return false; }
        std::string& getTextResource(const char*, const char*, bool, std::string& oText) override
        {
            oText = "function luaModelChange(id) end";
            return oText;
        }
        std::string getFullPath(const char*, const char* iPath, bool) override { return iPath; }
    };

    // A cheap procedure: answers its first argument after the name.
    class cEchoListener : public iHardCodedLuaListener
    {
    public:
        void proc(const std::string&, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults) override
        {
            oResults.push_back(iArguments.size() > 1 ? iArguments[1] : Lua::LuaValue::kNil);
        }
    };

    // The same work as a plain C function: the name checked as a string, the second argument back.
    int plainEcho(lua_State* iState)
    {
        if (lua_type(iState, 1) != LUA_TSTRING)
            return luaL_error(iState, "bad parameters");
        lua_settop(iState, 2);
        return 1;
    }

    struct cBenchConnection
    {
        cBenchConnection()
            : fStore(Model::makeStore(100)),
              fConnection(createLuaWithModelConnection(fStore, std::make_shared<cBenchServices>(), &fListener, false,
                                                       true))
        {
            lua_register(fConnection->getRawState(), "plainEcho", plainEcho);
            fGain = fStore->declare("Gain", Model::kKindFloat);
        }
        void run(const std::string& iCode)
        {
            Lua::LuaValueList results;
            fConnection->doString(results, iCode, "bench", "");
        }
        cEchoListener fListener;
        Model::tStore fStore;
        std::shared_ptr<cLuaWithModelConnection> fConnection;
        int fGain = -1;
    };

    constexpr int kCallsPerChunk = 10000;

    void BM_FastModelSetAndGet(benchmark::State& ioState)
    {
        cBenchConnection bench;
        const std::string code = "local id = " + std::to_string(bench.fGain) + " for i = 1, " +
                                 std::to_string(kCallsPerChunk) + " do fastModelSet(id, i) fastModelGet(id) end";
        for (auto _ : ioState)
            bench.run(code);
        ioState.SetItemsProcessed(ioState.iterations() * kCallsPerChunk);
    }
    BENCHMARK(BM_FastModelSetAndGet);

    void BM_MethodCallPath(benchmark::State& ioState)
    {
        cBenchConnection bench;
        const std::string code =
            "for i = 1, " + std::to_string(kCallsPerChunk) + " do cpp:nameToId('Gain') cpp:truncToFloat(i) end";
        for (auto _ : ioState)
            bench.run(code);
        ioState.SetItemsProcessed(ioState.iterations() * kCallsPerChunk);
    }
    BENCHMARK(BM_MethodCallPath);

    // cpp:proc of a cheap procedure beside a plain C function doing the same in the same state.
    void BM_ProcCall(benchmark::State& ioState)
    {
        cBenchConnection bench;
        const std::string code =
            "for i = 1, " + std::to_string(kCallsPerChunk) + " do cpp:proc('echo', i) end";
        for (auto _ : ioState)
            bench.run(code);
        ioState.SetItemsProcessed(ioState.iterations() * kCallsPerChunk);
    }
    BENCHMARK(BM_ProcCall);

    void BM_PlainCFunctionCall(benchmark::State& ioState)
    {
        cBenchConnection bench;
        const std::string code =
            "for i = 1, " + std::to_string(kCallsPerChunk) + " do plainEcho('echo', i) end";
        for (auto _ : ioState)
            bench.run(code);
        ioState.SetItemsProcessed(ioState.iterations() * kCallsPerChunk);
    }
    BENCHMARK(BM_PlainCFunctionCall);

    void BM_LoopWithProfiler(benchmark::State& ioState)
    {
        cBenchConnection bench;
        const bool profiled = ioState.range(0) != 0;
        if (profiled)
            bench.run("cpp:luaDebugHookEnable(3, true)");
        const std::string code = "local function f(x) return x * 2 end local s = 0 for i = 1, " +
                                 std::to_string(kCallsPerChunk) + " do s = s + f(i) end";
        for (auto _ : ioState)
            bench.run(code);
        ioState.SetItemsProcessed(ioState.iterations() * kCallsPerChunk);
        ioState.SetLabel(profiled ? "profiler on" : "no hook");
    }
    BENCHMARK(BM_LoopWithProfiler)->Arg(0)->Arg(1);

    void BM_MarshalRoundTrip(benchmark::State& ioState)
    {
        Lua::LuaState state;
        Lua::openMarshalModule(state.getState());
        state.doString("data = {} for i = 1, 1000 do data[i] = {name = 'item' .. i, value = i * 0.5, tags = {'a', 'b'}} end");
        for (auto _ : ioState)
            state.doString("local copy = marshal.decode(marshal.encode(data))");
        ioState.SetItemsProcessed(ioState.iterations() * 1000);
    }
    BENCHMARK(BM_MarshalRoundTrip);
}

int main(int argc, char** argv)
{
    return QVRBench::runWithRatios(argc, argv,
                                   {{"cpp:proc of a cheap procedure", "BM_ProcCall", "BM_PlainCFunctionCall",
                                     QVRBench::eCompare::eTime, "<= 2x"}});
}
