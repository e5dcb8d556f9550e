/*
 * Builds archives in memory, from single little-endian numbers up to whole nested archives.
 * cKofraWriter collects entries in the order they are added, and build turns each into data bytes
 * and a table record, then hands both to archiveFromParts. The lower functions don't check what
 * they are given, so tests can call them directly with wrong lengths, offsets or layer letters.
 */
#include "KofraTestWriter.h"

#include "platform/common/Crc32.h"
#include "tavrin/archives/KofraScramble.h"

namespace KofraTest
{
    // Shifts put the low byte first whatever the machine's own byte order: 0x192CE3F7 gives F7 E3
    // 2C 19.
    std::string le32(uint32_t iValue)
    {
        std::string bytes(4, '\0');
        for (int index = 0; index < 4; ++index)
            bytes[index] = static_cast<char>(iValue >> (8 * index));
        return bytes;
    }

    std::string le64(uint64_t iValue)
    {
        return le32(static_cast<uint32_t>(iValue)) + le32(static_cast<uint32_t>(iValue >> 32));
    }

    std::string layered(const std::string& iLayers, const std::string& iContent)
    {
        std::string stored = iContent;
        // Each letter works on the result of the one before, so a CRC also covers CRCs added
        // earlier. A letter that is not known changes nothing but stays in the layer string, which
        // lets tests store one the reader must refuse.
        for (char letter : iLayers)
        {
            if (letter == 'x')
                Kofra::scramble(0, reinterpret_cast<uint8_t*>(stored.data()), stored.size());
            else if (letter == 'C' || letter == 'c')
                stored += le32(crc32Update(stored.data(), stored.data() + stored.size(), 0));
        }
        return iLayers + std::string(1, '\0') + stored;
    }

    std::string tocRecord(const cRecord& iRecord)
    {
        // A length set by the test is stored as it is, while the name and its padding keep their
        // real size.
        const uint32_t length =
            iRecord.fNameLength == kAutoLength ? static_cast<uint32_t>(iRecord.fName.size()) : iRecord.fNameLength;
        std::string bytes = le64(iRecord.fOffset) + le64(iRecord.fSize) + le32(iRecord.fAttributes) + le32(0x11111111) +
                            le32(0x22222222) + le64(iRecord.fCreated) + le64(iRecord.fModified) +
                            le64(0x3333333333333333ull) + le32(length) + iRecord.fName;
        // The outer % 4 turns a padding of 4 into 0 when the name already fills its last word.
        bytes.append((4 - iRecord.fName.size() % 4) % 4, '\0');
        return bytes;
    }

    std::string archiveFromParts(const std::string& iEntryData, const std::string& iTocPayload,
                                 const std::string& iTocLayers)
    {
        const std::string toc = layered(iTocLayers, iTocPayload);
        // The final number counts the table with its layer string and CRC: an empty payload with
        // layer "C" gives 2 + 4 = 6.
        return le32(0x192CE3F7u) + iEntryData + toc + le32(static_cast<uint32_t>(toc.size()));
    }

    cKofraWriter& cKofraWriter::addFile(const std::string& iName, const std::string& iContent,
                                        const std::string& iLayers, uint64_t iModifiedSeconds)
    {
        fEntries.push_back(cEntry{iName, iContent, iLayers, iModifiedSeconds, {}});
        return *this;
    }

    cKofraWriter& cKofraWriter::addFolder(const std::string& iName, const cKofraWriter& iFolder,
                                          uint64_t iModifiedSeconds)
    {
        // The one element is a copy of iFolder, so files added to that writer afterwards don't
        // appear here.
        fEntries.push_back(cEntry{iName, std::string(), std::string(), iModifiedSeconds, {iFolder}});
        return *this;
    }

    cKofraWriter& cKofraWriter::setTocLayers(const std::string& iLayers)
    {
        fTocLayers = iLayers;
        return *this;
    }

    std::string cKofraWriter::build(std::map<std::string, uint64_t>* oDataOffsets) const
    {
        std::string data;
        std::string toc;
        for (const cEntry& entry : fEntries)
        {
            // Counts the 4 bytes of the magic and the data of the entries before this one.
            const uint64_t offset = 4 + data.size();
            std::string bytes;
            if (entry.fFolder.empty())
                bytes = layered(entry.fLayers, entry.fContent);
            else
            {
                std::map<std::string, uint64_t> inner;
                // A folder's data is a complete archive with its own magic and no layer string in
                // front.
                bytes = entry.fFolder.front().build(&inner);
                // Inner offsets count from the nested archive, so one of 4 in a folder at 84
                // becomes 88.
                if (oDataOffsets != nullptr)
                    for (const auto& [name, innerOffset] : inner)
                        (*oDataOffsets)[entry.fName + "/" + name] = offset + innerOffset;
            }
            if (oDataOffsets != nullptr)
                (*oDataOffsets)[entry.fName] = offset;
            cRecord record;
            record.fOffset = offset;
            record.fSize = bytes.size();
            // 0x10 marks the entry as a folder for the reader; it follows from the entry holding a
            // writer.
            record.fAttributes = entry.fFolder.empty() ? 0x20 : 0x10;
            record.fCreated = entry.fModified;
            record.fModified = entry.fModified;
            record.fName = entry.fName;
            toc += tocRecord(record);
            data += bytes;
        }
        return archiveFromParts(data, toc, fTocLayers);
    }
}
