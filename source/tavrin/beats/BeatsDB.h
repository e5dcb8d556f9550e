#pragma once
// The beat database: one record per drum beat (texts, groove measures, MIDI), grouped by the
// group name, with the ranking of the last search. Ids are positions and shift on removal. Used
// only on the GUI message thread; no lock.

#include "tavrin/TavrinMIDIUtils/MidiFile.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct cBeatsDBEntry
{
    std::string FileName;
    std::string Group;
    std::string Variant;
    bool IsMainVariant = false;
    std::string Library;
    std::string ProductId;
    std::string Category;
    std::string TimeSign;
    float Tempo = 0.0f;
    bool IsBeat = false;
    bool IsFill = false;
    float Swing = 0.0f;
    float Complexity = 0.0f;
    float Intensity = 0.0f;
    int32_t HH_Type = 0;
    int32_t SN_Type = 0;
    int32_t HH_Vel = 0;
    int32_t SN_Vel = 0;
    int32_t KK_Vel = 0;
    bool IsFavorite = false;
    cMidiFile MidiData;
    bool IsWhitelisted = false;
    std::string MidiMD5;
};

class iDBQuery
{
public:
    virtual ~iDBQuery() = default;
    virtual bool matches(const cBeatsDBEntry& iEntry) = 0;
    // True when a ranks before b.
    virtual bool isBetter(const cBeatsDBEntry& iFirst, int32_t iFirstId, const cBeatsDBEntry& iSecond,
                          int32_t iSecondId) = 0;
};

class cBeatsDB
{
public:
    static constexpr const char* kCsvName = "MidiDb.csv";

    explicit cBeatsDB(bool iGroupByName);
    ~cBeatsDB();

    int32_t addEntry(const cBeatsDBEntry& iEntry);
    int32_t getCount() const { return static_cast<int32_t>(fEntries.size()); }
    bool isValidId(int64_t iId) const { return iId >= 0 && iId < static_cast<int64_t>(fEntries.size()); }
    // Callers test the range (isValidId); an id outside it throws std::out_of_range.
    cBeatsDBEntry& getEntry(int32_t iId);
    const cBeatsDBEntry& getEntry(int32_t iId) const;
    // Shifts later records down; callers then rebuild the group index. An id outside is ignored.
    void removeEntry(int32_t iId);
    void rebuildGroupIndex();

    // Members share the record's Group and ProductId, ascending, the record itself included.
    void getGroupMembers(std::vector<int32_t>& oIds, int32_t iId) const;
    // (id, selected by the last search) per member.
    void getGroupVariants(int32_t iId, std::vector<std::pair<int32_t, bool>>& oVariants) const;
    // The id that stands for the group in result lists; -1 outside the range.
    int32_t getMainVariant(int32_t iId) const;
    bool isSelected(int32_t iId) const;

    void runQuery(iDBQuery& iQuery);

    // Appends the records of every "MidiDb.csv" of the domain.
    void parseMidiDbCsvs(const std::string& iDomain);
    // The catalogue text of the records (without those of library "Recording" without product id).
    std::string toMidiDbCsv(bool iWithHeader) const;
    // Appends the records of a catalogue text (its first two lines are the header).
    void appendMidiDbCsv(const std::string& iText);
    void writeMidiDbCsv(const std::string& iDomain, const std::string& iPath, bool iAppend) const;

    const std::vector<int32_t>& getResults() const { return fResults; }
    const std::vector<cBeatsDBEntry>& getEntries() const { return fEntries; }

private:
    std::vector<cBeatsDBEntry> fEntries;
    std::vector<int32_t> fResults;
    std::vector<uint8_t> fSelected;
    bool fGroupByName;
    std::map<std::string, std::vector<int32_t>> fGroups;
};
