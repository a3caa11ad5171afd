// Creating table files and checking them on open: definition round trip, 59 for an existing file,
// 12 / 30 / 46 for a missing file, a file that is not a table and one of a newer format.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "recman/sqlite_handles.h"
#include "recman/table_format.h"
#include "recman/table_sql.h"
#include "table_fixture.h"

namespace recman_test {
namespace {

using recman::KeyType;
using recman::TableDefinition;

// Order matters: the same keys or segments in another sequence count as different. Sizes are
// compared before each loop, so the shared index stays within both lists.
bool sameDefinition(const TableDefinition& a, const TableDefinition& b) {
  if (a.recordLength != b.recordLength || a.keys.size() != b.keys.size()) return false;
  for (size_t k = 0; k < a.keys.size(); ++k) {
    const auto& x = a.keys[k];
    const auto& y = b.keys[k];
    if (x.duplicates != y.duplicates || x.segments.size() != y.segments.size()) return false;
    for (size_t s = 0; s < x.segments.size(); ++s) {
      if (x.segments[s].offset != y.segments[s].offset || x.segments[s].length != y.segments[s].length ||
          x.segments[s].type != y.segments[s].type) {
        return false;
      }
    }
  }
  return true;
}

// Works on the file through a connection of its own, without the record manager. A failed ASSERT
// leaves only this function, and the calling test goes on.
void runSql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(TableFormat, DefinitionComesBackAsCreatedAndTheFileIsInWalMode) {
  TempDir dir;
  const std::string path = dir.file("T.DBF");
  // The values sit at the edges: an 8-byte number, a 255-byte string segment, a key of two
  // segments with different types, and a last key on the record's final byte, 299 + 1 = 300.
  const TableDefinition definition{300,
                                   {{{{10, 8, KeyType::Signed}}, false},
                                    {{{0, 1, KeyType::Unsigned}, {20, 255, KeyType::String}}, true},
                                    {{{299, 1, KeyType::String}}, true}}};
  ASSERT_EQ(recman::createTable(path, definition), STATUS_SUCCESS);
  TableDefinition read;
  ASSERT_EQ(recman::readTableDefinition(path, &read), STATUS_SUCCESS);
  EXPECT_TRUE(sameDefinition(read, definition));

  // WAL mode is stored in the database file itself, so a plain SQLite connection reports what
  // createTable set.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // an unfinalized one.
  sqlite3_finalize(s);
  sqlite3_close(db);

  // The open fills one key handle per key and leaves the rest of the caller's array alone.
  Handle handle;
  // With three keys defined, slots 0 to 2 get handles and slot 3 is the first that must still hold
  // the marker.
  std::fill(std::begin(handle.keys), std::end(handle.keys), -7);
  ASSERT_EQ(handle.open(path), STATUS_SUCCESS);
  EXPECT_NE(handle.keys[0], 0);
  EXPECT_NE(handle.keys[1], handle.keys[0]);
  EXPECT_NE(handle.keys[2], 0);
  EXPECT_EQ(handle.keys[3], -7);
  uint8_t zero[POSITION_BLOCK_SIZE] = {};
  // The block starts out as zeros, so a difference shows that the open wrote into it, and zeros
  // after the close show that it was cleared.
  EXPECT_NE(std::memcmp(handle.block, zero, sizeof zero), 0);
  EXPECT_EQ(handle.close(), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(handle.block, zero, sizeof zero), 0) << "close forgets the block";
}

// Every connection that writes waits for the disk (synchronous=FULL): the setting is per
// connection, so it is checked on the one an open makes.
TEST(TableFormat, AWritingOpenIsDurable) {
  TempDir dir;
  const std::string path = dir.file("T.DBF");
  ASSERT_EQ(recman::createTable(path, {16, {{{{0, 4, KeyType::Signed}}, false}}}), STATUS_SUCCESS);
  recman::Database db;
  TableDefinition definition;
  ASSERT_EQ(recman::openTableFile(path, false, &db, &definition), STATUS_SUCCESS);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "PRAGMA synchronous", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  // Asked on the connection that openTableFile returned; a second connection would only report its
  // own setting.
  EXPECT_EQ(sqlite3_column_int(s, 0), 2) << "2 is FULL";
  sqlite3_finalize(s);
}

TEST(TableFormat, CreatingOverAnExistingFileGives59AndLeavesItAlone) {
  TempDir dir;
  const std::string path = dir.file("T.DBF");
  { std::ofstream(path) << "keep me"; }
  EXPECT_EQ(recman::createTable(path, testTableDefinition()), STATUS_FILE_EXISTS);
  // Reads the text back to show that the refused create neither emptied nor replaced the file.
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  // A missing parent directory is a different failure from a name already taken, and has a status
  // of its own.
  EXPECT_EQ(recman::createTable(dir.file("no/such/dir.DBF"), testTableDefinition()), STATUS_IO_ERROR);
}

TEST(TableFormat, UnusableDefinitionsAreRefusedAndLeaveNoFile) {
  TempDir dir;
  // Each definition breaks one rule. The segment past the record, for example, covers 12 + 5 = 17
  // bytes of a 16-byte record, and the three-byte number has a length its type doesn't allow.
  const std::vector<std::pair<const char*, TableDefinition>> cases = {
      {"no keys", {16, {}}},
      {"zero record length", {0, {{{{0, 1, KeyType::String}}, true}}}},
      {"key without segments", {16, {{{}, true}}}},
      {"segment past the record", {16, {{{{12, 5, KeyType::String}}, true}}}},
      {"three-byte number", {16, {{{{0, 3, KeyType::Signed}}, true}}}},
      {"empty segment", {16, {{{{0, 0, KeyType::String}}, true}}}},
  };
  for (const auto& [name, definition] : cases) {
    SCOPED_TRACE(name);
    // All cases use the same name, so the stat at the end of a round also shows that the next one
    // starts without a leftover file.
    const std::string path = dir.file("BAD.DBF");
    EXPECT_EQ(recman::createTable(path, definition), STATUS_INVALID_OPERATION);
    struct stat info;
    EXPECT_NE(stat(path.c_str(), &info), 0);
  }
}

struct OpenCase {
  const char* name;
  std::function<void(const std::string& path)> make;  // leaves the file at `path` (or not)
  // The one status that both the caller's open and readTableDefinition must give for this file.
  int32_t expected;
};

void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

class OpenStatusTest : public ::testing::TestWithParam<OpenCase> {};

// The case prepares the file first, then both ways in are tried on it, so they can't drift apart
// in how they judge a damaged or foreign file.
TEST_P(OpenStatusTest, OpenAndReadDefinitionAnswer) {
  TempDir dir;
  const std::string path = dir.file("T.DBF");
  GetParam().make(path);
  Handle handle;
  EXPECT_EQ(handle.open(path), GetParam().expected);
  // The handle's keys start as zeros, so a zero here means that the failed open stored no key
  // handle.
  if (GetParam().expected != STATUS_SUCCESS) {
    EXPECT_EQ(handle.keys[0], 0) << "a failed open fills nothing";
  }
  TableDefinition definition;
  EXPECT_EQ(recman::readTableDefinition(path, &definition), GetParam().expected);
}

// Has the signature of OpenCase::make, so the CurrentVersion case passes it directly and the
// damaging cases call it first.
void makeTable(const std::string& path) { ASSERT_EQ(recman::createTable(path, testTableDefinition()), 0); }

// The cases run from no file at all, through files that were never tables, to real tables with one
// thing spoiled. Only a raised version gets the newer-format status; other damage counts as not a
// table.
INSTANTIATE_TEST_SUITE_P(
    Files, OpenStatusTest,
    ::testing::Values(
        OpenCase{"Missing", [](const std::string&) {}, STATUS_FILE_NOT_FOUND},
        OpenCase{"TextFile", [](const std::string& p) { std::ofstream(p) << "QHEAD is not here\n"; },
                 STATUS_NOT_A_TABLE},
        OpenCase{"EmptyFile", [](const std::string& p) { std::ofstream{p}; }, STATUS_NOT_A_TABLE},
        OpenCase{"Directory", [](const std::string& p) { mkdir(p.c_str(), 0700); }, STATUS_NOT_A_TABLE},
        OpenCase{"OtherSqliteDatabase",
                 [](const std::string& p) { runSql(p, "CREATE TABLE people(name TEXT)"); }, STATUS_NOT_A_TABLE},
        OpenCase{"WrongMagic",
                 [](const std::string& p) {
                   // Starts from a valid table, so the altered magic is the only possible reason
                   // for the refusal.
                   makeTable(p);
                   runSql(p, "UPDATE table_format SET magic = 'some other file'");
                 },
                 STATUS_NOT_A_TABLE},
        OpenCase{"KeysMissing",
                 [](const std::string& p) {
                   // The key list is emptied but its SQL table stays, so the open has to notice
                   // that no keys are defined.
                   makeTable(p);
                   runSql(p, "DELETE FROM table_keys");
                 },
                 STATUS_NOT_A_TABLE},
        OpenCase{"RecordsTableMissing",
                 [](const std::string& p) {
                   // Here the format and key tables are intact and only the place for the records
                   // is gone.
                   makeTable(p);
                   runSql(p, "DROP TABLE records");
                 },
                 STATUS_NOT_A_TABLE},
        OpenCase{"TruncatedHeader",
                 [](const std::string& p) {
                   makeTable(p);
                   // Opening for both input and output keeps the existing content, so just the
                   // first eight bytes are overwritten. They belong to the string by which SQLite
                   // recognises its files; the rest of the file stays in place.
                   std::ofstream(p, std::ios::in | std::ios::out | std::ios::binary).write("garbage!", 8);
                 },
                 STATUS_NOT_A_TABLE},
        OpenCase{"NewerVersion",
                 [](const std::string& p) {
                   // Adds one to the stored version instead of setting a fixed number, so the case
                   // stays newer when the current format version moves on.
                   makeTable(p);
                   runSql(p, "UPDATE table_format SET version = version + 1");
                 },
                 STATUS_NEWER_FORMAT},
        OpenCase{"CurrentVersion", makeTable, STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST(TableFormat, OnlyTheNormalOpenModeIsAccepted) {
  TempDir dir;
  const std::string path = dir.file("T.DBF");
  makeTable(path);
  Handle handle;
  // The refused mode comes first and the same handle then opens normally, which shows that the
  // refusal doesn't get in the way of a later open.
  EXPECT_EQ(hostOpenTable(handle.keys, path.c_str(), -2, handle.block), STATUS_INVALID_OPERATION);
  EXPECT_EQ(hostOpenTable(handle.keys, path.c_str(), 0, handle.block), STATUS_SUCCESS);
  handle.close();
}

}  // namespace
}  // namespace recman_test
