#pragma once
// The error value scripts get from a native call that failed. A failure of a known kind (a refused
// name, a full disk, a failing drive ...; platform/common/KindedFailure.h) is a table
//     { kind = "disk-full", message = <the whole text>, cause = "No space left on device" }
// (cause only where an errno is behind it), so that a script decides on the kind and never on the
// message's words. Its metatable keeps what scripts did with the text: tostring(e) and e .. "x"
// give the message, e:find(...) and the other string methods work on it. Any other failure stays
// the message as a string.

#include <exception>
#include <string>

struct lua_State;

namespace Lua
{
    // What a caught exception tells of its kind: the kind's word (null for none) and its errno.
    struct tNativeFailure
    {
        const char* fKind = nullptr;
        int fError = 0;
    };
    tNativeFailure nativeFailureOf(const std::exception& iCaught);

    // Pushes the error value of a failed call: iMessage, or the table of a failure of a kind.
    void pushFailure(lua_State* iState, const std::string& iMessage, const tNativeFailure& iFailure);

    // The message of the failure table at iIndex, pushed; false (nothing pushed) for any other value.
    bool pushFailureMessage(lua_State* iState, int iIndex);
}
