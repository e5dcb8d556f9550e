// The parsers' fuzz body over the seed corpus and fixed mutations of it, so every build runs what
// the fuzz target checks: no crash, no index outside its table, format errors only.

#include "DrumFilesFuzzBody.h"
#include "DrumFileTestSupport.h"

#include <filesystem>
#include <random>

using namespace QVR::Test;

namespace
{
    // Bytes that steer the parsers into their branches.
    const std::string kInteresting = "\t\n\r-0123456789()<>_LRCXV %;/*.";

    std::string mutate(std::string iText, std::mt19937& ioRandom)
    {
        const int edits = 1 + int(ioRandom() % 4);
        for (int edit = 0; edit < edits && !iText.empty(); ++edit)
        {
            const size_t at = ioRandom() % iText.size();
            switch (ioRandom() % 5)
            {
            case 0: iText[at] = kInteresting[ioRandom() % kInteresting.size()]; break;
            case 1: iText[at] = char(ioRandom() % 256); break;
            case 2: iText.erase(at, 1 + ioRandom() % 8); break;
            case 3: iText.insert(at, iText.substr(ioRandom() % iText.size(), 1 + ioRandom() % 40)); break;
            default: iText.resize(at); break;
            }
        }
        return iText;
    }
}

TEST(DrumFilesFuzzCorpus, SeedsAndTheirMutationsParseOrFailCleanly)
{
    std::vector<std::string> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(DRUMS_CORPUS_DIR))
        seeds.push_back(readWholeFile(entry.path().string()));
    ASSERT_GE(seeds.size(), 2u);
    std::mt19937 random(20261215);
    for (const std::string& seed : seeds)
    {
        runDrumFilesFuzzInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
        for (int round = 0; round < 120; ++round)
        {
            const std::string input = mutate(seed, random);
            runDrumFilesFuzzInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        }
    }
}
