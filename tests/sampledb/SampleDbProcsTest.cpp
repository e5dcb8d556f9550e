// The sample-database procedures through a real window's Lua state, over a generated SQLite
// catalogue of 500 samples in the user domain: loading, filtering with the map's points, cells,
// placement, coordinates and similarity lists, argument checks, pack folders, sample management,
// other applications' folders, hostile texts that stay data, and the map drawn by its opcode.

#include "GuiTestSupport.h"
#include "SampleDbTestSupport.h"

#include "tavrin/audioengine/DrumSampleEngine.h"
#include "tavrin/gui/draw/DrawingOpcodes.h"
#include "tavrin/sampledb/SampleMapGrid.h"

#include <filesystem>

using namespace GuiTest;
using namespace SampleDbTest;
using Lua::LuaValue;

namespace
{
    // The quote, the closing brackets and the line ends would each end some form of Lua string,
    // and what follows would then set the global `pwned`. Tests use the text as a key or folder
    // name and check that `pwned` stays nil.
    const std::string kHostile = "x\"]] pwned = true --[[\\\n\r";

    // A catalogue of 500 rows lies in the user domain, and the tests reach it through the window's
    // procedures as a script would. Column names and grid settings are already in place, but
    // nothing is loaded: each test calls loadAll(), and then filterFirst() where it needs points
    // on the map.
    class SampleDbProcs : public cGuiWindowTest
    {
    protected:
        void SetUp() override
        {
            cGuiWindowTest::SetUp();
            writeApp("GUIBoot.lua", "");
            fRows = randomRows(500, 9);
            // The first three rows get known values: one inside the unit square near its edge, one
            // outside it on both axes, and one with the key that must stay data.
            fRows[0].x = 0.25f;
            fRows[0].y = 0.99f;
            fRows[1].x = 1.5f;
            fRows[1].y = -0.2f;
            fRows[2].key = kHostile;
            const std::string folder = domainFolder("user");
            // SQLite creates a missing database file but not the folders above it.
            std::filesystem::create_directories(folder);
            writeCatalogue(folder + "samples.db", fRows);
            makeWindow();
            // Nine arguments: the four text columns, the marked domain 'user', then the four
            // coordinate columns.
            lua("cpp:proc('setSampleDatabaseColumns', 'name', 'category', 'hash', 'domain', 'user', "
                "'cx', 'cy', 'cz', 'cw')");
            lua("cpp:proc('setGridSettings', 10, 5)");
        }

        // The result table's counts.
        std::pair<double, double> counts(const std::string& iCall)
        {
            // Runs the call in Lua and reads both counts from its result table; a missing entry
            // makes at() throw.
            const LuaValue table = luaValue("local r = " + iCall + " return r");
            return {table.asTable().at(LuaValue("sampleCount")).asNumber(),
                    table.asTable().at(LuaValue("filterCount")).asNumber()};
        }
        std::pair<double, double> loadAll()
        {
            // The query is put between single quotes in the Lua text, so it must not contain one
            // itself.
            return counts(std::string("cpp:proc('loadSampleDatabase', 'user', 'samples.db', '") + kSelectAll + "')");
        }
        // SQLite numbers the rows from 1, so a count of 20 picks fRows[0] to fRows[19], which have
        // the sample ids 0 to 19.
        std::pair<double, double> filterFirst(int iCount)
        {
            return counts("cpp:proc('setSampleDatabaseFilter', 'user', 'samples.db', "
                          "'SELECT name FROM samples WHERE rowid <= " +
                          std::to_string(iCount) + "')");
        }
        // Puts the procedure name in front of its own copy of the arguments and returns the
        // exception's text, or "(no error)" if the call succeeds.
        std::string errorOf(const std::string& iName, Lua::LuaValueList iArguments = {})
        {
            iArguments.insert(iArguments.begin(), LuaValue(iName));
            Lua::LuaValueList results;
            try
            {
                fWindow->proc(iName, iArguments, results);
            }
            catch (const std::exception& error)
            {
                return error.what();
            }
            return "(no error)";
        }

        std::vector<cRow> fRows;
        QVR::Test::cCapturedLog fQuiet;
    };
}

TEST_F(SampleDbProcs, LoadThenFilterRebuildsTheMapPoints)
{
    EXPECT_EQ(loadAll(), std::make_pair(500.0, 0.0));
    EXPECT_EQ(filterFirst(20), std::make_pair(500.0, 20.0));

    // The mutex guards the map while its points are read. It is recursive, so procedures called
    // further down on this thread cannot block on it.
    std::lock_guard<std::recursive_mutex> hold(fWindow->getSampleMapMutex());
    const cSampleMapGrid& grid = fWindow->getSampleMapGrid();
    ASSERT_EQ(grid.getPoints().size(), 500u);
    int opaque = 0, faint = 0;
    std::map<int32_t, int32_t> cellOfId;
    for (const cSampleMapGrid::Point& point : grid.getPoints())
    {
        // The test looks for two opacities, 1 for samples the filter lets through and 0.1 for the
        // rest. The counts 20 and 480 add up to the 500 points, so no other value occurs.
        opaque += point.opacity == 1.0f ? 1 : 0;
        faint += point.opacity == 0.1f ? 1 : 0;
        if (point.id < 20)
        {
            EXPECT_EQ(point.opacity, 1.0f) << point.id;
        }
        // Cells are looked up by sample id, so the test does not depend on the order of the
        // points.
        cellOfId[point.id] = point.cell;
    }
    EXPECT_EQ(opaque, 20);
    EXPECT_EQ(faint, 480);
    // The x step comes first: 0.25 * 10 gives 2 and 0.99 * 10 gives 9, so the cell is 2 * 10 + 9 =
    // 29.
    EXPECT_EQ(cellOfId[0], 29);  // (0.25, 0.99)
    // Values outside the square go to the nearest border cell: 1.5 becomes step 9 and -0.2 becomes
    // step 0, so the cell is 9 * 10 + 0 = 90.
    EXPECT_EQ(cellOfId[1], 90);  // (1.5, -0.2)
    // One entry more than the 10 * 10 = 100 cells.
    EXPECT_EQ(grid.getCellStart().size(), 101u);

    // The next load clears the filter but leaves the points to the next filter.
    EXPECT_EQ(loadAll(), std::make_pair(500.0, 0.0));
    EXPECT_EQ(grid.getPoints().size(), 500u);
}

TEST_F(SampleDbProcs, ArgumentChecks)
{
    // Some procedures take a fixed number of arguments and others a minimum.
    // setSampleDatabaseColumns takes exactly nine, so eight and ten are both refused, and a
    // similarity list needs eight, so seven are too few.
    const struct
    {
        const char* proc;
        Lua::LuaValueList arguments;
        const char* error;
    } cases[] = {
        {"loadSampleDatabase", {LuaValue("user"), LuaValue("samples.db")}, "not enough arguments to loadSampleDatabase"},
        {"setSampleDatabaseColumns", Lua::LuaValueList(8, LuaValue("c")),
         "wrong argument count to setSampleDatabaseColumns"},
        {"setSampleDatabaseColumns", Lua::LuaValueList(10, LuaValue("c")),
         "wrong argument count to setSampleDatabaseColumns"},
        {"getSampleSimilarityList", Lua::LuaValueList(7, LuaValue(1)),
         "wrong argument count when calling getSampleSimilarityList"},
        {"setSpaceRect", Lua::LuaValueList(3, LuaValue(1)), "wrong argument count when calling setSpaceRect"},
        {"setSampleDatabaseFilter", {LuaValue("user"), LuaValue("samples.db")},
         "wrong argument count when calling setSampleDatabaseFilter"},
        {"setCategoryColor", {LuaValue("Kick")}, "not enough arguments to setCategoryColor"},
        {"setGridSettings", {LuaValue(4)}, "not enough arguments to setGridSettings"},
        {"getSampleParent", {LuaValue("sound")}, "not enough arguments to getSampleParent"},
        {"scanAndManageSamples", {}, "not enough arguments to scanAndManageSamples"},
        {"getSampleCoordinates", {}, "not enough arguments to getSampleCoordinates"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf(c.proc, c.arguments), c.error) << c.proc;
    // Missing grid settings changed nothing.
    std::lock_guard<std::recursive_mutex> hold(fWindow->getSampleMapMutex());
    // The refused call had 4 as its first value. The grid still has 10 steps, so the count must be
    // checked before anything is stored.
    EXPECT_EQ(fWindow->getSampleMapGrid().getGridSteps(), 10);
}

TEST_F(SampleDbProcs, AFailedLoadKeepsThePreviousCatalogue)
{
    loadAll();
    const std::string error =
        errorOf("loadSampleDatabase", {LuaValue("user"), LuaValue("samples.db"),
                                       LuaValue("SELECT category, hash, domain, cx, cy, cz, cw FROM samples")});
    EXPECT_EQ(error, "Key column not found in query");
    // A database file that does not exist fails as well, and the samples loaded before must
    // survive this failure too.
    EXPECT_NE(errorOf("loadSampleDatabase", {LuaValue("user"), LuaValue("missing.db"), LuaValue(kSelectAll)}),
              "(no error)");
    const Lua::LuaValueList coords = lua("return cpp:proc('getSampleCoordinates', 'sample10')");
    // The keys follow the row numbers, so 'sample10' is fRows[10]. ASSERT guards the indexing
    // below.
    ASSERT_EQ(coords.size(), 4u);
    EXPECT_FLOAT_EQ(float(coords[0].asNumber()), fRows[10].x);
    EXPECT_FLOAT_EQ(float(coords[3].asNumber()), fRows[10].w);
    // An unknown key gives no return values at all, not even a nil, and a number in place of the
    // key does the same.
    EXPECT_TRUE(lua("return cpp:proc('getSampleCoordinates', 'nobody')").empty());
    EXPECT_TRUE(lua("return cpp:proc('getSampleCoordinates', 17)").empty());
}

TEST_F(SampleDbProcs, SimilarityListsAndHostileKeysStayData)
{
    loadAll();
    filterFirst(5);
    const cRow& target = fRows[2];
    // std::to_string writes six decimals, so the query point is slightly off the sample. The
    // distance is therefore checked to be tiny and not exactly zero.
    const std::string at = std::to_string(target.x) + ", " + std::to_string(target.y) + ", " +
                           std::to_string(target.z) + ", " + std::to_string(target.w);
    // The nearest sample of the query point is the one whose key was written to break out of a string.
    lua("list = cpp:proc('getSampleSimilarityList', 3, 10, false, false, " + at + ")");
    EXPECT_EQ(luaValue("return #list").asNumber(), 3.0);
    EXPECT_EQ(luaValue("return list[1].name").asString(), kHostile);
    EXPECT_LT(luaValue("return list[1].distance").asNumber(), 1e-6);
    // The list must run from near to far.
    EXPECT_TRUE(luaValue("return list[2].distance >= list[1].distance and list[3].distance >= list[2].distance")
                    .asBoolean());
    // Had the key been run as Lua text anywhere on the way, this global would now be true.
    EXPECT_TRUE(luaValue("return pwned").isNil());

    // Only filtered-in samples (the first five rows), only marked samples (the user domain), none.
    lua("only = cpp:proc('getSampleSimilarityList', 10, 10, true, false, 0.5, 0.5, 0.5, 0.5)");
    // Ten were asked for, but the filter lets only five samples through.
    EXPECT_EQ(luaValue("return #only").asNumber(), 5.0);
    lua("marked = cpp:proc('getSampleSimilarityList', 500, 10, false, true, 0.5, 0.5, 0.5, 0.5)");
    // The expected number is counted from the generated rows. The call asks for 500, so its count
    // cannot cut the list short.
    int userRows = 0;
    for (const cRow& row : fRows)
        userRows += row.domain == "user" ? 1 : 0;
    EXPECT_EQ(luaValue("return #marked").asNumber(), double(userRows));
    EXPECT_EQ(luaValue("return #cpp:proc('getSampleSimilarityList', 0, 10, false, false, 0, 0, 0, 0)").asNumber(),
              0.0);
    // No sample belongs to the domain 'nowhere', so after the next load none is marked and a list
    // of marked samples has to be empty.
    lua("cpp:proc('setSampleDatabaseColumns', 'name', 'category', 'hash', 'domain', 'nowhere', "
        "'cx', 'cy', 'cz', 'cw')");
    loadAll();
    EXPECT_EQ(luaValue("return #cpp:proc('getSampleSimilarityList', 10, 10, false, true, 0, 0, 0, 0)").asNumber(),
              0.0);
    // The length operator sees only list entries; next() returning nil proves that the table holds
    // nothing under any other key either.
    EXPECT_EQ(luaValue("return type(next(cpp:proc('getSampleSimilarityList', 10, 10, false, true, 0, 0, 0, 0)))")
                  .asString(),
              "nil");
}

TEST_F(SampleDbProcs, ProceduresRunAsJobs)
{
    // With async = true the options table stands in for the procedure name, and the call returns a
    // job id. The procedure's own arguments follow as usual.
    const int id = static_cast<int>(
        luaValue(std::string("return cpp:proc({proc = 'loadSampleDatabase', async = true, modelPrefix = 'L'}, "
                             "'user', 'samples.db', '") +
                 kSelectAll + "')")
            .asNumber());
    Lua::LuaValueList arguments = {LuaValue("runProcHandle"), LuaValue(id), LuaValue("get"), LuaValue(0)};
    Lua::LuaValueList results;
    // The state of the job is not polled first, so 'get' itself has to wait until the load is
    // done.
    fWindow->proc("runProcHandle", arguments, results);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].asTable().at(LuaValue("sampleCount")).asNumber(), 500.0);
    // The same form with async = false returns the list directly.
    const LuaValue list = luaValue(
        "return cpp:proc({proc = 'getSampleSimilarityList', async = false, modelPrefix = 'S'}, 2, 10, false, "
        "false, 0.5, 0.5, 0.5, 0.5)");
    EXPECT_EQ(list.asTable().size(), 2u);
}

TEST_F(SampleDbProcs, ColoursPlacementAndTheMapDrawnByItsOpcode)
{
    lua("cpp:proc('setGridSettings', 10, 100)");  // nothing thinned
    // The number is larger than a signed 32-bit integer can hold, so it must be converted by its
    // bits and not be cut to the largest value.
    lua("cpp:proc('setCategoryColor', 'Kick', 4294901760)");  // 0xFFFF0000 keeps its bits
    // The fraction is dropped, which leaves 16777215 = 0xFFFFFF.
    lua("cpp:proc('setCategoryColor', 'Snare', 16777215.9)");
    // The load gives the samples their colours, so it comes after both calls above. The filter
    // over all 500 rows then makes the map points, each at full opacity.
    loadAll();
    filterFirst(500);
    {
        const cSampleDatabase::tSharedLock lock = fWindow->getSampleDatabase().lockShared();
        const std::vector<int32_t>& categories = fWindow->getSampleDatabase().getCategories();
        EXPECT_EQ(uint32_t(categories[1]), 0xFFFF0000u);  // odd rows are Kick
        EXPECT_EQ(categories[0], 0xFFFFFF);
    }

    sdCanvas canvas;
    // The canvas starts with zero in every pixel, so a pixel that is not zero has been drawn.
    canvas.create(200, 200, 0);
    // drawCircleState: offset, scale, radius, reference scale.
    const std::vector<float> record = {float(QVR::GUI::eDrawingOpcode_drawCircleState), 0, 0, 200, 200, 2, 200, 200, 0};
    try
    {
        // The map has points but no rectangle to place them in yet, so drawing has to throw.
        // FAIL() returns from the test without throwing, so the handler below cannot hide it.
        fWindow->drawFromFloatSpec(canvas, int32_t(record.size()), record, {});
        FAIL() << "drawn without a space rectangle";
    }
    catch (const std::exception& error)
    {
        EXPECT_STREQ(error.what(), "Attempted to access the value of an uninitialized optional object.");
    }

    // Fractions are cut towards zero: 300.9 becomes 300, and -5.5 becomes -5 where rounding down
    // would give -6. A negative height is stored as it is.
    lua("cpp:proc('setSpaceRect', 10.7, 20.2, 300.9, -5.5)");
    {
        std::lock_guard<std::recursive_mutex> hold(fWindow->getSampleMapMutex());
        const auto& space = fWindow->getSampleMapGrid().getSpaceRect();
        ASSERT_TRUE(space.has_value());
        EXPECT_EQ(space->x, 10);
        EXPECT_EQ(space->y, 20);
        EXPECT_EQ(space->w, 300);
        EXPECT_EQ(space->h, -5);
    }
    // The rectangle now covers the canvas exactly, so a sample at (x, y) is drawn around pixel (x
    // * 200, y * 200).
    lua("cpp:proc('setSpaceRect', 0, 0, 200, 200)");
    fWindow->drawFromFloatSpec(canvas, int32_t(record.size()), record, {});
    size_t lit = 0;
    for (int i = 0; i < 200 * 200; ++i)
        lit += canvas.getPixels()[i] != 0 ? 1 : 0;
    // A loose lower bound: it shows that much of the map was drawn without depending on how the
    // circles overlap.
    EXPECT_GT(lit, 500u);
    // Row 5 keeps its generated position, unlike rows 0 and 1. Its pixel index is the row times
    // the width of 200, plus the column.
    const cRow& sample = fRows[5];
    EXPECT_NE(canvas.getPixels()[int(sample.y * 200) * 200 + int(sample.x * 200)], 0u);
}

TEST_F(SampleDbProcs, PackFoldersOfSoundSamples)
{
    const std::string sound = domainFolder("sound");
    writeFile(sound + "Packs/Core 02/Kicks/kick.wav", "RIFF");
    writeFile(sound + "Packs/Core 0/snare.wav", "RIFF");
    writeFile(sound + "Other/tom.wav", "RIFF");
    writeFile(sound + "Packs/Core 0", "a file whose path ends in the folder text");
    // The lookups below use bare file names, so the domain is scanned once the files are there.
    getTavrinGlobals()->scanDomain("sound", true, false);
    // For kick.wav and snare.wav the answer is seven characters from "Core" on, which gives "Core
    // 02", but "Core 0/" where the slash follows at once. The other cases answer "Core 0": a file
    // outside the packs, a missing file, and a domain that is not exactly "sound".
    const struct
    {
        const char* domain;
        const char* path;
        const char* parent;
    } cases[] = {
        {"sound", "kick.wav", "Core 02"},
        {"sound", "snare.wav", "Core 0/"},
        {"sound", "tom.wav", "Core 0"},
        {"sound", "Core 0", "Core 0"},
        {"sound", "missing.wav", "Core 0"},
        {"Sound", "kick.wav", "Core 0"},
        {"user", "kick.wav", "Core 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(luaValue(std::string("return cpp:proc('getSampleParent', '") + c.domain + "', '" + c.path + "')")
                      .asString(),
                  c.parent)
            << c.domain << " " << c.path;
}

TEST_F(SampleDbProcs, SampleManagementAndOtherApplicationsFolders)
{
    // The factories are installed before the scan, which has to leave a sample manager behind.
    installDrumSampleEngineFactories();
    lua("cpp:proc('scanAndManageSamples', {'sound', 'user'})");
    EXPECT_TRUE(getTavrinGlobals()->getSampleManager() != nullptr);

    // A folder name written to break out of a Lua string comes back as a string.
    const std::string home = fRoot + "/home";
    QVR::OS::setEnvironmentVariable("USERPROFILE", home);
    // The leading slash makes the text an absolute folder. It need not exist, because
    // findSpliceFolders does not test for that.
    const std::string folder = "/samples/" + kHostile;
    std::string json = "{\"splice_folder\": \"";
    // Line ends, backslashes and quotes are escaped as JSON requires, so the parser gives back
    // exactly the text of `folder`.
    for (char c : folder)
        json += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : c == '\\' ? std::string("\\\\")
                : c == '"' ? std::string("\\\"") : std::string(1, c);
    json += "\"}";
    writeFile(home + "/AppData/Local/SpliceSettings/users/u1/settings.json", json);
    lua("splice = cpp:proc('findSpliceFolders') riff = cpp:proc('findRiffvaultFolders')");
    QVR::OS::unsetEnvironmentVariable("USERPROFILE");
    EXPECT_EQ(luaValue("return #splice").asNumber(), 1.0);
    std::string expected = folder;
    // The finder turns backslashes into slashes, so the expected text gets the same change;
    // quotes, brackets and line ends must come back untouched.
    std::replace(expected.begin(), expected.end(), '\\', '/');
    EXPECT_EQ(luaValue("return splice[1]").asString(), expected);
    EXPECT_TRUE(luaValue("return pwned").isNil());
    // This home folder has no options file, so the second finder returns an empty list.
    EXPECT_EQ(luaValue("return #riff").asNumber(), 0.0);
}

TEST_F(SampleDbProcs, TheMapPointUnderThePointer)
{
    EXPECT_EQ(luaValue("return cpp:proc('getNearestStatePoint', 0.5, 0.5, 0.0)").asString(), "");  // empty map
    // As in the drawing test, the second setting is high enough that no points are thinned out, so
    // the sample looked for below is certain to be on the map.
    lua("cpp:proc('setGridSettings', 10, 100)");
    loadAll();
    filterFirst(500);
    lua("cpp:proc('setSpaceRect', 0, 0, 200, 200)");
    sdCanvas canvas;
    canvas.create(200, 200, 0);
    const std::vector<float> record = {float(QVR::GUI::eDrawingOpcode_drawCircleState), 0, 0, 200, 200, 2, 200, 200, 0};
    fWindow->drawFromFloatSpec(canvas, int32_t(record.size()), record, {});
    // Row 7 lies beyond the three rows of the smaller catalogue written below, which the last
    // check depends on.
    const cRow& sample = fRows[7];
    const std::string at = std::to_string(sample.x) + ", " + std::to_string(sample.y);
    EXPECT_EQ(luaValue("return cpp:proc('getNearestStatePoint', " + at + ", 0.0)").asString(), sample.key);
    // The position is the same as in the call before; the last argument alone turns the hit into a
    // miss.
    EXPECT_EQ(luaValue("return cpp:proc('getNearestStatePoint', " + at + ", 1.0)").asString(), "");

    // A smaller catalogue loaded after the points were made: ids beyond it answer "".
    writeCatalogue(domainFolder("user") + "samples.db", std::vector<cRow>(fRows.begin(), fRows.begin() + 3));
    // A load leaves the map's points as they are until the next filter, so the point with id 7 is
    // still there although only three samples remain.
    EXPECT_EQ(loadAll(), std::make_pair(3.0, 0.0));
    // The point is still found at this position, but 7 is not a valid index for three samples. The
    // id must be checked against the current count before the name is read.
    EXPECT_EQ(luaValue("return cpp:proc('getNearestStatePoint', " + at + ", 0.0)").asString(), "");
}
