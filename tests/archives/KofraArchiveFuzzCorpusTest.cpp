// The archive reader's fuzz body over small archives made here (plain, checked, scrambled and
// nested entries, layered tables of contents) and deterministic damage of each.

#include "FuzzMutations.h"
#include "KofraArchiveFuzzBody.h"
#include "KofraTestWriter.h"

#include <gtest/gtest.h>

using namespace KofraTest;

TEST(KofraArchiveFuzzCorpus, SeedsAndTheirDamageOpenOrFailCleanly)
{
    cKofraWriter inner;
    inner.addFile("ReadMe.txt", "read me", "C").addFile("b.bin", "\x01\x02\x03");
    cKofraWriter deeper;
    deeper.addFile("deep.txt", std::string(300, 'd'), "xc").addFolder("Docs", inner);
    const std::string archives[] = {
        cKofraWriter().build(),
        cKofraWriter().addFile("a.txt", "hello").build(),
        cKofraWriter().addFile("a.txt", std::string(100, 'h'), "c").addFile("B", "x", "C").setTocLayers("C").build(),
        cKofraWriter().addFile("s.bin", std::string(5000, 's'), "x").addFile("t.bin", "tt", "xC").build(),
        cKofraWriter().addFolder("Docs", inner).addFile("top.txt", "top", "cC").build(),
        cKofraWriter().addFolder("Outer", deeper).setTocLayers("xC").build(),
    };
    std::vector<QVR::Test::tFuzzBytes> seeds;
    for (const std::string& archive : archives)
        seeds.emplace_back(archive.begin(), archive.end());
    QVR::Test::runFuzzCorpus(seeds, 150, 20261216, &QVR::Test::runKofraArchiveFuzzInput);
}
