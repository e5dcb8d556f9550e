/*
 * Reads kit-piece ids and stroke types out of file names and builds multi-sample stacks from the
 * files. The ids gathered by cKPInfoScanner are the filter for cAEStackScanner, so that set has to
 * be filled before the stack scan. Strokes whose type is not a number become stacks at once, while
 * pitched ones wait in fPitched until finish(), because spreading them over the notes needs the
 * neighbours on both sides. The stacks land in a table keyed by kit piece and then by stroke type
 * number.
 */
#include "SampleScanning.h"

#include "platform/audio/dsp/MultiSample.h"
#include "platform/audio/dsp/SampleDataSupplier.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"

#include <cstdio>
#include <mutex>

namespace
{
    // Guards both factories below; the getters return copies, so a caller runs a factory without
    // holding this lock.
    std::mutex gFactoriesMutex;
    tSampleManagerFactory gManagerFactory;
    tMultiSampleFactory gStackFactory;

    // Characters 2 and 3 both '-' move the fields by 12.
    size_t fieldShift(const std::string& iName)
    {
        // The size check comes first, so a short name is never indexed past its end.
        return iName.size() > 3 && iName[2] == '-' && iName[3] == '-' ? 12 : 0;
    }

    std::string noteText(int32_t iNote)
    {
        char text[16];
        // Three digits with leading zeros, as in "007" or "126", the same form as the keys that
        // addNumberedStrokeTypes() makes.
        std::snprintf(text, sizeof text, "%03d", iNote);
        return text;
    }
}

void setSampleEngineFactories(tSampleManagerFactory iManagerFactory, tMultiSampleFactory iStackFactory)
{
    std::lock_guard<std::mutex> hold(gFactoriesMutex);
    gManagerFactory = std::move(iManagerFactory);
    gStackFactory = std::move(iStackFactory);
}

tSampleManagerFactory getSampleManagerFactory()
{
    std::lock_guard<std::mutex> hold(gFactoriesMutex);
    return gManagerFactory;
}

tMultiSampleFactory getMultiSampleFactory()
{
    std::lock_guard<std::mutex> hold(gFactoriesMutex);
    return gStackFactory;
}

namespace QVR::SampleScan
{
    // The id is six characters from the shifted start: "001234_060" has the id field "001234" and
    // the stroke type "060". A name that ends before the field starts makes substr throw
    // std::out_of_range, so callers catch std::exception and not just the parse error.
    int32_t parseKitPieceId(const std::string& iName)
    {
        int id = 0;
        if (!parseInt(iName.substr(fieldShift(iName), 6), id))
            THROW(xQZException("Invalid id in stack file name: " + iName));
        return id;
    }

    std::string getStrokeTypeText(const std::string& iName) { return iName.substr(fieldShift(iName) + 7, 3); }

    void addNumberedStrokeTypes(tStrokeTypeTable& ioTable)
    {
        if (ioTable.count("000") != 0)
            return;
        // In an empty table these take the numbers 0 to 126, so the first other stroke type that
        // addStack() adds gets 127.
        for (int32_t number = 0; number <= 126; ++number)
            ioTable[noteText(number)] = number;
    }
}

void cKPInfoScanner::onResourceFound(const std::string& iFolderPrefix, const std::string& iFileName,
                                     const cResourceRef& iRef)
{
    if (iFileName.empty())
        return;
    try
    {
        fIds.insert(QVR::SampleScan::parseKitPieceId(iFileName));
    }
    catch (const std::exception& error)
    {
        // One badly named file must not leave the whole sample content unmanaged.
        LOG_ERROR("Skipping kit-piece info file %s%s: %s", iFolderPrefix.c_str(), iFileName.c_str(), error.what());
    }
}

// The two tables and the id set are kept by reference and used again by finish(), which the
// destructor may call, so they must outlive the scanner.
cAEStackScanner::cAEStackScanner(tStackTable& ioStacks, tStrokeTypeTable& ioStrokeTypes,
                                 std::shared_ptr<iAESampleManager> iManager, tMultiSampleFactory iFactory,
                                 const std::set<int32_t>& iKitPieceIds)
    : fStacks(ioStacks), fStrokeTypes(ioStrokeTypes), fManager(std::move(iManager)), fFactory(std::move(iFactory)),
      fKitPieceIds(iKitPieceIds)
{
}

cAEStackScanner::~cAEStackScanner()
{
    // An exception that leaves a destructor ends the program, so a failure here is just logged.
    try
    {
        finish();
    }
    catch (const std::exception& error)
    {
        LOG_ERROR("Finishing the stack scan failed: %s", error.what());
    }
}

void cAEStackScanner::onResourceFound(const std::string& iFolderPrefix, const std::string& iFileName,
                                      const cResourceRef& iRef)
{
    if (iFileName.empty())
        return;
    int32_t id = 0;
    std::string strokeType;
    try
    {
        id = QVR::SampleScan::parseKitPieceId(iFileName);
        strokeType = QVR::SampleScan::getStrokeTypeText(iFileName);
    }
    catch (const std::exception& error)
    {
        LOG_ERROR("Skipping stack file %s%s: %s", iFolderPrefix.c_str(), iFileName.c_str(), error.what());
        return;
    }
    // Checked before the file is opened, so stacks of kit pieces not asked for cost no reading.
    if (fKitPieceIds.count(id) == 0)
        return;
    int note = 0;
    const bool pitched = parseInt(strokeType, note);
    cStackRecord record;
    record.name = iFileName;
    record.path = iFolderPrefix + iFileName;
    record.strokeType = strokeType;
    try
    {
        std::shared_ptr<iQZResourceInputStream> stream = iRef.open();
        if (!stream)
            THROW(xQZException("Could not open file (" + iFileName + ")"));
        record.content = readAllAsString(*stream);
    }
    catch (const std::exception& error)
    {
        LOG_ERROR("Skipping stack file %s: %s", record.path.c_str(), error.what());
        return;
    }
    // A second file for the same kit piece and note replaces the first here, whereas addStack()
    // keeps the stack that came first.
    if (pitched)
        fPitched[id][note] = std::move(record);
    else
        addStack(record, id, 0);
}

// Adds one stack unless its place is taken or its file is known to be damaged. Format errors end
// here; any other exception from the factory goes on to the caller.
void cAEStackScanner::addStack(const cStackRecord& iRecord, int32_t iKitPieceId, int32_t iTransposition)
{
    auto known = fStrokeTypes.find(iRecord.strokeType);
    // A new stroke type gets the size the table had before the insertion as its number.
    if (known == fStrokeTypes.end())
        known = fStrokeTypes.emplace(iRecord.strokeType, int32_t(fStrokeTypes.size())).first;
    std::map<int32_t, std::shared_ptr<iMultiSample>>& stacks = fStacks[iKitPieceId];
    if (stacks.count(known->second) != 0)
    {
        LOG_DEBUG("Skipping already inserted multisample %d", iKitPieceId);
        return;
    }
    // Stacks spread from one file share its path, so after the first refusal the same text isn't
    // parsed again for the other notes.
    if (fDamaged.count(iRecord.path) != 0)
        return;
    try
    {
        stacks[known->second] = fFactory(iRecord.name, iRecord.content, QVR::SampleScan::kStackFormat,
                                         QVR::SampleScan::kMaxPitchRatio, iTransposition, fManager);
    }
    catch (const xQZFormatException& error)
    {
        // A damaged stack file loses its own stacks only, and is reported once for all the notes
        // spread from it.
        stacks.erase(known->second);
        fDamaged.insert(iRecord.path);
        LOG_ERROR("Skipping stack file %s: %s", iRecord.path.c_str(), error.what());
    }
}

// The copy keeps the source's text and path but takes the stroke type of the target note. From a
// source at 60, note 62 is stored as "062" with a transposition of +2.
void cAEStackScanner::addRangedStack(const cStackRecord& iSource, int32_t iKitPieceId, int32_t iNote,
                                     int32_t iSourceNote)
{
    if (iNote == iSourceNote)
    {
        addStack(iSource, iKitPieceId, 0);
        return;
    }
    cStackRecord ranged = iSource;
    ranged.strokeType = noteText(iNote);
    ranged.name += " Ranged generated";
    addStack(ranged, iKitPieceId, iNote - iSourceNote);
}

void cAEStackScanner::finish()
{
    if (fFinished)
        return;
    // Set before the work, so the destructor does not start over after a finish() that threw.
    fFinished = true;
    using namespace QVR::SampleScan;
    for (const auto& piece : fPitched)
    {
        const int32_t id = piece.first;
        const std::map<int32_t, cStackRecord>& notes = piece.second;
        // The note map is never empty, because an entry of fPitched is made only together with a
        // note.
        const int32_t first = notes.begin()->first;
        const int32_t last = notes.rbegin()->first;
        // Notes below the first recorded one use it transposed down; a first note of 60 fills 12
        // to 59 with -48 to -1.
        for (int32_t note = kLowestNote; note < first; ++note)
            addRangedStack(notes.begin()->second, id, note, first);
        int32_t r = first;
        int32_t previous = first;
        for (const auto& pitched : notes)
        {
            const int32_t p = pitched.first;
            while (r < p)
            {
                // With recordings at 60 and 70, notes 61 to 63 have fractions up to 0.3 and use
                // 60, while 64 to 69 start at 0.4 and use 70 transposed down. The divisor can't be
                // 0: r never falls below previous, and the loop runs only while r is below p.
                const double fraction = double(r - previous) / double(p - previous);
                const int32_t source = fraction < kNearerSourceFraction ? previous : p;
                addRangedStack(notes.at(source), id, r, source);
                ++r;
            }
            previous = p;
        }
        // Starts at the last recorded note itself, which the loop above left undone. A last note
        // of 60 covers 60 to 105, and one of 100 stops at 120.
        while (r < last + kNotesAboveLast && r <= kHighestNote)
        {
            addRangedStack(notes.rbegin()->second, id, r, last);
            ++r;
        }
        // A highest note above the range still gets its own file loaded.
        if (last > kHighestNote)
            addStack(notes.rbegin()->second, id, 0);
    }
    fPitched.clear();
}
