// The scripts' sample-database procedures: name the catalogue's columns, load it, filter it and
// refill the map's points, category colours, the map's grid and placement, a sample's coordinates,
// its nearest neighbours and the map point under the pointer; which pack a sample lies in, the drum
// sampler's sample management, the sample folders of other applications, and the sample analyzer
// run as a job.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/ProgressHandler.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/QVRMicroprofile.h"
#include "tavrin/sampleanalyzer/SampleDomainAnalyzer.h"
#include "tavrin/sampledb/OtherAppFolders.h"
#include "tavrin/sampledb/SampleDatabase.h"
#include "tavrin/sampledb/SampleMapGrid.h"
#include "tavrin/storage/TavrinDatabases.h"

#include <SQLiteCpp/Database.h>
#include <juce_events/juce_events.h>

#include <limits>
#include <mutex>

using QVR::GUI::procArg;

namespace
{
    typedef Lua::LuaValueList tArgs;

    // Arguments after the procedure name (or the job table of a call through runProc).
    size_t argumentCount(const tArgs& iArguments) { return iArguments.empty() ? 0 : iArguments.size() - 1; }

    void requireAtLeast(const tArgs& iArguments, size_t iCount, const char* iProc)
    {
        if (argumentCount(iArguments) < iCount)
            THROW(std::runtime_error(std::string("not enough arguments to ") + iProc));
    }

    using QVR::GUI::textArg;

    using QVR::GUI::clampedIntArg;

    float number(const tArgs& iArguments, size_t iPosition)
    {
        return static_cast<float>(procArg(iArguments, iPosition).asNumber());
    }

    Lua::LuaValue countsTable(const cSampleDatabase& iDatabase)
    {
        const cSampleDatabase::tSharedLock lock = iDatabase.lockShared();
        Lua::LuaValueMap table;
        table[Lua::LuaValue("sampleCount")] = Lua::LuaValue(static_cast<double>(iDatabase.getSampleCount()));
        table[Lua::LuaValue("filterCount")] = Lua::LuaValue(static_cast<double>(iDatabase.getFilterCount()));
        return Lua::LuaValue(std::move(table));
    }

    Lua::LuaValue folderList(const std::vector<std::string>& iFolders)
    {
        Lua::LuaValueMap list;
        for (size_t i = 0; i < iFolders.size(); ++i)
            list[Lua::LuaValue(static_cast<double>(i + 1))] = Lua::LuaValue(iFolders[i]);
        return Lua::LuaValue(std::move(list));
    }

    void procLoadSampleDatabase(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        requireAtLeast(iArguments, 3, "loadSampleDatabase");
        const std::string& domain = textArg(iArguments, 1);
        const std::string& path = textArg(iArguments, 2);
        const std::string& query = textArg(iArguments, 3);
        {
            // The connection goes back to the pool at the end of the block, also on failure.
            cDatabasePool::tHandle connection =
                QVR::GUI::requireServices()->getDatabases().acquirePooledDatabase(domain, path);
            iWindow.getSampleDatabase().load(*connection, query);
        }
        oResults.push_back(countsTable(iWindow.getSampleDatabase()));
    }

    void procSetSampleDatabaseColumns(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        if (argumentCount(iArguments) != 9)
            THROW(std::runtime_error("wrong argument count to setSampleDatabaseColumns"));
        std::vector<std::string> coords = {textArg(iArguments, 6), textArg(iArguments, 7), textArg(iArguments, 8),
                                           textArg(iArguments, 9)};
        cSampleDatabase& database = iWindow.getSampleDatabase();
        database.setColumns(textArg(iArguments, 1), textArg(iArguments, 2), textArg(iArguments, 3), textArg(iArguments, 4),
                            std::move(coords));
        database.setMarkedDomain(textArg(iArguments, 5));
    }

    void procSetCategoryColor(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        requireAtLeast(iArguments, 2, "setCategoryColor");
        const std::string& category = textArg(iArguments, 1);
        // The low 32 bits: ARGB values above 2147483647 keep their bit pattern.
        const uint64_t bits = static_cast<uint64_t>(procArg(iArguments, 2).asInteger());
        const int32_t colour = static_cast<int32_t>(static_cast<uint32_t>(bits & 0xFFFFFFFFu));
        iWindow.getSampleDatabase().setCategoryColor(category, colour);
    }

    void procSetSampleDatabaseFilter(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        if (argumentCount(iArguments) != 3)
            THROW(std::runtime_error("wrong argument count when calling setSampleDatabaseFilter"));
        const std::string& domain = textArg(iArguments, 1);
        const std::string& path = textArg(iArguments, 2);
        const std::string& query = textArg(iArguments, 3);
        cSampleDatabase& database = iWindow.getSampleDatabase();
        {
            cDatabasePool::tHandle connection =
                QVR::GUI::requireServices()->getDatabases().acquirePooledDatabase(domain, path);
            database.setFilter(*connection, query);
        }

        std::lock_guard<std::recursive_mutex> holdMap(iWindow.getSampleMapMutex());
        cSampleMapGrid& grid = iWindow.getSampleMapGrid();
        std::vector<cSampleMapGrid::Point>& points = grid.getPoints();
        points.clear();
        {
            const cSampleDatabase::tSharedLock lock = database.lockShared();
            const std::vector<std::array<float, 4>>& coords = database.getCoords();
            const std::vector<int32_t>& categories = database.getCategories();
            const std::vector<bool>& filterBits = database.getFilterBits();
            if (coords.size() != categories.size())
                THROW(std::runtime_error("mismatched count"));
            const int32_t steps = grid.getGridSteps();
            points.reserve(coords.size());
            for (size_t i = 0; i < coords.size(); ++i)
            {
                cSampleMapGrid::Point point;
                point.x = coords[i][0];
                point.y = coords[i][1];
                point.opacity = i < filterBits.size() && filterBits[i] ? 1.0f : 0.1f;
                point.colour = categories[i];
                point.cell = cSampleMapGrid::cellOf(point.x, steps) * std::max(steps, 1) +
                             cSampleMapGrid::cellOf(point.y, steps);
                point.id = static_cast<int32_t>(i);
                points.push_back(point);
            }
        }
        grid.buildCells();
        oResults.push_back(countsTable(database));
    }

    void procGetSampleCoordinates(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        requireAtLeast(iArguments, 1, "getSampleCoordinates");
        const Lua::LuaValue& key = procArg(iArguments, 1);
        if (key.type() != Lua::eLuaType_string)
            return;
        const cSampleDatabase::cCoordinates found = iWindow.getSampleDatabase().getSampleCoordinates(key.asString());
        if (!found.found)
            return;
        oResults.push_back(found.x);
        oResults.push_back(found.y);
        oResults.push_back(found.z);
        oResults.push_back(found.w);
    }

    void procGetSampleSimilarityList(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        if (argumentCount(iArguments) != 8)
            THROW(std::runtime_error("wrong argument count when calling getSampleSimilarityList"));
        QVRMicroprofile zone("draw", "procGetSampleSimilarityList");
        const int32_t maxCount = clampedIntArg(iArguments, 1);
        const float maxDistance = number(iArguments, 2);
        const bool onlyFiltered = procArg(iArguments, 3).asBoolean();
        const bool onlyMarked = procArg(iArguments, 4).asBoolean();
        const float x = number(iArguments, 5);
        const float y = number(iArguments, 6);
        const float z = number(iArguments, 7);
        const float w = number(iArguments, 8);

        const cSampleDatabase& database = iWindow.getSampleDatabase();
        // The bits are read for the whole search; the search takes the lock again on this thread.
        const cSampleDatabase::tSharedLock lock = database.lockShared();
        const std::vector<bool>& filterBits = database.getFilterBits();
        const std::vector<bool>& markedBits = database.getMarkedBits();
        const kdTree::tFilter filter = [&](int32_t iIndex) {
            const size_t i = static_cast<size_t>(iIndex);
            return (!onlyFiltered || filterBits[i]) && (!onlyMarked || markedBits[i]);
        };
        const std::vector<cSampleDatabase::cSimilarSample> similar =
            database.getSimilarityList(x, y, z, w, maxCount, maxDistance, filter);

        Lua::LuaValueMap list;
        for (size_t i = 0; i < similar.size(); ++i)
        {
            Lua::LuaValueMap entry;
            entry[Lua::LuaValue("name")] = Lua::LuaValue(similar[i].key);
            entry[Lua::LuaValue("distance")] = Lua::LuaValue(similar[i].distSqr);
            list[Lua::LuaValue(static_cast<double>(i + 1))] = Lua::LuaValue(std::move(entry));
        }
        oResults.push_back(Lua::LuaValue(std::move(list)));
    }

    void procSetGridSettings(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        requireAtLeast(iArguments, 2, "setGridSettings");
        const int32_t steps = clampedIntArg(iArguments, 1);
        const int32_t perCell = clampedIntArg(iArguments, 2);
        std::lock_guard<std::recursive_mutex> holdMap(iWindow.getSampleMapMutex());
        iWindow.getSampleMapGrid().setGridSettings(steps, perCell);
    }

    void procSetSpaceRect(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        if (argumentCount(iArguments) != 4)
            THROW(std::runtime_error("wrong argument count when calling setSpaceRect"));
        const float x = number(iArguments, 1);
        const float y = number(iArguments, 2);
        const float w = number(iArguments, 3);
        const float h = number(iArguments, 4);
        LOG_DEBUG("setSpaceRect: %f %f %f %f", x, y, w, h);
        std::lock_guard<std::recursive_mutex> holdMap(iWindow.getSampleMapMutex());
        iWindow.getSampleMapGrid().setSpaceRect({truncToInt32(x), truncToInt32(y), truncToInt32(w), truncToInt32(h)});
    }

    void procGetSampleParent(cLuaGGUIWindow&, const tArgs& iArguments, tArgs& oResults)
    {
        requireAtLeast(iArguments, 2, "getSampleParent");
        const std::string& domain = textArg(iArguments, 1);
        const std::string& path = textArg(iArguments, 2);
        std::string parent = "Core 0";
        if (domain == "sound")
        {
            const std::shared_ptr<iTavrinGlobals> services = QVR::GUI::requireServices();
            if (services->resourceExists("sound", path.c_str(), true))
            {
                const std::string fullPath = services->getFullPath("sound", path.c_str(), true);
                const size_t at = fullPath.find(parent);
                // The pack folder's number follows "Core 0"; a path that ends there names none.
                if (at != std::string::npos && at + parent.size() < fullPath.size())
                    parent += fullPath[at + parent.size()];
            }
        }
        oResults.push_back(parent);
    }

    void procScanAndManageSamples(cLuaGGUIWindow&, const tArgs& iArguments, tArgs&)
    {
        requireAtLeast(iArguments, 1, "scanAndManageSamples");
        std::vector<std::string> domains;
        for (const auto& entry : procArg(iArguments, 1).asTable())
            domains.push_back(entry.second.asString());
        QVR::GUI::requireServices()->scanAndManageSamples(domains);
    }

    // The key of the drawn map point nearest to the pointer, "" for none.
    void procGetNearestStatePoint(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs& oResults)
    {
        std::lock_guard<std::recursive_mutex> holdMap(iWindow.getSampleMapMutex());
        const float x = number(iArguments, 1);
        const float y = number(iArguments, 2);
        const float threshold = number(iArguments, 3);
        LOG_DEBUG("getNearestStatePoint(%f, %f, %f)", x, y, threshold);
        const int32_t index = iWindow.getSampleMapGrid().findNearestPoint(x, y, threshold);
        if (index < 0)
        {
            LOG_DEBUG("Failed to find state point");
            oResults.push_back(std::string());
            return;
        }
        const cSampleDatabase& database = iWindow.getSampleDatabase();
        const cSampleDatabase::tSharedLock lock = database.lockShared();
        // Between a reload and the next refill of the points, ids may belong to the old catalogue.
        if (static_cast<uint32_t>(index) >= database.getSampleCount())
        {
            LOG_DEBUG("Failed to find state point");
            oResults.push_back(std::string());
            return;
        }
        const std::string& name = database.getNames()[static_cast<size_t>(index)];
        LOG_DEBUG("Found state point: %s", name.c_str());
        oResults.push_back(name);
    }

    // The analyzer waits for the script to take each batch, which the script can do only while the
    // message thread is free: it runs as a job of runProc or not at all.
    void runSampleAnalyzer(cLuaGGUIWindow& iWindow, const tArgs& iArguments, bool iDump, const char* iProc)
    {
        const Lua::LuaValue& job = procArg(iArguments, 0);
        job.asTable();
        const bool onJobThread =
            juce::ThreadPoolJob::getCurrentThreadPoolJob() != nullptr || Model::cJobStopSource::forCurrentThread();
        if (!onJobThread || juce::MessageManager::existsAndIsCurrentThread())
            THROW(std::runtime_error(std::string(iProc) + " runs only as a job: runProc with async = true"));
        const Lua::LuaValue& prefix = job[Lua::LuaValue("modelPrefix")];
        Model::cProgressHandler progress(iWindow.getStore(),
                                         prefix.type() == Lua::eLuaType_string ? prefix.asString() : std::string(),
                                         iWindow.getObserverHandle(), &iWindow.getCheckStop());
        QVR::SampleAnalysis::cSampleDomainAnalyzer analyzer(iArguments, progress, iWindow.getStore());
        analyzer.analyze(iDump);
    }

    void procRunTsne(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        runSampleAnalyzer(iWindow, iArguments, false, "runTsne");
    }

    void procRunTsneDump(cLuaGGUIWindow& iWindow, const tArgs& iArguments, tArgs&)
    {
        runSampleAnalyzer(iWindow, iArguments, true, "runTsneDump");
    }

    void procFindRiffvaultFolders(cLuaGGUIWindow&, const tArgs&, tArgs& oResults)
    {
        oResults.push_back(folderList(QVR::SampleFolders::findRiffvaultFolders()));
    }

    void procFindSpliceFolders(cLuaGGUIWindow&, const tArgs&, tArgs& oResults)
    {
        oResults.push_back(folderList(QVR::SampleFolders::findSpliceFolders()));
    }
}

namespace QVR::GUI::ProcGroups
{
    void addSampleDBProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        auto bind = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        ioHandlers.add("loadSampleDatabase", bind(procLoadSampleDatabase));
        ioHandlers.add("setSampleDatabaseColumns", bind(procSetSampleDatabaseColumns));
        ioHandlers.add("setCategoryColor", bind(procSetCategoryColor));
        ioHandlers.add("setSampleDatabaseFilter", bind(procSetSampleDatabaseFilter));
        ioHandlers.add("getSampleCoordinates", bind(procGetSampleCoordinates));
        ioHandlers.add("getSampleSimilarityList", bind(procGetSampleSimilarityList));
        ioHandlers.add("setGridSettings", bind(procSetGridSettings));
        ioHandlers.add("setSpaceRect", bind(procSetSpaceRect));
        ioHandlers.add("getSampleParent", bind(procGetSampleParent));
        ioHandlers.add("scanAndManageSamples", bind(procScanAndManageSamples));
        ioHandlers.add("findRiffvaultFolders", bind(procFindRiffvaultFolders));
        ioHandlers.add("findSpliceFolders", bind(procFindSpliceFolders));
        ioHandlers.add("getNearestStatePoint", bind(procGetNearestStatePoint));
        ioHandlers.add("runTsne", bind(procRunTsne));
        ioHandlers.add("runTsneDump", bind(procRunTsneDump));
    }
}
