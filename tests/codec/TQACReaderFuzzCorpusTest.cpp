// The TQAC reader's fuzz body over small files of both header versions made here (mono and
// stereo, index before or after the data, with and without a companion share, empty), and
// deterministic damage of each.

#include "FuzzMutations.h"
#include "TQACReaderFuzzBody.h"
#include "TQACTestWriter.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace TQACTest;

namespace
{
    std::vector<float> wave(int iFrames, double iStep)
    {
        std::vector<float> frames(static_cast<size_t>(iFrames));
        for (int n = 0; n < iFrames; ++n)
            frames[static_cast<size_t>(n)] = static_cast<float>(0.5 * std::sin(iStep * n));
        return frames;
    }

    // The body's two control bytes, then the file.
    QVR::Test::tFuzzBytes seed(uint8_t iRun, uint8_t iCompanionShare, const cFileSpec& iSpec)
    {
        QVR::Test::tFuzzBytes bytes{iRun, iCompanionShare};
        const std::vector<uint8_t> file = writeFile(iSpec).fBytes;
        bytes.insert(bytes.end(), file.begin(), file.end());
        return bytes;
    }
}

TEST(TQACReaderFuzzCorpus, SeedsAndTheirDamageDecodeOrFailCleanly)
{
    auto kinds = [](int iCluster) { return std::pair<int, int>{1 + (iCluster * 4) % 9, 1 + (iCluster * 7) % 9}; };
    auto monoKinds = [](int iCluster) { return std::pair<int, int>{1 + iCluster % 9, 0}; };
    cFileSpec indexLast = encodeAudio(wave(2049, 0.03), wave(2049, 0.05), kinds, 1);
    indexLast.fIndexBeforeData = false;
    const std::vector<QVR::Test::tFuzzBytes> seeds = {
        seed(0, 0, encodeAudio(wave(5000, 0.02), wave(5000, 0.07), kinds, 1)),
        seed(1, 200, indexLast),
        seed(2, 0, encodeAudio(wave(3000, 0.04), {}, monoKinds, 2)),
        seed(3, 128, encodeAudio(wave(6000, 0.01), wave(6000, 0.09), kinds, 2)),
        seed(4, 0, encodeAudio({}, {}, kinds, 2)),
    };
    QVR::Test::runFuzzCorpus(seeds, 120, 20261216, &QVR::Test::runTQACReaderFuzzInput);
}
