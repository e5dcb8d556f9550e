// The TQAC reader's fuzz body (see TQACReaderFuzzBody.h).

#include "TQACReaderFuzzBody.h"

#include "codec/TQACMemoryStream.h"
#include "tavrin/codec/TQACReader.h"

#include <vector>

namespace
{
    // Decoding everything is bounded so that a tiny file claiming millions of silent clusters
    // does not spend the run on one input.
    constexpr int kMaxWholeClusters = 64;

    void exercise(cTQACReader& iReader, uint8_t iSeed)
    {
        const int clusters = iReader.getNumClusters();
        int first = iSeed % (clusters + 2), count = iSeed % 5, lookahead = iSeed % 3;
        iReader.prepareLoadRequest(1 + iSeed % 4, first, count, lookahead);
        if (clusters <= kMaxWholeClusters)
        {
            const std::vector<float> all = iReader.decodeAll(iSeed & 1);
            if (all.size() % kTQACFramesPerCluster != 0)
                __builtin_trap();
            if (!iReader.areClustersLoaded(0, clusters))
                __builtin_trap();
            return;
        }
        std::vector<float> left(kTQACFramesPerCluster), right(kTQACFramesPerCluster);
        for (int cluster : {0, clusters / 2, clusters - 1})
        {
            iReader.loadCluster(cluster);
            const int firstBlock = iSeed % kTQACBlocksPerCluster;
            if (iReader.decodeCluster(cluster, firstBlock, 40, left.data(), right.data()) !=
                kTQACBlocksPerCluster - firstBlock)
                __builtin_trap();
        }
    }
}

namespace QVR::Test
{
    void runTQACReaderFuzzInput(const uint8_t* iData, size_t iSize)
    {
        if (iSize < 2)
            return;
        // Byte 0 picks what the run does; byte 1 how much of the file a companion holds (none at 0).
        const uint8_t seed = iData[0];
        const size_t companionShare = iData[1];
        const std::vector<uint8_t> file(iData + 2, iData + iSize);
        auto primary = std::make_shared<TQACTest::cMemoryStream>(file);
        std::shared_ptr<TQACTest::cMemoryStream> companion;
        if (companionShare != 0)
            companion = std::make_shared<TQACTest::cMemoryStream>(
                std::vector<uint8_t>(file.begin(), file.begin() + static_cast<ptrdiff_t>(file.size() * companionShare / 255)));
        try
        {
            cTQACReader reader(primary, companion);
            exercise(reader, seed);
        }
        catch (const std::exception&)
        {
        }
    }
}
