#pragma once
// The vocabulary built on the store interface: find-or-create, sub-objects derived from a name
// ("<name>.meta", "<name>.AudioToGui"), parameter sets ("Set_<set>"), arrays kept as raw bytes
// in string objects, and cParamArray, a ring of float objects published through the store.
// For binding time, the GUI and scripts; only cParamArray::push is meant for the audio path.

#include "Model.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Model
{
    // A key-trigger record of the MIDI trigger blocks: the trigger key, then 20 target keys.
    typedef std::array<uint8_t, 21> tKeyTrigRecord;

    // An existing object keeps its value. With iAudioToGui, "<name>.AudioToGui" is made likewise with 1.0.
    int findOrCreateFloat(const tStore& iStore, const std::string& iName, float iValue, bool iAudioToGui);
    int findOrCreateString(const tStore& iStore, const std::string& iName, const std::string& iText,
                           bool iAudioToGui);
    // The object "<name>.<sub-name>", created with the value or text when absent.
    int findOrCreateFloatSubParam(const tStore& iStore, const std::string& iName, const std::string& iSubName,
                                  float iValue);
    int findOrCreateStringSubParam(const tStore& iStore, const std::string& iName, const std::string& iSubName,
                                   const std::string& iText);
    // "<name of iId>.<sub-name>"; declared with iKind (0.0 or the empty text) when absent and
    // iCreate is set, otherwise -1.
    int findSubParam(const tStore& iStore, int iId, const std::string& iSubName, bool iCreate, int iKind);
    // Throws std::runtime_error "No such model param: <name>" when absent.
    int getParamId(const tStore& iStore, const std::string& iName);
    // Adds the parameter's id to the int array "Set_<set>" once.
    void addToParamSet(const tStore& iStore, const std::string& iSetName, const std::string& iParamName);
    void appendIdsToIntArray(const tStore& iStore, int iId, const std::vector<int>& iIds, bool iUnique);

    // Whole elements of the object's bytes (a partial tail is ignored). The readers follow a length
    // that changes while they read. The byte counts returned are those copied.
    int readIntArray(const tStore& iStore, int iId, std::vector<int32_t>& oValues);
    int readFloatArray(const tStore& iStore, int iId, std::vector<float>& oValues);
    void readMidiEventArray(const tStore& iStore, int iId, std::vector<PlugWrap::cMidiEvent>& oEvents);
    void readKeyTrigArray(const tStore& iStore, int iId, std::vector<tKeyTrigRecord>& oRecords);
    int readModelRawData(const tStore& iStore, int iId, std::vector<uint32_t>& oWords);
    // 40-byte records (the transient records of the loop splicer); a partial last record is ignored.
    typedef std::array<uint8_t, 40> tRecord40;
    int readModelRecords(const tStore& iStore, int iId, std::vector<tRecord40>& oRecords);

    // The text of a string object by name, up to its first NUL (stored texts carry theirs); "" when
    // the store does not declare the name.
    std::string readTextByName(const tStore& iStore, const char* iName);
    // A float printed with "%g", a string up to its first NUL; cut to iMaxLength unless that is -1.
    std::string& valueToString(const tStore& iStore, int iId, std::string& oText, int iMaxLength);
}

// A fixed-size ring of float objects "<name>_1" .. "<name>_<count>"; "<name>" holds the index of
// the element written last, "<name>.Size" and "<name>.SizeMax" the count, and "<name>Conf" the
// ids of all of them for readers that bind by id. One writer.
class cParamArray
{
public:
    void declare(const Model::tStore& iStore, const std::string& iName, int iCount, float iInitialValue,
                 bool iPublish);
    void publishConf(const std::string& iName);
    void push(float iValue);

    int getCount() const { return fCount; }
    int getIndexId() const { return fIndexId; }
    const std::vector<int>& getElementIds() const { return fElementIds; }

private:
    int fCount = 0;
    int fSizeMaxId = -1;
    int fSizeId = -1;
    int fIndexId = -1;
    std::vector<int> fElementIds;
    Model::tStore fStore;
};
