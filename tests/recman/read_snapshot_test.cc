// A handle that looks up one key after another in a file nobody writes keeps its read transaction
// open between the lookups. Whatever happens to the file meanwhile, each lookup must find what a
// fresh handle finds at that moment; the handle's own writes must reach the file as they always
// did; and a handle left alone must not keep the file's log from being checkpointed.
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "backend.h"
#include "table_fixture.h"

namespace recman_test {
namespace {

constexpr uint16_t kRecords = 8;
constexpr uint16_t kLookedUp = 6;  // the serial each case changes and then looks up

struct Found {
  int32_t status;
  uint8_t filler;
  bool operator==(const Found& other) const { return status == other.status && filler == other.filler; }
};

void PrintTo(const Found& found, std::ostream* out) {
  *out << "status " << found.status << " filler " << int{found.filler};
}

class ReadSnapshotTest : public TableTest {
 public:
  using TableTest::changeFillerOutside;
  using TableTest::insert;
  using TableTest::positionOf;

  void SetUp() override {
    TableTest::SetUp();
    for (uint16_t serial = 1; serial <= kRecords; ++serial) insert(testRecord(1, serial));
    ASSERT_EQ(other_.open(path_), STATUS_SUCCESS);
  }
  void TearDown() override {
    other_.close();
    TableTest::TearDown();
  }

  Found lookUp(Handle& handle, uint16_t serial) {
    TestRecord record = {};
    const int32_t status = handle.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1);
    return {status, status == STATUS_SUCCESS ? record.filler[0] : uint8_t{0}};
  }
  Found lookUpFresh(uint16_t serial) {
    Handle fresh;
    EXPECT_EQ(fresh.open(path_), STATUS_SUCCESS);
    const Found found = lookUp(fresh, serial);
    fresh.close();
    return found;
  }
  // A few lookups of other keys in a file nobody writes: the handle keeps its transaction.
  void lookUpOthers(Handle& handle) {
    for (uint16_t serial = 1; serial <= 3; ++serial) ASSERT_EQ(lookUp(handle, serial).status, STATUS_SUCCESS);
  }

  void changeFiller(Handle& handle, uint16_t serial, uint8_t filler) {
    TestRecord record = {};
    ASSERT_EQ(handle.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
    record.filler[0] = filler;
    ASSERT_EQ(handle.op(OP_UPDATE, &record, sizeof record), STATUS_SUCCESS);
  }

  Handle other_;
};

struct ChangeCase {
  const char* name;
  std::function<void(ReadSnapshotTest&, Handle& main, Handle& other)> change;
  bool sqliteOnly = false;
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class ReadSnapshotChangeTest : public ReadSnapshotTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ReadSnapshotChangeTest, TheNextLookupFindsWhatAFreshHandleFinds) {
  const ChangeCase& c = GetParam();
  if (c.sqliteOnly && usingDatabase()) GTEST_SKIP() << "a change through SQLite's own connection";
  lookUpOthers(main_);
  c.change(*this, main_, other_);
  // The fresh handle first: the handle's own writes must be in the file before it reads again.
  const Found fresh = lookUpFresh(kLookedUp);
  const Found found = lookUp(main_, kLookedUp);
  EXPECT_EQ(found, fresh);
  // And once more, now that the file is quiet again.
  lookUpOthers(main_);
  EXPECT_EQ(lookUp(main_, kLookedUp), found);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ReadSnapshotChangeTest,
    ::testing::Values(
        ChangeCase{"AnotherHandleUpdatesTheRecord",
                   [](ReadSnapshotTest& t, Handle&, Handle& other) { t.changeFiller(other, kLookedUp, 0x51); }},
        ChangeCase{"AnotherHandleDeletesTheRecord",
                   [](ReadSnapshotTest&, Handle&, Handle& other) {
                     TestRecord record = {};
                     uint16_t serial = kLookedUp;
                     ASSERT_EQ(other.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
                     ASSERT_EQ(other.op(OP_DELETE, &record, sizeof record), STATUS_SUCCESS);
                   }},
        ChangeCase{"AnotherHandleInsertsTheKeyAfterItWasMissing",
                   [](ReadSnapshotTest& t, Handle& main, Handle& other) {
                     TestRecord record = {};
                     uint16_t serial = kLookedUp;
                     ASSERT_EQ(other.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
                     ASSERT_EQ(other.op(OP_DELETE, &record, sizeof record), STATUS_SUCCESS);
                     ASSERT_EQ(t.lookUp(main, kLookedUp).status, STATUS_KEY_NOT_FOUND);
                     t.lookUpOthers(main);
                     TestRecord added = testRecord(1, kLookedUp);
                     added.filler[0] = 0x52;
                     t.insert(added, &other);
                   }},
        ChangeCase{"APlainSqliteConnectionChangesTheRecord",
                   [](ReadSnapshotTest& t, Handle&, Handle&) { t.changeFillerOutside(kLookedUp, 0x53); },
                   true},
        ChangeCase{"TheHandleItselfUpdatesTheRecord",
                   [](ReadSnapshotTest& t, Handle& main, Handle&) { t.changeFiller(main, kLookedUp, 0x54); }},
        ChangeCase{"TheHandleUpdatesItInATransaction",
                   [](ReadSnapshotTest& t, Handle& main, Handle&) {
                     TestRecord none = {};
                     ASSERT_EQ(main.op(OP_BEGIN_TRANSACTION, &none, 0), STATUS_SUCCESS);
                     t.changeFiller(main, kLookedUp, 0x55);
                     ASSERT_EQ(main.op(OP_END_TRANSACTION, &none, 0), STATUS_SUCCESS);
                   }}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// A handle that looked up a few keys and was then left alone holds no transaction for long: the
// log of its file can be checkpointed to its end and emptied.
TEST_F(ReadSnapshotTest, AHandleLeftAloneLetsTheLogBeEmptied) {
  if (usingDatabase()) GTEST_SKIP() << "a log of SQLite's";
  lookUpOthers(main_);
  changeFillerOutside(7, 0x62);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // A connection finds the file in log mode at its first read.
  ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM records", nullptr, nullptr, nullptr), SQLITE_OK);
  int logFrames = -1, checkpointed = -1;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &checkpointed),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  EXPECT_EQ(logFrames, 0);
  sqlite3_close(db);
  // And the handle reads on as before.
  EXPECT_EQ(lookUp(main_, kLookedUp), lookUpFresh(kLookedUp));
}

}  // namespace
}  // namespace recman_test
