// The kit description: ports, kit-piece slots and the key map, three tab-separated sections
// separated by "---" rows.

#include "KitDescription.h"

#include "platform/audio/BlockInterfaces.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TsvTable.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>

namespace Block
{
    namespace
    {
        // Stroke-type names by slot, the outer index being the slot's fIndex. Each set is sorted
        // and free of duplicates, so a name's position in it can serve as the local stroke index
        // once all rows are read.
        typedef std::vector<std::set<std::string>> tStrokeSets;

        // The parameter names are those of the logged throw expression.
        [[noreturn]] void throwFormat(const std::string& message) { THROW(xQZFormatException(message)); }

        [[noreturn]] void throwAt(const std::string& message, int row, int column)
        {
            THROW(xQZFormatException(message + CalcRowColumnString(row, column)));
        }

        // iRow must be a row of the table. The empty-row test runs first, so cell 0 is looked at
        // only in a row that has content.
        bool isSeparator(const cQZTable& iTable, int iRow)
        {
            return !iTable.isEmptyRow(iRow) && iTable.fRows[size_t(iRow)][0] == "---";
        }

        // Returns GetNumRows() when only empty rows are left, so a caller has to expect a row past
        // the end.
        int skipEmptyRows(const cQZTable& iTable, int iRow)
        {
            while (iRow < iTable.GetNumRows() && iTable.isEmptyRow(iRow))
                ++iRow;
            return iRow;
        }

        bool endsWith(const std::string& iText, const char* iEnd)
        {
            const size_t length = std::strlen(iEnd);
            // The length test comes first because the subtraction is unsigned and would wrap for a
            // text shorter than the ending.
            return iText.size() >= length && iText.compare(iText.size() - length, length, iEnd) == 0;
        }

        bool isAsciiLetter(char iChar) { return (iChar >= 'A' && iChar <= 'Z') || (iChar >= 'a' && iChar <= 'z'); }

        bool isAsciiDigit(char iChar) { return iChar >= '0' && iChar <= '9'; }

        // Missing, empty and "-" cells give no value.
        bool optionalCell(const cQZTable& iTable, int iRow, int iColumn, std::string& oText)
        {
            // oText is written even when the result is false and may then hold "-", so it counts
            // only after a true result.
            oText = iTable.GetString(iRow, iColumn, "");
            return !oText.empty() && oText != "-";
        }

        // iFormat must take an int and then a C string. The first snprintf call only measures, the
        // second writes into a buffer with one extra place for the terminating NUL, and the final
        // resize drops that NUL.
        std::string formatChannelError(const char* iFormat, int iColumn, const std::string& iText)
        {
            const int length = std::snprintf(nullptr, 0, iFormat, iColumn, iText.c_str());
            std::string message(size_t(length) + 1, '\0');
            std::snprintf(&message[0], message.size(), iFormat, iColumn, iText.c_str());
            message.resize(size_t(length));
            return message;
        }

        // Section 1; returns the row after its separator.
        int readPorts(const cQZTable& iTable, scAEGlobals& ioGlobals)
        {
            int row = skipEmptyRows(iTable, 0);
            const std::string header = iTable.GetRequiredString(
                row, 0, "Invalid PWSampler file format, non empty line with empty first item before first entry");
            if (header != "OutPortName")
                throwFormat("Invalid PWSampler file format (expected OutPortName)");
            for (++row; row < iTable.GetNumRows(); ++row)
            {
                if (iTable.isEmptyRow(row))
                    continue;
                if (isSeparator(iTable, row))
                    return row + 1;
                cAEPortSpec port;
                port.fPortName = iTable.GetRequiredString(row, 0, "-");
                static const char* const kCountMessage =
                    "Missing specification of number of Channels in PWSampler Port spec";
                port.fChannelCount = iTable.GetRequiredInt(row, 1, kCountMessage);
                // A negative count would reach the block's port and buffer sizes.
                if (port.fChannelCount < 0)
                    throwAt(kCountMessage, row, 1);
                // The names stand from column 2 on, so a count of 2 requires columns 2 and 3. A
                // count of 0 is accepted and leaves a port without channels.
                for (int channel = 0; channel < port.fChannelCount; ++channel)
                {
                    const std::string name = iTable.GetRequiredString(
                        row, channel + 2, "Missing specification of ChannelName in PWSampler Port spec");
                    // A channel gets the next free index when its name first appears, and later
                    // ports naming it share that index. Ports listing A, B and then B, C get the
                    // indices 0, 1 and 1, 2.
                    auto found = ioGlobals.fChannels.find(name);
                    if (found == ioGlobals.fChannels.end())
                        found = ioGlobals.fChannels.emplace(name, int32_t(ioGlobals.fChannels.size())).first;
                    port.fChannelIndices.push_back(found->second);
                }
                ioGlobals.fPorts.push_back(std::move(port));
            }
            // Reached only when the rows run out before a separator. throwFormat never returns,
            // which is why no return statement follows.
            throwFormat("Missing start of KPSlot configuration section (expexted ---)");
        }

        // Checks the three fixed headings, then folds the columns from 3 on into one base name per
        // pair: OH_L in column 3 adds OH to oMixerPairs, and OH_R in column 4 must match it. The
        // number of pairs later limits which mixer cells readSlotRow accepts.
        void readSlotHeader(const cQZTable& iTable, int iRow, std::vector<std::string>& oMixerPairs)
        {
            if (iRow >= iTable.GetNumRows())
                throwFormat("Invalid PWSampler file format (expected SampleSetName or KPSlotName)");
            const std::string name = iTable.GetRequiredString(iRow, 0, "-");
            if (name != "SampleSetName" && name != "KPSlotName")
                throwFormat("Invalid PWSampler file format (expected SampleSetName or KPSlotName)");
            if (iTable.GetRequiredString(iRow, 1, "-") != "VoiceStealingGroup")
                throwFormat("Invalid PWSampler file format (expected VoiceStealingGroup)");
            if (iTable.GetRequiredString(iRow, 2, "-") != "MonoMix")
                throwFormat("Invalid PWSampler file format (expected MonoMix)");
            for (int column = 3; column < iTable.GetNumColumns(iRow); ++column)
            {
                const std::string pairName = iTable.GetRequiredString(iRow, column, "not used");
                const bool left = column % 2 == 1;
                if (pairName.size() >= 3 && !endsWith(pairName, left ? "_L" : "_R"))
                    throwFormat("Invalid PWSampler file format (expected column naming ending with _R or _L)");
                // A one-character name is its own base, so both columns of a pair can carry it
                // unchanged; longer names lose their last two characters.
                const std::string base = pairName.size() == 1 ? pairName : pairName.substr(0, pairName.size() - 2);
                if (left)
                    oMixerPairs.push_back(base);
                else if (oMixerPairs.empty() || oMixerPairs.back() != base)
                    throwFormat("Invalid PWSampler file format (expected matching columns)");
            }
        }

        void readSlotRow(const cQZTable& iTable, int iRow, scAEGlobals& ioGlobals, size_t iPairCount,
                         std::map<std::string, int32_t>& ioGroups)
        {
            const std::string name = iTable.GetRequiredString(iRow, 0, "-");
            const std::string groupName = iTable.GetRequiredString(iRow, 1, "Missing column for voice stealing group");
            // Groups are numbered from 0 in the order their names first appear, and slots that
            // name the same group share its number.
            auto group = ioGroups.find(groupName);
            if (group == ioGroups.end())
                group = ioGroups.emplace(groupName, int32_t(ioGroups.size())).first;
            // The slot's index is its position in fSlots, taken before the push. The stroke sets
            // and the note map rely on the two being equal.
            std::shared_ptr<cAEKPSlot> slot = makeKitPieceSlot(int32_t(ioGlobals.fSlots.size()), group->second, name);
            ioGlobals.fSlots.push_back(slot);

            const int channelCount = int(ioGlobals.fChannels.size());
            for (int column = 0; column < kKitMixerColumns; ++column)
            {
                if (!iTable.HasCell(iRow, column + 2))
                {
                    // A row may stop early: an absent column falls back to the channel of the same
                    // number if there is one. With 4 channels, column 3 gets channel 3 and column
                    // 4 gets -1.
                    slot->fChannelMap[size_t(column)] = column < channelCount ? column : -1;
                    continue;
                }
                const std::string reference = iTable.GetRequiredString(iRow, column + 2, "-not used-");
                // Column 0, the mono mix, counts with the first pair.
                const int pair = (column - 1) / 2;
                // Columns 1 and 2 give pair 0, columns 3 and 4 give pair 1. For column 0 the
                // division -1 / 2 truncates to 0, so even a mono cell needs at least one pair in
                // the header.
                if (size_t(pair) >= iPairCount)
                    throwFormat(formatChannelError("Could not map Channel:%d (ChannelRef:%s), missing ChannelName in "
                                                   "header! (KPSlot Configuration)",
                                                   column, reference));
                const int32_t channel = findChannel(ioGlobals, reference);
                if (channel < 0)
                    throwFormat(
                        formatChannelError("Missing Channel:%d ChannelRef:%s in KPSlot Configuration", column, reference));
                slot->fChannelMap[size_t(column)] = channel;
            }
        }

        // Section 2; returns the row after its separator.
        int readSlots(const cQZTable& iTable, int iRow, scAEGlobals& ioGlobals, std::vector<std::string>& oMixerPairs)
        {
            int row = skipEmptyRows(iTable, iRow);
            readSlotHeader(iTable, row, oMixerPairs);
            std::map<std::string, int32_t> groups;
            for (++row; row < iTable.GetNumRows(); ++row)
            {
                if (iTable.isEmptyRow(row))
                    continue;
                if (isSeparator(iTable, row))
                {
                    // Turns the name-to-number map round so that the number indexes the name. The
                    // numbers have no gaps, so each place of the resized vector receives a name.
                    ioGlobals.fVoiceStealingGroups.assign(groups.size(), std::string());
                    for (const auto& group : groups)
                        ioGlobals.fVoiceStealingGroups[size_t(group.second)] = group.first;
                    return row + 1;
                }
                readSlotRow(iTable, row, ioGlobals, oMixerPairs.size(), groups);
            }
            throwFormat("Missing start of keymap section (expexted ---)");
        }

        void readNote(const cQZTable& iTable, int iRow, cAEKeyMapEntry& oEntry, int& oNote)
        {
            static const char* const kMessage = "Invalid keymap file format (invalid / missing midi-note column)";
            std::string text = iTable.GetRequiredString(iRow, 0, kMessage);
            if (text.size() > 1 && text.front() == '(' && text.back() == ')')
            {
                text = text.substr(1, text.size() - 2);
                oEntry.fBracketed = 1;
            }
            int value = 0;
            if (!parseInt(text, value))
                throwAt(kMessage, iRow, 0);
            // Larger values carry the channel in the thousands: 10036 is note 36 on MIDI channel
            // 10. Values from 129 to 999 come out as channel 0 with the note unchanged; the range
            // is not checked here, and kitMultimapInsert drops such notes.
            if (value > 128)
            {
                oEntry.fMidiChannel = value / 1000;
                oNote = value % 1000;
            }
            else
            {
                oEntry.fMidiChannel = 0;
                oNote = value;
            }
        }

        // Returns the letter's character code, so 'A' (65) and 'a' (97) are different groups, and
        // 0 stands for no group. Where a mark is allowed, "<A" gives 65 and sets oMarked;
        // otherwise oMarked is left as the caller set it.
        int32_t readGroupLetter(const cQZTable& iTable, int iRow, int iColumn, bool iMayBeMarked, uint8_t& oMarked)
        {
            std::string text;
            if (!optionalCell(iTable, iRow, iColumn, text))
                return 0;
            if (iMayBeMarked && text[0] == '<')
            {
                oMarked = 1;
                text.erase(0, 1);
            }
            if (text.size() != 1 || !isAsciiLetter(text[0]))
                throwAt("Invalid keymap file format (invalid group)", iRow, iColumn);
            return int32_t(static_cast<unsigned char>(text[0]));
        }

        // Reads a controller number, then an optional INV and an optional GAMMA with its value.
        // "CC4 INV GAMMA 2.0" gives fCCNumber 4, fCCInvert 1 and fCCGamma 2; parts left out keep
        // the entry's defaults of 0 and 1.
        void readControllerGain(const std::string& iText, cAEKeyMapEntry& ioEntry)
        {
            if (iText.size() < 3 || iText.compare(0, 2, "CC") != 0)
                throwFormat("Invalid keymap file format (CCGain must start with CC)");
            size_t space = std::string::npos;
            // Looking only at positions 3 to 5 limits the number to one to three characters. The
            // space is required even when nothing follows it, so a bare "CC64" is refused.
            for (size_t position = 3; position <= 5 && space == std::string::npos; ++position)
                if (position < iText.size() && iText[position] == ' ')
                    space = position;
            if (space == std::string::npos)
                throwFormat("Invalid keymap file format (CCGain: expected space 1)");
            int number = 0;
            if (!parseInt(iText.substr(2, space - 2), number))
                throwFormat("Invalid keymap file format (CCGain: invalid CC number)");
            ioEntry.fCCNumber = number;

            std::string rest = iText.substr(space + 1);
            if (rest.compare(0, 3, "INV") == 0)
            {
                ioEntry.fCCInvert = 1;
                rest.erase(0, 3);
                if (!rest.empty())
                {
                    if (rest[0] != ' ')
                        throwFormat("Invalid keymap file format (CCGain: expected space 2)");
                    rest.erase(0, 1);
                }
            }
            if (rest.empty())
                return;
            if (rest.compare(0, 6, "GAMMA ") != 0)
                throwFormat("Invalid keymap file format (CCGain: expected \"GAMMA \")");
            double gamma = 0.0;
            // The prefix has matched, so rest holds at least six characters and substr(6) is in
            // range, though possibly empty.
            if (!parseDouble(rest.substr(6), gamma))
                throwFormat("Invalid keymap file format (CCGain: invalid CC number)");
            ioEntry.fCCGamma = float(gamma);
        }

        // Exactly three digits, such as "036". For such a type readKeyMapRow derives the groups
        // itself instead of reading columns 3 and 4.
        bool isNumberedStrokeType(const std::string& iName)
        {
            return iName.size() == 3 && isAsciiDigit(iName[0]) && isAsciiDigit(iName[1]) && isAsciiDigit(iName[2]);
        }

        void kitMultimapInsert(scAEGlobals& ioGlobals, int iNote, const cAEKeyMapEntry& iEntry)
        {
            // The key is 8 bits wide: a note outside 0..127 would wrap onto another note.
            if (iNote < 0 || iNote >= kKitNotes)
                return;
            // A multimap files an equal key after the ones it holds, which keeps file order.
            ioGlobals.fKeyMap.emplace(int8_t(iNote), iEntry);
        }

        void strokeSetInsert(tStrokeSets& ioSets, int32_t iSlot, const std::string& iName)
        {
            ioSets[size_t(iSlot)].insert(iName);
        }

        // Turns one row into one key-map entry. All slots must have been read before, since column
        // 1 is resolved by name against fSlots and ioStrokeSets has one set per slot.
        void readKeyMapRow(const cQZTable& iTable, int iRow, const cBlockConstructArgs& iArgs, scAEGlobals& ioGlobals,
                           tStrokeSets& ioStrokeSets)
        {
            cAEKeyMapEntry entry;
            int note = 0;
            readNote(iTable, iRow, entry, note);

            const std::string slotName =
                iTable.GetRequiredString(iRow, 1, "Invalid keymap file format (invalid / missing kit-piece slot column)");
            const cAEKPSlot* slot = nullptr;
            // The first slot of that name wins; a later one with the same name gets no key-map
            // entries.
            for (const std::shared_ptr<cAEKPSlot>& candidate : ioGlobals.fSlots)
                if (candidate->fName == slotName)
                {
                    slot = candidate.get();
                    break;
                }
            if (slot == nullptr)
                throwAt("Invalid keymap file format (unknown kit-piece)", iRow, 1);
            entry.fSlot = slot->fIndex;

            // The name is kept NUL-terminated, so the set must see it the same way.
            const std::string strokeType =
                iTable.GetRequiredString(iRow, 2, "Invalid keymap file format (invalid / missing stroke type column)")
                    .c_str();
            // Recorded before the note's range is tested, so a row whose note is dropped still
            // adds its stroke type to the slot and takes part in the index order.
            strokeSetInsert(ioStrokeSets, entry.fSlot, strokeType);
            if (strokeType.size() > 3)
                throwAt("Invalid keymap file format (stroke type too long)", iRow, 2);
            // The limit of three characters leaves room for the NUL in the four bytes of
            // fStrokeType.
            std::memcpy(entry.fStrokeType, strokeType.c_str(), strokeType.size() + 1);

            // Letter groups are character codes below 256, so release groups from 256 on cannot
            // meet them. A slot spans 2176 = 17 * 128 numbers, 128 notes for each channel 0..16:
            // slot 1, channel 10, note 36 gives 256 + 1280 + 2176 + 36 = 3748.
            if (isNumberedStrokeType(strokeType))
            {
                // Each (slot, channel, note) of a per-note stroke type releases only itself.
                entry.fReleaseGroup = 256 + 128 * entry.fMidiChannel + 2176 * entry.fSlot + note;
                entry.fOnsetGroup = note < 2 ? 1 - note : 0;
                entry.fOnsetGroupMarked = 0;
            }
            else
            {
                // Column 3 allows no mark, so this only fills the parameter and stays 0.
                uint8_t unmarked = 0;
                entry.fReleaseGroup = readGroupLetter(iTable, iRow, 3, false, unmarked);
                entry.fOnsetGroup = readGroupLetter(iTable, iRow, 4, true, entry.fOnsetGroupMarked);
            }

            std::string gainName;
            if (optionalCell(iTable, iRow, 5, gainName))
            {
                // Only a row that names a gain parameter needs a Model; the others keep fGainParam
                // at -1 and parse without one.
                if (!iArgs.fModel)
                    THROW(std::runtime_error("parseKitFile: no Model for the per-key gain " + gainName));
                entry.fGainParam = Model::findOrCreateFloat(iArgs.fModel, gainName, 0.0f, false);
            }

            std::string controllerGain;
            if (optionalCell(iTable, iRow, 6, controllerGain))
                readControllerGain(controllerGain, entry);

            kitMultimapInsert(ioGlobals, note, entry);
        }

        // Section 3: a row of headings, then one row per key-map entry up to the end.
        void readKeyMap(const cQZTable& iTable, int iRow, const cBlockConstructArgs& iArgs, scAEGlobals& ioGlobals,
                        tStrokeSets& ioStrokeSets)
        {
            // The heading row is stepped over without a look at its text. If the table ends here,
            // the loop does not run and the key map stays empty, which is no error.
            int row = skipEmptyRows(iTable, iRow);
            for (++row; row < iTable.GetNumRows(); ++row)
                if (!iTable.isEmptyRow(row))
                    readKeyMapRow(iTable, row, iArgs, ioGlobals, ioStrokeSets);
        }

        // Walks each set in sorted order, the same order in which fillNoteMap counts positions, so
        // fStrokeIndex also indexes fStrokeTypeIds. Names read as B, A, C get the local indices 1,
        // 0, 2. Without services each id is -1.
        void assignStrokeTypes(scAEGlobals& ioGlobals, const tStrokeSets& iStrokeSets, iTavrinGlobals* iServices)
        {
            for (const std::shared_ptr<cAEKPSlot>& slot : ioGlobals.fSlots)
            {
                const std::set<std::string>& names = iStrokeSets[size_t(slot->fIndex)];
                slot->fStrokeTypeIds.clear();
                for (const std::string& name : names)
                    slot->fStrokeTypeIds.push_back(iServices ? iServices->strokeTypeNameToId(name) : -1);
                slot->fStrokeTypeCount = int32_t(names.size());
            }
        }

        // Lays the key map out as a fixed table of places per note. It must run after the last
        // key-map row, because one more name in a set could shift the stroke indices already
        // stored.
        void fillNoteMap(scAEGlobals& ioGlobals, const tStrokeSets& iStrokeSets)
        {
            for (int note = 0; note < kKitNotes; ++note)
            {
                cAEKeyMapEntry entries[kKitPlacesPerNote];
                // total also counts entries that did not fit the array: 26 entries give total 26
                // and used 24. The surplus stays in fKeyMap but gets no place in the note map.
                const int total = collectNoteEntries(ioGlobals, note, entries, kKitPlacesPerNote);
                if (total > kKitPlacesPerNote)
                    LOG_INFO("Warning! Kit note %d has %d key-map entries; only the first %d are used", note, total,
                             kKitPlacesPerNote);
                const int used = std::min(total, kKitPlacesPerNote);
                for (int place = 0; place < used; ++place)
                {
                    cAENoteMapping& mapping = ioGlobals.fNoteMap[size_t(note)][size_t(place)];
                    // Assigns only the base part; the two fields that cAENoteMapping adds are set
                    // below. Places from used on are not touched and keep their -1.
                    static_cast<cAEKeyMapEntry&>(mapping) = entries[place];
                    const std::set<std::string>& names = iStrokeSets[size_t(entries[place].fSlot)];
                    // The name is found, because readKeyMapRow put the same NUL-terminated text
                    // into this slot's set before it filed the entry.
                    mapping.fStrokeIndex = int32_t(std::distance(names.begin(), names.find(entries[place].fStrokeType)));
                    mapping.fVoiceStealingGroup = ioGlobals.fSlots[size_t(entries[place].fSlot)]->fVoiceStealingGroup;
                }
            }
        }
    }

    cAEKPSlot::cAEKPSlot(int32_t iIndex, int32_t iVoiceStealingGroup, std::string iName)
        : fIndex(iIndex), fVoiceStealingGroup(iVoiceStealingGroup), fName(std::move(iName))
    {
        // Starts as the identity map, whether or not such channels exist. readSlotRow then
        // overwrites each column.
        for (int column = 0; column < kKitMixerColumns; ++column)
            fChannelMap[size_t(column)] = column;
    }

    // iIndex should be the position the slot will take in fSlots, since the parser uses fIndex to
    // reach a slot's stroke set.
    std::shared_ptr<cAEKPSlot> makeKitPieceSlot(int32_t iIndex, int32_t iVoiceStealingGroup, const std::string& iName)
    {
        return std::make_shared<cAEKPSlot>(iIndex, iVoiceStealingGroup, iName);
    }

    int32_t findChannel(const scAEGlobals& iGlobals, const std::string& iName)
    {
        const auto found = iGlobals.fChannels.find(iName);
        return found == iGlobals.fChannels.end() ? -1 : found->second;
    }

    int collectNoteEntries(const scAEGlobals& iGlobals, int iNote, cAEKeyMapEntry* oEntries, int iMaxCount)
    {
        // Tested before the cast to the 8-bit key: note 292 would otherwise become 36 and return
        // another note's entries.
        if (iNote < 0 || iNote >= kKitNotes)
            return 0;
        const auto range = iGlobals.fKeyMap.equal_range(int8_t(iNote));
        int count = 0;
        // Counting goes on after oEntries is full, so a result above iMaxCount tells the caller
        // that entries were left out. With iMaxCount 0 it only counts.
        for (auto entry = range.first; entry != range.second; ++entry, ++count)
            if (count < iMaxCount)
                oEntries[count] = entry->second;
        return count;
    }

    // Each section depends on the one before: slots refer to channels, key-map rows to slots. Both
    // output records should come in empty, because new channels and slots are numbered from the
    // sizes found there and the pair count includes names already present.
    void parseKitFile(scAEGlobals& ioGlobals, const cBlockConstructArgs& iArgs, std::vector<std::string>& oMixerPairs)
    {
        cQZTable table;
        cQZTable::Parse(iArgs.fConfig, table);
        int row = readPorts(table, ioGlobals);
        row = readSlots(table, row, ioGlobals, oMixerPairs);
        // Sized only now, when the number of slots is final; each slot's fIndex is then a valid
        // index.
        tStrokeSets strokeSets(ioGlobals.fSlots.size());
        readKeyMap(table, row, iArgs, ioGlobals, strokeSets);
        assignStrokeTypes(ioGlobals, strokeSets, iArgs.fServices.get());
        fillNoteMap(ioGlobals, strokeSets);
    }
}
