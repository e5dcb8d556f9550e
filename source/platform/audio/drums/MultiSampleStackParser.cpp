// Stack files: version and header rows, keywords, the layer rows with their envelopes, the group
// gains and the slot rows of each layer; then every slot resolved into suppliers, depth first
// through its jumps.

#include "MultiSampleStack.h"

#include "platform/audio/dsp/SampleDataSupplier.h"
#include "platform/common/Alert.h"
#include "platform/common/Exceptions.h"
#include "platform/common/TsvTable.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>

namespace
{
    // Limits the stored records; fLayerCount keeps the number from the file, and read() refuses a
    // stack with more layers.
    constexpr int kMaxLayers = 128;
    constexpr int kMaxSlotNumber = 2000;

    // Shared by the stacks of the whole process, hence atomic.
    std::atomic<bool> gMissingSampleReports{true};

    // A slot goes through three states: used once its row is read, visiting while its jump is
    // followed, resolved when its samples are final.
    struct cAEStackSlot
    {
        bool used = false;
        bool resolved = false;
        bool visiting = false;
        // -1 means no jump. A slot that jumps into itself is stored as a loop instead, so a slot
        // never has both.
        int32_t fJumpAt = -1;
        int32_t fJumpSlot = -1;
        int32_t fJumpTo = -1;
        int32_t fLoopStart = 0;
        // 0 means no loop; a loop's end is always above its start.
        int32_t fLoopEnd = 0;
        // The sample name with its channel code replaced by "XX".
        std::string fSampleName;
        size_t fCodePosition = 0;
        // Indexed by group, null where no sample was found. Resolving replaces entries with
        // spliced or looped suppliers.
        iAESampleDataSupplier* samples[kMultiSampleGroups] = {};
    };

    // Layer data is collected here first, because the slots can't be turned into suppliers before
    // all slot rows are known.
    struct cLayerRecord
    {
        float fVdr = 0.0f;
        int32_t fEnvPointCount = 0;
        cAEEnvPoint fEnvPoints[cAEStackLayer::kMaxEnvPoints];
        float fEnvPeakDb = -999.0f;
        bool fStarted = false;
        // Slot numbers in file order, which becomes the order of the layer's round-robin rows.
        std::vector<int32_t> fSlots;
    };

    // Curves far outside the 16-bit range would make the conversion undefined.
    int16_t curveToStored(double iCurve)
    {
        // Adding a half before the cut rounds positive values to the nearest: 0.3756 becomes 376.1
        // and is stored as 376.
        const double scaled = iCurve * 1000.0 + 0.5;
        // Written as a negation so that NaN lands here too; it compares unequal to itself and
        // becomes 0.
        if (!(scaled > -32768.0))
            return scaled != scaled ? 0 : -32768;
        if (scaled > 32767.0)
            return 32767;
        return int16_t(int32_t(scaled));
    }

    std::string formatDouble(const char* iFormat, double iValue)
    {
        // Printing a very large double with %f takes over 300 digits; snprintf cuts off whatever
        // still doesn't fit.
        char text[512];
        std::snprintf(text, sizeof text, iFormat, iValue);
        return text;
    }

    // Serves a single read. The reader keeps references to the stack and the name, so both must
    // outlive it, and the steps of read() build on each other: the version sets the row layout,
    // and the layer count sizes the records that the slot rows fill.
    class cStackReader
    {
    public:
        cStackReader(scAEStack& ioStack, const std::string& iName, const std::string& iText, double iMaxPitchRatio,
                     int32_t iTransposition, iAESampleManager* iManager)
            : fStack(ioStack), fName(iName), fMaxPitchRatio(iMaxPitchRatio), fTransposition(iTransposition),
              fManager(iManager)
        {
            cQZTable::Parse(iText, fTable);
        }

        void read()
        {
            const int row = readHeader();
            const int slotRows = readLayers(row);
            readGroupGains(slotRows);
            readSlots(slotRows);
            // Done after all slot rows are read, since a slot may jump to one further down the
            // file or in another layer.
            for (auto& slot : fSlots)
                resolve(slot.first, slot.second);
            // The limit is tested first, because fLayers holds no record beyond it. Passing this
            // loop is what lets buildLayers index a record for each layer.
            for (int32_t layer = 1; layer <= fLayerCount; ++layer)
                if (layer > kMaxLayers || !fLayers[size_t(layer - 1)].fStarted)
                    fail(", missing layer " + std::to_string(layer) + ")");
            buildLayers();
        }

    private:
        // The detail follows the file name directly, so it brings its own comma and closing
        // bracket.
        [[noreturn]] void fail(const std::string& detail)
        {
            THROW(xQZFormatException("Invalid stack file (" + fName + detail));
        }

        std::string message(const char* iDetail) const { return "Invalid stack file (" + fName + iDetail; }

        std::string cell0(int iRow) const { return fTable.GetString(iRow, 0, ""); }

        static bool startsWith(const std::string& iText, const char* iStart)
        {
            return iText.compare(0, std::char_traits<char>::length(iStart), iStart) == 0;
        }

        // Version, product and keyword rows; returns the row before the layer-count row.
        int readHeader()
        {
            int version = 1;
            // A first cell without a version counts as version 1.
            if (std::sscanf(cell0(0).c_str(), "Version %d", &version) != 1)
                version = 1;
            if (version > 6)
                fail(", unknown version " + std::to_string(version) + ")");
            fVersion = version;
            // A version 1 file has no rows before the layer table; later ones have the version row
            // and one more.
            int row = version == 1 ? 0 : 2;
            if (version >= 3)
            {
                unsigned product = 1;
                if (std::sscanf(cell0(row).c_str(), "Product %x", &product) != 1)
                    product = 1;
                row += 2;
            }
            float keyToPitch = 1.0f;
            float keyToGain = 0.0f;
            if (version >= 4)
            {
                // Two ends lead to the same place: a "Layers" row is left unread, while an empty
                // row is stepped over, so row then stands on the heading of the layer table.
                // Unknown keywords are skipped.
                while (true)
                {
                    const std::string text = cell0(row);
                    if (startsWith(text, "Layers"))
                        break;
                    ++row;
                    if (text.empty())
                        break;
                    // A number that can't be read leaves the default in place.
                    if (startsWith(text, "Pitch "))
                        std::sscanf(text.c_str() + 6, "%lf", &fStack.fPitchRatio);
                    else if (startsWith(text, "Key2Pitch "))
                        std::sscanf(text.c_str() + 10, "%f", &keyToPitch);
                    else if (startsWith(text, "Key2Gain "))
                        std::sscanf(text.c_str() + 9, "%f", &keyToGain);
                }
            }
            fKeyToGain = keyToGain;
            // The transposition is in semitones: 12 with a key-to-pitch of 1 doubles the ratio,
            // with 0.5 it multiplies it by about 1.414.
            if (fTransposition != 0 && keyToPitch != 0.0f)
                fStack.fPitchRatio *= std::pow(2.0, double(fTransposition) * double(keyToPitch) / 12.0);
            // The negated test also refuses NaN, which would fail both comparisons.
            if (!(fStack.fPitchRatio > 0.0 && fStack.fPitchRatio < fMaxPitchRatio))
                fail(formatDouble(", invalid pitch adjustment %f)", fStack.fPitchRatio));
            return row;
        }

        void readEnvelope(int iRow, cLayerRecord& oLayer)
        {
            const int count = fTable.GetInt(iRow, 2, 0);
            std::vector<cAEEnvPoint> kept;
            // Each point takes three cells from column 3 on, so point 2 is in columns 9 to 11. The
            // cells of points that are dropped must be present as well. Of 15 points, 0 to 10 and
            // 14 are kept, which never exceeds the 12 places.
            for (int point = 0; point < count; ++point)
            {
                const int column = 3 + 3 * point;
                cAEEnvPoint read;
                read.fTime = float(fTable.GetRequiredDouble(iRow, column, message(", missing AmpEnv time)")));
                read.fLevel = int16_t(fTable.GetRequiredInt(iRow, column + 1, message(", Missing AmpEnv value)")));
                read.fCurve = curveToStored(fTable.GetRequiredDouble(iRow, column + 2, message(", missing AmpEnv curve)")));
                // The first 11 and the last are kept.
                if (point < cAEStackLayer::kMaxEnvPoints - 1)
                    kept.push_back(read);
                else if (point == count - 1)
                    kept.push_back(read);
            }
            oLayer.fEnvPointCount = int32_t(kept.size());
            // Without points the peak stays at its -999 default.
            if (kept.empty())
                return;
            // Starting from 0 means the peak is never below kEnvFloorDb once there are points.
            int16_t peak = 0;
            for (size_t point = 0; point < kept.size(); ++point)
            {
                oLayer.fEnvPoints[point] = kept[point];
                peak = std::max(peak, kept[point].fLevel);
            }
            oLayer.fEnvPeakDb = float(peak) * 0.1f + kEnvFloorDb;
        }

        // The layer-count row and the layer rows; returns R, the row after them.
        int readLayers(int iRow)
        {
            const int countRow = iRow + 1;
            fLayerCount = fTable.GetRequiredInt(countRow, 0, message(", invalid / missing layer count column)"));
            fStack.fDynamicRange =
                float(fTable.GetRequiredInt(countRow, 1, message(", invalid / missing dynamic range column)")));
            if (fLayerCount < 1)
                fail(", no layers defined)");
            // Layers above 128 can never be started, so they are never stored.
            fLayers.resize(size_t(std::min(fLayerCount, kMaxLayers)));
            // Version 1 has no layer rows, so the range is shared out evenly: 60 dB over 3 layers
            // gives 20 each. The row after the count row is then the next one.
            if (fVersion < 2)
            {
                for (cLayerRecord& layer : fLayers)
                    layer.fVdr = fStack.fDynamicRange / float(fLayerCount);
                return iRow + 2;
            }
            // The count row is at iRow + 1 and the two rows after it are passed over.
            int row = iRow + 4;
            // The rows must run from the highest layer down to 1 without gaps, but are stored by
            // number, so index 0 is the lowest layer.
            for (int32_t expected = fLayerCount; expected >= 1; --expected, ++row)
            {
                const int number = fTable.GetRequiredInt(row, 0, message(", invalid / missing layer number column)"));
                if (number != expected)
                    fail(", invalid layer " + std::to_string(number) + ")");
                const float vdr = float(fTable.GetRequiredDouble(row, 1, message(", invalid / missing VDR column)")));
                cLayerRecord record;
                record.fVdr = vdr;
                if (fVersion >= 6)
                    readEnvelope(row, record);
                // Rows above the limit are still read and checked, but not stored.
                if (expected <= kMaxLayers)
                    fLayers[size_t(expected - 1)] = record;
            }
            return row;
        }

        void readGroupGains(int iRowAfterLayers)
        {
            const int row = iRowAfterLayers + 2;
            fStack.fGroupGains.assign(kMultiSampleGroups, 0.0f);
            for (int group = 0; group < kMultiSampleGroups; ++group)
            {
                // A missing cell counts as 0 dB. With -6 dB, 4 semitones and a key-to-gain of 0.5
                // the sum is -4 dB, a gain of about 0.631.
                const double db = fTable.GetDouble(row, group, 0.0);
                fStack.fGroupGains[size_t(group)] =
                    float(std::pow(10.0, (db + double(fTransposition) * double(fKeyToGain)) / 20.0));
            }
        }

        void readSlotRow(int iRow, cLayerRecord& ioLayer)
        {
            const int number = fTable.GetRequiredInt(iRow, 0, message(", invalid / missing slot column)"));
            if (number < 0 || number > kMaxSlotNumber)
                fail(", invalid slot " + std::to_string(number) + ")");
            // The lookup creates the entry, so the used flag is what tells a new slot from a
            // repeated one.
            cAEStackSlot& slot = fSlots[number];
            if (slot.used)
                fail(", duplicate slot " + std::to_string(number) + ")");
            slot.used = true;
            const int32_t jumpAt = fTable.GetInt(iRow, 1, -1);
            const int32_t jumpSlot = fTable.GetInt(iRow, 2, -1);
            const int32_t jumpTo = fTable.GetInt(iRow, 3, -1);
            // The three jump cells must be given together or left out together.
            const int negatives = (jumpAt < 0) + (jumpSlot < 0) + (jumpTo < 0);
            if (negatives != 0 && negatives != 3)
                fail(", slot " + std::to_string(number) + " has invalid jump definition)");
            // A jump into the slot itself is a loop, with jumpAt as its end and jumpTo as its
            // start: 48000 and 12000 loop from 12000 to 48000. The jump fields stay -1, or
            // resolve() would take the slot for a cycle. With jumpAt 0 it remains a jump and is
            // refused there.
            if (jumpSlot == number && jumpAt > 0)
            {
                if (jumpTo < 0 || jumpTo >= jumpAt)
                    fail(", slot " + std::to_string(number) + ", invalid loop point)");
                slot.fLoopStart = jumpTo;
                slot.fLoopEnd = jumpAt;
            }
            else
            {
                slot.fJumpAt = jumpAt;
                slot.fJumpSlot = jumpSlot;
                slot.fJumpTo = jumpTo;
            }

            std::string name = fTable.GetRequiredString(iRow, 4, message(", invalid / missing sample file name)"));
            const size_t dot = name.rfind('.');
            if (dot != std::string::npos)
                name.erase(dot);
            // The size test comes first so that the two characters can be looked at in a short
            // name.
            const size_t shortest = name.size() >= 4 && name[2] == '-' && name[3] == '-' ? 19 : 18;
            // The second condition guarantees that both code characters exist, which the
            // replacement here and in find() relies on.
            if (name.size() < shortest || name.size() < sampleCodePosition(name) + 2)
                fail(", sample name too short: " + name + ")");
            slot.fCodePosition = sampleCodePosition(name);
            slot.fSampleName = name.replace(slot.fCodePosition, 2, "XX");
            // Each slot row joins its layer, so a slot that others jump into is also a round-robin
            // choice of its own.
            ioLayer.fSlots.push_back(number);
        }

        void readSlots(int iRowAfterLayers)
        {
            // The scan starts on the group gains row; while no layer is open, such rows are passed
            // over.
            cLayerRecord* current = nullptr;
            for (int row = iRowAfterLayers + 2; row < fTable.GetNumRows(); ++row)
            {
                if (fTable.isEmptyRow(row))
                    continue;
                int layer = 0;
                // sscanf returns 1 as soon as the number is read, so the closing dashes are not
                // checked.
                if (std::sscanf(cell0(row).c_str(), " --- Layer %d ---", &layer) == 1)
                {
                    if (layer < 1 || layer > kMaxLayers || layer > fLayerCount)
                        fail(", invalid layer " + std::to_string(layer) + ")");
                    current = &fLayers[size_t(layer - 1)];
                    // A layer's slots must stand in one block, but the blocks may come in any
                    // order.
                    if (current->fStarted)
                        fail(", duplicate layer " + std::to_string(layer) + ")");
                    current->fStarted = true;
                    continue;
                }
                if (current != nullptr)
                    readSlotRow(row, *current);
            }
        }

        iAESampleDataSupplier* find(const cAEStackSlot& iSlot, const std::string& iCode)
        {
            // Without a manager the groups stay null, and so the splice and loop calls in
            // resolve(), made for non-null samples, never reach it.
            if (fManager == nullptr)
                return nullptr;
            std::string name = iSlot.fSampleName;
            name.replace(iSlot.fCodePosition, 2, iCode);
            return fManager->FindSample(name);
        }

        void resolve(int32_t iNumber, cAEStackSlot& ioSlot)
        {
            // A slot may be reached both from read() and through several jumps; its samples must
            // be spliced or looped just once.
            if (ioSlot.resolved)
                return;
            // Coming back to a slot still being visited means the jumps form a ring, such as 1 to
            // 2 to 1, which would recurse without end.
            if (ioSlot.visiting)
                THROW(xQZFormatException("Invalid stack file format (" + fName + ", contains cyclic jump references)"));
            ioSlot.visiting = true;

            static const char* const kNamedCodes[] = {"CL", "OH", "RM"};
            for (int group = 0; group < 3; ++group)
                ioSlot.samples[group] = find(ioSlot, kNamedCodes[group]);
            // Groups without a named match fall back to their two-digit number: group 1 tries
            // "OH", then "01". Groups from 3 on have just the number.
            for (int group = 0; group < kMultiSampleGroups; ++group)
                if (ioSlot.samples[group] == nullptr)
                {
                    char code[8];
                    std::snprintf(code, sizeof code, "%02d", group);
                    ioSlot.samples[group] = find(ioSlot, code);
                }

            if (ioSlot.fJumpAt >= 0)
            {
                const auto target = fSlots.find(ioSlot.fJumpSlot);
                if (target == fSlots.end())
                    THROW(xQZFormatException("Invalid stack file format (" + fName + ", missing slot " +
                                             std::to_string(ioSlot.fJumpSlot) + ")"));
                // The target must be finished first, so that the splice continues into its final
                // samples. If slot 5 jumps to 6 and 6 loops, 5 runs on into the looped sample.
                resolve(target->first, target->second);
                for (int group = 0; group < kMultiSampleGroups; ++group)
                {
                    iAESampleDataSupplier* second = target->second.samples[group];
                    // Without a continuation in that group the first sample plays on unspliced.
                    if (ioSlot.samples[group] != nullptr && second != nullptr)
                        ioSlot.samples[group] =
                            fManager->GetSplicedSample(ioSlot.samples[group], ioSlot.fJumpAt, second, ioSlot.fJumpTo);
                }
            }
            else if (ioSlot.fLoopEnd > 0)
            {
                // Taken by reference, so the looped supplier replaces the plain one in the slot.
                for (iAESampleDataSupplier*& sample : ioSlot.samples)
                    if (sample != nullptr)
                        sample = fManager->GetLoopedSample(sample, ioSlot.fLoopStart, ioSlot.fLoopEnd);
            }

            ioSlot.visiting = false;
            ioSlot.resolved = true;
            // A slot without samples is reported but kept; its row of nulls still counts as a
            // round-robin slot.
            const bool any = std::any_of(std::begin(ioSlot.samples), std::end(ioSlot.samples),
                                         [](const iAESampleDataSupplier* iSample) { return iSample != nullptr; });
            if (!any && gMissingSampleReports.load())
                gMissingSampleReports.store(alert("Error in stack (no sample found) " + fName));
        }

        void buildLayers()
        {
            // Safe to index below because read() has already refused counts above kMaxLayers and
            // layers that were never started.
            fStack.fLayers.resize(size_t(fLayerCount));
            for (int32_t number = 1; number <= fLayerCount; ++number)
            {
                const cLayerRecord& record = fLayers[size_t(number - 1)];
                cAEStackLayer& layer = fStack.fLayers[size_t(number - 1)];
                for (int32_t slotNumber : record.fSlots)
                {
                    const cAEStackSlot& slot = fSlots.at(slotNumber);
                    // Nulls are copied too, so the position in a row remains the group number.
                    // Rows are numbered by their place in the layer, not by the file's slot
                    // number.
                    layer.fSlotSamples.emplace_back(std::begin(slot.samples), std::end(slot.samples));
                }
                layer.fVdr = record.fVdr;
                // Splits 0 to 127 into nearly equal ranges: 3 layers end at 41, 84 and 127. The
                // last one always ends at 127.
                layer.fTopVelocity = (128 * number) / fLayerCount - 1;
                layer.fEnvPointCount = record.fEnvPointCount;
                std::copy(std::begin(record.fEnvPoints), std::end(record.fEnvPoints), std::begin(layer.fEnvPoints));
                layer.fEnvPeakDb = record.fEnvPeakDb;
            }
        }

        scAEStack& fStack;
        const std::string& fName;
        const double fMaxPitchRatio;
        const int32_t fTransposition;
        iAESampleManager* const fManager;
        cQZTable fTable;
        int fVersion = 1;
        float fKeyToGain = 0.0f;
        int32_t fLayerCount = 0;
        std::vector<cLayerRecord> fLayers;
        // resolve() keeps references to entries while it recurses; it just looks slots up and adds
        // none.
        std::map<int32_t, cAEStackSlot> fSlots;
    };
}

size_t sampleCodePosition(const std::string& iName)
{
    // This test goes first, so a name with '_' at 13 and '-' at 2 gives 11. The result may lie
    // past the end of a short name; the caller must check the length.
    if (iName.size() > 13 && iName[13] == '_')
        return 11;
    if (iName.size() > 2 && iName[2] == '-')
        return 17;
    return 24;
}

scAEStack::scAEStack(const std::string& iName, const std::string& iText, int32_t iFormat, double iMaxPitchRatio,
                     int32_t iTransposition, const std::shared_ptr<iAESampleManager>& iManager)
{
    if (iFormat != 1)
        THROW(xQZFormatException("Invalid stack file"));
    // The manager is used during reading and not kept, but the layers hold the raw supplier
    // pointers it gave out, so these must stay valid as long as the stack is used. An exception
    // from the reader leaves no stack behind.
    cStackReader(*this, iName, iText, iMaxPitchRatio, iTransposition, iManager.get()).read();
}

void scAEStack::setMissingSampleReports(bool iEnabled) { gMissingSampleReports.store(iEnabled); }

bool scAEStack::getMissingSampleReports() { return gMissingSampleReports.load(); }

std::shared_ptr<iMultiSample> createMultiSampleStack(const std::string& iName, const std::string& iText,
                                                     int32_t iFormat, double iMaxPitchRatio, int32_t iTransposition,
                                                     const std::shared_ptr<iAESampleManager>& iManager)
{
    return std::make_shared<scAEStack>(iName, iText, iFormat, iMaxPitchRatio, iTransposition, iManager);
}
