#pragma once
// How long compressed audio really is. A header can claim any length: FLAC's STREAMINFO total,
// the granule position of an Ogg stream's last page or an MP3 file's VBR frame count are numbers a
// file states, not frames it holds, and the readers give silence for every claimed frame past the
// data. These bound a decode by what the bytes can hold and count what they really decode to.

#include <cstdint>
#include <string>

namespace QVR
{
    // The most values (frames times channels) compressed audio of that reader format name ("FLAC
    // file", "Ogg-Vorbis file", "MP3 file") and byte count can decode to, by the densest coding the
    // format allows; -1 for a format not named here.
    int64_t mostDecodedValues(const std::string& iFormatName, int64_t iByteCount, int64_t iChannels);

    // The frames the data decodes to, counted by decoding it without keeping the values, and at
    // most iLimit; -1 for a format not named above.
    int64_t countDecodedFrames(const std::string& iFormatName, int64_t iByteCount, const void* iData,
                               int64_t iLimit);
}
