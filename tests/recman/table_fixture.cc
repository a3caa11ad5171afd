/*
 * Builds the small table the record manager's tests share and gives them ways to fill, read and
 * alter it. SetUp creates the file before main_ opens it, and TearDown closes that handle again.
 * The definition's offsets must match the packed TestRecord, because records travel as raw bytes.
 * Lookups by serial or position open a second handle, so main_ keeps its place, and the outside
 * change chains both lookups before it writes through plain SQL.
 */
#include "table_fixture.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

namespace recman_test {

bool batchedRun() {
  const char* mode = getenv("RECMAN_TEST_DURABILITY");
  // Only the exact word counts; an unset variable or another value means the run is not batched.
  return mode != nullptr && std::string(mode) == "batched";
}

TempDir::TempDir() : test_support::TempDir("recman-test") {
  // Written in the constructor, so the setting is in the directory before a test can create a
  // table there.
  if (batchedRun()) std::ofstream(file("recman.toml")) << "durability = \"batched\"\n";
}

recman::TableDefinition testTableDefinition() {
  using recman::KeyType;
  return recman::TableDefinition{
      kTestRecordLength,
      {{{{0, 4, KeyType::Signed}}, true},
       {{{4, 2, KeyType::Unsigned}}, false},
       {{{6, 6, KeyType::String}, {0, 4, KeyType::Signed}}, true}}};
}

TestRecord testRecord(int32_t group, uint16_t serial, const char* name) {
  TestRecord record = {};
  record.group = group;
  record.serial = serial;
  // Copies the terminator too if it fits: "name" takes 5 of the 6 bytes, while a name of six or
  // more letters fills the field without one.
  std::memcpy(record.name, name, std::min(std::strlen(name) + 1, sizeof record.name));
  std::memset(record.filler, 0x5A, sizeof record.filler);
  return record;
}

void TableTest::SetUp() {
  path_ = dir_.file("TEST.DBF");
  ASSERT_EQ(recman::createTable(path_, testTableDefinition()), STATUS_SUCCESS);
  ASSERT_EQ(main_.open(path_), STATUS_SUCCESS);
}

void TableTest::TearDown() { main_.close(); }

uint32_t TableTest::insert(const TestRecord& record, Handle* handle) {
  Handle& h = handle ? *handle : main_;
  TestRecord copy = record;
  EXPECT_EQ(h.op(OP_INSERT, &copy, sizeof copy), STATUS_SUCCESS);
  return h.position();
}

TestRecord TableTest::stored(uint32_t position) {
  Handle reader;
  EXPECT_EQ(reader.open(path_), STATUS_SUCCESS);
  TestRecord record = {};
  // The direct read takes the wanted position from the first four bytes of the data buffer, which
  // the record then overwrites.
  std::memcpy(&record, &position, sizeof position);
  int32_t key = 0;
  EXPECT_EQ(reader.op(OP_GET_DIRECT, &record, sizeof record, &key, 0), STATUS_SUCCESS);
  reader.close();
  return record;
}

uint32_t TableTest::positionOf(uint16_t serial) {
  Handle h;
  EXPECT_EQ(h.open(path_), STATUS_SUCCESS);
  TestRecord record = {};
  EXPECT_EQ(h.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
  const uint32_t position = h.position();
  h.close();
  return position;
}

void TableTest::changeFillerOutside(uint16_t serial, uint8_t filler) {
  const uint32_t position = positionOf(serial);
  TestRecord record = stored(position);
  // Only the first filler byte changes; the other three are written back as they were read.
  record.filler[0] = filler;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // Waits up to five seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "UPDATE records SET data = ?1, change_count = change_count + 1"
                               " WHERE position = ?2",
                               -1, &s, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(s, 1, &record, sizeof record, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 2, position);
  EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

std::vector<std::pair<int32_t, uint16_t>> TableTest::walk(Handle& handle, int32_t firstOp, int32_t nextOp) {
  std::vector<std::pair<int32_t, uint16_t>> seen;
  TestRecord record = {};
  int32_t key = 0;
  // The first status other than success ends the walk, so an error and the end of the table look
  // the same to the caller.
  for (int32_t status = handle.op(firstOp, &record, sizeof record, &key, 0); status == STATUS_SUCCESS;
       status = handle.op(nextOp, &record, sizeof record, &key, 0)) {
    seen.emplace_back(record.group, record.serial);
  }
  return seen;
}

}  // namespace recman_test
