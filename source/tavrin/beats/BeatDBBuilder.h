#pragma once
// The builder of beat records from the ".mid" files of a resource domain: texts from folder and
// file names, the groove from the beat analysis, and, in the domain "extmidi", the notes remapped
// through the drum pack's key map.

#include "BeatsDB.h"

#include "platform/common/Model.h"

#include <map>
#include <memory>
#include <string>

class cCsvTable;
class iLuaWithModel;
class pQZMidiFilterEdrummingandCustomMapping;

constexpr size_t kBeatNamePartLimit = 4095;

// The texts a scanned beat's path carries.
struct cBeatPathInfo
{
    std::string TopFolder;
    std::string FileName;
    std::string Stem;
    std::string Group;
    std::string Variant;
    std::string Category;
    bool IsMainVariant = false;
    bool IsFill = false;
    std::string ProductId;
    std::string Library;
    bool IsWhitelisted = false;
};

// Group, Variant and Category from a stem with the markers _G_ (main variant), _V_ (variant
// follows), _C_ (category follows) and _F_ (fill); each part cut to kBeatNamePartLimit and trimmed.
void parseBeatStem(const std::string& iStem, cBeatPathInfo& ioInfo);
cBeatPathInfo parseBeatPath(const std::string& iPath);

// "top/top.PW2Map" for a path in the folder "top"; empty for a path without folder.
std::string packKeyMapPath(const std::string& iPath);
// The Lua text that hands a key-map text to the scripts' unserializeNoThrow as one long string:
// its bracket level is one that the text does not close, so the text stays data.
std::string keyMapChunk(const std::string& iKeyMapText);

typedef std::map<std::string, std::shared_ptr<pQZMidiFilterEdrummingandCustomMapping>> tPackFilterMap;
typedef std::map<std::string, bool> tPackKeyMapExists;

// Remaps the first track of the MIDI through the pack's key map, when the pack has one.
void applyPackKeyMap(const cCsvTable& iKitMap, const std::string& iPath, cMidiFile& ioMidi, tPackFilterMap& ioFilters,
                     iLuaWithModel& iLua, const Model::tStore& iStore, tPackKeyMapExists& ioExists);

// Appends one record per new beat of the domain's ".mid" files (paths with folders).
void buildBeatDB(const Model::tStore& iStore, iLuaWithModel& iLua, const std::string& iKitMapCsv, cBeatsDB& ioTarget,
                 const std::string& iDomain, bool iFlat);

// Replaces the user's beats of the database by those scanned in the domain and writes them as the
// catalogue at the path of the domain "user".
void refreshBeatsCsv(cBeatsDB& ioDatabase, const Model::tStore& iStore, iLuaWithModel& iLua,
                     const std::string& iCsvPath, const std::string& iDomain, const std::string& iKitMapCsv);
