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
    // Rows after the first: note in column 0, cents in column 1.
    void applyTuning(cTavrinGlobals& iGlobals, int32_t iKitPieceId, const std::string& iText)
    {
        cCsvTable table(iText.c_str(), int(iText.size()), ',', '"', '\r', '\n');
        for (int row = 1; row < table.getNumRows(); ++row)
        {
            const std::string noteCell = table.getCell(row, 0);
            const std::string centsCell = table.getCell(row, 1);
            if (noteCell.empty() || centsCell.empty())
                continue;
            const double cents = std::atof(centsCell.c_str());
            if (cents == 0)
                continue;
            const int note = std::atoi(noteCell.c_str());
            if (note < 0 || note > 127)
                continue;
            if (std::shared_ptr<iMultiSample> stack = iGlobals.getStack(iKitPieceId, note))
                stack->SetPitchRatio(std::pow(2.0, cents / 1200.0) * stack->GetPitchRatio());
        }
    }
}

void cTavrinGlobals::scanAndManageSamples(const std::vector<std::string>& iDomains)
{
    std::lock_guard<std::mutex> hold(fSampleScanMutex);
    if (fSampleManager)
        return;
    const tSampleManagerFactory managerFactory = getSampleManagerFactory();
    const tMultiSampleFactory stackFactory = getMultiSampleFactory();
    if (!managerFactory || !stackFactory)
        THROW(std::runtime_error("scanAndManageSamples: no sample manager is available"));
    fSampleManager = managerFactory();
    if (!fSampleManager)
        THROW(std::runtime_error("scanAndManageSamples: the sample manager could not be made"));

    for (const std::string& domain : iDomains)
    {
        cKPInfoScanner kitPieces(fKitPieceIds);
        scanIntoMaps(domain.c_str(), false, &kitPieces, "kpinfo");
        if (fKitPieceIds.empty())
            continue;
        cScanForResources scanner;
        if (iScanForResourcesAction* samples = fSampleManager->GetScanAction())
            scanner.addAction(samples, nullptr);
        QVR::SampleScan::addNumberedStrokeTypes(fStrokeTypes);
        cAEStackScanner stacks(fStacks, fStrokeTypes, fSampleManager, stackFactory, fKitPieceIds);
        scanner.addAction(&stacks, "stackv3;stackdata");
        cResourceScanServiceOf<iIOResourceInstance> service(*fResourceInstance);
        scanner.scan(service, domain.c_str(), false);
        stacks.finish();
    }

    for (int32_t id : fKitPieceIds)
    {
        char name[32];
        std::snprintf(name, sizeof name, "%d_mods.txt", id);
        if (!resourceExists("app", name, true))
            continue;
        std::string text;
        getTextResource("app", name, true, text);
        applyTuning(*this, id, text);
    }
    fSampleManager->Start();
}

std::shared_ptr<iAESampleManager> cTavrinGlobals::getSampleManager()
{
    std::lock_guard<std::mutex> hold(fSampleScanMutex);
    return fSampleManager;
}

std::shared_ptr<iMultiSample> cTavrinGlobals::getStack(int32_t iKitPieceId, int32_t iStrokeTypeId)
{
    auto piece = fStacks.find(iKitPieceId);
    if (piece == fStacks.end())
        return nullptr;
    auto stack = piece->second.find(iStrokeTypeId);
    return stack == piece->second.end() ? nullptr : stack->second;
}

int cTavrinGlobals::strokeTypeNameToId(const std::string& iName)
{
    TRACE_SCOPE_DEBUG("cTavrinGlobals::strokeTypeNameToId");
    auto found = fStrokeTypes.find(iName);
    return found == fStrokeTypes.end() ? -1 : found->second;
}
