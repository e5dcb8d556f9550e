/*
 * Keeps named objects in a store, looking them up by string name. The find-or-create calls declare
 * what is absent, and related objects are tied together by name alone, through a dotted suffix or
 * a "Set_" prefix. Arrays live as raw bytes in string objects, and one shared template reads them
 * back for every element type. cParamArray resolves its names once in declare and keeps the ids,
 * so that push later reaches its objects without building or searching a name.
 */
#include "ModelUtils.h"

#include "Exceptions.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace Model
{
    int findOrCreateFloat(const tStore& iStore, const std::string& iName, float iValue, bool iAudioToGui)
    {
        int id = iStore->find(iName.c_str());
        // The value is written only to an object declared here, so binding again does not reset
        // what a user or script has set since.
        if (id < 0)
        {
            id = iStore->declare(iName.c_str(), kKindFloat);
            iStore->setFloat(id, iValue);
        }
        // Runs for an existing object too, so one first made without the companion gains it later.
        // The inner call passes false, which ends the recursion after one level.
        if (iAudioToGui)
            findOrCreateFloat(iStore, iName + ".AudioToGui", 1.0f, false);
        return id;
    }

    int findOrCreateString(const tStore& iStore, const std::string& iName, const std::string& iText,
                           bool iAudioToGui)
    {
        int id = iStore->find(iName.c_str());
        if (id < 0)
        {
            id = iStore->declare(iName.c_str(), kKindString);
            iStore->setString(id, iText.c_str(), -1);
        }
        if (iAudioToGui)
            findOrCreateFloat(iStore, iName + ".AudioToGui", 1.0f, false);
        return id;
    }

    int findOrCreateFloatSubParam(const tStore& iStore, const std::string& iName, const std::string& iSubName,
                                  float iValue)
    {
        return findOrCreateFloat(iStore, iName + "." + iSubName, iValue, false);
    }

    int findOrCreateStringSubParam(const tStore& iStore, const std::string& iName, const std::string& iSubName,
                                   const std::string& iText)
    {
        return findOrCreateString(iStore, iName + "." + iSubName, iText, false);
    }

    int findSubParam(const tStore& iStore, int iId, const std::string& iSubName, bool iCreate, int iKind)
    {
        // An id outside the store's range has no name to build on, so the result is -1 even when
        // iCreate is set.
        if (iId < 0 || iId >= iStore->getNumObjects())
            return -1;
        const std::string name = std::string(iStore->getName(iId)) + "." + iSubName;
        const int id = iStore->find(name.c_str());
        // Without iCreate the negative result of find goes straight back to the caller.
        if (id >= 0 || !iCreate)
            return id;
        return iStore->declare(name.c_str(), iKind);
    }

    int getParamId(const tStore& iStore, const std::string& iName)
    {
        const int id = iStore->find(iName.c_str());
        if (id < 0)
            THROW(std::runtime_error("No such model param: " + iName));
        return id;
    }

    void addToParamSet(const tStore& iStore, const std::string& iSetName, const std::string& iParamName)
    {
        // Resolved before the set is touched, so an unknown parameter throws without leaving an
        // empty set declared.
        const int paramId = getParamId(iStore, iParamName);
        const std::string setName = "Set_" + iSetName;
        int setId = iStore->find(setName.c_str());
        if (setId < 0)
            setId = iStore->declare(setName.c_str(), kKindString);
        appendIdsToIntArray(iStore, setId, {paramId}, true);
    }

    namespace
    {
        template <typename tElement>
        int readArray(const tStore& iStore, int iId, std::vector<tElement>& oValues)
        {
            size_t count = static_cast<size_t>(iStore->getStringLength(iId)) / sizeof(tElement);
            // The length is asked for again after each resize, because it may have changed
            // meanwhile. The loop ends once the vector matches the latest length.
            while (oValues.size() != count)
            {
                oValues.resize(count);
                count = static_cast<size_t>(iStore->getStringLength(iId)) / sizeof(tElement);
            }
            // The loop has already emptied the vector here, so old contents do not survive an
            // empty object.
            if (count == 0)
                return 0;
            // The result counts bytes, not elements: three floats give 12.
            return iStore->getStringBytes(iId, oValues.data(), static_cast<int>(count * sizeof(tElement)));
        }
    }

    int readIntArray(const tStore& iStore, int iId, std::vector<int32_t>& oValues)
    {
        return readArray(iStore, iId, oValues);
    }

    int readFloatArray(const tStore& iStore, int iId, std::vector<float>& oValues)
    {
        return readArray(iStore, iId, oValues);
    }

    void readMidiEventArray(const tStore& iStore, int iId, std::vector<PlugWrap::cMidiEvent>& oEvents)
    {
        readArray(iStore, iId, oEvents);
    }

    void readKeyTrigArray(const tStore& iStore, int iId, std::vector<tKeyTrigRecord>& oRecords)
    {
        readArray(iStore, iId, oRecords);
    }

    int readModelRawData(const tStore& iStore, int iId, std::vector<uint32_t>& oWords)
    {
        return readArray(iStore, iId, oWords);
    }

    int readModelRecords(const tStore& iStore, int iId, std::vector<tRecord40>& oRecords)
    {
        return readArray(iStore, iId, oRecords);
    }

    // Reads the array, extends the copy and stores it whole, so one object needs one appender at a
    // time.
    void appendIdsToIntArray(const tStore& iStore, int iId, const std::vector<int>& iIds, bool iUnique)
    {
        if (iIds.empty())
            return;
        std::vector<int32_t> values;
        readIntArray(iStore, iId, values);
        for (const int id : iIds)
        {
            // The search covers ids appended earlier in this loop, so repeats within iIds collapse
            // as well: adding {5, 5} to {3} gives {3, 5}.
            if (!iUnique || std::find(values.begin(), values.end(), id) == values.end())
                values.push_back(id);
        }
        iStore->setString(iId, values.data(), static_cast<int>(values.size() * sizeof(int32_t)));
    }

    std::string readTextByName(const tStore& iStore, const char* iName)
    {
        const int id = iStore->find(iName);
        if (id < 0)
            return std::string();
        std::string text;
        iStore->getString(id, text);
        // Going through c_str() drops a stored terminator and anything after it, which would
        // otherwise count towards the size and spoil comparisons.
        return std::string(text.c_str());
    }

    std::string& valueToString(const tStore& iStore, int iId, std::string& oText, int iMaxLength)
    {
        if (iStore->getKind(iId) == kKindString)
            iStore->getString(iId, oText);
        else
        {
            char text[64];
            std::snprintf(text, sizeof text, "%g", static_cast<double>(iStore->getFloat(iId)));
            oText = text;
        }
        // Any negative limit means no cut, while 0 yields an empty text.
        if (iMaxLength >= 0 && oText.size() > static_cast<size_t>(iMaxLength))
            oText.resize(static_cast<size_t>(iMaxLength));
        return oText;
    }
}

void cParamArray::declare(const Model::tStore& iStore, const std::string& iName, int iCount, float iInitialValue,
                          bool iPublish)
{
    // Checked before any member changes, so a refused count leaves an earlier declaration intact.
    // push also relies on a positive count for its modulo.
    if (iCount < 1)
        THROW(std::invalid_argument("cParamArray::declare: " + iName + " needs at least one element"));
    fStore = iStore;
    fCount = iCount;
    // Only the index gets an AudioToGui companion; the sizes and elements are declared without
    // one.
    fIndexId = Model::findOrCreateFloat(iStore, iName, 0.0f, true);
    fSizeMaxId = Model::findOrCreateFloatSubParam(iStore, iName, "SizeMax", static_cast<float>(iCount));
    fSizeId = Model::findOrCreateFloatSubParam(iStore, iName, "Size", static_cast<float>(iCount));
    // Declaring again replaces the ids instead of adding to them.
    fElementIds.clear();
    for (int k = 1; k <= iCount; ++k)
    {
        char suffix[16];
        // Names count from 1 but fElementIds from 0, so index 0 stands for "_1".
        std::snprintf(suffix, sizeof suffix, "_%d", k);
        fElementIds.push_back(Model::findOrCreateFloat(iStore, iName + suffix, iInitialValue, false));
    }
    if (iPublish)
        publishConf(iName);
}

// Needs the ids and the store that declare sets. Readers depend on the order: SizeMax, Size,
// index, then the elements, so a ring of two stores five ids in 20 bytes.
void cParamArray::publishConf(const std::string& iName)
{
    const std::string confName = iName + "Conf";
    int confId = fStore->find(confName.c_str());
    if (confId < 0)
        confId = fStore->declare(confName.c_str(), Model::kKindString);
    std::vector<int32_t> ids = {fSizeMaxId, fSizeId, fIndexId};
    ids.insert(ids.end(), fElementIds.begin(), fElementIds.end());
    fStore->setString(confId, ids.data(), static_cast<int>(ids.size() * sizeof(int32_t)));
}

void cParamArray::push(float iValue)
{
    if (fCount <= 0 || !fStore)
        return;
    // The index object is a public float anyone may write: keep whatever it holds inside the ring.
    const float stored = fStore->getFloat(fIndexId);
    // Clamping keeps the cast within range and the + 1 from overflowing; NaN and infinities count
    // as 0.
    const long long last = std::isfinite(stored) ? static_cast<long long>(std::max(std::min(stored, 1e9f), -1e9f)) : 0;
    // The second modulo brings negative remainders back into the ring. With four elements, 3 wraps
    // to 0, and a stray -7 gives -6 % 4 = -2, then 2.
    const int next = static_cast<int>(((last + 1) % fCount + fCount) % fCount);
    // The value is written first, so the index moves only to a slot that is already filled.
    fStore->setFloat(fElementIds[static_cast<size_t>(next)], iValue);
    fStore->setFloat(fIndexId, static_cast<float>(next));
}
