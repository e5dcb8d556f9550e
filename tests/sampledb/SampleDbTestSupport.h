/*
 * Stores rows of samples with four coordinates in an SQLite table and tells a database object
 * which columns to read. Rows are filled in by hand or drawn by randomRows, writeCatalogue puts
 * them in the file, and useStandardColumns hands a cSampleDatabase the names the table was created
 * with. kSelectAll reads the table back in the order of insertion, so a result can be matched to
 * the index of its row. The column names stand in all three places and have to change together.
 */
#pragma once
// Sample catalogues written as real SQLite files, in the column layout the scripts use.

#include "tavrin/sampledb/SampleDatabase.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <random>
#include <string>
#include <vector>

namespace SampleDbTest
{
    struct cRow
    {
        std::string key;
        std::string category;
        std::string hash;
        std::string domain;
        float x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;
    };

    constexpr const char* kSelectAll =
        "SELECT name, category, hash, domain, cx, cy, cz, cw FROM samples ORDER BY rowid";

    // Creates (or replaces the table of) the catalogue file.
    inline void writeCatalogue(const std::string& iPath, const std::vector<cRow>& iRows)
    {
        SQLite::Database db(iPath, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("DROP TABLE IF EXISTS samples");
        db.exec("CREATE TABLE samples (name TEXT, category TEXT, hash TEXT, domain TEXT, "
                "cx REAL, cy REAL, cz REAL, cw REAL)");
        // Opened after the table is created: if a bind or an insert throws, the rows roll back and
        // an empty table stays.
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(db, "INSERT INTO samples VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        for (const cRow& row : iRows)
        {
            insert.bind(1, row.key);
            insert.bind(2, row.category);
            insert.bind(3, row.hash);
            insert.bind(4, row.domain);
            insert.bind(5, double(row.x));
            insert.bind(6, double(row.y));
            insert.bind(7, double(row.z));
            insert.bind(8, double(row.w));
            insert.exec();
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            insert.reset();
        }
        transaction.commit();
    }

    // Points in the unit hypercube with unique keys and hashes.
    inline std::vector<cRow> randomRows(size_t iCount, uint32_t iSeed)
    {
        std::mt19937 random(iSeed);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        std::vector<cRow> rows(iCount);
        for (size_t i = 0; i < iCount; ++i)
        {
            cRow& row = rows[i];
            row.key = "sample" + std::to_string(i);
            // Category follows i modulo 2 and domain i modulo 3, so they mix: row 0 is Snare/user,
            // row 1 Kick/sound, row 3 Kick/user.
            row.category = i % 2 ? "Kick" : "Snare";
            row.hash = "h" + std::to_string(i);
            row.domain = i % 3 ? "sound" : "user";
            row.x = unit(random);
            row.y = unit(random);
            row.z = unit(random);
            row.w = unit(random);
        }
        return rows;
    }

    inline void useStandardColumns(cSampleDatabase& ioDatabase)
    {
        ioDatabase.setColumns("name", "category", "hash", "domain", {"cx", "cy", "cz", "cw"});
    }
}
