// Decoded audio samples: sanitising, channel layout, ranges, WAV bytes, and audio files of the
// formats JUCE reads here (WAV, FLAC, Ogg Vorbis, AIFF) decoded from memory.

#include "LimitedChild.h"
#include "MediaTestFiles.h"

#include "platform/audio/drums/WavReader.h"
#include "platform/common/LogUtils.h"
#include "tavrin/audiosample/AudioSample.h"
#include "tavrin/audiosample/DecodedLength.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>
#include <utility>

using QVR::cAudioSample;
using QVR::cAudioSampleInfo;
using namespace QVR::Test;

namespace
{
    // What this thread allocates through operator new while a cWatchedAllocations lives: the
    // blocks of 64 KiB and more summed, and any block above the limit refused as the system
    // would refuse it, so a decode that asks for gigabytes fails here instead of filling memory.
    struct cAllocationWatch
    {
        bool fOn;
        size_t fLimit;
        size_t fLargeTotal;
        size_t fCount;
    };
    thread_local cAllocationWatch gAllocationWatch = {false, 0, 0, 0};
    constexpr size_t kLargeAllocation = 64 * 1024;

    struct cWatchedAllocations
    {
        explicit cWatchedAllocations(size_t iLimit) { gAllocationWatch = {true, iLimit, 0, 0}; }
        ~cWatchedAllocations() { gAllocationWatch.fOn = false; }
        size_t largeTotal() const { return gAllocationWatch.fLargeTotal; }
        size_t count() const { return gAllocationWatch.fCount; }
    };
}

void* operator new(std::size_t iSize)
{
    if (gAllocationWatch.fOn)
    {
        if (iSize > gAllocationWatch.fLimit)
            throw std::bad_alloc();
        if (iSize >= kLargeAllocation)
            gAllocationWatch.fLargeTotal += iSize;
        ++gAllocationWatch.fCount;
    }
    if (void* block = std::malloc(iSize != 0 ? iSize : 1))
        return block;
    throw std::bad_alloc();
}

// The replaced operator new takes its blocks from malloc: free is their delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* iBlock) noexcept { std::free(iBlock); }
void operator delete(void* iBlock, std::size_t) noexcept { std::free(iBlock); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace
{
    std::mutex gLinesMutex;
    std::vector<std::string> gLines;

    void collectLine(const char* iLine, void*)
    {
        std::lock_guard<std::mutex> hold(gLinesMutex);
        gLines.emplace_back(iLine);
    }

    int linesContaining(const std::string& iText)
    {
        std::lock_guard<std::mutex> hold(gLinesMutex);
        int count = 0;
        for (const std::string& line : gLines)
            count += line.find(iText) != std::string::npos ? 1 : 0;
        return count;
    }

    cAudioSample decode(const std::string& iFile) { return cAudioSample(int64_t(iFile.size()), iFile.data()); }

    // Sets the 32-bit field at that distance after the first chunk id iId.
    void setField(std::string& ioFile, const char* iId, size_t iAfter, uint32_t iValue, bool iBigEndian)
    {
        const size_t at = ioFile.find(iId, 12);
        ASSERT_NE(at, std::string::npos) << iId;
        for (size_t i = 0; i < 4; ++i)
            ioFile[at + iAfter + i] = char(iValue >> (iBigEndian ? 24 - 8 * i : 8 * i));
    }
}

TEST(AudioSample, SanitisingReplacesWhatIsNoNormalFloatAndClamps)
{
    setLogCallback(&collectLine, nullptr);
    setInfoTraceEnabled(true);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const cAudioSample sample({0.5f, nan, 20.0f, -1e-40f, 0.0f, -inf, -17.0f, 16.0f}, 1, 44100, false);
    setInfoTraceEnabled(false);
    setLogCallback(nullptr, nullptr);
    EXPECT_EQ(sample.getPlanarSamples(0, -1), (std::vector<float>{0.5f, 0, 16, 0, 0, 0, -16, 16}));
    EXPECT_EQ(linesContaining("invalid sample data value"), 5);
}

TEST(AudioSample, ChannelLayoutMixAndRanges)
{
    const cAudioSample interleaved({1, 2, 3, 4, 5, 6}, 2, 48000, true);
    EXPECT_EQ(interleaved.getFrames(), 3);
    EXPECT_EQ(std::vector<float>(interleaved.channelBegin(0), interleaved.channelEnd(0)), (std::vector<float>{1, 3, 5}));
    EXPECT_EQ(std::vector<float>(interleaved.channelBegin(1), interleaved.channelEnd(1)), (std::vector<float>{2, 4, 6}));
    EXPECT_EQ(interleaved.getMonoSamples(0, -1), (std::vector<float>{1.5f, 3.5f, 5.5f}));
    EXPECT_EQ(interleaved.getPlanarSamples(1, 2), (std::vector<float>{3, 5, 4, 6}));
    EXPECT_TRUE(interleaved.getPlanarSamples(3, -1).empty());

    // Not interleaved: values in order, a leftover value belongs to no channel.
    const cAudioSample planar({1, 2, 3, 4, 5}, 2, 48000, false);
    EXPECT_EQ(planar.getFrames(), 2);
    EXPECT_EQ(planar.getPlanarSamples(0, -1), (std::vector<float>{1, 2, 3, 4}));

    // A mono sample mixes to its own values.
    const cAudioSample mono({1, 2, 3}, 1, 8000, false);
    EXPECT_EQ(mono.getSamples(true, 1, 2), (std::vector<float>{2, 3}));

    const cAudioSample silence(cAudioSampleInfo{0, 2, 44100});
    EXPECT_EQ(silence.channelBegin(1), silence.channelEnd(1));
    EXPECT_TRUE(silence.getPlanarSamples(0, -1).empty());

    // Copies own their values; moves keep the ranges on the same values.
    cAudioSample copy = interleaved;
    EXPECT_NE(copy.channelBegin(0), interleaved.channelBegin(0));
    EXPECT_EQ(copy.getPlanarSamples(0, -1), interleaved.getPlanarSamples(0, -1));
    const float* before = copy.channelBegin(1);
    cAudioSample moved = std::move(copy);
    EXPECT_EQ(moved.channelBegin(1), before);
}

TEST(AudioSample, BadShapesAndRangesAreRefused)
{
    EXPECT_THROW(cAudioSample({1, 2}, 0, 44100, false), std::invalid_argument);
    const cAudioSample sample({1, 2, 3, 4, 5, 6}, 2, 44100, true);
    EXPECT_THROW(sample.getPlanarSamples(-1, 1), std::out_of_range);
    EXPECT_THROW(sample.getPlanarSamples(4, -1), std::out_of_range);
    EXPECT_THROW(sample.getMonoSamples(2, 2), std::out_of_range);
    EXPECT_THROW(sample.toWavFileData(0, 4, 16), std::out_of_range);
    const cAudioSample shorter({1, 2}, 1, 44100, false);
    EXPECT_THROW(sample - shorter, std::invalid_argument);
}

TEST(AudioSample, ArithmeticAndGain)
{
    const cAudioSample a({1, 2, 3, 4}, 2, 44100, false);
    const cAudioSample b({0.5f, 0.5f, 1, 1}, 2, 44100, false);
    cAudioSample difference = a - b;
    EXPECT_EQ(difference.getPlanarSamples(0, -1), (std::vector<float>{0.5f, 1.5f, 2, 3}));
    difference += b;
    EXPECT_EQ(difference.getPlanarSamples(0, -1), a.getPlanarSamples(0, -1));

    // 37 values: two vector blocks of 16 and a tail of 5.
    cAudioSample long_(ramp(37, 0, 0.25f), 1, 44100, false);
    long_.applyGain(-2);
    const std::vector<float> values = long_.getPlanarSamples(0, -1);
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(values[i], -0.5f * float(i)) << i;
}

TEST(AudioSample, WavBytesReadBackWithinOneStep)
{
    const cAudioSample three({0.25f, -0.5f, 0.75f}, 1, 22050, false);
    const std::vector<uint8_t> partial = three.toWavFileData(1, -1, 16);
    const std::string partialFile(partial.begin(), partial.end());
    EXPECT_EQ(QVR::getAudioSampleInfoFromMemory(int64_t(partialFile.size()), partialFile.data()).frames, 2);

    const cAudioSample stereo(sine(500, 0.01, 0.9f), 1, 44100, false);
    cAudioSample pair = cAudioSample(cAudioSampleInfo{500, 2, 44100});
    pair += cAudioSample([&] {
        std::vector<float> both = stereo.getPlanarSamples(0, -1);
        const std::vector<float> second = ramp(500, -0.5f, 0.002f);
        both.insert(both.end(), second.begin(), second.end());
        return both;
    }(), 2, 44100, false);
    const std::vector<uint8_t> bytes = pair.toWavFileData(0, -1, 16);
    const cAudioSample back = decode(std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(back.getInfo().frames, 500);
    ASSERT_EQ(back.getChannels(), 2);
    EXPECT_EQ(back.getSampleRate(), 44100);
    const std::vector<float> original = pair.getPlanarSamples(0, -1);
    const std::vector<float> read = back.getPlanarSamples(0, -1);
    for (size_t i = 0; i < original.size(); ++i)
        ASSERT_NEAR(read[i], original[i], 1.0 / 32768) << i;

    // No writer for 13 bits: an empty result.
    EXPECT_TRUE(pair.toWavFileData(0, -1, 13).empty());
}

TEST(AudioSample, DecodesTheFormatsOfThisPlatform)
{
    const std::vector<float> left = sine(4000, 0.01, 0.5f);
    const std::vector<float> right = ramp(4000, -0.25f, 0.0001f);
    juce::WavAudioFormat wav;
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;
    juce::AiffAudioFormat aiff;
    struct cCase
    {
        const char* fName;
        juce::AudioFormat& fFormat;
        int fBits;
        int fQuality;
        double fTolerance;
    };
    const cCase cases[] = {
        {"wav", wav, 24, 0, 1e-6},
        {"flac", flac, 16, 0, 1.0 / 32768},
        {"aiff", aiff, 16, 0, 1.0 / 32768},
        {"ogg", ogg, 16, 8, 0.05},
    };
    for (const cCase& test : cases)
    {
        SCOPED_TRACE(test.fName);
        const std::string file = makeAudioFile(test.fFormat, {left, right}, 44100, test.fBits, test.fQuality);
        ASSERT_FALSE(file.empty());
        const cAudioSampleInfo info = QVR::getAudioSampleInfoFromMemory(int64_t(file.size()), file.data());
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.sampleRate, 44100);
        const cAudioSample sample = decode(file);
        ASSERT_EQ(sample.getFrames(), info.frames);
        ASSERT_GE(sample.getFrames(), 4000);
        double worst = 0;
        for (int i = 0; i < 4000; ++i)
        {
            worst = std::max(worst, double(std::fabs(sample.channelBegin(0)[i] - left[size_t(i)])));
            worst = std::max(worst, double(std::fabs(sample.channelBegin(1)[i] - right[size_t(i)])));
        }
        EXPECT_LE(worst, test.fTolerance);
    }
}

TEST(AudioSample, InfoOfAStereoWavAndEveryChannelOfAWiderOne)
{
    juce::WavAudioFormat wav;
    const std::string stereo = makeAudioFile(wav, {ramp(1000, 0, 0.0005f), ramp(1000, 0, -0.0005f)}, 44100, 16);
    const cAudioSampleInfo info = QVR::getAudioSampleInfoFromMemory(int64_t(stereo.size()), stereo.data());
    EXPECT_EQ(info.frames, 1000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sampleRate, 44100);

    // The third channel holds its own values, not zeros or another channel's.
    const std::string three =
        makeAudioFile(wav, {std::vector<float>(10, 0.25f), std::vector<float>(10, -0.25f), std::vector<float>(10, 0.5f)},
                      8000, 16);
    const cAudioSample wide = decode(three);
    ASSERT_EQ(wide.getChannels(), 3);
    EXPECT_EQ(std::vector<float>(wide.channelBegin(2), wide.channelEnd(2)), std::vector<float>(10, 0.5f));
    EXPECT_FLOAT_EQ(wide.getMonoSamples(0, 1).front(), 0.5f / 3.0f);
}

TEST(AudioSample, HeadersClaimingMoreFramesThanTheFileHoldsGiveOnlyThePresentFrames)
{
    // A few dozen bytes: 8 frames of 16-bit mono whose data chunk claims 2^31 - 2 bytes (2^30 - 1
    // frames, 8 GB of decoded values in two copies): the 8 frames whose bytes are there.
    juce::WavAudioFormat wav;
    const std::vector<float> values = ramp(8, -0.5f, 0.125f);
    const std::string eightFrames = makeAudioFile(wav, {values}, 44100, 16);
    ASSERT_LT(eightFrames.size(), 200u);
    std::string claims = eightFrames;
    setField(claims, "data", 4, 0x7FFFFFFEu, false);
    const cAudioSample sample = decode(claims);
    ASSERT_EQ(sample.getFrames(), 8);
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_NEAR(sample.channelBegin(0)[i], values[i], 1.0 / 32768);
    EXPECT_EQ(QVR::getAudioSampleInfoFromMemory(int64_t(claims.size()), claims.data()).frames, 8);

    // A data chunk of 2^32 - 2 bytes, a size the drum engine's reader refuses: at most the frames
    // the file's bytes could hold, its own 8 first and silence after them.
    std::string claimsMore = eightFrames;
    setField(claimsMore, "data", 4, 0xFFFFFFFEu, false);
    const cAudioSample bounded = decode(claimsMore);
    ASSERT_GE(bounded.getFrames(), 8);
    EXPECT_LE(bounded.getFrames(), int32_t(claimsMore.size() / 2));
    for (size_t i = 0; i < size_t(bounded.getFrames()); ++i)
        EXPECT_NEAR(bounded.channelBegin(0)[i], i < values.size() ? values[i] : 0.0f, 1.0 / 32768);

    // A stereo file cut short: the frames its bytes hold, as the drum engine's reader counts them.
    const std::string whole = makeAudioFile(wav, {ramp(1000, 0, 0.0005f), ramp(1000, 0, -0.0005f)}, 44100, 16);
    const std::string cut = whole.substr(0, whole.find("data", 12) + 8 + 1001);
    EXPECT_EQ(countPresentWavFrames(cut.data(), int64_t(cut.size())), 250);
    EXPECT_EQ(decode(cut).getFrames(), 250);
    EXPECT_EQ(QVR::getAudioSampleInfoFromMemory(int64_t(cut.size()), cut.data()).frames, 250);

    // An AIFF file whose frame count and sound chunk claim about 2^30 frames: at most what its
    // bytes can hold, its own frames first.
    juce::AiffAudioFormat aiff;
    std::string aiffClaims = makeAudioFile(aiff, {values}, 44100, 16);
    setField(aiffClaims, "COMM", 10, 0x7FFFFFFFu, true);
    setField(aiffClaims, "SSND", 4, 0x7FFFFFF0u, true);
    const cAudioSample fromAiff = decode(aiffClaims);
    EXPECT_GE(fromAiff.getFrames(), 8);
    EXPECT_LE(fromAiff.getFrames(), int32_t(aiffClaims.size() / 2));
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_NEAR(fromAiff.channelBegin(0)[i], values[i], 1.0 / 32768);
}

namespace
{
    // FLAC: the 36-bit total of STREAMINFO, which follows "fLaC", the block header and 14 bytes.
    void setFlacTotalFrames(std::string& ioFile, uint64_t iFrames)
    {
        ASSERT_EQ(ioFile.compare(0, 4, "fLaC"), 0);
        ioFile[21] = char((uint8_t(ioFile[21]) & 0xF0) | uint8_t(iFrames >> 32));
        for (size_t i = 0; i < 4; ++i)
            ioFile[22 + i] = char(iFrames >> (24 - 8 * i));
    }

    // Ogg: the granule position of the last page, with the page's checksum made again.
    void setOggLastGranule(std::string& ioFile, uint64_t iGranule)
    {
        const size_t page = ioFile.rfind("OggS");
        ASSERT_NE(page, std::string::npos);
        for (size_t i = 0; i < 8; ++i)
            ioFile[page + 6 + i] = char(iGranule >> (8 * i));
        const size_t segments = uint8_t(ioFile[page + 26]);
        size_t end = page + 27 + segments;
        for (size_t i = 0; i < segments; ++i)
            end += uint8_t(ioFile[page + 27 + i]);
        ASSERT_EQ(end, ioFile.size());
        for (size_t i = 0; i < 4; ++i)
            ioFile[page + 22 + i] = 0;
        uint32_t crc = 0;
        for (size_t at = page; at < end; ++at)
        {
            crc ^= uint32_t(uint8_t(ioFile[at])) << 24;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
        for (size_t i = 0; i < 4; ++i)
            ioFile[page + 22 + i] = char(crc >> (8 * i));
    }
}

namespace
{
    // An MP3 file of three 417-byte frames (MPEG-1 layer III, 128 kbit/s, 44.1 kHz, mono, no
    // checksum) whose side information is all zero, so each decodes to silence; the first holds
    // a VBR header that claims iClaimedFrames frames of 1152.
    std::string makeSilentMp3(uint32_t iClaimedFrames)
    {
        std::string frame(417, '\0');
        const unsigned char header[] = {0xFF, 0xFB, 0x90, 0xC0};
        std::memcpy(&frame[0], header, sizeof(header));
        std::string file = frame;
        // After the header and the 17 bytes of mono side information: the tag, its flags (the
        // frame count is present) and the count.
        std::memcpy(&file[21], "Xing", 4);
        const unsigned char flags[] = {0, 0, 0, 1};
        std::memcpy(&file[25], flags, sizeof(flags));
        for (size_t i = 0; i < 4; ++i)
            file[29 + i] = char(iClaimedFrames >> (24 - 8 * i));
        return file + frame + frame;
    }

    std::vector<std::vector<float>> noiseChannels(int iChannels, int iFrames)
    {
        std::vector<std::vector<float>> channels(static_cast<size_t>(iChannels),
                                                 std::vector<float>(static_cast<size_t>(iFrames)));
        uint32_t state = 1;
        for (std::vector<float>& channel : channels)
            for (float& value : channel)
            {
                state = state * 1664525u + 1013904223u;
                value = float(int32_t(state)) / 4294967296.0f;
            }
        return channels;
    }

    // Far more than any file of these tests decodes to, far less than what their headers claim.
    constexpr size_t kDecodeAllocationLimit = size_t(256) << 20;
}

TEST(AudioSample, CompressedFilesClaimingMoreFramesThanTheirDataCanHoldAreBounded)
{
    // Before, each asked for gigabytes of decoded silence (2^31 - 1 frames: 8 GiB per channel, or
    // 2^28 built frame by frame; an Ogg file of 32 channels the frames bound times 32). Now the
    // frames the data decodes to (an Ogg stream's last packet no longer cut by the lying
    // position), at most what the densest coding could put in the file's bytes.
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;
    const std::vector<float> noise = noiseChannels(1, 30000).front();
    const std::string flacFile = makeAudioFile(flac, {ramp(8, -0.5f, 0.125f)}, 44100, 16);
    const std::string flacOfEight = makeAudioFile(flac, noiseChannels(8, 40), 44100, 16);
    // Two pages of audio: the length is the last page's position less the first page's start.
    const std::string oggFile = makeAudioFile(ogg, {noise}, 44100, 16, 0);
    const std::string oggOf32 = makeAudioFile(ogg, noiseChannels(32, 300), 44100, 16, 0);
    ASSERT_LT(flacFile.size(), 200u);
    ASSERT_LT(flacOfEight.size(), 1200u);
    ASSERT_LT(oggFile.size(), 10000u);
    ASSERT_FALSE(oggOf32.empty());
    struct tCase
    {
        const char* fName;
        const char* fFormat;
        std::string fWhole;
        std::string fClaiming;
    };
    std::vector<tCase> cases = {
        {"FLAC claiming 2^31 - 1 frames", "FLAC file", flacFile, flacFile},
        {"FLAC claiming 2^28 frames", "FLAC file", flacFile, flacFile},
        {"Ogg Vorbis whose last page claims 2^31 - 1 frames", "Ogg-Vorbis file", oggFile, oggFile},
        {"FLAC of 8 channels claiming 2^31 - 1 frames", "FLAC file", flacOfEight, flacOfEight},
        {"Ogg Vorbis of 32 channels whose last page claims 2^31 - 1 frames", "Ogg-Vorbis file", oggOf32, oggOf32},
    };
    setFlacTotalFrames(cases[0].fClaiming, 0x7FFFFFFF);
    setFlacTotalFrames(cases[1].fClaiming, uint64_t(1) << 28);
    setOggLastGranule(cases[2].fClaiming, 0x7FFFFFFF);
    setFlacTotalFrames(cases[3].fClaiming, 0x7FFFFFFF);
    setOggLastGranule(cases[4].fClaiming, 0x7FFFFFFF);
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        const int64_t most = int64_t(c.fClaiming.size()) * 8192;
        const cAudioSample whole = decode(c.fWhole);
        cAudioSampleInfo info;
        std::unique_ptr<cAudioSample> sample;
        {
            const cWatchedAllocations watch(kDecodeAllocationLimit);
            info = QVR::getAudioSampleInfoFromMemory(int64_t(c.fClaiming.size()), c.fClaiming.data());
            sample = std::make_unique<cAudioSample>(decode(c.fClaiming));
        }
        EXPECT_LE(info.frames, most);
        EXPECT_EQ(sample->getFrames(), info.frames);
        EXPECT_EQ(sample->getChannels(), whole.getChannels());
        ASSERT_LE(sample->getFrames(), most);
        ASSERT_GE(sample->getFrames(), whole.getFrames());
        EXPECT_LE(sample->getFrames(), whole.getFrames() + 4096);
        EXPECT_LE(int64_t(sample->getFrames()) * sample->getChannels(),
                            QVR::mostDecodedValues(c.fFormat, int64_t(c.fClaiming.size()), sample->getChannels()));
        for (int32_t channel = 0; channel < whole.getChannels(); ++channel)
            EXPECT_TRUE(std::equal(whole.channelBegin(channel), whole.channelEnd(channel),
                                   sample->channelBegin(channel)))
                << channel;
    }
}

TEST(AudioSample, AnMp3FileGivesTheFramesItsDataDecodesToNotTheFramesItsHeaderClaims)
{
    // 1,251 bytes claiming 86,806 frames of 1152: 400 MB of silence before.
    const std::string claims = makeSilentMp3(86806);
    ASSERT_EQ(claims.size(), 1251u);
    const int64_t most = QVR::mostDecodedValues("MP3 file", int64_t(claims.size()), 1);
    EXPECT_LE(most, int64_t(claims.size()) * 1152);
    const cWatchedAllocations watch(kDecodeAllocationLimit);
    const cAudioSampleInfo info = QVR::getAudioSampleInfoFromMemory(int64_t(claims.size()), claims.data());
    const cAudioSample sample = decode(claims);
    EXPECT_EQ(sample.getChannels(), 1);
    EXPECT_EQ(sample.getSampleRate(), 44100);
    EXPECT_EQ(info.frames, sample.getFrames());
    EXPECT_LE(sample.getFrames(), 4 * 1152);
    EXPECT_TRUE(std::all_of(sample.channelBegin(0), sample.channelEnd(0), [](float v) { return v == 0.0f; }));
}

TEST(AudioSample, DecodingHoldsTheDecodedValuesOnce)
{
    // The decoded values are made in the sample's own buffer, not in a second one copied over.
    juce::WavAudioFormat wav;
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;
    const std::vector<std::vector<float>> channels = {sine(100000, 0.01, 0.5f), ramp(100000, -0.5f, 0.00001f)};
    struct tCase
    {
        const char* fName;
        std::string fFile;
    };
    const tCase cases[] = {
        {"wav", makeAudioFile(wav, channels, 44100, 16)},
        {"flac", makeAudioFile(flac, channels, 44100, 16)},
        {"ogg", makeAudioFile(ogg, channels, 44100, 16, 4)},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        size_t allocated = 0;
        std::unique_ptr<cAudioSample> sample;
        {
            const cWatchedAllocations watch(kDecodeAllocationLimit);
            sample = std::make_unique<cAudioSample>(decode(c.fFile));
            allocated = watch.largeTotal();
        }
        const size_t decodedBytes = sample->getValues().size() * sizeof(float);
        ASSERT_GE(sample->getFrames(), 100000);
        EXPECT_GE(allocated, decodedBytes);
        EXPECT_LT(allocated, decodedBytes + decodedBytes / 4);
    }
}

TEST(AudioSample, DigitalSilenceDecodesToItsFullLengthGrowingWithTheDataNotTheClaim)
{
    // Half a minute of stereo silence is a few kilobytes of FLAC, far denser than any music: its
    // honest length is decoded (the values grow with the data from what the bytes make believable),
    // once, and the values are all that is kept.
    juce::FlacAudioFormat flac;
    const int32_t frames = 30 * 44100;
    std::vector<float> start = noiseChannels(1, 1000).front();
    start.resize(size_t(frames), 0.0f);
    const std::string file = makeAudioFile(flac, {start, std::vector<float>(size_t(frames), 0.0f)}, 44100, 16);
    ASSERT_LT(int64_t(file.size()) * 64, int64_t(frames) * 2 / 4) << "not dense enough to grow";
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(
        manager.createReaderFor(std::make_unique<juce::MemoryInputStream>(file.data(), file.size(), false)));
    ASSERT_TRUE(reader);
    std::vector<float> expected(2000);
    float* expectedChannels[2] = {expected.data(), expected.data() + 1000};
    reader->read(expectedChannels, 2, 0, 1000);

    size_t allocated = 0;
    std::unique_ptr<cAudioSample> sample;
    {
        const cWatchedAllocations watch(kDecodeAllocationLimit);
        sample = std::make_unique<cAudioSample>(decode(file));
        allocated = watch.largeTotal();
    }
    ASSERT_EQ(sample->getFrames(), frames);
    ASSERT_EQ(sample->getChannels(), 2);
    const size_t decodedBytes = sample->getValues().size() * sizeof(float);
    EXPECT_EQ(decodedBytes, size_t(frames) * 2 * sizeof(float));
    EXPECT_LT(allocated, 3 * decodedBytes);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 1000, sample->channelBegin(0)));
    EXPECT_TRUE(std::equal(expected.begin() + 1000, expected.end(), sample->channelBegin(1)));
    EXPECT_TRUE(std::all_of(sample->channelBegin(0) + 1000, sample->channelEnd(0), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(sample->channelBegin(1), sample->channelEnd(1), [](float v) { return v == 0.0f; }));
}

namespace
{
    // An AIFF file with one more chunk before its sound chunk (or after it, at the end): the
    // form's length grown to hold it.
    std::string withAiffChunk(const std::string& iFile, const std::string& iChunk, bool iAtTheEnd = false)
    {
        std::string file = iFile;
        file.insert(iAtTheEnd ? file.size() : file.find("SSND", 12), iChunk);
        const uint32_t formBytes = uint32_t(file.size() - 8);
        for (size_t i = 0; i < 4; ++i)
            file[4 + i] = char(formBytes >> (24 - 8 * i));
        return file;
    }

    std::string aiffChunk(const char* iId, const std::string& iContent)
    {
        std::string chunk = iId;
        for (size_t i = 0; i < 4; ++i)
            chunk += char(uint32_t(iContent.size()) >> (24 - 8 * i));
        chunk += iContent;
        if (iContent.size() % 2 != 0)
            chunk += '\0';
        return chunk;
    }
}

TEST(AudioSample, AiffMetadataChunksCostNothingWhateverTheyCount)
{
    // Marker and comment chunks stating 65,535 entries in a few bytes (each was read past the end
    // of the file, entry by entry, into tens of megabytes of metadata), an instrument chunk
    // claiming 4 GiB after the sound and a marker chunk whose entries are really there: the sound
    // is decoded as it is without them, and none of them is read.
    juce::AiffAudioFormat aiff;
    const std::vector<float> values = ramp(100, -0.5f, 0.01f);
    const std::string plain = makeAudioFile(aiff, {values}, 44100, 16);
    const std::string oneMarker = std::string("\x00\x01\x00\x01\x00\x00\x00\x10\x03"
                                             "cue",
                                             12);
    struct tCase
    {
        const char* fName;
        std::string fFile;
    };
    const tCase cases[] = {
        {"markers", withAiffChunk(plain, aiffChunk("MARK", std::string("\xFF\xFF", 2)))},
        {"comments", withAiffChunk(plain, aiffChunk("COMT", std::string("\xFF\xFF", 2)))},
        {"comments at the end", withAiffChunk(plain, aiffChunk("COMT", std::string("\xFF\xFF", 2)), true)},
        {"instrument at the end", withAiffChunk(plain, std::string("INST\xFF\xFF\xFF\xF0", 8), true)},
        {"one real marker", withAiffChunk(plain, aiffChunk("MARK", oneMarker))},
    };
    const cAudioSample expected = decode(plain);
    ASSERT_EQ(expected.getFrames(), 100);
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        ASSERT_LT(c.fFile.size(), 400u);
        size_t allocations = 0;
        std::unique_ptr<cAudioSample> sample;
        cAudioSampleInfo info;
        {
            const cWatchedAllocations watch(kDecodeAllocationLimit);
            info = QVR::getAudioSampleInfoFromMemory(int64_t(c.fFile.size()), c.fFile.data());
            sample = std::make_unique<cAudioSample>(decode(c.fFile));
            allocations = watch.count();
        }
        EXPECT_LT(allocations, 2000u);
        EXPECT_EQ(info.frames, 100);
        EXPECT_EQ(info.channels, 1);
        ASSERT_EQ(sample->getFrames(), 100);
        EXPECT_TRUE(std::equal(expected.channelBegin(0), expected.channelEnd(0), sample->channelBegin(0)));
    }
}

namespace
{
    void putLittleEndian(std::string& ioBytes, size_t iAt, uint64_t iValue, size_t iBytes)
    {
        for (size_t i = 0; i < iBytes; ++i)
            ioBytes[iAt + i] = char(iValue >> (8 * i));
    }

    std::string littleEndian32(uint32_t iValue)
    {
        std::string bytes(4, '\0');
        putLittleEndian(bytes, 0, iValue, 4);
        return bytes;
    }

    // A WAV chunk stating the size of its content, or the size given, padded to an even length.
    std::string wavChunk(const char* iId, const std::string& iContent, int64_t iStated = -1)
    {
        std::string chunk = std::string(iId, 4) + littleEndian32(uint32_t(iStated < 0 ? int64_t(iContent.size()) : iStated));
        chunk += iContent;
        if (iContent.size() % 2 != 0)
            chunk += '\0';
        return chunk;
    }

    // A cue chunk's content: the count it states and that many points present (or fewer).
    std::string cuePoints(uint32_t iCount, uint32_t iPresent)
    {
        std::string content = littleEndian32(iCount);
        for (uint32_t i = 0; i < iPresent; ++i)
            content += littleEndian32(i + 1) + littleEndian32(i) + "data" + littleEndian32(0) + littleEndian32(0) +
                       littleEndian32(i % 1000);
        return content;
    }

    // A WAV file with more chunks before its data chunk (or after it, at the end): the RIFF size
    // grown to hold them.
    std::string withWavChunks(const std::string& iFile, const std::string& iChunks, bool iAtTheEnd)
    {
        std::string file = iFile;
        file.insert(iAtTheEnd ? file.size() : file.find("data", 12), iChunks);
        putLittleEndian(file, 4, file.size() - 8, 4);
        return file;
    }

    // The same file as RF64: its sizes in a ds64 chunk where JUCE's writer leaves a JUNK chunk for
    // one, the RIFF and data chunks' own sizes left to it.
    std::string asRf64(const std::string& iFile, uint32_t iFrames)
    {
        std::string file = iFile;
        const size_t data = file.find("data", 12);
        if (file.compare(12, 4, "JUNK") != 0 || data == std::string::npos)
            return {};
        uint32_t dataBytes = 0;
        std::memcpy(&dataBytes, file.data() + data + 4, 4);
        file.replace(0, 4, "RF64");
        putLittleEndian(file, 4, 0xFFFFFFFFu, 4);
        file.replace(12, 4, "ds64");
        putLittleEndian(file, 20, file.size() - 8, 8);
        putLittleEndian(file, 28, dataBytes, 8);
        putLittleEndian(file, 36, iFrames, 8);
        putLittleEndian(file, data + 4, 0xFFFFFFFFu, 4);
        return file;
    }
}

TEST(AudioSample, WavMetadataChunksCostNothingWhateverTheyState)
{
    // About 2 KB of WAV with a cue, sampler, broadcast or instrument chunk stating 2 to 4 GiB (each
    // was copied into a block of the size it states, and a process that could not have one died in
    // the copy), a cue count whose points would fill 4 GiB, cue labels running past the end (read
    // for ever there), 40,000 cue points that are really there (seconds of metadata), what JUCE's
    // writer writes, and a chunk of 4 GiB in RF64: each is decoded, in a process whose address space
    // may grow by 1 GiB only, to the sound as it is without them, and none of them is read. A chunk
    // stating 4 GiB before the data covers the data: the reader never reaches it, with or without
    // the chunk's contents.
    juce::WavAudioFormat wav;
    const std::vector<float> values = ramp(1000, -0.5f, 0.001f);
    const std::string plain = makeAudioFile(wav, {values}, 44100, 16);
    juce::StringPairArray metadata =
        juce::WavAudioFormat::createBWAVMetadata("take", "tests", "one", juce::Time(), 0, "");
    for (const auto& [key, value] : std::vector<std::pair<juce::String, juce::String>>{
             {"NumSampleLoops", "1"}, {"Loop0Start", "100"}, {"Loop0End", "900"}, {"LowNote", "36"},
             {"HighNote", "48"}, {"NumCuePoints", "2"}, {"Cue0Identifier", "1"}, {"Cue0Offset", "10"},
             {"Cue1Identifier", "2"}, {"Cue1Offset", "500"}, {"NumCueLabels", "1"}, {"CueLabel0Identifier", "1"},
             {"CueLabel0Text", "hit"}, {juce::WavAudioFormat::riffInfoArtist, "tests"}})
        metadata.set(key, value);
    const std::string written = makeAudioFile(wav, {values}, 44100, 16, 0, metadata);
    for (const char* id : {"bext", "smpl", "inst", "cue ", "LIST"})
        ASSERT_NE(written.find(id, 12), std::string::npos) << id;
    const std::string few(40, '\x11');
    const uint32_t fillingCount = (0xFFFFFFF4u - 4) / 24;
    const std::string cueOf4GiB = wavChunk("cue ", cuePoints(1, 1), 0xFFFFFFF0);
    struct tCase
    {
        const char* fName;
        std::string fFile;
        int32_t fFrames;
    };
    const tCase cases[] = {
        {"cue stating 4 GiB", withWavChunks(plain, cueOf4GiB, true), 1000},
        {"cue count filling 4 GiB",
         withWavChunks(plain, wavChunk("cue ", cuePoints(fillingCount, 1), 4 + int64_t(fillingCount) * 24), true),
         1000},
        {"smpl stating 2 GiB", withWavChunks(plain, wavChunk("smpl", few, 0x80000000), true), 1000},
        {"bext stating 3 GiB", withWavChunks(plain, wavChunk("bext", few, 0xC0000000), true), 1000},
        {"inst stating 4 GiB", withWavChunks(plain, wavChunk("inst", std::string(7, '\x3C'), 0xFFFFFFFF), true), 1000},
        {"cue labels running past the end",
         withWavChunks(plain, wavChunk("LIST", "adtl" + wavChunk("labl", littleEndian32(1) + "hit"), 0xFFFFFF00), true),
         1000},
        {"empty and odd-sized chunks, then smpl stating 4 GiB",
         withWavChunks(plain, wavChunk("cue ", "") + wavChunk("JUNK", "odd") + wavChunk("smpl", few, 0xFFFFFFF0), true),
         1000},
        {"40,000 cue points", withWavChunks(plain, wavChunk("cue ", cuePoints(40000, 40000)), false), 1000},
        {"what JUCE's writer writes", written, 1000},
        {"RF64, cue stating 4 GiB", asRf64(withWavChunks(plain, cueOf4GiB, true), 1000), 1000},
        {"smpl stating 4 GiB before the data", withWavChunks(plain, wavChunk("smpl", few, 0xFFFFFFF0), false), 0},
    };
    const cAudioSample expected = decode(plain);
    ASSERT_EQ(expected.getFrames(), 1000);
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        ASSERT_FALSE(c.fFile.empty());
        const tChildEnd end = runInLimitedChild(uint64_t(1) << 30, [&] {
            const cWatchedAllocations watch(kDecodeAllocationLimit);
            const cAudioSampleInfo info = QVR::getAudioSampleInfoFromMemory(int64_t(c.fFile.size()), c.fFile.data());
            const cAudioSample sample = decode(c.fFile);
            const size_t allocations = watch.count();
            const bool same = sample.getValues() == (c.fFrames > 0 ? expected.getValues() : std::vector<float>());
            std::ostringstream answer;
            answer << info.frames << ' ' << info.channels << ' ' << info.sampleRate << ' ' << sample.getFrames() << ' '
                   << sample.getChannels() << ' ' << sample.getSampleRate() << ' ' << allocations << ' ' << same;
            return answer.str();
        });
        if (!end.fInTime || !end.fExited)
        {
            ADD_FAILURE() << (end.fInTime ? "the load died of signal " + std::to_string(end.fSignal)
                                          : std::string("the load did not end"));
            continue;
        }
        std::istringstream answer(end.fText);
        cAudioSampleInfo info;
        int32_t frames = -1, channels = -1, rate = -1;
        size_t allocations = 0;
        bool same = false;
        answer >> info.frames >> info.channels >> info.sampleRate >> frames >> channels >> rate >> allocations >> same;
        EXPECT_FALSE(answer.fail()) << end.fText;
        EXPECT_EQ(info.frames, c.fFrames);
        EXPECT_EQ(info.channels, 1);
        EXPECT_EQ(info.sampleRate, 44100);
        EXPECT_EQ(frames, c.fFrames);
        EXPECT_EQ(channels, 1);
        EXPECT_EQ(rate, 44100);
        EXPECT_TRUE(same);
        EXPECT_LT(allocations, 2000u);
    }
}

TEST(AudioSample, UnknownDataIsRefused)
{
    const std::string junk = "this is no audio file at all, just text";
    for (const std::string& data : {junk, std::string()})
    {
        try
        {
            decode(data);
            ADD_FAILURE() << "decoded";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ(error.what(), "juce AudioFormatReader UNKNOWN FORMAT");
        }
        EXPECT_THROW(QVR::getAudioSampleInfoFromMemory(int64_t(data.size()), data.data()), std::runtime_error);
    }
}
