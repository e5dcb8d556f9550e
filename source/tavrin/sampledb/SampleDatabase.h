#pragma once
// The in-memory sample catalogue of one GUI window: key, category colour, four map coordinates, a
// filter bit and a marked bit per sample, loaded from an SQLite query and indexed by a kd-tree.
// Every operation may run on any thread.
//
// Locking: one readers-writer lock guards the catalogue. Readers may take it several times on one
// thread (the similarity procedure holds it while the search takes it again), so writers never
// wait on it without limit: they retry with short timed attempts, which lets such nested readers
// through. Lock order: the window's sample-map mutex, then the filter mutex, then this lock.

#include "kdTree.h"

#include <boost/thread/shared_mutex.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace SQLite
{
    class Database;
}

class cSampleDatabase
{
public:
    struct cCoordinates
    {
        bool found = false;
        float x = 0.0f;
        float y = 0.0f;
        float z = 0.0f;
        float w = 0.0f;
    };

    struct cSimilarSample
    {
        float distSqr = 0.0f;
        std::string key;
    };

    typedef boost::shared_lock<boost::shared_mutex> tSharedLock;
    typedef boost::unique_lock<boost::shared_mutex> tUniqueLock;

    cSampleDatabase() = default;
    cSampleDatabase(const cSampleDatabase&) = delete;
    cSampleDatabase& operator=(const cSampleDatabase&) = delete;

    // Column names and the marked domain take effect at the next load (the key column also at the
    // next filter); only the first four coordinate names are used.
    void setColumns(std::string iKeyColumn, std::string iCategoryColumn, std::string iHashColumn,
                    std::string iDomainColumn, std::vector<std::string> iCoordColumns);
    void setMarkedDomain(std::string iDomain);
    // Added or replaced; shows at the next load.
    void setCategoryColor(std::string iCategory, int32_t iColour);

    // Replaces every sample with the rows of the query and clears the filter. A missing column or
    // an SQL error (also while stepping through the rows) leaves the catalogue as it was.
    void load(SQLite::Database& iDatabase, const std::string& iQuery);
    // The samples whose keys the query returns pass the filter; the filter count is the number of
    // rows. A failing query leaves the active filter as it was.
    void setFilter(SQLite::Database& iDatabase, const std::string& iQuery);

    cCoordinates getSampleCoordinates(const std::string& iKey) const;
    // Nearest first: at most iMaxCount samples, each closer than iMaxDistance, of every hash group
    // at most one, each accepted by the filter (called with the sample index). A negative count
    // throws std::invalid_argument.
    std::vector<cSimilarSample> getSimilarityList(float iX, float iY, float iZ, float iW, int32_t iMaxCount,
                                                  float iMaxDistance, const kdTree::tFilter& iFilter) const;

    // ---- Reads for the procedures: hold the shared lock while using what the getters return.
    tSharedLock lockShared() const { return tSharedLock(fSharedMutex); }
    uint32_t getSampleCount() const { return fSampleCount; }
    uint32_t getFilterCount() const { return fFilterCount; }
    const std::vector<std::string>& getNames() const { return names; }
    const std::vector<int32_t>& getCategories() const { return categories; }
    const std::vector<std::array<float, 4>>& getCoords() const { return fCoords; }
    const std::vector<bool>& getFilterBits() const { return fFilterBits; }
    const std::vector<bool>& getMarkedBits() const { return fMarkedBits; }
    const std::vector<kdTree::Node>& getTreeNodes() const { return fTreeNodes; }

private:
    // Exclusive ownership without an unbounded wait: a try, then 10 ms attempts 1 ms apart.
    tUniqueLock acquireUniqueLock() const;

    std::vector<std::string> names;
    std::vector<int32_t> categories;
    std::vector<std::array<float, 4>> fCoords;
    std::unordered_map<std::string, int32_t> fKeyToIndex;
    std::unordered_map<std::string, int32_t> fCategoryColors;
    mutable boost::shared_mutex fSharedMutex;
    std::mutex fFilterMutex;
    std::vector<bool> fFilterScratch;
    std::vector<bool> fFilterBits;
    std::vector<bool> fMarkedBits;
    std::vector<kdTree::Node> fTreeNodes;
    // What the similarity search reads, built from fTreeNodes and replaced with it.
    kdTree::cSearchIndex fTreeIndex;
    uint32_t fSampleCount = 0;
    uint32_t fFilterCount = 0;
    std::string fKeyColumn, fCategoryColumn, fHashColumn, fDomainColumn;
    std::vector<std::string> fCoordColumns;
    std::string fMarkedDomain;
    // Grows with every completed load, so a filter built meanwhile is rebuilt for the new samples.
    uint64_t fLoadCount = 0;
};
