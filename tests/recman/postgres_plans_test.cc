// Every get of the PostgreSQL store is one index seek, however many records share its key: checked
// on the server's own plans for every statement of every standard table, filled with many
// duplicates, both as planned for the values given and as the generic plan a prepared statement
// settles on.
#include <libpq-fe.h>

#include "backend.h"
#include "recman/database_setting.h"
#include "recman/key_codec.h"
#include "recman/postgres_sql.h"
#include "recman/standard_tables.h"
#include "table_fixture.h"

namespace recman_test {
namespace {

using recman::KeyQuery;

// One libpq session on the schema of a data directory. The search path, the prepared statement q
// and plan_cache_mode belong to the session, so what one run() sets still holds for the next.
class Plans {
 public:
  explicit Plans(const std::string& dir) {
    std::string error;
    EXPECT_EQ(recman::tableStore(dir + "/QHEAD.DBF", &setting_, &error), recman::TableStore::Database) << error;
    conn_ = PQconnectdb(setting_.connection.c_str());
    run("SET search_path = " + setting_.schema);  // a checked name (validSchemaName)
  }
  ~Plans() { PQfinish(conn_); }
  // Gives the first column of each row, one line per row, an empty string for a command without
  // rows, or a text starting with "error: ". A string of several statements gives the result of
  // the last one, or of the one that failed, so "SET ...; EXPLAIN ..." returns the plan, and
  // comparing with "" checks that a command succeeded.
  std::string run(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    std::string text;
    if (PQresultStatus(result) == PGRES_TUPLES_OK) {
      for (int r = 0; r < PQntuples(result); ++r) text += std::string(PQgetvalue(result, r, 0)) + "\n";
    } else if (PQresultStatus(result) != PGRES_COMMAND_OK) {
      text = std::string("error: ") + PQresultErrorMessage(result);
    }
    PQclear(result);
    return text;
  }

 private:
  recman::DatabaseSetting setting_;
  PGconn* conn_ = nullptr;
};

// An ordered key value of `length` bytes (hex), the middle of the values the fill uses.
std::string keyLiteral(size_t length) { return "'\\x" + std::string(length * 2 - 1, '0') + "1'::bytea"; }

TEST(PostgresPlans, EveryGetIsOneIndexSeekWithoutSorting) {
  ASSERT_TRUE(usingDatabase());
  TempDir dir;
  ASSERT_EQ(recman::createStandardTables(dir.path() + "/", nullptr), STATUS_SUCCESS);
  Plans plans(dir.path());
  int64_t table = 0;
  for (const recman::StandardTable& standard : recman::standardTables()) {
    ++table;  // numbered in the order they were made
    const recman::TableDefinition& definition = standard.definition;
    // 30,000 records; a key with duplicates takes 3 values (10,000 duplicates each), a unique one
    // a value per record.
    std::string columns = "change_count, data", values = "0, decode(repeat('20', " +
                                                         std::to_string(definition.recordLength) + "), 'hex')";
    // The key columns get their bytes directly, not from the record data, which is all 0x20. For a
    // 2-byte unique key, i = 10 becomes '000a'; with duplicates, i % 3 gives 0, 1 or 2. A unique
    // key needs at least 2 bytes, because 30000 is 7530 in hex and lpad cuts a longer text.
    for (size_t k = 0; k < definition.keys.size(); ++k) {
      const size_t length = recman::keyLength(definition.keys[k]);
      columns += ", key" + std::to_string(k);
      values += ", decode(lpad(to_hex(i" + std::string(definition.keys[k].duplicates ? " % 3" : "") + "), " +
                std::to_string(length * 2) + ", '0'), 'hex')";
    }
    // ANALYZE gives the planner the real row and duplicate counts; without it the plans would rest
    // on default estimates.
    ASSERT_EQ(plans.run("INSERT INTO " + recman::pgRecordsTable(table) + "(" + columns + ") SELECT " + values +
                        " FROM generate_series(1, 30000) AS i; ANALYZE " + recman::pgRecordsTable(table)),
              "");
    for (size_t k = 0; k < definition.keys.size(); ++k) {
      const bool duplicates = definition.keys[k].duplicates;
      const std::string index = recman::pgRecordsTable(table) + "_key" + std::to_string(k);
      for (KeyQuery query : {KeyQuery::Equal, KeyQuery::NextGreaterKey, KeyQuery::PreviousLesserKey, KeyQuery::First,
                             KeyQuery::Last}) {
        SCOPED_TRACE(std::string(standard.fileName) + " key " + std::to_string(k) + " query " +
                     std::to_string(static_cast<int>(query)));
        const int parameters = recman::pgKeyQueryParameters(query, duplicates);
        std::string types, arguments;
        // Types and arguments grow together. No parameters leave both empty; two give "(bytea,
        // bigint)" and, for a 2-byte key, "('\x0001'::bytea, 15000)".
        if (parameters >= 1) types = "(bytea", arguments = "(" + keyLiteral(recman::keyLength(definition.keys[k]));
        if (parameters >= 2) types += ", bigint", arguments += ", 15000";
        if (parameters >= 1) types += ")", arguments += ")";
        // The name q is used again for each statement, and PREPARE fails on a name still taken, so
        // the old one goes first.
        ASSERT_EQ(plans.run("DEALLOCATE ALL; PREPARE q" + types + " AS " +
                            recman::pgKeyQuerySql(query, table, k, duplicates)),
                  "");
        for (const char* mode : {"force_custom_plan", "force_generic_plan"}) {
          const std::string plan =
              plans.run(std::string("SET plan_cache_mode = ") + mode + "; EXPLAIN (COSTS OFF) EXECUTE q" + arguments);
          EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << mode << "\n" << plan;
          EXPECT_EQ(plan.find("Sort"), std::string::npos) << mode << "\n" << plan;
          // Also catches a failed EXPLAIN, whose error text could pass the two checks above. First
          // and forward gets must read the key's own index forward, Last and PreviousLesserKey
          // backward; a bitmap scan does not match.
          EXPECT_NE(plan.find("Index Scan" + std::string(query == KeyQuery::Last || query == KeyQuery::PreviousLesserKey
                                                              ? " Backward"
                                                              : "") +
                              " using " + index),
                    std::string::npos)
              << mode << "\n" << plan;
          // With duplicates the pair of key and position must bound the index scan itself. As a
          // mere filter it would still show an index scan, yet could step through up to 10,000
          // entries of one key before the first match.
          if ((query == KeyQuery::NextGreaterKey || query == KeyQuery::Equal) && duplicates) {
            EXPECT_NE(plan.find("Index Cond: (ROW(key" + std::to_string(k) + ", \"position\") > ROW("),
                      std::string::npos)
                << mode << "\n" << plan;
          }
        }
      }
    }
    // These two go through the primary key, so they are checked once per table, not per key.
    // EXPLAIN without ANALYZE only plans, so the delete removes nothing.
    for (const std::string& statement : {recman::pgDirectSql(table), recman::pgDeleteSql(table)}) {
      // The parameter count is read from the statement text: without a "$2" it takes one bigint,
      // otherwise two.
      const bool oneParameter = statement.find("$2") == std::string::npos;
      ASSERT_EQ(plans.run(std::string("DEALLOCATE ALL; PREPARE q") + (oneParameter ? "(bigint)" : "(bigint, bigint)") +
                          " AS " + statement),
                "");
      const std::string plan = plans.run(std::string("SET plan_cache_mode = force_generic_plan; EXPLAIN (COSTS OFF) "
                                                     "EXECUTE q") + (oneParameter ? "(7)" : "(7, 0)"));
      EXPECT_NE(plan.find("Index Scan using " + recman::pgRecordsTable(table) + "_pkey"), std::string::npos) << plan;
    }
  }
}

}  // namespace
}  // namespace recman_test
