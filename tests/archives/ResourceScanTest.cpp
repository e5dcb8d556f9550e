#include "ArchiveTestSupport.h"
#include "platform/common/StringUtils.h"
#include "tavrin/archives/FileScanner.h"
#include "tavrin/archives/ScanForResources.h"

#include <fstream>

using namespace KofraTest;
namespace fs = std::filesystem;

namespace
{
    // The resource service as a scan sees it: domains mapped to folders of the test.
    class cFakeScanService : public iResourceScanService
    {
    public:
        std::wstring getResourcePath(const char* iDomain, const char* iResourceSpec) override
        {
            EXPECT_EQ(nullptr, iResourceSpec);
            return QVR::pathToWide(fFolders.at(iDomain));
        }
        const std::vector<std::wstring>& getScanExclusions(const char* iDomain) override
        {
            return fExclusions[iDomain];
        }
        std::map<std::string, std::string> fFolders;
        std::map<std::string, std::vector<std::wstring>> fExclusions;
    };

    // Records every call as "prefix|name".
    class cRecorder : public iScanForResourcesAction
    {
    public:
        explicit cRecorder(std::vector<std::string>& oLines, const std::string& iTag = "") : fLines(&oLines), fTag(iTag)
        {
        }
        void onResourceFound(const std::string& iPrefix, const std::string& iName, const cResourceRef& iRef) override
        {
            fLines->push_back(fTag + iPrefix + "|" + iName);
            fRefs.push_back(iRef);
        }
        std::vector<std::string>* fLines;
        std::string fTag;
        std::vector<cResourceRef> fRefs;
    };

    class ResourceScan : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            clearResourceScanCache();
            fFolder = QVR::Test::makeTempDir() + "/domain/";
            fs::create_directories(fFolder);
            fService.fFolders["test"] = fFolder;
        }
        void TearDown() override { clearResourceScanCache(); }

        void file(const std::string& iPath, const std::string& iContent = "x")
        {
            QVR::Test::writeWholeFile(fFolder + iPath, iContent);
        }
        std::vector<std::string> scanLines(const char* iExtensions = "", bool iForce = false,
                                           const char* iDomain = "test")
        {
            std::vector<std::string> lines;
            cRecorder recorder(lines);
            std::shared_ptr<cScanForResources> scanner = cScanForResources::create();
            scanner->addAction(&recorder, iExtensions);
            scanner->scan(fService, iDomain, iForce);
            return lines;
        }

        std::string fFolder;
        cFakeScanService fService;
    };

    std::vector<std::string> linesOfFile(const std::string& iPath)
    {
        std::ifstream in(iPath);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
}

TEST_F(ResourceScan, ArchiveAndFolders)
{
    file("a.wav");
    file("._a.wav");
    file("._b.kofra", "not an archive");
    file("sub/b.wav");
    file("sub/Notes.txt");
    file(".git/hidden.wav");
    file("IGNORE_old/old.wav");
    file("Old.git/kept.wav");
    file("Excluded stuff/left out.wav");
    cKofraWriter inner;
    inner.addFile("y.wav", "y", "xC").addFile("._z.wav", "z");
    cKofraWriter archive;
    archive.addFile("x.tqac", "x", "C").addFolder("Inner", inner).addFile("nested.kofra", "not entered");
    file("Data.kofra", archive.build());
    fService.fExclusions["test"] = {L"Excluded"};

    QVR::Test::cCapturedLog log;
    setInfoTraceEnabled(true);
    const std::vector<std::string> lines = scanLines();
    setInfoTraceEnabled(false);
    EXPECT_EQ(linesOfFile(ARCHIVES_TEST_DATA "/ArchiveAndFolders.expected"), lines);
    for (const char* text : {"Scanning test", "Refreshing scan cache", "Ignoring catalog .git",
                             "Ignoring catalog IGNORE_old", "Ignoring catalog Excluded stuff",
                             "Warning: could not open catalog ._b.kofra"})
        EXPECT_TRUE(log.contains(text)) << text;
    EXPECT_FALSE(log.contains("Ignoring catalog Old.git"));
}

TEST_F(ResourceScan, ActionsReceiveTheirExtensionsInRegistrationOrder)
{
    file("a.wav");
    file("b.TQAC");
    file("c.txt");
    file("sub/d.wav");
    struct cCase
    {
        const char* fExtensions;
        std::vector<std::string> fExpected;
    };
    const std::vector<std::string> all = {"|a.wav", "|b.TQAC", "|c.txt", "sub/|", "sub/|d.wav"};
    const cCase cases[] = {
        {nullptr, all},
        {"", all},
        {"wav", {"|a.wav", "sub/|d.wav"}},
        {"wav;", {"|a.wav", "sub/|d.wav"}},
        {"wav;tqac", {"|a.wav", "sub/|d.wav", "|b.TQAC"}},
        {"tqac;;", {"|b.TQAC", "|a.wav", "|b.TQAC", "|c.txt", "sub/|", "sub/|d.wav"}},
        {"ogg", {}},
    };
    for (const cCase& oneCase : cases)
        EXPECT_EQ(oneCase.fExpected, scanLines(oneCase.fExtensions))
            << (oneCase.fExtensions ? oneCase.fExtensions : "(none)");

    std::vector<std::string> lines;
    cRecorder first(lines, "1:"), second(lines, "2:");
    std::shared_ptr<cScanForResources> scanner = cScanForResources::create();
    scanner->addAction(&first, "txt");
    scanner->addAction(&second, "wav");
    scanner->scan(fService, "test", false);
    EXPECT_EQ((std::vector<std::string>{"1:|c.txt", "2:|a.wav", "2:sub/|d.wav"}), lines);
    EXPECT_EQ("x", readAllAsString(*second.fRefs.at(1).open())) << "references open the files they name";
}

TEST_F(ResourceScan, WalksTwentyLevelsDeep)
{
    std::string path;
    for (int level = 1; level <= 21; ++level)
    {
        path += "d" + std::to_string(level) + "/";
        file(path + "f.txt");
    }
    size_t deepestFile = 0, deepestCatalog = 0;
    for (const std::string& line : scanLines())
    {
        const size_t depth = std::count(line.begin(), line.end(), '/');
        if (line.back() == '|')
            deepestCatalog = std::max(deepestCatalog, depth);
        else
            deepestFile = std::max(deepestFile, depth);
    }
    EXPECT_EQ(20u, deepestCatalog) << "the last level reached appears as a catalog";
    EXPECT_EQ(19u, deepestFile) << "but its contents do not";
}

TEST_F(ResourceScan, ResultsAreCachedUntilForcedOrCleared)
{
    file("one.wav");
    QVR::Test::cCapturedLog log;
    setInfoTraceEnabled(true);
    EXPECT_EQ((std::vector<std::string>{"|one.wav"}), scanLines());
    file("two.wav");
    EXPECT_EQ((std::vector<std::string>{"|one.wav"}), scanLines()) << "the cached result";
    EXPECT_EQ((std::vector<std::string>{"|one.wav", "|two.wav"}), scanLines("", true)) << "forced";
    file("three.wav");
    EXPECT_EQ(2u, scanLines().size());
    clearResourceScanCache();
    EXPECT_EQ(3u, scanLines().size()) << "after clearing";
    setInfoTraceEnabled(false);
    size_t refreshes = 0;
    for (const std::string& line : log.lines())
        refreshes += line.find("Refreshing scan cache") != std::string::npos;
    EXPECT_EQ(3u, refreshes);
}

TEST_F(ResourceScan, MissingDomainsFailingCatalogsAndFailingActions)
{
    const std::string elsewhere = QVR::Test::makeTempDir();
    fService.fFolders["missing"] = elsewhere + "/not there/";
    EXPECT_TRUE(scanLines("", false, "missing").empty()) << "a domain whose folder does not exist scans as empty";
    QVR::Test::writeWholeFile(elsewhere + "/not there/now.wav", "x");
    EXPECT_EQ((std::vector<std::string>{"|now.wav"}), scanLines("", false, "missing")) << "and is seen once it exists";

    QVR::Test::writeWholeFile(elsewhere + "/plain.txt", "x");
    fService.fFolders["text"] = elsewhere + "/plain.txt";
    file("one.wav");
    EXPECT_EQ("xQZException: Could not open catalog (text)", failureOf([&] { scanLines("", false, "text"); }));

    class cThrowing : public iScanForResourcesAction
    {
    public:
        void onResourceFound(const std::string&, const std::string&, const cResourceRef&) override
        {
            throw std::runtime_error("action failed");
        }
    } throwing;
    std::vector<std::string> lines;
    cRecorder after(lines);
    std::shared_ptr<cScanForResources> scanner = cScanForResources::create();
    scanner->addAction(&throwing, "");
    scanner->addAction(&after, "");
    EXPECT_THROW(scanner->scan(fService, "test", false), std::runtime_error);
    EXPECT_TRUE(lines.empty()) << "later actions are not called";
    EXPECT_EQ(1u, scanLines().size()) << "the scan lock was released";
}

TEST_F(ResourceScan, DomainThatIsAnArchiveAndFolderLinkLoops)
{
    const std::string archivePath = QVR::Test::makeTempDir() + "/Domain.kofra";
    QVR::Test::writeWholeFile(archivePath, cKofraWriter().addFile("in.wav", "w").build());
    fService.fFolders["archive"] = archivePath;
    EXPECT_EQ((std::vector<std::string>{"|in.wav"}), scanLines("", false, "archive"));

    file("loop/f.wav");
    fs::create_directory_symlink(fFolder + "loop", fFolder + "loop/again");
    EXPECT_EQ((std::vector<std::string>{"loop/|", "loop/|f.wav"}), scanLines());
}

TEST(FileScanner, ListsNamesFlatOrWithTheirPrefix)
{
    std::vector<std::string> flat, full;
    cFileScanner flatScanner(flat, true), fullScanner(full, false);
    for (iScanForResourcesAction* action : {static_cast<iScanForResourcesAction*>(&flatScanner),
                                            static_cast<iScanForResourcesAction*>(&fullScanner)})
    {
        action->onResourceFound("", "a.lua", cResourceRef());
        action->onResourceFound("Kits/Drums.kofra/", "b.lua", cResourceRef());
        action->onResourceFound("Kits/", "", cResourceRef());
    }
    EXPECT_EQ((std::vector<std::string>{"a.lua", "b.lua"}), flat);
    EXPECT_EQ((std::vector<std::string>{"a.lua", "Kits/Drums.kofra/b.lua"}), full);
}
