#include "BeatsDB.h"

#include <algorithm>
#include <stdexcept>

cBeatsDB::cBeatsDB(bool iGroupByName) : fGroupByName(iGroupByName) {}

cBeatsDB::~cBeatsDB() = default;

int32_t cBeatsDB::addEntry(const cBeatsDBEntry& iEntry)
{
    fEntries.push_back(iEntry);
    const int32_t id = getCount() - 1;
    if (fGroupByName)
        fGroups[iEntry.Group].push_back(id);
    return id;
}

cBeatsDBEntry& cBeatsDB::getEntry(int32_t iId)
{
    if (!isValidId(iId))
        throw std::out_of_range("cBeatsDB: no beat with id " + std::to_string(iId));
    return fEntries[static_cast<size_t>(iId)];
}

const cBeatsDBEntry& cBeatsDB::getEntry(int32_t iId) const { return const_cast<cBeatsDB*>(this)->getEntry(iId); }

void cBeatsDB::removeEntry(int32_t iId)
{
    if (isValidId(iId))
        fEntries.erase(fEntries.begin() + iId);
}

void cBeatsDB::rebuildGroupIndex()
{
    if (!fGroupByName)
        return;
    fGroups.clear();
    for (int32_t id = 0; id < getCount(); ++id)
        fGroups[fEntries[static_cast<size_t>(id)].Group].push_back(id);
}

void cBeatsDB::getGroupMembers(std::vector<int32_t>& oIds, int32_t iId) const
{
    if (!fGroupByName || !isValidId(iId))
        return;
    const cBeatsDBEntry& entry = fEntries[static_cast<size_t>(iId)];
    const auto group = fGroups.find(entry.Group);
    if (group == fGroups.end())
        return;
    for (const int32_t member : group->second)
        if (isValidId(member) && fEntries[static_cast<size_t>(member)].ProductId == entry.ProductId)
            oIds.push_back(member);
}

void cBeatsDB::getGroupVariants(int32_t iId, std::vector<std::pair<int32_t, bool>>& oVariants) const
{
    std::vector<int32_t> members;
    getGroupMembers(members, iId);
    for (const int32_t member : members)
        oVariants.emplace_back(member, isSelected(member));
}

bool cBeatsDB::isSelected(int32_t iId) const
{
    return iId >= 0 && static_cast<size_t>(iId) < fSelected.size() && fSelected[static_cast<size_t>(iId)] != 0;
}

int32_t cBeatsDB::getMainVariant(int32_t iId) const
{
    if (!isValidId(iId))
        return -1;
    std::vector<int32_t> members;
    getGroupMembers(members, iId);
    for (const int32_t member : members)
        if (fEntries[static_cast<size_t>(member)].IsMainVariant)
        {
            if (isSelected(member))
                return member;
            break;
        }
    if (members.empty())
        return iId;
    std::stable_sort(members.begin(), members.end(), [&](int32_t a, int32_t b) {
        return fEntries[static_cast<size_t>(a)].Variant < fEntries[static_cast<size_t>(b)].Variant;
    });
    for (const int32_t member : members)
        if (isSelected(member))
            return member;
    return members.front();
}

void cBeatsDB::runQuery(iDBQuery& iQuery)
{
    fResults.clear();
    fSelected.assign(fEntries.size(), 0);
    for (int32_t id = 0; id < getCount(); ++id)
        if (iQuery.matches(fEntries[static_cast<size_t>(id)]))
            fResults.push_back(id);
    std::sort(fResults.begin(), fResults.end(), [&](int32_t a, int32_t b) {
        return iQuery.isBetter(fEntries[static_cast<size_t>(a)], a, fEntries[static_cast<size_t>(b)], b);
    });
    for (const int32_t id : fResults)
        fSelected[static_cast<size_t>(id)] = 1;
}
