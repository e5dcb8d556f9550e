// The services object's scan of sample content: kit pieces, stacks, tuning files and the sample manager.

#include "TavrinGlobals.h"

#include "platform/audio/dsp/MultiSample.h"
#include "platform/audio/dsp/SampleDataSupplier.h"
#include "platform/common/CsvTable.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/archives/ResourceScanService.h"
#include "tavrin/resources/IOResourceInstance.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{
    std::shared_ptr<iMultiSample> findStack(const tStackTable& iStacks, int32_t iKitPieceId, int32_t iStrokeTypeId)
    {
        // Searched with find, not with the index operator, so a question about an unknown id adds
        // no empty entry. A miss at either level gives null.
        auto piece = iStacks.find(iKitPieceId);
        if (piece == iStacks.end())
            return nullptr;
        auto stack = piece->second.find(iStrokeTypeId);
        return stack == piece->second.end() ? nullptr : stack->second;
    }

    // Rows after the first: note in column 0, cents in column 1.
    void applyTuning(const tStackTable& iStacks, int32_t iKitPieceId, const std::string& iText)
    {
        cCsvTable table(iText.c_str(), int(iText.size()), ',', '"', '\r', '\n');
        for (int row = 1; row < table.getNumRows(); ++row)
        {
            const std::string noteCell = table.getCell(row, 0);
            const std::string centsCell = table.getCell(row, 1);
            if (noteCell.empty() || centsCell.empty())
                continue;
            // Text that is no number reads as 0 and is skipped like a real 0, which would leave
            // the pitch as it is.
            const double cents = std::atof(centsCell.c_str());
            if (cents == 0)
                continue;
            const int note = std::atoi(noteCell.c_str());
            if (note < 0 || note > 127)
                continue;
            // The note number serves as the stroke type id. 1200 cents are an octave, so 100 cents
            // multiply the ratio by about 1.0595. The factor goes onto the present ratio, so two
            // rows of 50 cents for one note add up to 100.
            if (std::shared_ptr<iMultiSample> stack = findStack(iStacks, iKitPieceId, note))
                stack->SetPitchRatio(std::pow(2.0, cents / 1200.0) * stack->GetPitchRatio());
        }
    }
}

void cTavrinGlobals::scanAndManageSamples(const std::vector<std::string>& iDomains)
{
    std::lock_guard<std::mutex> hold(fSampleScanMutex);
    // One successful scan is enough: later calls return here, even with other domains.
    if (fSampleManager)
        return;
    const tSampleManagerFactory managerFactory = getSampleManagerFactory();
    const tMultiSampleFactory stackFactory = getMultiSampleFactory();
    if (!managerFactory || !stackFactory)
        THROW(std::runtime_error("scanAndManageSamples: no sample manager is available"));

    // Everything is built aside and kept only once the whole scan has succeeded: a scan that
    // failed leaves no manager behind, so the next call scans again instead of answering with
    // an empty kit.
    std::shared_ptr<iAESampleManager> manager = managerFactory();
    if (!manager)
        THROW(std::runtime_error("scanAndManageSamples: the sample manager could not be made"));
    std::set<int32_t> kitPieceIds;
    tStackTable stacks;
    tStrokeTypeTable strokeTypes = fStrokeTypes;
    for (const std::string& domain : iDomains)
    {
        cKPInfoScanner kitPieces(kitPieceIds);
        // The first pass collects the kit piece ids, which the stack scanner below needs before it
        // starts. It also fills the flat-name maps, through which the tuning files are found
        // later.
        scanIntoMaps(domain.c_str(), false, &kitPieces, "kpinfo");
        // The set grows over all domains, so this skips a domain only while no kit piece has been
        // found in it or in any before it.
        if (kitPieceIds.empty())
            continue;
        cScanForResources scanner;
        if (iScanForResourcesAction* samples = manager->GetScanAction())
            scanner.addAction(samples, nullptr);
        QVR::SampleScan::addNumberedStrokeTypes(strokeTypes);
        cAEStackScanner stackScanner(stacks, strokeTypes, manager, stackFactory, kitPieceIds);
        scanner.addAction(&stackScanner, "stackv3;stackdata");
        cResourceScanServiceOf<iIOResourceInstance> service(*fResourceInstance);
        scanner.scan(service, domain.c_str(), false);
        stackScanner.finish();
    }

    for (int32_t id : kitPieceIds)
    {
        char name[32];
        // The longest id, -2147483648, gives 20 characters and the terminator, which fits in 32.
        // Kit piece 12 looks for "12_mods.txt"; having no such file is normal.
        std::snprintf(name, sizeof name, "%d_mods.txt", id);
        if (!resourceExists("app", name, true))
            continue;
        std::string text;
        getTextResource("app", name, true, text);
        applyTuning(stacks, id, text);
    }
    // Started after the tuning, so the stacks have their final pitch ratios by then. The members
    // change only after this call, and fSampleManager comes last because it marks the scan as
    // done.
    manager->Start();
    fKitPieceIds = std::move(kitPieceIds);
    fStacks = std::move(stacks);
    fStrokeTypes = std::move(strokeTypes);
    fSampleManager = std::move(manager);
}

std::shared_ptr<iAESampleManager> cTavrinGlobals::getSampleManager()
{
    // Shares the scan's mutex, so a call during a scan waits for its end. The result is null as
    // long as no scan has succeeded.
    std::lock_guard<std::mutex> hold(fSampleScanMutex);
    return fSampleManager;
}

std::shared_ptr<iMultiSample> cTavrinGlobals::getStack(int32_t iKitPieceId, int32_t iStrokeTypeId)
{
    return findStack(fStacks, iKitPieceId, iStrokeTypeId);
}

int cTavrinGlobals::strokeTypeNameToId(const std::string& iName)
{
    TRACE_SCOPE_DEBUG("cTavrinGlobals::strokeTypeNameToId");
    auto found = fStrokeTypes.find(iName);
    // The name must match exactly; -1 stands for an unknown one.
    return found == fStrokeTypes.end() ? -1 : found->second;
}
