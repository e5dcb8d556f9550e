// What an install's replace that failed or was killed leaves beside its target, mended from what
// is on disk: the content it set aside goes back where none stands, the rest goes, and nothing
// of a replace that still runs is touched.

#include "ResourceTestFixture.h"

#include "platform/common/FileUtils.h"
#include "tavrin/resources/ReplaceSiblings.h"

#include <filesystem>
#include <map>

using QVR::Test::readWholeFile;
using QVR::Test::writeWholeFile;
namespace fs = std::filesystem;

namespace
{
    // Every entry directly in a folder with the content of its "Version.txt" ("" for none).
    std::map<std::string, std::string> versionsIn(const fs::path& iFolder)
    {
        std::map<std::string, std::string> versions;
        for (const auto& entry : fs::directory_iterator(iFolder))
        {
            const fs::path version = entry.path() / "Version.txt";
            versions[entry.path().filename().string()] = fs::exists(version) ? readWholeFile(version.string()) : "";
        }
        return versions;
    }

    void plantProduct(const fs::path& iFolder, const std::string& iVersion)
    {
        writeWholeFile((iFolder / "Version.txt").string(), iVersion);
        writeWholeFile((iFolder / "Samples/Deep/a.bin").string(), iVersion);
        // A copy gives each folder its source's bits: read-only ones are mended all the same.
        fs::permissions(iFolder / "Samples", fs::perms(0555));
    }

    void makeWritable(const fs::path& iFolder)
    {
        std::error_code ignored;
        for (fs::recursive_directory_iterator entry(iFolder, ignored), end; !ignored && entry != end;
             entry.increment(ignored))
            if (entry->is_directory() && !entry->is_symlink())
                fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }

    class ReplaceSiblingsAtStart : public QVR::Test::cResourceTest
    {
    };
}

// The moments a replace can be killed at, each in a folder of its own; tag "0-1" is of a maker
// that ended (no process has the id 0), "1-1" of one that runs.
TEST(ReplaceSiblings, AKilledReplaceLeavesTheLastWholeProductAndNoneOfItsNames)
{
    const fs::path root = QVR::Test::makeTempDir();
    struct tCase
    {
        const char* fName;
        std::map<std::string, std::string> fPlanted;  // entry name -> version ("" for a plain file)
        std::map<std::string, std::string> fExpected;
    };
    const std::vector<tCase> cases = {
        {"killed between the renames: the old one set aside, the new not yet in place",
         {{"Product.qvrold-0-1", "1"}, {"Product.qvrnew-0-1", "2"}},
         {{"Product", "1"}}},
        {"killed once the new one took its place, before the old one went",
         {{"Product", "2"}, {"Product.qvrold-0-1", "1"}},
         {{"Product", "2"}}},
        {"killed before the old one was set aside", {{"Product", "1"}, {"Product.qvrnew-0-1", "2"}}, {{"Product", "1"}}},
        {"a first install killed before its product took its place", {{"Product.qvrnew-0-1", "1"}}, {}},
        {"a put-back that failed before", {{"Product.qvrold-0-7", "1"}}, {{"Product", "1"}}},
        {"two killed updates: the older product set aside stands",
         {{"Product.qvrold-0-1", "1"}, {"Product.qvrold-0-2", "2"}, {"Product.qvrnew-0-2", "3"}},
         {{"Product", "1"}}},
        {"a replace a running process still makes",
         {{"Product.qvrold-1-1", "1"}, {"Product.qvrnew-1-1", "2"}},
         {{"Product.qvrold-1-1", "1"}, {"Product.qvrnew-1-1", "2"}}},
        {"names of the user's own that only look alike",
         {{"Notes.qvrold-draft", "1"}, {".qvrnew-0-1", "2"}, {"Product", "1"}},
         {{"Notes.qvrold-draft", "1"}, {".qvrnew-0-1", "2"}, {"Product", "1"}}},
    };
    for (size_t index = 0; index < cases.size(); ++index)
    {
        const tCase& c = cases[index];
        SCOPED_TRACE(c.fName);
        const fs::path folder = root / std::to_string(index);
        fs::create_directories(folder);
        for (const auto& [name, version] : c.fPlanted)
            plantProduct(folder / name, version);
        cReplaceSiblings::recoverWithin(folder);
        EXPECT_EQ(versionsIn(folder), c.fExpected);
        // Once more changes nothing: each start mends the same way.
        cReplaceSiblings::recoverWithin(folder);
        EXPECT_EQ(versionsIn(folder), c.fExpected);
        if (fs::exists(folder / "Product"))
        {
            EXPECT_EQ(readWholeFile((folder / "Product/Samples/Deep/a.bin").string()), c.fExpected.at("Product"));
        }
        makeWritable(folder);
    }
}

// This process's own siblings: left while their replace runs (another install job into the same
// folder sweeps it meanwhile), mended once it has ended without finishing.
TEST(ReplaceSiblings, ThisProcessMendsOnlyTheReplacesItNoLongerRuns)
{
    const fs::path folder = QVR::Test::makeTempDir();
    std::string endedAside, endedFresh;
    {
        const cReplaceSiblings ended;
        endedAside = ended.aside("Product");
        endedFresh = ended.fresh("Product");
    }
    const cReplaceSiblings running;
    plantProduct(folder / running.aside("Running"), "1");
    plantProduct(folder / running.fresh("Running"), "2");
    plantProduct(folder / endedAside, "1");
    plantProduct(folder / endedFresh, "2");
    EXPECT_NE(endedAside, running.aside("Product")) << "two replaces share a tag";

    EXPECT_EQ(cReplaceSiblings::recoverWithin(folder), 2u);
    EXPECT_EQ(versionsIn(folder), (std::map<std::string, std::string>{
                                      {"Product", "1"}, {running.aside("Running"), "1"}, {running.fresh("Running"), "2"}}));
    makeWritable(folder);
}

// The first use of a domain in a process mends it before anything reads it: a start after a kill
// between the renames finds the product in place, from what is on disk alone.
TEST_F(ReplaceSiblingsAtStart, TheFirstUseOfADomainPutsBackAProductAKilledUpdateSetAside)
{
    const fs::path products = path("prg");
    plantProduct(products / "Product.qvrold-0-1", "1");
    plantProduct(products / "Product.qvrnew-0-1", "2");
    const fs::path copy = QVR::makeAtomicTempPathOfMaker(products / "Product.qvrnew-0-1", 0);
    plantProduct(copy, "2");

    cIOResourceInstance started;  // the next start
    EXPECT_TRUE(started.exists("prg", "Product"));
    EXPECT_EQ(versionsIn(products), (std::map<std::string, std::string>{{"Product", "1"}}));
    makeWritable(products);
}
