// The WAV reader: files of every format written by libsndfile (an independent writer) read back to
// the values written, the header errors with their exact texts, chunk layouts, container
// conversions, and sizes checked against the bytes that are present.

#include "TestSupport.h"
#include "codec/TQACMemoryStream.h"
#include "drums/WavBytes.h"
#include "platform/audio/drums/RawSample.h"
#include "platform/audio/drums/WavReader.h"
#include "platform/common/Exceptions.h"
#include "platform/common/StringUtils.h"
#include "tavrin/archives/ResourceCatalog.h"

#include <sndfile.h>

#include <cmath>
#include <limits>
#include <random>

using namespace DrumsTest;

namespace
{
    // Integer samples as libsndfile takes them (32-bit, left-justified): extremes, the zero of the
    // 8-bit offset, 2^30 (0.5 at 32 bits), then a pseudo-random walk.
    int32_t sampleValue(int32_t iFrame, int iChannel)
    {
        static const int32_t kFixed[] = {0, 1 << 30, std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::max(), -(1 << 30), 0x12345678};
        // Two indices per frame, whatever the channel count: a stereo file meets all six fixed
        // values in frames 0 to 2, a mono file only those at 0, 2 and 4 (zero, the minimum and
        // -2^30).
        const int32_t index = iFrame * 2 + iChannel;
        if (index < 6)
            return kFixed[index];
        // The mixing is done in unsigned arithmetic, where overflow wraps by definition; in
        // int32_t it would be undefined.
        uint32_t state = static_cast<uint32_t>(index) * 2654435761u;
        state ^= state >> 13;
        state *= 0x5bd1e995u;
        return static_cast<int32_t>(state ^ (state >> 15));
    }

    // The float counterpart of sampleValue, with the same indexing. The fixed values go beyond
    // full scale on purpose, to show that float data passes unclipped while its integer form is
    // clamped.
    float floatValue(int32_t iFrame, int iChannel)
    {
        static const float kFixed[] = {0.0f, 0.5f, 1.5f, -2.0f, 300.0f, -1.0e-30f};
        const int32_t index = iFrame * 2 + iChannel;
        if (index < 6)
            return kFixed[index];
        // From index 6 on the values stay within 0.9 of zero, so only the fixed ones can leave the
        // normal range.
        return std::sin(0.01f * static_cast<float>(index)) * 0.9f;
    }

    struct cWrittenFormat
    {
        const char* fLabel;
        int fFormat;
        int fChannels;
        int fRate;
        // Zero also selects the float writer in writeWithLibsndfile and the float expectations in
        // the test, where the file then counts as 32-bit.
        int fContainerBytes;  // 0 for float
        bool fExtensible;
    };

    // Writes iFrames frames of the generated values to a new temporary file and returns its path.
    // The generators are pure functions of frame and channel, so the test can compute the same
    // values again instead of keeping them.
    std::string writeWithLibsndfile(const cWrittenFormat& iFormat, int32_t iFrames)
    {
        const std::string path = QVR::Test::makeTempDir() + "/" + iFormat.fLabel + ".wav";
        SF_INFO info{};
        info.samplerate = iFormat.fRate;
        info.channels = iFormat.fChannels;
        info.format = iFormat.fFormat;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!file)
            ADD_FAILURE() << "libsndfile cannot write " << iFormat.fLabel << ": " << sf_strerror(nullptr);
        // ADD_FAILURE does not leave the function, and the ASSERT macros cannot be used where a
        // value is returned, so the null handle needs its own return.
        if (!file)
            return path;
        if (iFormat.fContainerBytes == 0)
        {
            std::vector<float> values;
            for (int32_t f = 0; f < iFrames; ++f)
                for (int c = 0; c < iFormat.fChannels; ++c)
                    values.push_back(floatValue(f, c));
            EXPECT_EQ(sf_writef_float(file, values.data(), iFrames), iFrames);
        }
        else
        {
            // libsndfile takes full-range 32-bit integers for each PCM width and keeps the top
            // bits, which is what containerValue models with its shift.
            std::vector<int> values;
            for (int32_t f = 0; f < iFrames; ++f)
                for (int c = 0; c < iFormat.fChannels; ++c)
                    values.push_back(sampleValue(f, c));
            EXPECT_EQ(sf_writef_int(file, values.data(), iFrames), iFrames);
        }
        // Closing completes the file, header sizes included, so it must come before the path is
        // handed out for reading.
        sf_close(file);
        return path;
    }

    // What the container holds of a written integer, and the float the reader makes of it.
    int32_t containerValue(int32_t iWritten, int iBytes) { return iWritten >> (32 - 8 * iBytes); }
    float scaledValue(int32_t iContainer, int iBytes)
    {
        // Full scale is 2^(bits - 1): 16384 in 2 bytes gives 16384 / 32768 = 0.5. The quotient is
        // exact in double, so a 32-bit value is rounded just once, in the cast to float.
        return static_cast<float>(static_cast<double>(iContainer) / std::ldexp(1.0, 8 * iBytes - 1));
    }

    // Gives the text of the reader's exception, or a marker that matches no expected message, so a
    // file wrongly accepted fails its comparison and shows why. Exceptions of other types pass
    // through and fail the test.
    std::string headerError(const tBytes& iBytes)
    {
        cMemoryBytes source(iBytes);
        try
        {
            TeqAudioFiles::WAVReader reader(&source);
        }
        catch (const TeqAudioFiles::Exception& e)
        {
            return e.what();
        }
        return "(accepted)";
    }

    // Sample values as little-endian bytes: -200 is 0xFF38 and becomes 38 FF.
    tBytes pcm16(std::initializer_list<int16_t> iValues)
    {
        tBytes bytes;
        for (int16_t v : iValues)
            put16(bytes, static_cast<uint16_t>(v));
        return bytes;
    }
}

// Each file is read three ways: as floats, as integers and through readWavSample. The first two
// are compared with values computed again from the generators, and the raw sample is then compared
// with the floats.
TEST(WavReader, ReadsFilesOfEveryFormatAsWritten)
{
    const cWrittenFormat formats[] = {
        {"u8-mono", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 22050, 1, false},
        {"u8-stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2, 44100, 1, false},
        {"s16-mono", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 2, false},
        {"s16-stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, 2, false},
        {"s24-mono", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 96000, 3, false},
        {"s24-stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 44100, 3, false},
        {"s32-mono", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1, 44100, 4, false},
        {"s32-stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2, 88200, 4, false},
        {"float-mono", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, 0, false},
        {"float-stereo", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, 0, false},
        {"ext-s16-stereo", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, 44100, 2, true},
        {"ext-s24-mono", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 1, 48000, 3, true},
        {"ext-float-stereo", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 2, 44100, 0, true},
    };
    // More than one read step of the reader (2048 values) and of readWavSample (2048 frames).
    constexpr int32_t kFrames = 5001;
    // At 5001 frames a mono file takes two full steps of 2048 values and a rest of 905; a stereo
    // file takes four and a rest of 1810.
    for (const cWrittenFormat& format : formats)
    {
        SCOPED_TRACE(format.fLabel);
        const std::string path = writeWithLibsndfile(format, kFrames);
        const std::string bytes = QVR::Test::readWholeFile(path);
        if (format.fExtensible)
        {
            // With the format chunk first, its tag sits at offset 20: 12 bytes of RIFF head and 8
            // of chunk head. The casts matter because a signed char of 0xFE would extend its sign
            // into the upper bits.
            ASSERT_EQ(static_cast<uint8_t>(bytes[20]) | (static_cast<uint8_t>(bytes[21]) << 8), 0xFFFE)
                << "the writer made no extensible format chunk";
        }
        auto stream = openFileResource(utf8ToWide(path));
        // The source gets a bare pointer and the reader one to the source, so stream, source and
        // reader are declared in that order and destroyed in reverse.
        cInputStreamByteReader source(stream.get());
        TeqAudioFiles::WAVReader reader(&source);
        const bool isFloat = format.fContainerBytes == 0;
        EXPECT_EQ(reader.getNumFrames(), kFrames);
        EXPECT_EQ(reader.getNumChannels(), format.fChannels);
        EXPECT_EQ(reader.getSampleRate(), format.fRate);
        EXPECT_EQ(reader.isFloat(), isFloat);
        EXPECT_EQ(reader.getBitsPerSample(), isFloat ? 32 : 8 * format.fContainerBytes);

        const size_t values = static_cast<size_t>(kFrames) * format.fChannels;
        // No generated float equals -99, so an element the reader leaves unwritten shows up as a
        // mismatch.
        std::vector<float> floats(values, -99.0f);
        std::vector<int32_t> ints(values, -99);
        reader.readFloat(0, kFrames, floats.data());
        reader.readInt(0, kFrames, ints.data());
        int mismatches = 0;
        // The limit keeps a broken format from flooding the log. It is tested once per frame, so a
        // stereo file can report six mismatches.
        for (int32_t f = 0; f < kFrames && mismatches < 5; ++f)
            for (int c = 0; c < format.fChannels; ++c)
            {
                const size_t i = static_cast<size_t>(f) * format.fChannels + c;
                float wantFloat;
                int32_t wantInt;
                if (isFloat)
                {
                    wantFloat = floatValue(f, c);
                    // Float data becomes integers at 24-bit scale, rounded to the nearest with
                    // halves going up: 0.5 * 8388608 gives 4194304, and -1.0e-30 gives 0.
                    const double scaled = std::floor(static_cast<double>(wantFloat) * 8388608.0 + 0.5);
                    // 300.0 scales to 2516582400, beyond int32_t, and must be clamped before the
                    // cast, which would otherwise be undefined. The lowest value, -2.0, gives
                    // -16777216 and needs no lower clamp.
                    wantInt = scaled >= 2147483647.0 ? std::numeric_limits<int32_t>::max()
                                                     : static_cast<int32_t>(scaled);
                }
                else
                {
                    wantInt = containerValue(sampleValue(f, c), format.fContainerBytes);
                    wantFloat = scaledValue(wantInt, format.fContainerBytes);
                }
                // Exact comparison is intended: both sides come from the same exact scaling, so a
                // tolerance would only hide a wrong scale or rounding.
                if (floats[i] != wantFloat || ints[i] != wantInt)
                {
                    ++mismatches;
                    ADD_FAILURE() << "frame " << f << " channel " << c << ": " << floats[i] << " / " << ints[i]
                                  << ", written " << wantFloat << " / " << wantInt;
                }
            }

        // A part from the middle, across a step boundary.
        std::vector<float> part(static_cast<size_t>(3000) * format.fChannels);
        reader.readFloat(1000, 3000, part.data());
        // Frame 1000 starts at value 1000 * channels of the whole read. Equality shows that a
        // read's result does not depend on where it starts or how it is split into steps.
        EXPECT_TRUE(std::equal(part.begin(), part.end(), floats.begin() + 1000 * format.fChannels));

        const std::unique_ptr<cAERawSample> sample = readWavSample(reader);
        ASSERT_EQ(sample->GetNumFrames(), kFrames);
        EXPECT_EQ(sample->GetSampleRate(), static_cast<float>(format.fRate));
        EXPECT_EQ(sample->IsMono(), format.fChannels == 1);
        // The pointers are compared, not the contents: one vector for mono, two for stereo.
        EXPECT_EQ(sample->getLeft() == sample->getRight(), format.fChannels == 1) << "mono shares one vector";
        // The first two frames, the frames on both sides of the 2048-frame steps at 2048 and 4096,
        // and the last one.
        for (int32_t f : {0, 1, 2047, 2048, 4095, 4096, kFrames - 1})
        {
            EXPECT_EQ((*sample->getLeft())[static_cast<size_t>(f)], floats[static_cast<size_t>(f) * format.fChannels]);
            // The right channel is the last of the frame: offset 0 for mono, the same value as the
            // left, and offset 1 for stereo.
            EXPECT_EQ((*sample->getRight())[static_cast<size_t>(f)],
                      floats[static_cast<size_t>(f) * format.fChannels + format.fChannels - 1]);
        }
    }
}

// Most cases spoil one property of a file that would otherwise be valid, so the message tells
// which check rejected it. The texts are compared whole; changing a message in the reader means
// changing it here.
TEST(WavReader, HeaderErrors)
{
    const tBytes data = dataChunk(pcm16({1, 2}));
    cFormat pcm;
    cFormat ext;
    ext.fTag = 0xFFFE;
    // Takes the format by value, so a case changes its own copy and leaves pcm and ext intact for
    // the next ones.
    auto with = [](cFormat iFormat, auto iChange) {
        iChange(iFormat);
        return iFormat;
    };
    struct cCase
    {
        const char* fWhat;
        tBytes fBytes;
        std::string fMessage;
    };
    // Sizes need care: 0x80000000u reaches riff as a positive 64-bit number and is written as
    // given, not replaced by the computed size. RIFF size 4 covers just "WAVE", so the chunks
    // behind it are out of reach. With no channels the computed block align is 0 as well, which
    // leaves the channel count as the fault reported.
    const std::vector<cCase> cases = {
        {"not RIFF", [] { tBytes b = riff({}); b[0] = 'X'; return b; }(),
         "Invalid WAV file (not valid RIFF WAVE format)"},
        {"not WAVE", [] { tBytes b = riff({}); b[8] = 'X'; return b; }(),
         "Invalid WAV file (not valid RIFF WAVE format)"},
        {"RIFF size 0", riff({}, 0), "Invalid WAV file (not valid RIFF WAVE format)"},
        {"RIFF size 3", riff({fmtChunk(pcm), data}, 3), "Invalid WAV file (not valid RIFF WAVE format)"},
        {"negative RIFF size", riff({fmtChunk(pcm), data}, 0x80000000u), "Invalid WAV file (not valid RIFF WAVE format)"},
        {"shorter than a head", tBytes{'R', 'I', 'F', 'F'}, "Invalid WAV file (not valid RIFF WAVE format)"},
        {"RIFF size 4", riff({fmtChunk(pcm), data}, 4), "Invalid WAV file (missing format chunk)"},
        {"no chunks", riff({}), "Invalid WAV file (missing format chunk)"},
        {"data only", riff({data}), "Invalid WAV file (missing format chunk)"},
        {"format only", riff({fmtChunk(pcm)}), "Invalid WAV file (missing data chunk)"},
        {"negative chunk size", riff({chunkWithSize("LIST", {}, -2), fmtChunk(pcm), data}),
         "Invalid WAV file (encountered an invalid chunk size)"},
        {"second format chunk", riff({fmtChunk(pcm), fmtChunk(pcm), data}),
         "Invalid WAV file (found more than one format chunk)"},
        {"second data chunk before the format", riff({data, data, fmtChunk(pcm)}),
         "Invalid WAV file (found more than one data chunk)"},
        {"format of 15 bytes", riff({fmtChunk(with(pcm, [](cFormat& f) { f.fPayloadSize = 15; })), data}),
         "Invalid WAV file (format chunk too small)"},
        {"extensible of 39 bytes", riff({fmtChunk(with(ext, [](cFormat& f) { f.fPayloadSize = 39; })), data}),
         "Invalid WAV file (format chunk too small)"},
        {"extensible extension of 21", riff({fmtChunk(with(ext, [](cFormat& f) { f.fExtensionSize = 21; })), data}),
         "Invalid WAV file (format chunk too small)"},
        {"0 bits", riff({fmtChunk(with(pcm, [](cFormat& f) { f.fBits = 0; f.fBlockAlign = 0; })), data}),
         "Invalid WAV file (unsupported bit resolution)"},
        {"33 bits", riff({fmtChunk(with(pcm, [](cFormat& f) { f.fBits = 33; })), data}),
         "Invalid WAV file (unsupported bit resolution)"},
        {"block align off by one", riff({fmtChunk(with(pcm, [](cFormat& f) { f.fBlockAlign = 3; })), data}),
         "Invalid WAV file (invalid block align)"},
        {"no channels", riff({fmtChunk(with(pcm, [](cFormat& f) { f.fChannels = 0; })), data}),
         "Invalid WAV file (invalid channel count)"},
        {"bad sub-format identifier", riff({fmtChunk(with(ext, [](cFormat& f) { f.fBadGuid = true; })), data}),
         "Cannot read WAV file (unsupported waveex sub-format)"},
        {"float of 16 bits", riff({fmtChunk(with(pcm, [](cFormat& f) { f.fTag = 3; })), data}),
         "Cannot read WAV file (unsupported float format)"},
        {"extensible float of 24 bits",
         riff({fmtChunk(with(ext, [](cFormat& f) { f.fSubFormat = 3; f.fBits = 24; })), data}),
         "Cannot read WAV file (unsupported float format)"},
        {"A-law tag", riff({fmtChunk(with(pcm, [](cFormat& f) { f.fTag = 6; f.fBits = 8; })), data}),
         "Cannot read WAV file (unsupported format tag)"},
        {"extensible of sub-format 2", riff({fmtChunk(with(ext, [](cFormat& f) { f.fSubFormat = 2; })), data}),
         "Cannot read WAV file (unsupported format tag)"},
        // The chunk walk ends at the bytes present, not at a RIFF size far beyond them.
        {"RIFF size beyond the file", riff({fmtChunk(pcm)}, 0x7FFFFFF0),
         "Invalid WAV file (missing data chunk)"},
    };
    // EXPECT rather than ASSERT, so one wrong message does not hide the remaining cases.
    for (const cCase& c : cases)
        EXPECT_EQ(headerError(c.fBytes), c.fMessage) << c.fWhat;
}

// The counterpart of HeaderErrors: unusual layouts that must still give the same three samples, or
// none for the empty data chunk.
TEST(WavReader, ChunkLayoutsThatAreAccepted)
{
    cFormat pcm;
    const tBytes samples = pcm16({100, -200, 300});
    struct cCase
    {
        const char* fWhat;
        tBytes fBytes;
        int32_t fFrames;
    };
    // A repeated chunk is an error only while the other kind is still to be found; once both are
    // there, what follows is ignored. So the extra data chunk of one sample must leave the count
    // at 3. The 5-byte junk chunk takes 6 bytes, and skipping only 5 would misplace the next head.
    const std::vector<cCase> cases = {
        {"format after data", riff({dataChunk(samples), fmtChunk(pcm)}), 3},
        {"odd chunk and its pad byte", riff({chunk("junk", tBytes(5, 0xAB)), fmtChunk(pcm), dataChunk(samples)}), 3},
        {"second data chunk behind both", riff({fmtChunk(pcm), dataChunk(samples), dataChunk(pcm16({1}))}), 3},
        {"second format chunk behind both", riff({dataChunk(samples), fmtChunk(pcm), fmtChunk(pcm)}), 3},
        {"format of 18 bytes", riff({chunk("fmt ", [&] { tBytes f = formatPayload(pcm); f.resize(18, 0); return f; }()),
                                     dataChunk(samples)}), 3},
        {"empty data chunk", riff({fmtChunk(pcm), dataChunk({})}), 0},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.fWhat);
        cMemoryBytes source(c.fBytes);
        TeqAudioFiles::WAVReader reader(&source);
        ASSERT_EQ(reader.getNumFrames(), c.fFrames);
        std::vector<int32_t> values(static_cast<size_t>(c.fFrames));
        // For the empty data chunk this asks for zero frames, with a pointer that may be null
        // because the vector is empty.
        reader.readInt(0, c.fFrames, values.data());
        if (c.fFrames == 3)
        {
            EXPECT_EQ(values, (std::vector<int32_t>{100, -200, 300}));
        }
        // Zero frames must also pass through readWavSample and give an empty sample, not an
        // exception.
        const std::unique_ptr<cAERawSample> sample = readWavSample(reader);
        EXPECT_EQ(sample->GetNumFrames(), c.fFrames);
    }
}

// The scale follows the bytes a sample occupies, not the bits the header declares: 12 bits are
// read as 16 and 20 bits as 24.
TEST(WavReader, ContainerWidthsDecideTheScale)
{
    struct cCase
    {
        const char* fWhat;
        uint16_t fBits;
        tBytes fSample;
        int32_t fInt;
        float fFloat;
    };
    // Bytes are little-endian. 00 40 is 0x4000 = 16384, and over 32768 that is 0.5. 00 00 C0 is
    // 0xC00000, which with its sign is -4194304, and over 8388608 that is -0.5. 8-bit data is
    // unsigned with 128 as zero, so 0x00 is -128.
    const std::vector<cCase> cases = {
        {"8-bit 0x80 is zero", 8, {0x80}, 0, 0.0f},
        {"8-bit 0x00 is -1", 8, {0x00}, -128, -1.0f},
        {"8-bit 0xFF", 8, {0xFF}, 127, 127.0f / 128.0f},
        {"12 bits in 2 bytes as 16", 12, {0x00, 0x40}, 16384, 0.5f},
        {"16-bit most negative", 16, {0x00, 0x80}, -32768, -1.0f},
        {"20 bits in 3 bytes as 24", 20, {0x00, 0x00, 0xC0}, -4194304, -0.5f},
        {"24-bit sign from the third byte", 24, {0xFF, 0xFF, 0xFF}, -1, -1.0f / 8388608.0f},
        {"32-bit 2^30 is 0.5", 32, {0x00, 0x00, 0x00, 0x40}, 1 << 30, 0.5f},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.fWhat);
        cFormat format;
        format.fBits = c.fBits;
        cMemoryBytes source(riff({fmtChunk(format), dataChunk(c.fSample)}));
        TeqAudioFiles::WAVReader reader(&source);
        // The 1- and 3-byte samples are followed by a pad byte that the chunk size does not count;
        // it must not turn into part of a frame.
        ASSERT_EQ(reader.getNumFrames(), 1);
        int32_t value = 0;
        float scaled = 0.0f;
        reader.readInt(0, 1, &value);
        reader.readFloat(0, 1, &scaled);
        EXPECT_EQ(value, c.fInt);
        EXPECT_EQ(scaled, c.fFloat);
    }
}

// Integers from float data use the 24-bit scale of 2^23, so 0.25 becomes 2097152. Reading the same
// data as floats must leave it untouched.
TEST(WavReader, FloatDataToIntegersRoundsAndClamps)
{
    cFormat format;
    format.fTag = 3;
    format.fBits = 32;
    tBytes payload;
    // Two ordinary values, one beyond each int32_t limit once scaled, a NaN, and 2^-24, which
    // scales to exactly 0.5 and so shows which way a half is rounded.
    const float values[] = {0.25f, -0.5f, 1.0e6f, -1.0e6f, std::nanf(""), 1.0f / 16777216.0f};
    for (float v : values)
    {
        uint32_t bits;
        // Copying the bits keeps the NaN and avoids reading a float through an integer pointer;
        // put32 then fixes the byte order whatever the host's is.
        std::memcpy(&bits, &v, 4);
        put32(payload, bits);
    }
    cMemoryBytes source(riff({fmtChunk(format), dataChunk(payload)}));
    TeqAudioFiles::WAVReader reader(&source);
    std::vector<int32_t> ints(6);
    reader.readInt(0, 6, ints.data());
    // 1.0e6 scales to about 8.4e12 and stops at the int32_t limits on either side, NaN becomes 0,
    // and the half rounds up to 1.
    EXPECT_EQ(ints, (std::vector<int32_t>{2097152, -4194304, std::numeric_limits<int32_t>::max(),
                                          std::numeric_limits<int32_t>::min(), 0, 1}));
    std::vector<float> floats(6);
    reader.readFloat(0, 6, floats.data());
    EXPECT_EQ(floats[2], 1.0e6f) << "float data is not clipped";
    EXPECT_TRUE(std::isnan(floats[4])) << "nor cleaned";
}

// Sizes in a header are only claims. With a source that knows its size, the frame count must come
// from the bytes present, and the chunk walk must end where they do.
TEST(WavReader, SizesAreCheckedAgainstTheBytesPresent)
{
    cFormat stereo;
    stereo.fChannels = 2;
    // The data chunk claims a million frames; 3 whole frames and half of one are there.
    tBytes truncatedData = chunk("data", {}, 4000000);
    // Seven values are 14 bytes; at 4 bytes per stereo frame that is 3 frames and 2 bytes over.
    // They are appended behind a chunk made with an empty payload, so its size field keeps the
    // claim of 4000000.
    const tBytes present = pcm16({1, -1, 2, -2, 3, -3, 4});
    truncatedData.insert(truncatedData.end(), present.begin(), present.end());
    const tBytes bytes = riff({fmtChunk(stereo), truncatedData});
    {
        cMemoryBytes source(bytes);
        TeqAudioFiles::WAVReader reader(&source);
        EXPECT_EQ(reader.getNumFrames(), 3);
        const std::unique_ptr<cAERawSample> sample = readWavSample(reader);
        // The seventh value, 4, belongs to the incomplete frame and must appear in neither
        // channel.
        EXPECT_EQ(*sample->getLeft(), (std::vector<float>{1 / 32768.0f, 2 / 32768.0f, 3 / 32768.0f}));
        EXPECT_EQ(*sample->getRight(), (std::vector<float>{-1 / 32768.0f, -2 / 32768.0f, -3 / 32768.0f}));
    }
    {
        // A source that does not know its size keeps the size the file claims (its reads give zeros).
        cMemoryBytes source(bytes, false);
        TeqAudioFiles::WAVReader reader(&source);
        // 4000000 bytes at 4 per frame: with getSize returning -1 there is nothing to cut the
        // claim down to.
        EXPECT_EQ(reader.getNumFrames(), 1000000);
    }
    {
        // A RIFF size far beyond the file: the walk stops at the end of the bytes.
        cMemoryBytes source(riff({fmtChunk(stereo), chunk("junk", tBytes(4, 0))}, 0x7FFFFFF0));
        // No data chunk exists, so the constructor has to throw; the point is how soon it does.
        EXPECT_THROW(TeqAudioFiles::WAVReader reader(&source), TeqAudioFiles::Exception);
        // Reads past the end give zeros, which look like chunk heads of size 0. A walk that
        // believed the RIFF size would step over them 8 bytes at a time, about 268 million reads.
        EXPECT_LT(source.fReads, 10);
    }
}

// The source returns the bytes delivered and clears the rest of the buffer. The buffer is filled
// with 0xEE before each read, so a byte left untouched cannot pass for a cleared one.
TEST(WavReader, StreamReadsZeroFillWhatTheStreamDoesNotDeliver)
{
    TQACTest::cMemoryStream stream(tBytes{1, 2, 3, 4, 5, 6, 7, 8});
    cInputStreamByteReader source(&stream);
    uint8_t buffer[6];
    std::memset(buffer, 0xEE, sizeof buffer);
    // From position 5 of 8 only the bytes 6, 7 and 8 remain, so 3 are returned and the last 3
    // places are zeros.
    EXPECT_EQ(source.read(5, 6, buffer), 3);
    EXPECT_EQ(tBytes(buffer, buffer + 6), (tBytes{6, 7, 8, 0, 0, 0})) << "no stale bytes past the end";
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(source.read(100, 4, buffer), 0);
    EXPECT_EQ(tBytes(buffer, buffer + 4), (tBytes{0, 0, 0, 0}));
    // From here on the stream delivers less than asked for although more bytes exist; the source
    // must report the 2 it got.
    stream.limitReads(2);
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(source.read(0, 4, buffer), 2);
    EXPECT_EQ(tBytes(buffer, buffer + 4), (tBytes{1, 2, 0, 0})) << "a short read leaves zeros, not stale bytes";
    // The size is still that of the whole stream, neither moved by the earlier reads nor reduced
    // by the limit.
    EXPECT_EQ(source.getSize(), 8);
}

// The reader itself accepts three channels; the refusal belongs to readWavSample, which has only a
// left and a right to fill.
TEST(WavReader, RawSamplesTakeOneOrTwoChannels)
{
    cFormat three;
    three.fChannels = 3;
    cMemoryBytes source(riff({fmtChunk(three), dataChunk(pcm16({1, 2, 3}))}));
    TeqAudioFiles::WAVReader reader(&source);
    EXPECT_EQ(reader.getNumChannels(), 3);
    try
    {
        readWavSample(reader);
        // Without this line a conversion that does not throw would let the test pass. The try
        // block is used instead of EXPECT_THROW so that the text can be compared too.
        ADD_FAILURE() << "three channels accepted";
    }
    catch (const xQZException& e)
    {
        EXPECT_STREQ(e.what(), "More than two channels in wav file");
    }
}

// 16-bit samples become floats without the integer staging and the double product; the floats must
// be the very ones of that product, for random data at every length, start and channel count.
TEST(WavReader, SixteenBitFloatsMatchTheDoubleProductOnRandomData)
{
    std::mt19937 random(20261216);
    // The generator runs on across the three channel counts, so each gets different data while the
    // whole run stays repeatable.
    for (uint16_t channels : {1, 2, 3})
    {
        SCOPED_TRACE(channels);
        constexpr int32_t kFrames = 9001;  // several read steps and a ragged end
        std::vector<int16_t> values(static_cast<size_t>(kFrames) * channels);
        for (int16_t& value : values)
            value = static_cast<int16_t>(random());
        // The extremes are set by hand because random data may miss them: -32768 must give exactly
        // -1.0, and 32767 a value just below 1.
        values[0] = std::numeric_limits<int16_t>::min();
        values[1] = std::numeric_limits<int16_t>::max();
        tBytes data;
        for (int16_t value : values)
            put16(data, static_cast<uint16_t>(value));
        cFormat format;
        format.fChannels = channels;
        cMemoryBytes source(riff({fmtChunk(format), dataChunk(data)}));
        TeqAudioFiles::WAVReader reader(&source);
        auto expected = [&](size_t iIndex) {
            // A 16-bit integer times 2^-15 fits a float without rounding, so exact equality is a
            // fair demand on any other way of computing it.
            return static_cast<float>(static_cast<double>(values[iIndex]) * (1.0 / 32768.0));
        };
        for (int round = 0; round < 40; ++round)
        {
            const int32_t start = static_cast<int32_t>(random() % kFrames);
            // The + 1 lets the count run from 0 up to the last frame: from start 9000 it is 0 or
            // 1, and start + count never exceeds 9001.
            const int32_t count = static_cast<int32_t>(random() % (kFrames - start + 1));
            // One extra element behind the requested values serves as a guard. The loop below
            // stops before it, and it must still hold -99 after the read.
            std::vector<float> floats(static_cast<size_t>(count) * channels + 1, -99.0f);
            reader.readFloat(start, count, floats.data());
            for (size_t i = 0; i + 1 < floats.size(); ++i)
                ASSERT_EQ(floats[i], expected(static_cast<size_t>(start) * channels + i))
                    << "start " << start << " value " << i;
            EXPECT_EQ(floats.back(), -99.0f) << "written past the count";
        }
        // readWavSample throws for three channels, so only readFloat is tested with them.
        if (channels > 2)
            continue;
        const std::unique_ptr<cAERawSample> sample = readWavSample(reader);
        ASSERT_EQ(sample->GetNumFrames(), kFrames);
        for (int32_t f = 0; f < kFrames; ++f)
        {
            // The raw sample is checked at each frame, not just around the steps, since it splits
            // the interleaved data itself.
            ASSERT_EQ((*sample->getLeft())[static_cast<size_t>(f)], expected(static_cast<size_t>(f) * channels)) << f;
            ASSERT_EQ((*sample->getRight())[static_cast<size_t>(f)],
                      expected(static_cast<size_t>(f) * channels + channels - 1))
                << f;
        }
    }
}
