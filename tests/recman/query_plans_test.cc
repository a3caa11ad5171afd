// Every get is one index seek, however many records share its key: checked on SQLite's own plans
// for every statement of every standard table.
#include <sqlite3.h>

#include "recman/standard_tables.h"
#include "recman/table_sql.h"
#include "table_fixture.h"

namespace recman_test {
namespace {

using recman::KeyQuery;

// Joins the detail column (index 3) of each plan row, closing each with a semicolon. Any further
// step, such as a temporary b-tree for sorting, lengthens the text and breaks the exact
// comparison. The parameters stay unbound, since EXPLAIN QUERY PLAN doesn't run the statement.
std::string plan(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  // If the prepare failed, s is null: the step returns an error, not a row, and the result is
  // empty.
  std::string text;
  while (sqlite3_step(s) == SQLITE_ROW) text += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 3))) + ";";
  sqlite3_finalize(s);
  return text;
}

struct Expectation {
  KeyQuery query;
  // SQLite ends each index entry with the rowid, so among equal keys the seek can start right at
  // the current record instead of stepping through its duplicates.
  const char* duplicatesPlan;  // on a key with duplicates; a unique key needs no rowid term
  const char* uniquePlan;
};

const Expectation kPlans[] = {
    {KeyQuery::Equal, "SEARCH records USING INDEX records_keyN (keyN=?);", "SEARCH records USING INDEX records_keyN (keyN=?);"},
    {KeyQuery::NextSameKey, "SEARCH records USING INDEX records_keyN (keyN=? AND rowid>?);",
     "SEARCH records USING INDEX records_keyN (keyN=?);"},
    {KeyQuery::NextGreaterKey, "SEARCH records USING INDEX records_keyN (keyN>?);",
     "SEARCH records USING INDEX records_keyN (keyN>?);"},
    {KeyQuery::PreviousSameKey, "SEARCH records USING INDEX records_keyN (keyN=? AND rowid<?);",
     "SEARCH records USING INDEX records_keyN (keyN=?);"},
    {KeyQuery::PreviousLesserKey, "SEARCH records USING INDEX records_keyN (keyN<?);",
     "SEARCH records USING INDEX records_keyN (keyN<?);"},
    {KeyQuery::First, "SCAN records USING INDEX records_keyN;", "SCAN records USING INDEX records_keyN;"},
    {KeyQuery::Last, "SCAN records USING INDEX records_keyN;", "SCAN records USING INDEX records_keyN;"},
};

// Fills in the key's number everywhere, in the index name too: for key 2, "records_keyN (keyN=?)"
// becomes "records_key2 (key2=?)". The loop ends because the inserted text never contains "keyN".
std::string withKey(std::string text, size_t key) {
  for (size_t at; (at = text.find("keyN")) != std::string::npos;) text.replace(at, 4, "key" + std::to_string(key));
  return text;
}

TEST(QueryPlans, EveryGetIsOneIndexSeekWithoutSorting) {
  TempDir dir;
  ASSERT_EQ(recman::createStandardTables(dir.path() + "/", nullptr), STATUS_SUCCESS);
  for (const recman::StandardTable& table : recman::standardTables()) {
    sqlite3* db = nullptr;
    // Opening creates a missing file as an empty database, so a wrong name would only show when a
    // statement fails to prepare.
    ASSERT_EQ(sqlite3_open(dir.file(table.fileName).c_str(), &db), SQLITE_OK);
    for (size_t k = 0; k < table.definition.keys.size(); ++k) {
      for (const Expectation& e : kPlans) {
        SCOPED_TRACE(std::string(table.fileName) + " key " + std::to_string(k) + " query " +
                     std::to_string(static_cast<int>(e.query)));
        const bool duplicates = table.definition.keys[k].duplicates;
        EXPECT_EQ(plan(db, recman::keyQuerySql(e.query, k)),
                  withKey(duplicates ? e.duplicatesPlan : e.uniquePlan, k));
      }
    }
    // These three find their record by rowid in the table itself, whatever the key, so one check
    // per table is enough.
    EXPECT_EQ(plan(db, recman::directSql()), "SEARCH records USING INTEGER PRIMARY KEY (rowid=?);");
    const size_t keys = table.definition.keys.size();
    EXPECT_EQ(plan(db, recman::updateSql(keys)), "SEARCH records USING INTEGER PRIMARY KEY (rowid=?);");
    EXPECT_EQ(plan(db, recman::deleteSql()), "SEARCH records USING INTEGER PRIMARY KEY (rowid=?);");
    // plan() has finalized its statements by now; an open one would make this close fail.
    sqlite3_close(db);
  }
}

}  // namespace
}  // namespace recman_test
