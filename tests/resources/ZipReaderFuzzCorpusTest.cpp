// The ZIP reader's fuzz body over archives as the tests' writers make them (stored and deflated,
// names no writer stores, Zip64 records throughout) and deterministic damage of each.

#include "FuzzMutations.h"
#include "ZipReaderFuzzBody.h"
#include "ZipTestWriter.h"

#include <gtest/gtest.h>

TEST(ZipReaderFuzzCorpus, SeedsAndTheirDamageReadOrFailCleanly)
{
    const std::string folder = QVR::Test::makeTempDir() + "/";
    QVR::Test::writeZip(folder + "stored.zip", {{"a.txt", "alpha"}, {"Sub/", ""}, {"Sub/b.txt", std::string(300, 'b')}});
    QVR::Test::writeZipWithStoredNames(folder + "names.zip", {{"", "empty"}, {std::string("n\0ul", 4), "x"}, {"c", ""}});
    QVR::Test::writeZip64(folder + "zip64.zip", {{"a.txt", "alpha"}, {"Sub/b.txt", "beta"}});
    {
        std::string varied;
        for (int i = 0; varied.size() < 20000; ++i)
            varied += std::to_string(i * 7919 % 104729) + " ";
        juce::ZipFile::Builder builder;
        builder.addEntry(new juce::MemoryInputStream(varied.data(), varied.size(), true), 9, "varied.txt",
                         juce::Time::getCurrentTime());
        builder.addEntry(new juce::MemoryInputStream(std::string(4096, '\0').data(), 4096, true), 9, "zeros.bin",
                         juce::Time::getCurrentTime());
        juce::FileOutputStream out(juce::File(folder + "deflated.zip"));
        ASSERT_TRUE(builder.writeToStream(out, nullptr));
    }
    std::vector<QVR::Test::tFuzzBytes> seeds;
    for (const char* name : {"stored.zip", "names.zip", "zip64.zip", "deflated.zip"})
    {
        const std::string bytes = QVR::Test::readWholeFile(folder + name);
        ASSERT_FALSE(bytes.empty()) << name;
        seeds.emplace_back(bytes.begin(), bytes.end());
    }
    QVR::Test::runFuzzCorpus(seeds, 200, 20261218, &QVR::Test::runZipReaderFuzzInput);
    std::filesystem::remove_all(folder);
}
