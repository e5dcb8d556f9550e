// The WAV reader's fuzz body over a corpus made here: small files of every format from libsndfile
// and hand-made layouts, each with deterministic mutations (bit flips, truncations and size fields
// set to edge values). The body traps on any broken promise.

#include "TestSupport.h"
#include "drums/WavBytes.h"
#include "drums/WavReaderFuzzBody.h"

#include <sndfile.h>

#include <random>

using namespace DrumsTest;

namespace
{
    // Returns an empty vector when libsndfile refuses the format, which the test catches before it
    // mutates the seed.
    tBytes writeSeed(int iFormat, int iChannels, int iFrames)
    {
        const std::string path = QVR::Test::makeTempDir() + "/seed.wav";
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = iChannels;
        info.format = iFormat;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!file)
            return {};
        std::vector<float> values(static_cast<size_t>(iFrames * iChannels));
        // A ramp that repeats after 17 values, from -0.5 to about 0.44, so nothing clips in the
        // integer formats.
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<float>(i % 17) / 17.0f - 0.5f;
        sf_writef_float(file, values.data(), iFrames);
        sf_close(file);
        const std::string bytes = QVR::Test::readWholeFile(path);
        return tBytes(bytes.begin(), bytes.end());
    }

    // Writes little-endian and drops the bytes that fall past the end: at offset 8 of 10 bytes
    // only two are written, and past the end none.
    void putAt(tBytes& ioBytes, size_t iOffset, uint32_t iValue)
    {
        for (int i = 0; i < 4 && iOffset + i < ioBytes.size(); ++i)
            ioBytes[iOffset + i] = static_cast<uint8_t>(iValue >> (8 * i));
    }
}

TEST(WavReaderFuzzCorpus, RunsWithoutCrash)
{
    std::vector<tBytes> seeds;
    for (int format : {SF_FORMAT_PCM_U8, SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_PCM_32, SF_FORMAT_FLOAT})
        for (int channels : {1, 2, 3})
        {
            // The 3-frame files keep the payload tiny; with 8-bit mono it is 3 bytes, an odd chunk
            // size.
            seeds.push_back(writeSeed(SF_FORMAT_WAV | format, channels, 40));
            seeds.push_back(writeSeed(SF_FORMAT_WAVEX | format, channels, 3));
        }
    cFormat pcm;
    seeds.push_back(riff({dataChunk(tBytes(6, 1)), fmtChunk(pcm)}));
    seeds.push_back(riff({chunk("junk", tBytes(3, 7)), fmtChunk(pcm), dataChunk(tBytes(4, 2))}));
    // Five formats, three channel counts and two containers give 30 seeds, and the hand-made ones
    // bring them to 32.
    ASSERT_GE(seeds.size(), 30u);

    // The fixed seed repeats the same mutations on each run, so a trap can be reproduced.
    std::mt19937 random(20261215);
    const uint32_t edges[] = {0, 1, 3, 4, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x10000};
    int runs = 0, accepted = 0;
    for (const tBytes& seed : seeds)
    {
        // An empty seed would also make the modulo by its size below a division by zero.
        ASSERT_FALSE(seed.empty());
        accepted += exerciseWavBytes(seed.data(), seed.size());
        ++runs;
        for (int i = 0; i < 150; ++i)
        {
            tBytes bytes = seed;
            const int kind = static_cast<int>(random() % 4);
            if (kind == 0)
                bytes[random() % bytes.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
            else if (kind == 1)
                bytes.resize(random() % bytes.size());
            else
            {
                // A size or count field: the RIFF size, a chunk size or a format field.
                const size_t offset = kind == 2 ? 4 + 4 * (random() % 12) : 12 + 2 * (random() % 24);
                // Kind 2 hits offsets 4 to 48 in steps of 4, kind 3 offsets 12 to 58 in steps of
                // 2, which also reaches the 16-bit fields.
                putAt(bytes, offset, edges[random() % (sizeof edges / sizeof edges[0])]);
            }
            accepted += exerciseWavBytes(bytes.data(), bytes.size());
            ++runs;
        }
    }
    // With 32 seeds and 151 runs each there are 4832 runs, so more than 483 must be accepted.
    EXPECT_GT(accepted, runs / 10) << "the mutations should leave many files readable";
    EXPECT_LT(accepted, runs) << "and break others";
}
