#pragma once
// A Lua value held outside any Lua state: nil, boolean, number, string (any bytes), table,
// function and userdata. Tables are ordered maps whose keys sort by their type name first
// ("boolean" < "function" < "nil" < "number" < "string" < "table" < "userdata") and then by value,
// so that iteration order does not depend on a Lua state's hashing.

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct lua_State;
typedef int (*lua_CFunction)(lua_State* L);

namespace Lua
{
    class LuaValue;

    struct LuaValueLess
    {
        bool operator()(const LuaValue& iFirst, const LuaValue& iSecond) const;
    };
    typedef std::map<LuaValue, LuaValue, LuaValueLess> LuaValueMap;
    typedef std::vector<LuaValue> LuaValueList;

    // Lua's own type codes.
    enum eLuaType
    {
        eLuaType_nil = 0,
        eLuaType_boolean = 1,
        eLuaType_lightUserData = 2,
        eLuaType_number = 3,
        eLuaType_string = 4,
        eLuaType_table = 5,
        eLuaType_function = 6,
        eLuaType_userData = 7,
    };

    // A function outside a state: a native function, or a Lua function as its binary chunk
    // (upvalues are not carried).
    class LuaFunction
    {
    public:
        explicit LuaFunction(lua_CFunction iFunction) : fNative(iFunction) {}
        explicit LuaFunction(std::string iChunk) : fChunk(std::move(iChunk)) {}
        bool isNative() const { return fNative != nullptr; }
        lua_CFunction getNative() const { return fNative; }
        const std::string& getChunk() const { return fChunk; }
        bool operator==(const LuaFunction& iOther) const
        {
            return fNative == iOther.fNative && fChunk == iOther.fChunk;
        }

    private:
        lua_CFunction fNative = nullptr;
        std::string fChunk;
    };

    // A full userdata as a copy of its bytes (its metatable is not carried), or a light userdata.
    class LuaUserData
    {
    public:
        explicit LuaUserData(std::string iBytes) : fBytes(std::move(iBytes)) {}
        explicit LuaUserData(void* iLightPointer) : fLight(true), fPointer(iLightPointer) {}
        bool isLight() const { return fLight; }
        void* getLightPointer() const { return fPointer; }
        const std::string& getBytes() const { return fBytes; }
        bool operator==(const LuaUserData& iOther) const
        {
            return fLight == iOther.fLight && fPointer == iOther.fPointer && fBytes == iOther.fBytes;
        }

    private:
        bool fLight = false;
        void* fPointer = nullptr;
        std::string fBytes;
    };

    // Frees what a value holds beside its scalars, out of line: the inline destructor, moves and
    // overwrites of a value then only test its pointers.
    struct LuaObjectDelete
    {
        void operator()(LuaValueMap* iTable) const;
        void operator()(LuaFunction* iFunction) const;
        void operator()(LuaUserData* iUserData) const;
    };

    class LuaValue
    {
    public:
        LuaValue() = default;
        LuaValue(bool iValue) : fType(eLuaType_boolean), fBoolean(iValue) {}
        LuaValue(double iValue) : fType(eLuaType_number), fNumber(iValue) {}
        LuaValue(float iValue) : LuaValue(static_cast<double>(iValue)) {}
        LuaValue(int iValue) : LuaValue(static_cast<double>(iValue)) {}
        LuaValue(unsigned iValue) : LuaValue(static_cast<double>(iValue)) {}
        LuaValue(long iValue) : LuaValue(static_cast<double>(iValue)) {}
        LuaValue(long long iValue) : LuaValue(static_cast<double>(iValue)) {}
        LuaValue(unsigned long iValue) : LuaValue(static_cast<double>(iValue)) {}
        LuaValue(const char* iText);
        LuaValue(const std::string& iBytes);
        LuaValue(std::string&& iBytes) : fType(eLuaType_string), fBytes(std::move(iBytes)) {}
        LuaValue(const LuaValueMap& iTable);
        LuaValue(LuaValueMap&& iTable);
        LuaValue(const LuaFunction& iFunction);
        LuaValue(const LuaUserData& iUserData);

        LuaValue(const LuaValue& iOther);
        LuaValue(LuaValue&& iOther) noexcept;
        LuaValue& operator=(const LuaValue& iOther);
        LuaValue& operator=(LuaValue&& iOther) noexcept;
        ~LuaValue();

        static const LuaValue kNil;
        // An empty table.
        static LuaValue newTable();

        int type() const { return fType; }
        // Lua's name of the type ("nil", "boolean", "number", ...).
        std::string typeName() const;
        static const char* typeName(int iType);
        bool isNil() const { return fType == eLuaType_nil; }

        // Each throws TypeMismatchError naming the expected type when the value holds another.
        bool asBoolean() const
        {
            if (fType != eLuaType_boolean)
                throwTypeMismatch("boolean");
            return fBoolean;
        }
        double asNumber() const
        {
            if (fType != eLuaType_number)
                throwTypeMismatch("number");
            return fNumber;
        }
        // The number truncated toward zero (saturated at the 64-bit limits; NaN gives 0).
        int64_t asInteger() const;
        const std::string& asString() const
        {
            if (fType != eLuaType_string)
                throwTypeMismatch("string");
            return fBytes;
        }
        const LuaValueMap& asTable() const;
        LuaValueMap& asTable();
        const LuaFunction& asFunction() const;
        const LuaUserData& asUserData() const;

        // Table access: the read form gives nil for an absent key; the write form creates the entry.
        // Both throw TypeMismatchError ("table" expected) on a value that is no table.
        const LuaValue& operator[](const LuaValue& iKey) const;
        LuaValue& operator[](const LuaValue& iKey);

        // Overwriting in place, for lists that are refilled on every script call: a string keeps
        // the room of the value's earlier string, and nothing is made or freed for the scalar kinds.
        // (The fields of the kind held before stay as they were: nothing reads them for the new kind.)
        void setNil()
        {
            dropObjects();
            fType = eLuaType_nil;
        }
        void setBoolean(bool iValue)
        {
            dropObjects();
            fType = eLuaType_boolean;
            fBoolean = iValue;
        }
        void setNumber(double iValue)
        {
            dropObjects();
            fType = eLuaType_number;
            fNumber = iValue;
        }
        void setString(const char* iBytes, size_t iLength)
        {
            dropObjects();
            fType = eLuaType_string;
            // A call's first argument, the procedure or object name, is often the last call's.
            if (!holdsBytes(iBytes, iLength))
                fBytes.assign(iBytes, iLength);
        }
        // Becomes nil when it holds a table, a function, a userdata or string room beyond
        // iKeptBytes, so that a list kept between calls holds no large value.
        void shedLarge(size_t iKeptBytes)
        {
            if (fTable || fFunction || fUserData || fBytes.capacity() > iKeptBytes)
                *this = LuaValue();
        }

        bool operator==(const LuaValue& iOther) const;
        bool operator!=(const LuaValue& iOther) const { return !(*this == iOther); }
        bool operator<(const LuaValue& iOther) const { return LuaValueLess()(*this, iOther); }

    private:
        [[noreturn]] void throwTypeMismatch(const char* iExpected) const;
        void clear();
        void copyObjectsFrom(const LuaValue& iOther);
        void moveFrom(LuaValue& iOther) noexcept;
        bool holdsBytes(const char* iBytes, size_t iLength) const
        {
            if (fBytes.size() != iLength)
                return false;
            const char* held = fBytes.data();
            // Names are short: from 4 to 16 bytes two overlapping word loads each side beat calling
            // memcmp or a loop over the bytes.
            if (iLength >= 8 && iLength <= 16)
                return loadWord<uint64_t>(held) == loadWord<uint64_t>(iBytes) &&
                       loadWord<uint64_t>(held + iLength - 8) == loadWord<uint64_t>(iBytes + iLength - 8);
            if (iLength >= 4 && iLength < 8)
                return loadWord<uint32_t>(held) == loadWord<uint32_t>(iBytes) &&
                       loadWord<uint32_t>(held + iLength - 4) == loadWord<uint32_t>(iBytes + iLength - 4);
            if (iLength > 16)
                return std::memcmp(held, iBytes, iLength) == 0;
            for (size_t i = 0; i < iLength; ++i)
                if (held[i] != iBytes[i])
                    return false;
            return true;
        }
        template <class tWord>
        static tWord loadWord(const char* iBytes)
        {
            tWord word;
            std::memcpy(&word, iBytes, sizeof word);
            return word;
        }
        void dropObjects()
        {
            if (fTable || fFunction || fUserData)
                resetObjects();
        }
        void resetObjects();

        int fType = eLuaType_nil;
        bool fBoolean = false;
        double fNumber = 0.0;
        std::string fBytes;  // string bytes
        std::unique_ptr<LuaValueMap, LuaObjectDelete> fTable;
        std::unique_ptr<LuaFunction, LuaObjectDelete> fFunction;
        std::unique_ptr<LuaUserData, LuaObjectDelete> fUserData;
    };

    // Copying a scalar, moving and destroying are inline: script calls copy and move their
    // argument and result values on every call. (They follow the class, where the table type is
    // complete.)
    inline LuaValue::LuaValue(const LuaValue& iOther)
        : fType(iOther.fType), fBoolean(iOther.fBoolean), fNumber(iOther.fNumber)
    {
        if (iOther.fType == eLuaType_string)
            fBytes = iOther.fBytes;
        if (iOther.fTable || iOther.fFunction || iOther.fUserData)
            copyObjectsFrom(iOther);
    }
    inline LuaValue::LuaValue(LuaValue&& iOther) noexcept { moveFrom(iOther); }
    inline LuaValue::~LuaValue() = default;
    inline void LuaValue::moveFrom(LuaValue& iOther) noexcept
    {
        fType = iOther.fType;
        fBoolean = iOther.fBoolean;
        fNumber = iOther.fNumber;
        fBytes = std::move(iOther.fBytes);
        fTable = std::move(iOther.fTable);
        fFunction = std::move(iOther.fFunction);
        fUserData = std::move(iOther.fUserData);
        iOther.fType = eLuaType_nil;
    }
}
