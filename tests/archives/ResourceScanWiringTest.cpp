#include "ArchiveTestSupport.h"
#include "tavrin/archives/FileScanner.h"
#include "tavrin/archives/ScanForResources.h"
#include "tavrin/resources/TavrinResources.h"

// The scan over the real resource-domain service, through the adapter the services object uses.
TEST(ResourceScanWiring, ScansADomainOfTheResourceService)
{
    clearResourceScanCache();
    const std::string folder = QVR::Test::makeTempDir() + "/wired/";
    QVR::Test::writeWholeFile(folder + "Boot.lua", "boot");
    QVR::Test::writeWholeFile(folder + "Skipped/x.lua", "x");
    QVR::Test::writeWholeFile(folder + "Kept/y.lua", "y");

    cIOResourceInstance service;
    service.setDomainPath("scanwire", QVR::pathToWide(folder));
    service.getScanExclusions("scanwire").push_back(L"Skip");
    cResourceScanServiceOf<iIOResourceInstance> scanService(service);

    std::vector<std::string> files;
    cFileScanner lister(files, false);
    std::shared_ptr<cScanForResources> scanner = cScanForResources::create();
    scanner->addAction(&lister, "lua");
    scanner->scan(scanService, "scanwire", false);
    EXPECT_EQ((std::vector<std::string>{"Boot.lua", "Kept/y.lua"}), files);
    clearResourceScanCache();
}
