#pragma once
// An AIFF or WAV file as the decoder may see it: only the chunks that describe and hold the sound.
// The readers parse metadata chunks by the sizes and counts they state, not by the bytes they
// have: AIFF markers, comments and instruments entry by entry (65,535 markers in a file of 274
// bytes cost seconds and tens of megabytes); WAV cue, sampler, instrument and broadcast chunks each
// into one block of the size the chunk states (4 GiB for a file of 2 KB) and every cue point into
// metadata (40,000 of them cost seconds). A decoded sample keeps none of them; hidden, they are
// skipped as unknown chunks.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace QVR
{
    // The offsets of the ids of every chunk of an AIFF or AIFF-C file other than its version,
    // common and sound chunks, walked as the reader walks them; none for other data.
    std::vector<size_t> aiffChunksToHide(const void* iData, size_t iSize);

    // The offsets of the ids of every chunk of a RIFF or RF64 WAVE file other than its format and
    // data chunks, walked as the reader walks them; none for other data. A chunk of no bytes is
    // left as it is: the reader ends its walk at an unknown one, and a known one has nothing to read.
    std::vector<size_t> wavChunksToHide(const void* iData, size_t iSize);

    // The bytes in place, every id at those offsets read as an id no reader knows.
    class cChunkHidingInputStream : public juce::MemoryInputStream
    {
    public:
        cChunkHidingInputStream(const void* iData, size_t iSize, std::vector<size_t> iHiddenIds);
        int read(void* oBuffer, int iBytes) override;

    private:
        std::vector<size_t> fHiddenIds;
    };

    // A stream over the bytes in place, hiding what aiffChunksToHide or wavChunksToHide finds.
    std::unique_ptr<juce::InputStream> makeAudioInputStream(const void* iData, size_t iSize);
}
