#pragma once
// Makes Kofra archives for the tests (the program itself never writes them), and the raw pieces
// of one so that tests can build damaged archives byte by byte.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KofraTest
{
    std::string le32(uint32_t iValue);
    std::string le64(uint64_t iValue);

    // A layered stream: the layer letters, a NUL, and the content with each letter's
    // transformation applied, first letter first ('x' scrambles, 'C' and 'c' append the CRC-32).
    std::string layered(const std::string& iLayers, const std::string& iContent);

    constexpr uint32_t kAutoLength = 0xFFFFFFFFu;
    struct cRecord
    {
        uint64_t fOffset = 0;
        uint64_t fSize = 0;
        uint32_t fAttributes = 0;
        uint64_t fCreated = 0;
        uint64_t fModified = 0;
        std::string fName;
        uint32_t fNameLength = kAutoLength;  // the stored length; kAutoLength stores the name's own
    };
    // 56 fixed bytes, the name and the padding to a multiple of 4.
    std::string tocRecord(const cRecord& iRecord);

    // Magic, the entry data, the table of contents made of iTocPayload with iTocLayers, and N.
    std::string archiveFromParts(const std::string& iEntryData, const std::string& iTocPayload,
                                 const std::string& iTocLayers = "");

    class cKofraWriter
    {
    public:
        cKofraWriter& addFile(const std::string& iName, const std::string& iContent, const std::string& iLayers = "",
                              uint64_t iModifiedSeconds = 0);
        cKofraWriter& addFolder(const std::string& iName, const cKofraWriter& iFolder, uint64_t iModifiedSeconds = 0);
        cKofraWriter& setTocLayers(const std::string& iLayers);

        // The archive's bytes; oDataOffsets receives where each entry's data starts in it, by
        // name (nested entries as "Folder/Name", counted from the start of this archive).
        std::string build(std::map<std::string, uint64_t>* oDataOffsets = nullptr) const;

    private:
        struct cEntry
        {
            std::string fName;
            std::string fContent;
            std::string fLayers;
            uint64_t fModified = 0;
            std::vector<cKofraWriter> fFolder;  // one element for a folder entry
        };
        std::vector<cEntry> fEntries;
        std::string fTocLayers;
    };
}
