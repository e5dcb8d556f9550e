#pragma once
// The plug-in state as bytes: "TAVR", then per entry in key order the key, a 0 byte, the value and
// a 0 byte. There is no length field, so a reader only trusts the bytes it was given.

#include "platform/PlugWrap/JUCE/PlugWrapTypes.h"

#include <cstddef>
#include <string>

// Appends the blob of iState to ioBytes.
void appendStateBlob(const PlugWrap::tPlugState& iState, std::string& ioBytes);

// Reads iSize bytes of iData into oState (emptied first). False with oFailure set to the log text
// when the blob is refused: shorter than 6 bytes, without the magic, or with a key left without a
// value. Bytes after the last 0 byte are ignored; a repeated key keeps its last value.
bool parseStateBlob(const void* iData, size_t iSize, PlugWrap::tPlugState& oState, std::string& oFailure);
