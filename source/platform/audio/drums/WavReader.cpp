/*
 * Decodes RIFF/WAVE bytes in two stages. Construction walks the chunks once and fixes the sample
 * layout, data offset and frame count; later reads turn a frame number into a byte position from
 * those fields and choose a decoding path by sample type and byte width. Reads work in bounded
 * steps through stack buffers or straight into the destination, so they allocate nothing. The byte
 * sources fill whatever they cannot deliver with zeros, which lets the parser and decoders ignore
 * short reads. At the end, a whole file can be split into per-channel buffers for a sample object.
 */
#include "WavReader.h"

#include "RawSample.h"
#include "platform/common/Exceptions.h"
#include "tavrin/archives/ResourceCatalog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
    // The buffer sizes belong together: one frame of 2048 channels at 4 bytes each fills the 8192
    // bytes exactly, so every step can hold at least one frame up to the channel limit.
    constexpr int32_t kByteBufferSize = 8192;
    constexpr int32_t kValueBufferSize = 2048;
    constexpr int32_t kMaxReadableChannels = kValueBufferSize;
    // Reaches the end of the 16-byte sub-format identifier, which starts at byte 24 of the format
    // chunk.
    constexpr int32_t kFormatBytesRead = 40;
    constexpr uint16_t kTagPcm = 1;
    constexpr uint16_t kTagFloat = 3;
    constexpr uint16_t kTagExtensible = 0xFFFE;
    // Bytes 1 to 15 of the sub-format identifier of an extensible format chunk.
    constexpr uint8_t kSubFormatTail[15] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

    uint16_t u16(const uint8_t* iBytes) { return static_cast<uint16_t>(iBytes[0] | (iBytes[1] << 8)); }
    // The bytes are joined as unsigned values because shifting a high byte into the sign bit of a
    // signed int is not portable. The result does not depend on the byte order of the machine.
    int32_t s32(const uint8_t* iBytes)
    {
        return static_cast<int32_t>(static_cast<uint32_t>(iBytes[0]) | (static_cast<uint32_t>(iBytes[1]) << 8) |
                                    (static_cast<uint32_t>(iBytes[2]) << 16) | (static_cast<uint32_t>(iBytes[3]) << 24));
    }

    [[noreturn]] void reject(const char* iMessage) { throw TeqAudioFiles::Exception(iMessage); }

    // 16-bit little-endian samples as floats in [-1, 1). A 16-bit value is exact as a float and the
    // scale is a power of two, so this gives the very floats of the product taken in double.
    void pcm16ToFloats(const uint8_t* iBytes, int32_t iCount, float* oValues)
    {
        constexpr float kScale = 1.0f / 32768.0f;
        int32_t i = 0;
#if defined(__SSE2__)
        const __m128 scale = _mm_set1_ps(kScale);
        for (; i + 8 <= iCount; i += 8)
        {
            const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iBytes + 2 * i));
            // Each word into the top half of a 32-bit lane, then shifted down with its sign.
            const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16);
            const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16);
            _mm_storeu_ps(oValues + i, _mm_mul_ps(_mm_cvtepi32_ps(low), scale));
            _mm_storeu_ps(oValues + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(high), scale));
        }
#endif
        // Finishes the up to seven samples left by the vector loop, or does all of them without
        // SSE2. Bytes 00 80 give -32768 and so -1.0; FF 7F give 32767 and so about 0.99997.
        for (; i < iCount; ++i)
            oValues[i] = static_cast<float>(static_cast<int16_t>(u16(iBytes + 2 * i))) * kScale;
    }
}

namespace TeqAudioFiles
{
    WAVReader::WAVReader(ByteReader* iSource) : fSource(iSource) { parseHeader(); }

    void WAVReader::parseHeader()
    {
        // A source shorter than 12 bytes leaves zeros here and fails the signature test below. The
        // RIFF size counts the four bytes of "WAVE", so a value under 4 cannot be valid.
        uint8_t head[12] = {};
        fSource->read(0, sizeof head, head);
        const int32_t riffSize = s32(head + 4);
        if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0 || riffSize < 4)
            reject("Invalid WAV file (not valid RIFF WAVE format)");

        // The RIFF size leaves out its own 8-byte head: a plain 44-byte header without samples
        // stores 36, and its chunks end at 44.
        const int64_t chunksEnd = static_cast<int64_t>(riffSize) + 8;
        const int64_t sourceSize = fSource->getSize();
        bool haveFormat = false, haveData = false;
        int64_t dataSize = 0;
        int64_t position = 12;
        // The two chunks may come in either order and unknown ones are skipped. The walk ends once
        // both are found, so a duplicate is rejected only if it comes before the second kind has
        // been seen.
        while (position < chunksEnd && !(haveFormat && haveData))
        {
            // A RIFF size larger than the file must not make the walk read chunk heads that are not there.
            if (sourceSize >= 0 && position + 8 > sourceSize)
                break;
            uint8_t chunkHead[8] = {};
            fSource->read(position, sizeof chunkHead, chunkHead);
            const int32_t size = s32(chunkHead + 4);
            if (size < 0)
                reject("Invalid WAV file (encountered an invalid chunk size)");
            if (std::memcmp(chunkHead, "fmt ", 4) == 0)
            {
                if (haveFormat)
                    reject("Invalid WAV file (found more than one format chunk)");
                parseFormat(position + 8, size);
                haveFormat = true;
            }
            else if (std::memcmp(chunkHead, "data", 4) == 0)
            {
                if (haveData)
                    reject("Invalid WAV file (found more than one data chunk)");
                fDataOffset = position + 8;
                dataSize = size;
                haveData = true;
            }
            // Chunks are padded to an even length and the stored size omits the pad byte: a size
            // of 5 advances by 8 + 5 + 1 = 14.
            position += 8 + static_cast<int64_t>(size) + (size & 1);
        }
        if (!haveFormat)
            reject("Invalid WAV file (missing format chunk)");
        if (!haveData)
            reject("Invalid WAV file (missing data chunk)");
        // Only the frames whose bytes are present count.
        if (sourceSize >= 0)
            dataSize = std::min(dataSize, std::max<int64_t>(0, sourceSize - fDataOffset));
        // Division drops an incomplete last frame. With data at 44 in a file of 1046 bytes and a
        // claimed size of 4000, 1002 bytes remain, giving 250 frames at block align 4. The format
        // check has already ruled out a divisor of 0.
        fNumFrames = static_cast<int32_t>(dataSize / fBlockAlign);
    }

    void WAVReader::parseFormat(int64_t iPayloadPosition, int64_t iPayloadSize)
    {
        if (iPayloadSize < 16)
            reject("Invalid WAV file (format chunk too small)");
        uint8_t format[kFormatBytesRead] = {};
        // Longer format chunks are accepted but only their first 40 bytes are looked at; the chunk
        // walk still skips the full size.
        const int32_t taken = static_cast<int32_t>(std::min<int64_t>(iPayloadSize, kFormatBytesRead));
        fSource->read(iPayloadPosition, taken, format);

        uint16_t tag = u16(format);
        fNumChannels = static_cast<int16_t>(u16(format + 2));
        fSampleRate = s32(format + 4);
        fBlockAlign = static_cast<int16_t>(u16(format + 12));
        fBitsPerSample = static_cast<int16_t>(u16(format + 14));
        // A plain 16-byte format chunk has no extension size field, so it counts as 0.
        const uint16_t extensionSize = iPayloadSize >= 18 ? u16(format + 16) : 0;

        if (fBitsPerSample < 1 || fBitsPerSample > 32)
            reject("Invalid WAV file (unsupported bit resolution)");
        // Samples occupy whole bytes: 12 bits in mono need a block align of 2, 24 bits in stereo
        // need 6. The decoders rely on this when they divide the block align by the channel count
        // to get the width.
        if (fBlockAlign != ((fBitsPerSample + 7) / 8) * fNumChannels)
            reject("Invalid WAV file (invalid block align)");
        // No channels (block align 0) would leave the frame count undefined.
        if (fNumChannels < 1)
            reject("Invalid WAV file (invalid channel count)");
        fIsFloat = 0;
        fByteSwap = 0;
        fUnsigned8Bit = 1;
        if (tag == kTagExtensible)
        {
            if (iPayloadSize < 40 || extensionSize < 22)
                reject("Invalid WAV file (format chunk too small)");
            // Byte 24 is left out of the comparison because it carries the actual format tag, 1
            // for PCM or 3 for float, taken over below.
            if (std::memcmp(format + 25, kSubFormatTail, 15) != 0)
                reject("Cannot read WAV file (unsupported waveex sub-format)");
            tag = format[24];
        }
        if (tag == kTagFloat)
        {
            // Float data must be 32 bits wide because readFloatBlock copies the words without
            // converting them.
            if (fBitsPerSample != 32)
                reject("Cannot read WAV file (unsupported float format)");
            fIsFloat = 1;
        }
        else if (tag != kTagPcm)
            reject("Cannot read WAV file (unsupported format tag)");
    }

    // Works in 64 bits because the data offset plus the frame's byte distance can pass the 32-bit
    // range in a file near 2 GB. Frame 100 of 16-bit stereo with data at 44 lies at 44 + 100 * 4 =
    // 444.
    int64_t WAVReader::framePosition(int32_t iFrame) const
    {
        return fDataOffset + static_cast<int64_t>(iFrame) * fBlockAlign;
    }

    // Gives integers in the range of their storage width, without scaling them to a common one.
    // Callers must have checked the channel limit first, since a frame larger than the buffer
    // would make the step 0.
    void WAVReader::readIntBlock(int32_t iStartFrame, int32_t iFrameCount, int32_t* oDestination)
    {
        uint8_t bytes[kByteBufferSize];
        const int32_t width = fBlockAlign / fNumChannels;
        const int32_t framesPerStep = kByteBufferSize / fBlockAlign;
        for (int32_t done = 0; done < iFrameCount;)
        {
            const int32_t frames = std::min(framesPerStep, iFrameCount - done);
            const int32_t count = frames * fNumChannels;
            fSource->read(framePosition(iStartFrame + done), frames * fBlockAlign, bytes);
            int32_t* out = oDestination + static_cast<int64_t>(done) * fNumChannels;
            const uint8_t* in = bytes;
            switch (width)
            {
            case 1:
                // Unsigned bytes are centred on 128: 0 becomes -128, 128 becomes 0 and 255 becomes
                // 127.
                for (int32_t i = 0; i < count; ++i)
                    out[i] = fUnsigned8Bit ? static_cast<int32_t>(in[i]) - 128 : static_cast<int8_t>(in[i]);
                break;
            case 2:
                for (int32_t i = 0; i < count; ++i, in += 2)
                    out[i] = static_cast<int16_t>(u16(in));
                break;
            case 3:
                // Only the top byte is sign-extended, which carries the sign through the upper 8
                // bits: 00 00 80 becomes -8388608 and FF FF FF becomes -1.
                for (int32_t i = 0; i < count; ++i, in += 3)
                    out[i] = static_cast<int32_t>(static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
                                                  (static_cast<uint32_t>(static_cast<int8_t>(in[2])) << 16));
                break;
            default:
                for (int32_t i = 0; i < count; ++i, in += 4)
                    out[i] = s32(in);
                break;
            }
            done += frames;
        }
    }

    void WAVReader::readFloatBlock(int32_t iStartFrame, int32_t iFrameCount, float* oDestination)
    {
        // No buffer is involved here; the step caps each source read at 8192 bytes, 1024 frames in
        // stereo, and so keeps the 32-bit byte count from overflowing on long requests.
        const int32_t framesPerStep = kByteBufferSize / (4 * fNumChannels);
        for (int32_t done = 0; done < iFrameCount;)
        {
            const int32_t frames = std::min(framesPerStep, iFrameCount - done);
            // Sample words are little-endian, as the floats of this machine.
            fSource->read(framePosition(iStartFrame + done), frames * fBlockAlign,
                          oDestination + static_cast<int64_t>(done) * fNumChannels);
            done += frames;
        }
    }

    // Integer files keep their own range, while float files are scaled so that 1.0 becomes
    // 8388608, the 24-bit full scale. A caller has to consult isFloat and the bit depth to
    // interpret the values.
    void WAVReader::readInt(int32_t iStartFrame, int32_t iFrameCount, int32_t* oDestination)
    {
        if (iFrameCount <= 0)
            return;
        // A step must hold one frame; beyond this the step loops would never advance.
        if (fNumChannels > kMaxReadableChannels)
            throw Exception("Cannot read WAV file (too many channels)");
        if (!fIsFloat)
        {
            readIntBlock(iStartFrame, iFrameCount, oDestination);
            return;
        }
        float values[kValueBufferSize];
        const int32_t framesPerStep = kValueBufferSize / fNumChannels;
        for (int32_t done = 0; done < iFrameCount;)
        {
            const int32_t frames = std::min(framesPerStep, iFrameCount - done);
            readFloatBlock(iStartFrame + done, frames, values);
            int32_t* out = oDestination + static_cast<int64_t>(done) * fNumChannels;
            for (int32_t i = 0; i < frames * fNumChannels; ++i)
            {
                // Adding 0.5 before the floor rounds to nearest, with halves going up. Values
                // beyond full scale are kept until they leave the 32-bit range: 2.0 gives
                // 16777216, whereas 256.0 reaches 2^31 and is clamped.
                const double scaled = std::floor(static_cast<double>(values[i]) * 8388608.0 + 0.5);
                // NaN has to be caught first: it fails both range comparisons and would reach the
                // integer cast, whose result is then undefined.
                if (std::isnan(scaled))
                    out[i] = 0;
                else if (scaled <= -2147483648.0)
                    out[i] = std::numeric_limits<int32_t>::min();
                else if (scaled >= 2147483647.0)
                    out[i] = std::numeric_limits<int32_t>::max();
                else
                    out[i] = static_cast<int32_t>(scaled);
            }
            done += frames;
        }
    }

    // Float files are copied as they are, 16-bit files take the vectorised path, and the other
    // widths go through readIntBlock and a scale. The channel limit is checked before any of these
    // because all of them compute a step from it.
    void WAVReader::readFloat(int32_t iStartFrame, int32_t iFrameCount, float* oDestination)
    {
        if (iFrameCount <= 0)
            return;
        if (fNumChannels > kMaxReadableChannels)
            throw Exception("Cannot read WAV file (too many channels)");
        if (fIsFloat)
        {
            readFloatBlock(iStartFrame, iFrameCount, oDestination);
            return;
        }
        const int32_t width = fBlockAlign / fNumChannels;
        if (width == 2)
        {
            uint8_t bytes[kByteBufferSize];
            const int32_t framesPerStep = kByteBufferSize / fBlockAlign;
            for (int32_t done = 0; done < iFrameCount;)
            {
                const int32_t frames = std::min(framesPerStep, iFrameCount - done);
                fSource->read(framePosition(iStartFrame + done), frames * fBlockAlign, bytes);
                pcm16ToFloats(bytes, frames * fNumChannels, oDestination + static_cast<int64_t>(done) * fNumChannels);
                done += frames;
            }
            return;
        }
        int32_t values[kValueBufferSize];
        // The scale follows the storage width, not the stated bit depth: 1/128 for one byte,
        // 1/8388608 for three. The product is taken in double, where even 32-bit values are exact,
        // so rounding happens once, in the cast to float.
        const double scale = 1.0 / std::ldexp(1.0, 8 * width - 1);
        const int32_t framesPerStep = kValueBufferSize / fNumChannels;
        for (int32_t done = 0; done < iFrameCount;)
        {
            const int32_t frames = std::min(framesPerStep, iFrameCount - done);
            readIntBlock(iStartFrame + done, frames, values);
            float* out = oDestination + static_cast<int64_t>(done) * fNumChannels;
            for (int32_t i = 0; i < frames * fNumChannels; ++i)
                out[i] = static_cast<float>(static_cast<double>(values[i]) * scale);
            done += frames;
        }
    }
}

int64_t cInputStreamByteReader::read(int64_t iPosition, int32_t iSize, void* oDestination)
{
    if (iSize <= 0)
        return 0;
    uint8_t* destination = static_cast<uint8_t*>(oDestination);
    const int64_t size = fStream->getSize();
    int64_t wanted = iSize;
    // A position past the end makes the difference negative and is raised to 0, so the stream is
    // not touched. With an unknown size the full amount is requested and the stream's answer
    // decides.
    if (size >= 0)
        wanted = std::max<int64_t>(0, std::min<int64_t>(wanted, size - iPosition));
    int64_t got = 0;
    if (wanted > 0 && iPosition >= 0)
    {
        // Seeking before each read lets callers ask for positions in any order, but it also moves
        // the stream for anyone else using it.
        fStream->seek(iPosition);
        // The answer is held between 0 and the requested amount, because a negative result would
        // make the zero fill below start before the destination.
        got = std::max<int64_t>(0, std::min<int64_t>(fStream->read(wanted, destination), wanted));
    }
    // What the stream did not deliver reads as silence, never as stale buffer bytes.
    std::memset(destination + got, 0, static_cast<size_t>(iSize - got));
    return got;
}

int64_t cInputStreamByteReader::getSize() { return fStream->getSize(); }

int64_t cMemoryByteReader::read(int64_t iPosition, int32_t iSize, void* oDestination)
{
    if (iSize <= 0)
        return 0;
    uint8_t* destination = static_cast<uint8_t*>(oDestination);
    int64_t got = 0;
    // Null data or a position outside the bytes copies nothing and yields only zeros. A read of 8
    // bytes at position 96 of 100 copies 4 and zeroes 4.
    if (fData && iPosition >= 0 && iPosition < fSize)
    {
        got = std::min<int64_t>(iSize, fSize - iPosition);
        std::memcpy(destination, fData + iPosition, static_cast<size_t>(got));
    }
    std::memset(destination + got, 0, static_cast<size_t>(iSize - got));
    return got;
}

int64_t countPresentWavFrames(const void* iData, int64_t iSize)
{
    cMemoryByteReader bytes(iData, iSize);
    try
    {
        // Constructing the reader parses the header and decodes no samples. An answer of 0
        // therefore means an accepted header without one complete frame, distinct from -1.
        return TeqAudioFiles::WAVReader(&bytes).getNumFrames();
    }
    catch (const TeqAudioFiles::Exception&)
    {
        return -1;
    }
}

namespace
{
    void splitStereo(const float* iInterleaved, int32_t iFrames, float* oLeft, float* oRight)
    {
        int32_t i = 0;
#if defined(__SSE2__)
        for (; i + 4 <= iFrames; i += 4)
        {
            const __m128 first = _mm_loadu_ps(iInterleaved + 2 * i);
            const __m128 second = _mm_loadu_ps(iInterleaved + 2 * i + 4);
            // The two loads hold L0 R0 L1 R1 and L2 R2 L3 R3; this shuffle takes the even places
            // of both for the left channel, the next one the odd places for the right.
            _mm_storeu_ps(oLeft + i, _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(oRight + i, _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1)));
        }
#endif
        for (; i < iFrames; ++i)
        {
            oLeft[i] = iInterleaved[2 * i];
            oRight[i] = iInterleaved[2 * i + 1];
        }
    }
}

std::unique_ptr<cAERawSample> readWavSample(TeqAudioFiles::WAVReader& iReader)
{
    constexpr int32_t kStep = 2048;
    const int32_t frames = iReader.getNumFrames();
    const int32_t channels = iReader.getNumChannels();
    const float rate = static_cast<float>(iReader.getSampleRate());
    if (channels != 1 && channels != 2)
        THROW(xQZException("More than two channels in wav file"));
    auto left = std::make_shared<std::vector<float>>(static_cast<size_t>(frames), 0.0f);
    // A mono sample shares one buffer between both channels, so its frames are stored once and a
    // change through either pointer shows in both.
    auto right = channels == 1 ? left : std::make_shared<std::vector<float>>(static_cast<size_t>(frames), 0.0f);
    float interleaved[2 * kStep];
    for (int32_t offset = 0; offset < frames; offset += kStep)
    {
        const int32_t count = std::min(kStep, frames - offset);
        if (channels == 1)
        {
            // Mono frames are already contiguous and are decoded straight into the shared buffer,
            // with no splitting step.
            iReader.readFloat(offset, count, left->data() + offset);
            continue;
        }
        iReader.readFloat(offset, count, interleaved);
        splitStereo(interleaved, count, left->data() + offset, right->data() + offset);
    }
    return std::make_unique<cAERawSample>(rate, std::move(left), std::move(right));
}
