// Named Model values of the window's store: create, read and write them, 48-bit integers kept in
// two float values, and values read through their meta spec as scaled numbers or display text.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/Exceptions.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/TraceScope.h"

#include <mutex>
#include <stdexcept>

using QVR::GUI::procArg;

namespace
{
    // The window's parameter cache grows on first use and has no lock of its own; jobs reach it from
    // pool threads.
    std::mutex gCacheMutex;

    // A float has a 24-bit significand, so it holds every whole number below 16777216 exactly.
    // Each stored half stays under this limit; a larger one could be rounded on its way into the
    // store.
    constexpr uint64_t kIntPartRange = uint64_t(1) << 24;
    // Two 24-bit halves give 48 bits, which also fits exactly into the double handed back to Lua.
    constexpr uint64_t kIntRange = uint64_t(1) << 48;

    // Nil, tables and functions are refused. Since procArg turns a missing argument into nil,
    // create or set called without a value fails here as well.
    bool isPlainValue(const Lua::LuaValue& iValue)
    {
        const int type = iValue.type();
        return type == Lua::eLuaType_boolean || type == Lua::eLuaType_number || type == Lua::eLuaType_string;
    }

    // Expects a boolean or a number; the callers deal with strings and other types first.
    // Narrowing to float rounds large integers: 16777217 would be stored as 16777216, which is why
    // setInt splits its value.
    float floatOf(const Lua::LuaValue& iValue)
    {
        if (iValue.type() == Lua::eLuaType_boolean)
            return iValue.asBoolean() ? 1.0f : 0.0f;
        return static_cast<float>(iValue.asNumber());
    }

    void writeString(const Model::tStore& iStore, int iId, const std::string& iText)
    {
        iStore->setString(iId, iText.data(), static_cast<int>(iText.size()));
    }

    // An existing name keeps its content and kind, so a script can run create again without
    // resetting anything. The type check comes before the lookup, so an unsupported value throws
    // even when the name already exists.
    void procCreate(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const Lua::LuaValue& value = procArg(iArguments, 2);
        if (!isPlainValue(value))
            THROW(std::runtime_error("proc create: unsupported type"));
        const std::string& name = procArg(iArguments, 1).asString();
        const Model::tStore& store = iWindow.getStore();
        if (store->find(name.c_str()) >= 0)
            return;
        if (value.type() == Lua::eLuaType_string)
            writeString(store, store->declare(name.c_str(), Model::kKindString), value.asString());
        else
            store->setFloat(store->declare(name.c_str(), Model::kKindFloat), floatOf(value));
    }

    // The stored kind decides the result type. Booleans are stored as floats, so true written by
    // create or set comes back as 1.
    void procGet(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string& name = procArg(iArguments, 1).asString();
        const Model::tStore& store = iWindow.getStore();
        const int id = store->find(name.c_str());
        if (id < 0)
            THROW(std::runtime_error("proc get: model name does not exist: " + name));
        if (store->getKind(id) == Model::kKindString)
        {
            std::string text;
            store->getString(id, text);
            // Texts written as C strings keep their terminator in the store.
            if (!text.empty() && text.back() == '\0')
                text.pop_back();
            oResults.push_back(Lua::LuaValue(std::move(text)));
        }
        else
            oResults.push_back(Lua::LuaValue(store->getFloat(id)));
    }

    // Unlike create, set never declares a value: an unknown name is an error.
    void procSet(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const std::string& name = procArg(iArguments, 1).asString();
        const Model::tStore& store = iWindow.getStore();
        const int id = store->find(name.c_str());
        if (id < 0)
            THROW(std::runtime_error("proc set: model name does not exist: " + name));
        const Lua::LuaValue& value = procArg(iArguments, 2);
        if (!isPlainValue(value))
            THROW(std::runtime_error("proc set: unsupported type"));
        if (value.type() == Lua::eLuaType_string)
            writeString(store, id, value.asString());
        else
            store->setFloat(id, floatOf(value));
    }

    // The handles of "<name>" and "<name>High"; the caller holds gCacheMutex.
    std::pair<Model::cFloatParam*, Model::cFloatParam*> intParts(cLuaGGUIWindow& iWindow, const std::string& iName)
    {
        Model::iCache& cache = *iWindow.getCache();
        Model::cFloatParam* low = cache.getByName(iName.c_str());
        Model::cFloatParam* high = cache.getByName((iName + "High").c_str());
        return {low, high};
    }

    // Joins the halves as high * 16777216 + low: with 2 and 16445568 that is 33554432 + 16445568 =
    // 50000000. The sum is done in 64-bit integers before the conversion to double.
    void procGetInt(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string& name = procArg(iArguments, 1).asString();
        std::lock_guard<std::mutex> hold(gCacheMutex);
        const auto parts = intParts(iWindow, name);
        // The handles come from the window's cache, so both are invalidated before get to keep an
        // earlier reading from being returned.
        parts.first->invalidate();
        parts.second->invalidate();
        const uint64_t low = static_cast<uint64_t>(parts.first->get());
        const uint64_t high = static_cast<uint64_t>(parts.second->get());
        oResults.push_back(Lua::LuaValue(static_cast<double>(high * kIntPartRange + low)));
    }

    void procSetInt(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const std::string& name = procArg(iArguments, 1).asString();
        std::lock_guard<std::mutex> hold(gCacheMutex);
        const auto parts = intParts(iWindow, name);
        // A negative integer wraps to a huge unsigned value here, so the single upper-bound test
        // below refuses it too. The largest accepted value, 2^48 - 1, puts 16777215 in both
        // halves.
        const uint64_t value = static_cast<uint64_t>(procArg(iArguments, 2).asInteger());
        if (value >= kIntRange)
            THROW(std::runtime_error("setInt: value too big"));
        // 50000000 is split into 50000000 % 16777216 = 16445568 and 50000000 / 16777216 = 2, the
        // pair procGetInt joins again. The lock spans both writes, so a concurrent getInt or
        // setInt can't mix halves of two values.
        parts.first->set(static_cast<float>(value % kIntPartRange));
        parts.second->set(static_cast<float>(value / kIntPartRange));
    }

    void procScaleValue(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        TRACE_SCOPE_DEBUG("procScaleValue");
        const std::string& name = procArg(iArguments, 1).asString();
        const bool display = iArguments.size() > 2 && iArguments[2].asBoolean();
        std::lock_guard<std::mutex> hold(gCacheMutex);
        Model::cFloatParam* param = iWindow.getCache()->getByName(name.c_str());
        param->invalidate();
        oResults.push_back(Lua::LuaValue(param->getScaled(display)));
    }

    void procScaleAndFormatValue(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments,
                                 Lua::LuaValueList& oResults)
    {
        TRACE_SCOPE_DEBUG("procScaleAndFormatValue");
        const std::string& name = procArg(iArguments, 1).asString();
        std::lock_guard<std::mutex> hold(gCacheMutex);
        Model::cFloatParam* param = iWindow.getCache()->getByName(name.c_str());
        param->invalidate();
        // formatValue receives the plain reading from get, not the scaled number that
        // procScaleValue returns.
        const float raw = param->get();
        oResults.push_back(Lua::LuaValue(param->getMeta().formatValue(raw)));
    }
}

namespace QVR::GUI::ProcGroups
{
    // create, get and set address the store by name and take no lock; the other four go through
    // the parameter cache and hold gCacheMutex for the whole access. A new handler that touches
    // the cache must do the same.
    void addModelValueProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        auto bound = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        ioHandlers.add("create", bound(&procCreate));
        ioHandlers.add("get", bound(&procGet));
        ioHandlers.add("set", bound(&procSet));
        ioHandlers.add("getInt", bound(&procGetInt));
        ioHandlers.add("setInt", bound(&procSetInt));
        ioHandlers.add("scaleValue", bound(&procScaleValue));
        ioHandlers.add("scaleAndFormatValue", bound(&procScaleAndFormatValue));
    }
}
