#pragma once
// Sample content found by the domain scans: kit-piece ids from "kpinfo" files, multi-sample stacks
// from "stackv3" and "stackdata" files (pitched strokes spread over the notes between and around
// them), and the sample manager that the drum sampler provides.

#include "tavrin/archives/ScanForResources.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class iAESampleManager;
class iMultiSample;

// What the drum sampler provides: its sample manager, and a stack made from (file name, file text,
// format, maximum pitch ratio, transposition in semitones, sample manager).
typedef std::function<std::shared_ptr<iAESampleManager>()> tSampleManagerFactory;
typedef std::function<std::shared_ptr<iMultiSample>(const std::string& iName, const std::string& iText,
                                                    int32_t iFormat, double iMaxPitchRatio, int32_t iTransposition,
                                                    const std::shared_ptr<iAESampleManager>& iManager)>
    tMultiSampleFactory;

// Installs the drum sampler's factories for every services object; returns nothing. Without them
// scanAndManageSamples refuses to run.
void setSampleEngineFactories(tSampleManagerFactory iManagerFactory, tMultiSampleFactory iStackFactory);
tSampleManagerFactory getSampleManagerFactory();
tMultiSampleFactory getMultiSampleFactory();

typedef std::map<int32_t, std::map<int32_t, std::shared_ptr<iMultiSample>>> tStackTable;
typedef std::map<std::string, int32_t> tStrokeTypeTable;

namespace QVR::SampleScan
{
    constexpr int32_t kStackFormat = 1;
    constexpr double kMaxPitchRatio = 16.0;
    constexpr int32_t kLowestNote = 12;
    constexpr int32_t kHighestNote = 120;
    constexpr int32_t kNotesAboveLast = 46;
    constexpr double kNearerSourceFraction = 0.34;

    // The id field of a stack or kit-piece info file name; throws xQZException
    // "Invalid id in stack file name: <name>" when it is no number.
    int32_t parseKitPieceId(const std::string& iName);
    std::string getStrokeTypeText(const std::string& iName);
    // "000" .. "126" with their numbers, when "000" is not there yet.
    void addNumberedStrokeTypes(tStrokeTypeTable& ioTable);
}

class cKPInfoScanner : public iScanForResourcesAction
{
public:
    explicit cKPInfoScanner(std::set<int32_t>& ioIds) : fIds(ioIds) {}
    void onResourceFound(const std::string& iFolderPrefix, const std::string& iFileName,
                         const cResourceRef& iRef) override;

private:
    std::set<int32_t>& fIds;
};

// A stack file that cannot be read or parsed is logged with its path and skipped.
class cAEStackScanner : public iScanForResourcesAction
{
public:
    struct cStackRecord
    {
        std::string name;
        // Folder prefix and file name, for the log.
        std::string path;
        std::string strokeType;
        std::string content;
    };

    cAEStackScanner(tStackTable& ioStacks, tStrokeTypeTable& ioStrokeTypes, std::shared_ptr<iAESampleManager> iManager,
                    tMultiSampleFactory iFactory, const std::set<int32_t>& iKitPieceIds);
    void onResourceFound(const std::string& iFolderPrefix, const std::string& iFileName,
                         const cResourceRef& iRef) override;
    // Makes the stacks of the pitched notes; the scanner's destructor would otherwise do it, where
    // an error could not leave.
    void finish();
    ~cAEStackScanner() override;

private:
    void addStack(const cStackRecord& iRecord, int32_t iKitPieceId, int32_t iTransposition);
    // A stack at a note other than the record's own, from the record transposed.
    void addRangedStack(const cStackRecord& iSource, int32_t iKitPieceId, int32_t iNote, int32_t iSourceNote);

    tStackTable& fStacks;
    tStrokeTypeTable& fStrokeTypes;
    std::shared_ptr<iAESampleManager> fManager;
    tMultiSampleFactory fFactory;
    const std::set<int32_t>& fKitPieceIds;
    std::map<int32_t, std::map<int32_t, cStackRecord>> fPitched;
    // Stack files whose text the stack refused.
    std::set<std::string> fDamaged;
    bool fFinished = false;
};
