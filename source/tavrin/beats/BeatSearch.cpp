#include "BeatSearch.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/StringUtils.h"
#include "tavrin/TavrinMIDIUtils/MidiVocabulary.h"
#include "tavrin/lua/LuaState.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <set>

namespace
{
    float readFloat(const Model::tStore& iStore, const std::string& iName, float iDefault)
    {
        return iStore->getFloat(Model::findOrCreateFloat(iStore, iName, iDefault, false));
    }

    std::string readText(const Model::tStore& iStore, const std::string& iName)
    {
        std::string text;
        iStore->getString(Model::findOrCreateString(iStore, iName, "", false), text);
        return std::string(text.c_str());
    }

    int bitCount(int32_t iValue) { return static_cast<int>(std::bitset<32>(static_cast<uint32_t>(iValue)).count()); }

    bool contains(const std::string& iText, const std::string& iWord) { return iText.find(iWord) != std::string::npos; }
}

cDBQueryBeats::cDBQueryBeats(const Model::tStore& iStore, const std::string& iPrefix)
{
    auto number = [&](const char* iName, float iDefault) { return readFloat(iStore, iPrefix + iName, iDefault); };
    auto text = [&](const char* iName) { return readText(iStore, iPrefix + iName); };
    fWeightTempo = number("kWeightTempo", 0.5f);
    fWeightStraight = number("kWeightStraight", 0.5f);
    fWeightSwing = number("kWeightSwing", 0.5f);
    fWeightIntensity = number("kWeightIntensity", 0.5f);
    fWeightComplexity = number("kWeightComplexity", 0.5f);
    fWeightHH = number("kWeightHH", 8.0f);
    fWeightSN = number("kWeightSN", 12.0f);
    fWeightKK = number("kWeightKK", 12.0f);
    number("kManyResults", 25.0f);
    number("kTooFewResults", 8.0f);
    fHostTempo = readFloat(iStore, "HostTempo", 120.0f);
    fNearHostTempo = number("Wanted_NearHostTempo", 15.0f);
    number("kMaxFromSameGroupWithManyResults", 3.0f);
    fLibrary = text("Wanted_Library");
    fCategory = text("Wanted_Category");
    fTimeSign = text("Wanted_TimeSign");
    fBeats = number("Wanted_Beats", 0.0f) != 0.0f;
    fFills = number("Wanted_Fills", 0.0f) != 0.0f;
    fGridEnable = number("Wanted_GridEnable", 0.0f) != 0.0f;
    const std::string hhType = text("Wanted_GridHHType");
    fGridHHVel = truncToInt32(number("Wanted_GridHHVel", 0.0f));
    fGridHHEnable = number("Wanted_GridHHEnable", 0.0f) != 0.0f;
    const std::string snType = text("Wanted_GridSNType");
    fGridSNVel = truncToInt32(number("Wanted_GridSNVel", 0.0f));
    fGridSNEnable = number("Wanted_GridSNEnable", 0.0f) != 0.0f;
    fGridKKVel = truncToInt32(number("Wanted_GridKKVel", 0.0f));
    fGridKKEnable = number("Wanted_GridKKEnable", 0.0f) != 0.0f;
    fComplexityEnable = number("Wanted_ComplexityEnable", 0.0f) != 0.0f;
    fComplexityAmount = number("Wanted_ComplexityAmount", 0.5f);
    fIntensityEnable = number("Wanted_IntensityEnable", 0.0f) != 0.0f;
    fIntensityAmount = number("Wanted_IntensityAmount", 0.5f);
    const std::string swing = text("Wanted_Swing");
    const std::string words = text("Wanted_Text");

    fTempoLow = fHostTempo - fNearHostTempo;
    fTempoHigh = fHostTempo + fNearHostTempo;
    fNearHost = fNearHostTempo != 0.0f;
    fGridHHType = fGridHHVel == 0 ? 3 : hiHatTypeFromName(hhType);
    fGridSNType = fGridSNVel == 0 ? 2 : snareTypeFromName(snType);
    fSwingMode = swing == "Any" ? 0 : swing == "Straight" ? 1 : swing == "Swing" ? 2 : -1;
    splitString(fWords, toLowerAscii(words), " ");
}

bool cDBQueryBeats::matches(const cBeatsDBEntry& iEntry)
{
    const std::string group = toLowerAscii(iEntry.Group);
    const std::string variant = toLowerAscii(iEntry.Variant);
    for (const std::string& word : fWords)
        if (!contains(group, word) && !contains(variant, word))
            return false;
    const bool library = fLibrary == "All" ||
                         (fLibrary.compare(0, 4, "PWMP") == 0 && fLibrary == iEntry.ProductId) ||
                         (iEntry.ProductId.empty() && iEntry.Library == fLibrary) ||
                         (fLibrary == "Favorites" && iEntry.IsFavorite) ||
                         (fLibrary == "User" && iEntry.ProductId.empty() && iEntry.Library != "Recording") ||
                         (fLibrary == "QVR" && !iEntry.ProductId.empty());
    if (!library)
        return false;
    if (fCategory != "All" && fCategory != iEntry.Category)
        return false;
    if (fTimeSign != "All" && fTimeSign != iEntry.TimeSign)
        return false;
    if (!((fBeats && iEntry.IsBeat) || (fFills && iEntry.IsFill)))
        return false;
    if (fNearHost && !(fTempoLow < iEntry.Tempo && iEntry.Tempo < fTempoHigh))
        return false;
    if (fGridEnable)
    {
        if (fGridHHEnable && fGridHHType != 3 && fGridHHType != iEntry.HH_Type && iEntry.HH_Vel != 0)
            return false;
        if (fGridSNEnable && fGridSNType != 2 && fGridSNType != iEntry.SN_Type && iEntry.SN_Vel != 0)
            return false;
    }
    return true;
}

float patternSimilarity(int32_t iWanted, int32_t iEntry)
{
    if (iEntry == 0)
        return iWanted == 0 ? 1.0f : 0.0f;
    return 1.0f - static_cast<float>(bitCount(iWanted ^ iEntry)) / std::max(bitCount(iWanted), bitCount(iEntry));
}

float cDBQueryBeats::score(const cBeatsDBEntry& iEntry) const
{
    float sum = 0.0f;
    if (fSwingMode == 1 && !(iEntry.Swing > 0.55f))
        sum += fWeightStraight;
    if (fNearHost)
        sum += 2.0f * fWeightTempo / std::max(std::fabs(fHostTempo - iEntry.Tempo), 2.0f);
    if (fSwingMode == 2 && iEntry.Swing > 0.55f)
        sum += fWeightSwing;
    if (fIntensityEnable)
        sum += fWeightIntensity * 0.05f / std::max(std::fabs(fIntensityAmount - iEntry.Intensity), 0.05f);
    if (fComplexityEnable)
        sum += fWeightComplexity * 0.05f / std::max(std::fabs(fComplexityAmount - iEntry.Complexity), 0.05f);
    if (fGridEnable)
    {
        float grid = 0.0f;
        if (fGridHHEnable)
            grid += fWeightHH * patternSimilarity(fGridHHVel, iEntry.HH_Vel);
        if (fGridSNEnable)
            grid += fWeightSN * patternSimilarity(fGridSNVel, iEntry.SN_Vel);
        if (fGridKKEnable)
            grid += fWeightKK * patternSimilarity(fGridKKVel, iEntry.KK_Vel);
        sum += grid;
    }
    return sum;
}

bool cDBQueryBeats::isBetter(const cBeatsDBEntry& iFirst, int32_t iFirstId, const cBeatsDBEntry& iSecond,
                             int32_t iSecondId)
{
    if (iFirstId == iSecondId)
        return false;
    const float first = score(iFirst);
    const float second = score(iSecond);
    if (first != second)
        return first > second;
    if (iFirst.Group != iSecond.Group)
        return iFirst.Group < iSecond.Group;
    if (iFirst.Variant != iSecond.Variant)
        return iFirst.Variant < iSecond.Variant;
    if (iFirst.MidiMD5 == iSecond.MidiMD5 && iFirst.FileName == iSecond.FileName)
        LOG_INFO("Duplicate beat: %s %s", iFirst.Group.c_str(), iFirst.Variant.c_str());
    return iFirstId < iSecondId;
}

void doBeatsDBQuery(cBeatsDB& ioDatabase, const Model::tStore& iStore, const std::string& iPrefix)
{
    cDBQueryBeats query(iStore, iPrefix);
    ioDatabase.runQuery(query);
    // Group and category come from the user's folder and file names: quoted so that the scripts
    // that read this list as Lua get them back as plain text.
    std::string text = "{\n";
    std::set<std::string> listed;
    for (const int32_t id : ioDatabase.getResults())
    {
        const cBeatsDBEntry& entry = ioDatabase.getEntry(id);
        if (!listed.insert(entry.Group).second)
            continue;
        const int32_t shown = query.isGridEnabled() ? id : ioDatabase.getMainVariant(id);
        text += "{ " + Lua::quoteLuaString(entry.Group) + ", \"" + std::to_string(shown) + "\", " +
                Lua::quoteLuaString(entry.Category) + ", \"" + std::to_string(truncToInt32(entry.Tempo)) + "\" },\n";
    }
    text += "}";
    iStore->setString(Model::findOrCreateString(iStore, iPrefix + "List_Entries", "", false), text.c_str(), -1);
    iStore->setFloat(Model::findOrCreateFloat(iStore, iPrefix + "List_EntryCount", 0.0f, false),
                     static_cast<float>(ioDatabase.getResults().size()));
}
