#pragma once
// The module "marshal": encode(value) gives a byte string, decode(bytes) the value again,
// clone(value) a deep copy through both.
//
// Byte format (stable: stored files hold it). A value is a type byte and its payload; integers
// are little-endian.
//   0x00 nil
//   0x01 boolean    one byte, 0 or 1
//   0x03 number     8 bytes, IEEE-754 double
//   0x04 string     uint32 byte count, the bytes
//   0x05 table      key/value pairs (key first), then the byte 0x00
//   0x06 function   uint32 byte count, a Lua 5.1 binary chunk, uint8 upvalue count, the upvalues
//   0x08 reference  uint32 number of an earlier table of the same encoding (the first is 1),
//                   so shared and cyclic tables keep their shape
// Native functions, userdata and coroutines cannot be encoded. Nesting deeper than 200 levels is
// refused both ways. decode loads function chunks: decode only data this program wrote.

struct lua_State;

namespace Lua
{
    // Sets the global table "marshal" (and package.loaded.marshal when the package library is open).
    void openMarshalModule(lua_State* iState);
}
