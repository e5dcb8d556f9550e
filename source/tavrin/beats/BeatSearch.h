#pragma once
// The weighted beat search: wishes read from Model values under a prefix, hard rules that filter
// the database, a score that ranks the survivors, and the one-line-per-group list published back
// into "<prefix>List_Entries" and "<prefix>List_EntryCount".

#include "BeatsDB.h"

#include "platform/common/Model.h"

#include <string>
#include <vector>

class cDBQueryBeats : public iDBQuery
{
public:
    // Reads (and creates with their defaults) the 32 settings.
    cDBQueryBeats(const Model::tStore& iStore, const std::string& iPrefix);

    bool matches(const cBeatsDBEntry& iEntry) override;
    bool isBetter(const cBeatsDBEntry& iFirst, int32_t iFirstId, const cBeatsDBEntry& iSecond,
                  int32_t iSecondId) override;
    float score(const cBeatsDBEntry& iEntry) const;

    bool isGridEnabled() const { return fGridEnable; }

private:
    float fWeightTempo, fWeightStraight, fWeightSwing, fWeightIntensity, fWeightComplexity;
    float fWeightHH, fWeightSN, fWeightKK;
    float fHostTempo, fNearHostTempo;
    std::string fLibrary, fCategory, fTimeSign;
    bool fBeats, fFills, fGridEnable;
    int32_t fGridHHType, fGridHHVel, fGridSNType, fGridSNVel, fGridKKVel;
    bool fGridHHEnable, fGridSNEnable, fGridKKEnable;
    bool fComplexityEnable, fIntensityEnable;
    float fComplexityAmount, fIntensityAmount;
    int32_t fSwingMode;
    std::vector<std::string> fWords;
    float fTempoLow, fTempoHigh;
    bool fNearHost;
};

// 1 - differing bits / the larger bit count; for an empty e, 1 when w is empty too.
float patternSimilarity(int32_t iWanted, int32_t iEntry);

// Runs the search on the database and publishes its list under the prefix.
void doBeatsDBQuery(cBeatsDB& ioDatabase, const Model::tStore& iStore, const std::string& iPrefix);
