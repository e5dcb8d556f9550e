/*
 * Keeps a catalogue of samples in memory, filled from an SQLite query, and answers lookups by key
 * and by nearness in four coordinates. load builds names, colours, coordinates, marks and a search
 * tree aside, all numbered by row, and swaps them in under the exclusive lock. setFilter turns the
 * keys of a second query into one bit per sample of that catalogue. Readers hold the shared lock,
 * and a load counter tells setFilter when the catalogue changed under it. The column names must be
 * set before either query runs.
 */
#include "SampleDatabase.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <boost/chrono.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace
{
    // What a load or filter needs of the settings, copied under the shared lock.
    struct cLoadSettings
    {
        // load fills this struct by position, so the order of the fields must match its
        // initialiser list; two swapped strings would still compile.
        std::string fKeyColumn, fCategoryColumn, fHashColumn, fDomainColumn;
        std::vector<std::string> fCoordColumns;
        std::string fMarkedDomain;
        std::unordered_map<std::string, int32_t> fCategoryColors;
    };

    // The values index both the roles array and kMissingColumnTexts. The four coordinates must
    // stay consecutive, because they are addressed as eRole_x + c.
    enum eRole
    {
        eRole_key,
        eRole_category,
        eRole_hash,
        eRole_domain,
        eRole_x,
        eRole_y,
        eRole_z,
        eRole_w,
        eRole_count
    };

    const char* const kMissingColumnTexts[eRole_count] = {
        "Key column not found in query",     "Category column not found in query",
        "hash column not found in query",    "domain column not found in query",
        "coord_x column not found in query", "coord_y column not found in query",
        "coord_z column not found in query", "coord_w column not found in query",
    };

    // The column of each role; the last column of a role wins.
    std::array<int, eRole_count> findRoles(const SQLite::Statement& iStatement, const cLoadSettings& iSettings)
    {
        std::array<int, eRole_count> roles;
        // -1 marks a role for which no column has been seen.
        roles.fill(-1);
        // With fewer than four configured names the remaining roles stay at -1: two names lead to
        // the coord_z error below.
        const size_t coordNames = std::min<size_t>(iSettings.fCoordColumns.size(), 4);
        for (int column = 0; column < iStatement.getColumnCount(); ++column)
        {
            const std::string name = iStatement.getColumnName(column);
            // A column takes only the first role it matches. If key and hash were configured with
            // the same name, the hash role would stay empty and be reported as missing.
            if (name == iSettings.fKeyColumn)
                roles[eRole_key] = column;
            else if (name == iSettings.fCategoryColumn)
                roles[eRole_category] = column;
            else if (name == iSettings.fHashColumn)
                roles[eRole_hash] = column;
            else if (name == iSettings.fDomainColumn)
                roles[eRole_domain] = column;
            else
                for (size_t c = 0; c < coordNames; ++c)
                    if (name == iSettings.fCoordColumns[c])
                    {
                        roles[eRole_x + c] = column;
                        break;
                    }
        }
        // Only the first missing role in enum order is reported.
        for (int role = 0; role < eRole_count; ++role)
            if (roles[role] < 0)
                THROW(std::runtime_error(kMissingColumnTexts[role]));
        return roles;
    }
}

void cSampleDatabase::setColumns(std::string iKeyColumn, std::string iCategoryColumn, std::string iHashColumn,
                                 std::string iDomainColumn, std::vector<std::string> iCoordColumns)
{
    // All names change under one lock, so a load copies either the old set or the new one, never a
    // mixture. Samples already loaded are not touched.
    tUniqueLock lock = acquireUniqueLock();
    fKeyColumn = std::move(iKeyColumn);
    fCategoryColumn = std::move(iCategoryColumn);
    fHashColumn = std::move(iHashColumn);
    fDomainColumn = std::move(iDomainColumn);
    fCoordColumns = std::move(iCoordColumns);
}

void cSampleDatabase::setMarkedDomain(std::string iDomain)
{
    tUniqueLock lock = acquireUniqueLock();
    fMarkedDomain = std::move(iDomain);
}

void cSampleDatabase::setCategoryColor(std::string iCategory, int32_t iColour)
{
    tUniqueLock lock = acquireUniqueLock();
    // Colours are resolved while rows are read, so a change shows only after the next load.
    fCategoryColors[std::move(iCategory)] = iColour;
}

// Tries until the lock is owned, with no overall limit. The calling thread must not hold the
// shared lock on the same mutex, or this loop never ends.
cSampleDatabase::tUniqueLock cSampleDatabase::acquireUniqueLock() const
{
    tUniqueLock lock(fSharedMutex, boost::try_to_lock);
    while (!lock.owns_lock())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        LOG_DEBUG("Failed to acquire unique lock, trying again");
        lock.try_lock_for(boost::chrono::milliseconds(10));
    }
    return lock;
}

void cSampleDatabase::load(SQLite::Database& iDatabase, const std::string& iQuery)
{
    SQLite::Statement statement(iDatabase, iQuery);
    cLoadSettings settings;
    {
        tSharedLock lock(fSharedMutex);
        // Copied so that the query can run for a long time without holding up writers or seeing
        // settings change halfway.
        settings = {fKeyColumn, fCategoryColumn, fHashColumn, fDomainColumn, fCoordColumns, fMarkedDomain,
                    fCategoryColors};
    }
    // Checked before the first row is fetched, so a missing column throws even for an empty result
    // and the old catalogue stays.
    const std::array<int, eRole_count> roles = findRoles(statement, settings);

    // The rows are read into a new catalogue; it replaces the old one only once it is complete.
    std::vector<std::string> newNames;
    std::vector<int32_t> newCategories;
    std::vector<std::array<float, 4>> newCoords;
    std::vector<bool> newMarked;
    std::vector<kdTree::Point> points;
    std::unordered_map<std::string, int32_t> groups;
    uint32_t count = 0;
    while (statement.executeStep())
    {
        kdTree::Point point;
        // The row number ties everything together: it is the position in names, categories,
        // coordinates and marks, and the tree hands it back with each search result.
        point.index = static_cast<int32_t>(count);
        ++count;
        // The text belongs to the statement and lasts only until the next step, so it is copied
        // into the string.
        newNames.emplace_back(statement.getColumn(roles[eRole_key]).getText());
        const auto colour = settings.fCategoryColors.find(statement.getColumn(roles[eRole_category]).getText());
        // What is stored is the colour of the category, not its name; -1 stands for a category
        // without a configured colour.
        newCategories.push_back(colour == settings.fCategoryColors.end() ? -1 : colour->second);
        std::array<float, 4> coords;
        for (int c = 0; c < 4; ++c)
        {
            coords[c] = static_cast<float>(statement.getColumn(roles[eRole_x + c]).getDouble());
            point.coords[c] = coords[c];
        }
        newCoords.push_back(coords);
        // Equal hashes share a group, numbered from 1 in order of first appearance: hashes a, b, a
        // give 1, 2, 1. emplace leaves an existing entry alone, so the proposed number is then
        // dropped.
        const auto group = groups.emplace(statement.getColumn(roles[eRole_hash]).getText(),
                                          static_cast<int32_t>(groups.size() + 1));
        point.group = group.first->second;
        points.push_back(point);
        newMarked.push_back(settings.fMarkedDomain == statement.getColumn(roles[eRole_domain]).getText());
    }
    if (count != newNames.size())
        THROW(std::runtime_error("fSampleCount var doesn't match names.size()"));
    if (count != newCategories.size())
        THROW(std::runtime_error("fSampleCount var doesn't match categories.size()"));

    std::unordered_map<std::string, int32_t> keyToIndex;
    keyToIndex.reserve(count);
    // For a repeated key the last row wins: with the same key in rows 2 and 5 the lookup gives 5,
    // while row 2 remains in names and in the tree.
    for (uint32_t i = 0; i < count; ++i)
        keyToIndex[newNames[i]] = static_cast<int32_t>(i);

    // One node per sample. The last position passed to build is inclusive, so an empty result
    // skips the call instead of passing -1.
    std::vector<kdTree::Node> nodes(count);
    int32_t counter = 0;
    if (count > 0)
        kdTree::build(nodes, 0, points, 0, static_cast<int32_t>(count) - 1, counter);
    // Built from the node array that the swap below hands over as it is.
    kdTree::cSearchIndex index(nodes);

    // All slow work is done by now; readers are shut out only for the swaps. Everything has to
    // change under this one lock, since the row numbers are valid only within one catalogue.
    tUniqueLock lock = acquireUniqueLock();
    names.swap(newNames);
    categories.swap(newCategories);
    fCoords.swap(newCoords);
    fMarkedBits.swap(newMarked);
    fKeyToIndex.swap(keyToIndex);
    fTreeNodes.swap(nodes);
    std::swap(fTreeIndex, index);
    // The old bits refer to the old row numbers, so the filter starts empty with one bit per new
    // sample.
    fFilterBits.assign(count, false);
    fSampleCount = count;
    fFilterCount = 0;
    // Lets setFilter notice that bits it has just built belong to a replaced catalogue.
    ++fLoadCount;
    // The old catalogue goes with the locals, after the lock is released.
    lock.unlock();
}

void cSampleDatabase::setFilter(SQLite::Database& iDatabase, const std::string& iQuery)
{
    SQLite::Statement statement(iDatabase, iQuery);
    std::string keyColumn;
    {
        tSharedLock lock(fSharedMutex);
        keyColumn = fKeyColumn;
    }
    // The first matching column is taken here, whereas findRoles takes the last.
    int column = -1;
    for (int c = 0; c < statement.getColumnCount() && column < 0; ++c)
        if (keyColumn == statement.getColumnName(c))
            column = c;
    if (column < 0)
        THROW(std::runtime_error("Key column not found in query"));

    // Serialises filter changes, because fFilterScratch is written while only the shared lock is
    // held. It is taken before fSharedMutex.
    std::lock_guard<std::mutex> filterLock(fFilterMutex);
    // Every row is read before anything changes, so a failing query leaves the filter as it was.
    std::vector<std::string> keys;
    while (statement.executeStep())
        keys.emplace_back(statement.getColumn(column).getText());

    // Must run with fSharedMutex held, shared or exclusive, since it reads the sample count and
    // the key map. Keys without a loaded sample set no bit.
    auto buildScratch = [this, &keys] {
        fFilterScratch.assign(fSampleCount, false);
        for (const std::string& key : keys)
        {
            const auto found = fKeyToIndex.find(key);
            if (found != fKeyToIndex.end())
                fFilterScratch[static_cast<size_t>(found->second)] = true;
        }
    };
    uint64_t builtForLoad;
    {
        // The bits are built under the shared lock so that readers can continue. It must be
        // released before the exclusive lock is requested, hence the inner block.
        tSharedLock lock(fSharedMutex);
        buildScratch();
        builtForLoad = fLoadCount;
    }
    tUniqueLock lock = acquireUniqueLock();
    if (builtForLoad != fLoadCount)
        buildScratch();  // a load came in between: the bits must match its samples
    // The previous bits move into the scratch vector, whose memory the next call can use again;
    // assign overwrites its contents.
    fFilterScratch.swap(fFilterBits);
    fFilterCount = static_cast<uint32_t>(keys.size());
}

cSampleDatabase::cCoordinates cSampleDatabase::getSampleCoordinates(const std::string& iKey) const
{
    tSharedLock lock(fSharedMutex);
    cCoordinates result;
    const auto found = fKeyToIndex.find(iKey);
    // An unknown key is no error: the caller gets the default result, without found being set.
    if (found == fKeyToIndex.end())
        return result;
    const std::array<float, 4>& coords = fCoords[static_cast<size_t>(found->second)];
    result.found = true;
    result.x = coords[0];
    result.y = coords[1];
    result.z = coords[2];
    result.w = coords[3];
    return result;
}

std::vector<cSampleDatabase::cSimilarSample> cSampleDatabase::getSimilarityList(float iX, float iY, float iZ,
                                                                                float iW, int32_t iMaxCount,
                                                                                float iMaxDistance,
                                                                                const kdTree::tFilter& iFilter) const
{
    tSharedLock lock(fSharedMutex);
    std::vector<cSimilarSample> list;
    // This comes before the check for a negative count, so an empty catalogue returns an empty
    // list for any count.
    if (iMaxCount == 0 || fTreeNodes.empty())
        return list;
    if (iMaxCount < 0)
        THROW(std::invalid_argument("getSimilarityList: the maximum count " + std::to_string(iMaxCount) +
                                    " is negative"));
    kdTree::Point query;
    query.coords[0] = iX;
    query.coords[1] = iY;
    query.coords[2] = iZ;
    query.coords[3] = iW;
    std::vector<kdTree::Point> results;
    // Never more results than samples, whatever count the caller asks for.
    results.reserve(std::min<size_t>(static_cast<size_t>(iMaxCount), fTreeNodes.size()));
    // The limit is passed squared to match squared distances: 0.5 becomes 0.25. If iFilter is
    // called during the search, it runs under the shared lock and must not call load or setFilter.
    kdTree::findNearest(fTreeNodes, fTreeIndex, query, iMaxCount, iMaxDistance * iMaxDistance, results, iFilter);
    list.reserve(results.size());
    for (const kdTree::Point& point : results)
        list.push_back({kdTree::distSqr(query, point), names[static_cast<size_t>(point.index)]});
    return list;
}
