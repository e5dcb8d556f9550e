/*
 * Copies float values between Model objects when a matching MIDI message arrives. The constructor
 * turns the configuration table into fMappings and checks every object id there, once; filterMidi
 * later uses the stored ids without checking them again. The two id lists of a mapping are filled
 * in step, so position j in one belongs to position j in the other. Input events are only read,
 * and nothing is added to an output list.
 */
#include "MidiToParamBlock.h"

#include "platform/common/CsvTable.h"
#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <string>

namespace Block
{
    namespace
    {
        // The match is exact and case-sensitive. An unknown word yields 0xFF, which cannot equal a
        // status byte masked with 0xF0 because its low four bits are set.
        uint8_t kindOf(const std::string& iText)
        {
            if (iText == "note-on")
                return 0x90;
            if (iText == "note-off")
                return 0x80;
            if (iText == "cc")
                return 0xB0;
            return 0xFF;
        }

        // The range test comes first, so getKind is only asked about ids that exist.
        bool isFloatObject(const Model::tStore& iStore, int32_t iId)
        {
            return iId >= 0 && iId < iStore->getNumObjects() && iStore->getKind(iId) == Model::kKindFloat;
        }
    }

    cMidiToParamBlock::cMidiToParamBlock(const cBlockConstructArgs& iArgs) : abcMidiFilter(iArgs), fStore(iArgs.fModel)
    {
        const std::string& text = iArgs.fConfig;
        const cCsvTable table(text.data(), static_cast<int>(text.size()));
        for (int row = 0; row < table.getNumRows(); ++row)
        {
            cMapping mapping;
            mapping.fKind = kindOf(table.getCell(row, 0));
            mapping.fNumber = static_cast<uint8_t>(table.getCellAsInt(row, 1));
            if (mapping.fKind != 0xFF)
            {
                const int32_t targets = fStore->find(table.getCell(row, 2));
                const int32_t sources = fStore->find(table.getCell(row, 3));
                if (targets != -1 && sources != -1)
                {
                    std::vector<int32_t> targetIds, sourceIds;
                    Model::readIntArray(fStore, targets, targetIds);
                    Model::readIntArray(fStore, sources, sourceIds);
                    // The id arrays are Model values anyone may write: a pair naming anything
                    // but an existing float object is dropped, the others keep their order.
                    const size_t count = std::min(targetIds.size(), sourceIds.size());
                    for (size_t j = 0; j < count; ++j)
                    {
                        if (isFloatObject(fStore, targetIds[j]) && isFloatObject(fStore, sourceIds[j]))
                        {
                            mapping.fTargets.push_back(targetIds[j]);
                            mapping.fSources.push_back(sourceIds[j]);
                        }
                        else
                            LOG_ERROR("cMidiToParam %s: row %d names object ids %d and %d, not two float objects",
                                      fName.c_str(), row + 1, targetIds[j], sourceIds[j]);
                    }
                }
            }
            // A row that could not be used is stored too, with empty lists or kind 0xFF, so the
            // index in fMappings stays equal to the table row.
            fMappings.push_back(std::move(mapping));
        }
    }

    void cMidiToParamBlock::filterMidi(cMidiBatch& ioInput)
    {
        for (int32_t k = 0; k < ioInput.fCount; ++k)
        {
            const PlugWrap::cMidiEvent& event = ioInput.fEvents[k];
            for (const cMapping& mapping : fMappings)
            {
                // Masking drops the channel: status 0x93 becomes 0x90 and matches a note-on row
                // whatever its low four bits say.
                if (mapping.fKind != (event.fStatus & 0xF0) || mapping.fNumber != event.fData1)
                    continue;
                // Pairs are copied in order, so a later pair can read what an earlier one has just
                // written: with 3 into 5 and then 5 into 7, object 7 also receives the value of 3.
                for (size_t j = 0; j < mapping.fTargets.size(); ++j)
                    fStore->setFloat(mapping.fTargets[j], fStore->getFloat(mapping.fSources[j]));
            }
        }
    }

    std::shared_ptr<iBlock>& createMidiToParamBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createMidiToParamBlock");
        oBlock = std::make_shared<cMidiToParamBlock>(iArgs);
        return oBlock;
    }
}
