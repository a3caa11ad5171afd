// Shared by the record manager's tests: a temporary data directory with real table files, and a
// caller-side table handle (key handles + position block) that talks through hostRecordOp.
#ifndef TESTS_RECMAN_TABLE_FIXTURE_H
#define TESTS_RECMAN_TABLE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "recman/table_definition.h"
#include "tests/support/temp_dir.h"
#include "vantor.h"

namespace recman_test {

// A fresh directory for one test, removed with everything in it at the end. With
// RECMAN_TEST_DURABILITY=batched in the environment it holds a recman.toml that sets batched
// durability, so the same tests pin the record manager's contract in both modes.
class TempDir : public test_support::TempDir {
 public:
  TempDir();
};

// Whether this run's tables are in batched durability.
bool batchedRun();

// What a task holds for one open table.
struct Handle {
  KeyHandle keys[32] = {};
  uint8_t block[POSITION_BLOCK_SIZE] = {};

  int32_t open(const std::string& path) { return hostOpenTable(keys, path.c_str(), 0, block); }
  // One record operation with the key handle of keyNumber; `length` is the data length going in,
  // and `lengthOut` (when given) receives it coming back.
  int32_t op(int32_t operation, void* data, uint16_t length, void* key = nullptr, int32_t keyNumber = 0,
             uint16_t* lengthOut = nullptr) {
    const KeyHandle handle = keyNumber >= 0 && keyNumber < 32 ? keys[keyNumber] : 0;
    const int32_t status = hostRecordOp(operation, block, data, &length, key, keyNumber, handle);
    if (lengthOut) *lengthOut = length;
    return status;
  }
  int32_t close() {
    uint16_t length = 0;
    return hostRecordOp(OP_CLOSE, block, nullptr, &length, nullptr, 0, 0);
  }
  // 0 when there is no current record.
  uint32_t position() {
    uint32_t position = 0;
    return op(OP_GET_POSITION, &position, sizeof position) == STATUS_SUCCESS ? position : 0;
  }
};

// The table most tests use, 16-byte records:
//   OFFSET SIZE FIELD
//        0    4 group   int32   key 0, duplicates
//        4    2 serial  uint16  key 1, unique
//        6    6 name    char[6] key 2 = name + group, duplicates
//       12    4 filler
#pragma pack(push, 1)
struct TestRecord {
  int32_t group;
  uint16_t serial;
  char name[6];
  uint8_t filler[4];
};
#pragma pack(pop)
static_assert(sizeof(TestRecord) == 16, "TestRecord size");
inline constexpr uint16_t kTestRecordLength = sizeof(TestRecord);

recman::TableDefinition testTableDefinition();
TestRecord testRecord(int32_t group, uint16_t serial, const char* name = "name");

// A temporary directory holding TEST.DBF (testTableDefinition) and one open handle on it.
class TableTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Inserts through `handle` (default: main_) and returns the new record's position.
  uint32_t insert(const TestRecord& record, Handle* handle = nullptr);
  // Stored record at a position, read through a handle of its own (no lock, no currency moved).
  TestRecord stored(uint32_t position);
  // The position of the record with `serial` (key 1), found by a handle of its own.
  uint32_t positionOf(uint16_t serial);
  // Changes the filler of the record with `serial` through a connection of SQLite's own, as a
  // tool outside the record manager would: the filler is in no key, so the data is all that
  // changes.
  void changeFillerOutside(uint16_t serial, uint8_t filler);
  // Groups of the records a walk with get next (or previous) from `first` returns on key 0.
  std::vector<std::pair<int32_t, uint16_t>> walk(Handle& handle, int32_t firstOp, int32_t nextOp);

  TempDir dir_;
  std::string path_;
  Handle main_;
};

}  // namespace recman_test

#endif
