// Model access methods of cpp: creating objects, names and ids, parameter sets, raw data as
// hexadecimal text, single-precision rounding and meta objects.

#include "LuaState.h"
#include "LuaWithModelConnection.h"
#include "ModelSync.h"
#include "ScriptObject.h"
#include "platform/common/Exceptions.h"
#include "platform/common/ModelSecrets.h"
#include "platform/common/ModelUtils.h"

#include <lua.hpp>

#include <cmath>

namespace ScriptObject
{
    namespace
    {
        using Lua::LuaValue;
        using Lua::LuaValueList;

        // Scripts call this as "create". An object that already exists keeps its value and the
        // second argument is ignored: create("x", 1) followed by create("x", 2) leaves 1. The -1
        // admits a value of any type, which the switch below then sorts out.
        LuaValueList setOrCreate(const cCall& iCall)
        {
            requireArguments(iCall, 2, 2, {Lua::eLuaType_string, -1}, "setOrCreate Bad parameters!");
            const Model::tStore& store = iCall.fConnection.getStore();
            const std::string& name = iCall.fArguments[0].asString();
            if (store->find(name.c_str()) >= 0)
                return {};
            LOG_DEBUG("lua model->create(%s)", name.c_str());
            const LuaValue& value = iCall.fArguments[1];
            // The kind is fixed here from the value's type: a string gives a string object, and
            // any other type gives a float object.
            const int id =
                store->declare(name.c_str(), value.type() == Lua::eLuaType_string ? Model::kKindString : Model::kKindFloat);
            switch (value.type())
            {
            case Lua::eLuaType_string:
            {
                const std::string text(value.asString().c_str());  // up to the first zero byte
                // Only the log line gets the placeholder for a secret name; the store receives the
                // real text.
                LOG_DEBUG("lua model->set(%s) : %s", name.c_str(),
                          Model::isSecretObjectName(name.c_str()) ? Model::kRedactedValue : text.c_str());
                store->setString(id, text.c_str(), -1);
                break;
            }
            case Lua::eLuaType_number:
                LOG_DEBUG("lua model->set(%s) : %f", name.c_str(), value.asNumber());
                // The object holds single precision, so a script's 16777217 is stored as 16777216.
                store->setFloat(id, static_cast<float>(value.asNumber()));
                break;
            case Lua::eLuaType_boolean:
                LOG_DEBUG("lua model->set(%s) : %s", name.c_str(), value.asBoolean() ? "true (1)" : "false (0)");
                store->setFloat(id, value.asBoolean() ? 1.0f : 0.0f);
                break;
            // A value of another type, such as a table, leaves the object declared as a float with
            // no value set here.
            default:
                break;
            }
            return {};
        }

        // Only the first two types are listed, because the third argument may be a boolean, number
        // or string depending on the key. A "Set_" key puts the object into a parameter set:
        // createMeta("gain", "Set_Main", true) adds "gain" to the set "Main". Any other key names
        // a sub-parameter of the object.
        LuaValueList createMeta(const cCall& iCall)
        {
            requireArguments(iCall, 3, 3, {Lua::eLuaType_string, Lua::eLuaType_string}, "createMeta Bad parameters 1!");
            const Model::tStore& store = iCall.fConnection.getStore();
            const std::string& name = iCall.fArguments[0].asString();
            const std::string& key = iCall.fArguments[1].asString();
            const LuaValue& value = iCall.fArguments[2];
            // compare() looks at no more than the first four characters, and a shorter key simply
            // fails to match.
            if (key.compare(0, 4, "Set_") == 0)
            {
                if (value.type() != Lua::eLuaType_boolean && value.type() != Lua::eLuaType_number)
                    raiseArgumentError(iCall, "createMeta Bad parameters 3!");
                // A number counts as true only if it is exactly 1. False, 0 or 2 adds nothing, and
                // it does not take the object out of a set it is already in.
                const bool add = value.type() == Lua::eLuaType_boolean ? value.asBoolean() : value.asNumber() == 1.0;
                if (add)
                    Model::addToParamSet(store, key.substr(4), name);
            }
            else if (value.type() == Lua::eLuaType_number)
                Model::findOrCreateFloatSubParam(store, name, key, static_cast<float>(value.asNumber()));
            else if (value.type() == Lua::eLuaType_string)
                Model::findOrCreateStringSubParam(store, name, key, value.asString());
            else
                raiseArgumentError(iCall, "createMeta Bad parameters 2!");
            return {};
        }

        // An unknown name is no error here: the script gets the store's negative result and has to
        // test for it.
        LuaValueList nameToId(const cCall& iCall)
        {
            requireArguments(iCall, 1, 1, {Lua::eLuaType_string}, "nameToId() Bad parameters!");
            const std::string& name = iCall.fArguments[0].asString();
            LOG_DEBUG("lua nameToId(%s)", name.c_str());
            return {LuaValue(iCall.fConnection.getStore()->find(name.c_str()))};
        }

        LuaValueList objectExists(const cCall& iCall)
        {
            requireArguments(iCall, 1, 1, {Lua::eLuaType_string}, "objectExists() Bad parameters!");
            const std::string& name = iCall.fArguments[0].asString();
            LOG_DEBUG("lua objectExists(%s)", name.c_str());
            return {LuaValue(iCall.fConnection.getStore()->find(name.c_str()) >= 0)};
        }

        // Ids run from 0 to one less than this count, the same bound that getName checks.
        // Arguments are ignored.
        LuaValueList getModelObjectCount(const cCall& iCall)
        {
            return {LuaValue(iCall.fConnection.getStore()->getNumObjects())};
        }

        LuaValueList getName(const cCall& iCall)
        {
            requireArguments(iCall, 1, 1, {Lua::eLuaType_number}, "getName() Bad parameters!");
            const double number = iCall.fArguments[0].asNumber();
            LOG_DEBUG("lua getName(%f)", number);
            const Model::tStore& store = iCall.fConnection.getStore();
            // Only ids the store has declared; anything else is the method's argument error.
            if (!(number > -1.0 && number < static_cast<double>(store->getNumObjects())))
                raiseArgumentError(iCall, "getName() Bad parameters!");
            // The range was tested on the double, before this cast, so NaN and huge numbers never
            // reach it. The cast truncates toward zero: with 10 objects, 9.7 gives id 9 and -0.5
            // gives id 0, while 10 is refused.
            return {LuaValue(store->getName(static_cast<int>(number)))};
        }

        // The table is not a return value: it is left in the global _getParamSetReturn, which the
        // next successful call overwrites, so a script must read it before asking for another set.
        // Without the second argument, or with false, the member names are the keys and each value
        // is true; with true the names are listed under 1, 2, 3 and so on.
        LuaValueList getParamSet(const cCall& iCall)
        {
            requireArguments(iCall, 1, 2, {Lua::eLuaType_string, Lua::eLuaType_boolean}, "getParamSet() Bad parameters!");
            const std::string& name = iCall.fArguments[0].asString();
            // The size is tested first because the second argument may be absent.
            const bool asArray = iCall.fArguments.size() > 1 && iCall.fArguments[1].asBoolean();
            LOG_INFO("lua getParamSet(%s)", name.c_str());
            const Model::tStore& store = iCall.fConnection.getStore();
            const int setId = store->find(name.c_str());
            if (setId < 0)
                THROW(std::runtime_error(std::string("getParamSet() No such param set: ") + name));
            std::vector<int32_t> members;
            Model::readIntArray(store, setId, members);
            Lua::LuaValueMap table;
            // Counting starts at 1, as Lua arrays do.
            double index = 1.0;
            for (const int32_t member : members)
            {
                // The set stores ids, so each one is turned into a name. An id listed twice
                // appears twice in the array form but falls together into one key in the other
                // form.
                const std::string memberName = store->getName(member);
                if (asArray)
                    table[LuaValue(index)] = LuaValue(memberName);
                else
                    table[LuaValue(memberName)] = LuaValue(true);
                index += 1.0;
            }
            iCall.fConnection.getLuaState().setGlobal("_getParamSetReturn", LuaValue(std::move(table)));
            return {};
        }

        // Gives 0 to 15 for a digit of either case, and 255 for any other character. The caller
        // does not test for 255 but combines it like a digit.
        int hexDigitValue(int iCharacter)
        {
            if (iCharacter >= '0' && iCharacter <= '9')
                return iCharacter - '0';
            if (iCharacter >= 'A' && iCharacter <= 'F')
                return iCharacter - 'A' + 10;
            if (iCharacter >= 'a' && iCharacter <= 'f')
                return iCharacter - 'a' + 10;
            return 255;
        }

        // The id of the named object; a name no object has is the method's argument error.
        int existingId(const cCall& iCall, const char* iMessage)
        {
            const int id = iCall.fConnection.getStore()->find(iCall.fArguments[0].asString().c_str());
            if (id < 0)
                raiseArgumentError(iCall, iMessage);
            return id;
        }

        // Turns the object's hex text into bytes, two characters each, so "4A00" gives 0x4A and
        // 0x00. Other characters raise no error: a bad first character sets the upper four bits,
        // so "G1" gives 0xF1, and a bad or absent second one gives 0xFF whatever the first was.
        LuaValueList getRawDataState(const cCall& iCall)
        {
            static const char* const kMessage = "getRawDataState Bad parameters!";
            requireArguments(iCall, 1, 1, {Lua::eLuaType_string}, kMessage);
            const int id = existingId(iCall, kMessage);
            std::string text;
            iCall.fConnection.getStore()->getString(id, text);
            std::string bytes;
            // Rounded up, since an odd last character still produces a byte.
            bytes.reserve((text.size() + 1) / 2);
            for (size_t k = 0; k < text.size(); k += 2)
            {
                const int high = hexDigitValue(static_cast<unsigned char>(text[k]));
                // An odd length pairs the last digit with the terminating zero, which is no digit.
                const int low = k + 1 < text.size() ? hexDigitValue(static_cast<unsigned char>(text[k + 1])) : 255;
                bytes += static_cast<char>(((high << 4) | low) & 0xFF);
            }
            return {LuaValue(std::move(bytes))};
        }

        // The reverse of getRawDataState, for an object that must already exist. Bytes 0x4A and
        // 0x00 are stored as "4A00"; as text they hold no zero byte, so the whole of it passes
        // through c_str() below.
        LuaValueList setRawDataState(const cCall& iCall)
        {
            static const char* const kMessage = "setRawDataState Bad parameters!";
            requireArguments(iCall, 2, 2, {Lua::eLuaType_string, Lua::eLuaType_string}, kMessage);
            const int id = existingId(iCall, kMessage);
            static const char* const kDigits = "0123456789ABCDEF";
            const std::string& bytes = iCall.fArguments[1].asString();
            std::string text;
            text.reserve(bytes.size() * 2);
            for (const char byte : bytes)
            {
                // The upper half is written first, the order in which getRawDataState reads the
                // pair.
                text += kDigits[(static_cast<unsigned char>(byte) >> 4) & 0xF];
                text += kDigits[static_cast<unsigned char>(byte) & 0xF];
            }
            iCall.fConnection.getStore()->setString(id, text.c_str(), -1);
            return {};
        }

        // Rounds to the nearest single-precision value rather than cutting digits off: 0.1 comes
        // back as about 0.10000000149. A script can use it to compare its own numbers with values
        // that have been stored as floats.
        LuaValueList truncToFloat(const cCall& iCall)
        {
            requireArguments(iCall, 1, 1, {Lua::eLuaType_number}, "truncToFloat() Bad parameters!");
            return {LuaValue(static_cast<double>(static_cast<float>(iCall.fArguments[0].asNumber())))};
        }
    }

    namespace
    {
        // Takes a number, not a name as most methods here do, and leaves the hooking itself to the
        // model sync.
        LuaValueList createRelationSpecParam(const cCall& iCall)
        {
            requireArguments(iCall, 1, 1, {Lua::eLuaType_number}, "createRelationSpecParam() Bad parameters!");
            iCall.fConnection.getModelSync()->hookRelationSpecParam(
                static_cast<int>(iCall.fArguments[0].asInteger()));
            return {};
        }

        // The sync runs inside this call, so the script continues only once doSync has returned.
        LuaValueList flushModelSync(const cCall& iCall)
        {
            iCall.fConnection.getModelSync()->doSync(0.0f, true);
            return {};
        }
    }

    // The quoted names are what scripts call, so changing one breaks scripts that use it; "create"
    // is the one that differs from its function, setOrCreate.
    void appendModelMethods(std::vector<cMethod>& ioMethods)
    {
        ioMethods.insert(ioMethods.end(), {{"create", setOrCreate},
                                           {"createMeta", createMeta},
                                           {"nameToId", nameToId},
                                           {"objectExists", objectExists},
                                           {"getModelObjectCount", getModelObjectCount},
                                           {"getName", getName},
                                           {"getParamSet", getParamSet},
                                           {"getRawDataState", getRawDataState},
                                           {"setRawDataState", setRawDataState},
                                           {"truncToFloat", truncToFloat},
                                           {"createRelationSpecParam", createRelationSpecParam},
                                           {"flushModelSync", flushModelSync}});
    }
}
