/*
 * Builds a WAV reader over arbitrary bytes and traps when its results contradict those bytes. A
 * rejection by the reader's own exception type returns false. After acceptance the claimed frames
 * must fit the input; then sample reads and the conversion to a raw sample run against a source
 * that counts requests past its end.
 */
#include "WavReaderFuzzBody.h"

#include "drums/WavBytes.h"
#include "platform/audio/drums/RawSample.h"
#include "platform/audio/drums/WavReader.h"
#include "platform/common/Exceptions.h"

#include <vector>

namespace DrumsTest
{
    namespace
    {
        // Counts the bytes asked for beyond the end of the source.
        class cCheckedBytes : public cMemoryBytes
        {
        public:
            using cMemoryBytes::cMemoryBytes;
            int64_t read(int64_t iPosition, int32_t iSize, void* oDestination) override
            {
                // A negative position or size is a defect even while the header is parsed, so it
                // traps at once.
                if (iSize < 0 || iPosition < 0)
                    __builtin_trap();
                if (iPosition + iSize > static_cast<int64_t>(fBytes.size()))
                    ++fBeyondEnd;
                return cMemoryBytes::read(iPosition, iSize, oDestination);
            }
            int fBeyondEnd = 0;
        };
    }

    bool exerciseWavBytes(const uint8_t* iData, size_t iSize)
    {
        cCheckedBytes source(tBytes(iData, iData + iSize));
        std::unique_ptr<TeqAudioFiles::WAVReader> reader;
        try
        {
            reader = std::make_unique<TeqAudioFiles::WAVReader>(&source);
        }
        catch (const TeqAudioFiles::Exception&)
        {
            return false;
        }
        const int32_t frames = reader->getNumFrames();
        const int32_t channels = reader->getNumChannels();
        if (frames < 0 || channels < 1 || reader->getBlockAlign() < 1)
            __builtin_trap();
        // Every frame counted lies inside the bytes present.
        if (reader->getDataOffset() + static_cast<int64_t>(frames) * reader->getBlockAlign() >
            static_cast<int64_t>(iSize))
            __builtin_trap();
        // Requests past the end during header parsing are forgiven; the sample reads below must
        // make none.
        source.fBeyondEnd = 0;
        // The cap keeps each buffer to 2048 * 4 = 8192 values.
        if (channels <= 2048 && frames > 0)
        {
            std::vector<float> floats(static_cast<size_t>(channels) * 4);
            std::vector<int32_t> ints(static_cast<size_t>(channels) * 4);
            const int32_t count = std::min(frames, 4);
            // The last frames lie nearest the end of the data, where an overrun would show.
            reader->readFloat(frames - count, count, floats.data());
            reader->readInt(0, count, ints.data());
        }
        try
        {
            const std::unique_ptr<cAERawSample> sample = readWavSample(*reader);
            if (sample->GetNumFrames() != frames || (channels == 1) != sample->IsMono())
                __builtin_trap();
        }
        catch (const xQZException&)
        {
            // Only three or more channels may be refused here.
            if (channels == 1 || channels == 2)
                __builtin_trap();
        }
        if (source.fBeyondEnd != 0)
            __builtin_trap();
        return true;
    }
}
