// A handle answers some reads from what it already read (a get next read ahead, a get direct of
// the record it stands on, a get equal asked again) while nothing was committed to the file and
// it wrote nothing itself. Whatever happens to the file in between, each answer must be the one a
// fresh handle gives at that moment: checked after every kind of change, from another handle,
// from a plain SQLite connection, and from the handle itself, inside and outside a transaction.
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "backend.h"
#include "table_fixture.h"

namespace recman_test {
namespace {

constexpr int32_t kGroup = 1;
constexpr uint16_t kRecordsInGroup = 12;

struct Seen {
  uint16_t serial;
  int32_t group;
  uint8_t filler;
  bool operator==(const Seen& other) const {
    return serial == other.serial && group == other.group && filler == other.filler;
  }
};

void PrintTo(const Seen& seen, std::ostream* out) {
  *out << "serial " << seen.serial << " group " << seen.group << " filler " << int{seen.filler};
}

Seen seen(const TestRecord& record) { return {record.serial, record.group, record.filler[0]}; }

// The changes below are made by the cases of a table, so the fixture's helpers are public.
class ReadAnswersTest : public TableTest {
 public:
  using TableTest::changeFillerOutside;
  using TableTest::insert;
  using TableTest::positionOf;

  void SetUp() override {
    TableTest::SetUp();
    for (uint16_t serial = 1; serial <= kRecordsInGroup; ++serial) insert(testRecord(kGroup, serial));
    insert(testRecord(2, 40));
    insert(testRecord(2, 41));
    ASSERT_EQ(other_.open(path_), STATUS_SUCCESS);
  }
  void TearDown() override {
    other_.close();
    TableTest::TearDown();
  }

  // From the record at `position` on key 0 to the end of the file, by get next.
  std::vector<Seen> restFrom(Handle& handle, uint32_t position) {
    std::vector<Seen> rest;
    TestRecord record = {};
    std::memcpy(&record, &position, sizeof position);
    int32_t key = 0;
    for (int32_t status = handle.op(OP_GET_DIRECT, &record, sizeof record, &key, 0);
         status == STATUS_SUCCESS; status = handle.op(OP_GET_NEXT, &record, sizeof record, &key, 0)) {
      rest.push_back(seen(record));
    }
    return rest;
  }

  // What a handle opened now finds from `position` on.
  std::vector<Seen> freshFrom(uint32_t position) {
    Handle fresh;
    EXPECT_EQ(fresh.open(path_), STATUS_SUCCESS);
    std::vector<Seen> rest = restFrom(fresh, position);
    fresh.close();
    return rest;
  }

  // Changes the filler of the record with `serial` through `handle` (a read by key 1, an update).
  void changeFiller(Handle& handle, uint16_t serial, uint8_t filler) {
    TestRecord record = {};
    ASSERT_EQ(handle.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
    record.filler[0] = filler;
    ASSERT_EQ(handle.op(OP_UPDATE, &record, sizeof record), STATUS_SUCCESS);
  }

  // Reads the record at `position` through `handle` on key 0, as a walk stands on it, and updates
  // it as `edit` changes it.
  void updateAt(Handle& handle, uint32_t position, const std::function<void(TestRecord&)>& edit) {
    TestRecord record = {};
    std::memcpy(&record, &position, sizeof position);
    int32_t key = 0;
    ASSERT_EQ(handle.op(OP_GET_DIRECT, &record, sizeof record, &key, 0), STATUS_SUCCESS);
    edit(record);
    ASSERT_EQ(handle.op(OP_UPDATE, &record, sizeof record), STATUS_SUCCESS);
  }

  Handle other_;
};

// A change made while main_ walks group 1 by get next, `steps` records in, or once it has walked
// to the end of the file. The walk reads ahead 1, 2, 4, 8 records at a time: after 5 steps it
// stands on serial 6 and holds 7 and 8; after 10, on serial 11, holding 12, 40, 41 and the end.
// Records inserted into group 1 come after serial 12 (duplicates are in order of position).
struct ChangeCase {
  const char* name;
  int steps;  // get nexts before the change; -1: to the end of the file
  std::function<void(ReadAnswersTest&, Handle& main, Handle& other)> change;
  bool sqliteOnly = false;
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class ReadAheadChangeTest : public ReadAnswersTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ReadAheadChangeTest, TheWalkGoesOnAsAFreshHandleWould) {
  const ChangeCase& c = GetParam();
  if (c.sqliteOnly && usingDatabase()) GTEST_SKIP() << "a change through SQLite's own connection";
  TestRecord record = {};
  int32_t group = kGroup;
  ASSERT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, &group, 0), STATUS_SUCCESS);
  uint32_t at = main_.position();
  int32_t key = 0;
  for (int step = 0; c.steps < 0 || step < c.steps; ++step) {
    const int32_t status = main_.op(OP_GET_NEXT, &record, sizeof record, &key, 0);
    if (status == STATUS_END_OF_FILE) break;
    ASSERT_EQ(status, STATUS_SUCCESS);
    at = main_.position();
  }

  c.change(*this, main_, other_);
  if (HasFatalFailure()) return;

  // The handle walks on first: opening the fresh handle commits an open batch of the file.
  const std::vector<Seen> walkedOn = restFrom(main_, at);
  const std::vector<Seen> expected = freshFrom(at);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(walkedOn, expected);
  // Once more from the same record: the walk just made read ahead again, and must still agree.
  EXPECT_EQ(restFrom(main_, at), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ReadAheadChangeTest,
    ::testing::Values(
        ChangeCase{"NothingChanges", 5, [](ReadAnswersTest&, Handle&, Handle&) {}},
        ChangeCase{"AnotherHandleUpdatesARecordAhead", 5,
                   [](ReadAnswersTest& t, Handle&, Handle& other) { t.changeFiller(other, 8, 0xA1); }},
        ChangeCase{"AnotherHandleDeletesARecordAhead", 5,
                   [](ReadAnswersTest&, Handle&, Handle& other) {
                     TestRecord record = {};
                     uint16_t serial = 8;
                     ASSERT_EQ(other.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
                     ASSERT_EQ(other.op(OP_DELETE, &record, sizeof record), STATUS_SUCCESS);
                   }},
        ChangeCase{"AnotherHandleInsertsIntoTheGroup", 10,
                   [](ReadAnswersTest& t, Handle&, Handle& other) { t.insert(testRecord(kGroup, 50), &other); }},
        ChangeCase{"AnotherHandleMovesARecordIntoTheGroup", 10,
                   [](ReadAnswersTest&, Handle&, Handle& other) {
                     TestRecord record = {};
                     uint16_t serial = 41;
                     ASSERT_EQ(other.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
                     record.group = kGroup;
                     ASSERT_EQ(other.op(OP_UPDATE, &record, sizeof record), STATUS_SUCCESS);
                   }},
        ChangeCase{"AnotherHandleAppendsAfterTheEnd", -1,
                   [](ReadAnswersTest& t, Handle&, Handle& other) { t.insert(testRecord(3, 60), &other); }},
        ChangeCase{"APlainSqliteConnectionUpdatesARecordAhead", 5,
                   [](ReadAnswersTest& t, Handle&, Handle&) { t.changeFillerOutside(8, 0xA2); }, true},
        ChangeCase{"APlainSqliteConnectionUpdatesARecordPassedAtTheEnd", -1,
                   [](ReadAnswersTest& t, Handle&, Handle&) { t.changeFillerOutside(41, 0xA3); }, true},
        ChangeCase{"TheHandleUpdatesARecordAhead", 5,
                   [](ReadAnswersTest& t, Handle& main, Handle&) { t.changeFiller(main, 8, 0xA4); }},
        // The handle's own update of a record it read ahead: the walk shows it as updated.
        ChangeCase{"TheHandleUpdatesTheNextRecordWhereItStands", 5,
                   [](ReadAnswersTest& t, Handle& main, Handle&) {
                     t.updateAt(main, t.positionOf(7), [](TestRecord& record) { record.filler[0] = 0xA6; });
                   }},
        ChangeCase{"TheHandleMovesTheNextRecordToAnotherGroup", 5,
                   [](ReadAnswersTest& t, Handle& main, Handle&) {
                     t.updateAt(main, t.positionOf(7), [](TestRecord& record) { record.group = 2; });
                   }},
        // Another handle's change comes first: the handle's own update must not make what it read
        // ahead before that change good again.
        ChangeCase{"AnotherHandleUpdatesARecordAheadThenTheHandleUpdatesWhereItStands", 5,
                   [](ReadAnswersTest& t, Handle& main, Handle& other) {
                     t.changeFiller(other, 8, 0xA7);
                     t.updateAt(main, t.positionOf(6), [](TestRecord& record) { record.filler[0] = 0xA8; });
                   }},
        // Two updates of the handle's own: after the first, which moves a record it read ahead,
        // the second (where it stands, leaving the walk's key) must not make those answers good.
        ChangeCase{"TheHandleMovesARecordAheadThenUpdatesWhereItStands", 10,
                   [](ReadAnswersTest& t, Handle& main, Handle&) {
                     TestRecord record = {};
                     uint16_t serial = 41;
                     ASSERT_EQ(main.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
                     record.group = kGroup;
                     ASSERT_EQ(main.op(OP_UPDATE, &record, sizeof record), STATUS_SUCCESS);
                     // Found through the handle itself: a handle opened now would commit its batch.
                     serial = 11;
                     ASSERT_EQ(main.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
                     t.updateAt(main, main.position(), [](TestRecord& record) { record.filler[0] = 0xA9; });
                   }},
        ChangeCase{"TheHandleInsertsIntoTheGroup", 10,
                   [](ReadAnswersTest& t, Handle& main, Handle&) { t.insert(testRecord(kGroup, 51), &main); }}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// Read inside a transaction, a record showed the handle's own update; the abort took it back.
TEST_F(ReadAnswersTest, ARecordReadInsideAnAbortedTransactionIsReadAgain) {
  const uint32_t seventh = positionOf(7);
  ASSERT_EQ(main_.op(OP_BEGIN_TRANSACTION, nullptr, 0), STATUS_SUCCESS);
  changeFiller(main_, 8, 0xA5);
  TestRecord record = {};
  std::memcpy(&record, &seventh, sizeof seventh);
  int32_t key = 0;
  ASSERT_EQ(main_.op(OP_GET_DIRECT, &record, sizeof record, &key, 0), STATUS_SUCCESS);
  ASSERT_EQ(main_.op(OP_GET_NEXT, &record, sizeof record, &key, 0), STATUS_SUCCESS);
  ASSERT_EQ(record.filler[0], 0xA5);
  ASSERT_EQ(main_.op(OP_ABORT_TRANSACTION, nullptr, 0), STATUS_SUCCESS);

  std::memcpy(&record, &seventh, sizeof seventh);
  ASSERT_EQ(main_.op(OP_GET_DIRECT, &record, sizeof record, &key, 0), STATUS_SUCCESS);
  ASSERT_EQ(main_.op(OP_GET_NEXT, &record, sizeof record, &key, 0), STATUS_SUCCESS);
  EXPECT_EQ(record.serial, 8);
  EXPECT_EQ(record.filler[0], 0x5A);
}

// A get direct of the record the handle stands on, and a get equal asked again, locked or not.
TEST_F(ReadAnswersTest, TheCurrentRecordAndARepeatedLookupShowAnotherHandlesUpdate) {
  for (const int32_t lock : {0, static_cast<int>(OP_LOCK)}) {
    SCOPED_TRACE(lock ? "locked" : "unlocked");
    const uint8_t filler = lock ? 0xB1 : 0xB5;
    TestRecord record = {};
    uint16_t serial = 4;
    ASSERT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
    const uint32_t position = main_.position();
    changeFiller(other_, 4, filler);

    std::memcpy(&record, &position, sizeof position);
    ASSERT_EQ(main_.op(OP_GET_DIRECT + lock, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
    EXPECT_EQ(record.filler[0], filler);
    ASSERT_EQ(main_.op(OP_UNLOCK, nullptr, 0), STATUS_SUCCESS);
    changeFiller(other_, 4, filler + 2);
    ASSERT_EQ(main_.op(OP_GET_EQUAL + lock, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
    EXPECT_EQ(record.filler[0], filler + 2);
    ASSERT_EQ(main_.op(OP_UNLOCK, nullptr, 0), STATUS_SUCCESS);
  }
}

TEST_F(ReadAnswersTest, AKeyNotFoundIsFoundOnceAnotherHandleInsertsIt) {
  TestRecord record = {};
  uint16_t serial = 77;
  ASSERT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_KEY_NOT_FOUND);
  ASSERT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_KEY_NOT_FOUND);
  insert(testRecord(5, 77), &other_);
  ASSERT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
  EXPECT_EQ(record.group, 5);
}

// A long walk through a file another handle keeps writing: every record the walk returns is as
// stored at that moment, whether it came from a search or from what one read ahead.
TEST_F(ReadAnswersTest, AWalkBesideAWriterNeverReturnsAStaleRecord) {
  for (uint16_t serial = 100; serial < 400; ++serial) insert(testRecord(kGroup, serial));
  TestRecord record = {};
  int32_t group = kGroup;
  int32_t key = 0;
  int walked = 0;
  for (int32_t status = main_.op(OP_GET_EQUAL, &record, sizeof record, &group, 0);
       status == STATUS_SUCCESS && record.group == kGroup;
       status = main_.op(OP_GET_NEXT, &record, sizeof record, &key, 0)) {
    ++walked;
    const TestRecord now = stored(main_.position());
    ASSERT_EQ(seen(record), seen(now)) << "after " << walked << " records";
    // Every seventh record, the writer changes one a few records ahead of the walk.
    if (walked % 7 == 0 && record.serial >= 100 && record.serial + 3 < 400)
      changeFiller(other_, static_cast<uint16_t>(record.serial + 3), static_cast<uint8_t>(walked));
  }
  EXPECT_EQ(walked, kRecordsInGroup + 300);
}

// A stage that reports its items at its end: a locked get direct and an update of each, in order of
// position (read ahead by position), while another handle changes and deletes records further on.
TEST_F(ReadAnswersTest, ReportsInOrderOfPositionSeeEachRecordAsStored) {
  for (uint16_t serial = 100; serial < 300; ++serial) insert(testRecord(kGroup, serial));
  std::vector<uint32_t> positions;
  for (uint16_t serial = 100; serial < 300; ++serial) positions.push_back(positionOf(serial));
  int reported = 0, gone = 0;
  for (size_t i = 0; i < positions.size(); ++i) {
    TestRecord record = {};
    std::memcpy(&record, &positions[i], sizeof positions[i]);
    int32_t key = 0;
    const int32_t status = main_.op(OP_GET_DIRECT + OP_LOCK, &record, sizeof record, &key, 0);
    if (i % 13 == 7) {  // deleted by the other handle below, before the walk came to it
      EXPECT_EQ(status, STATUS_NO_RECORD_AT_POSITION) << "position " << positions[i];
      ++gone;
      continue;
    }
    ASSERT_EQ(status, STATUS_SUCCESS) << "position " << positions[i];
    ASSERT_EQ(seen(record), seen(stored(positions[i]))) << "position " << positions[i];
    record.filler[0] = 0xD1;
    ASSERT_EQ(main_.op(OP_UPDATE, &record, sizeof record), STATUS_SUCCESS);
    ++reported;
    if (i % 5 == 0 && i + 3 < positions.size() && (i + 3) % 13 != 7)
      changeFiller(other_, static_cast<uint16_t>(100 + i + 3), 0xD2);
    if (i + 4 < positions.size() && (i + 4) % 13 == 7) {
      TestRecord doomed = {};
      uint16_t serial = static_cast<uint16_t>(100 + i + 4);
      ASSERT_EQ(other_.op(OP_GET_EQUAL, &doomed, sizeof doomed, &serial, 1), STATUS_SUCCESS);
      ASSERT_EQ(other_.op(OP_DELETE, &doomed, sizeof doomed), STATUS_SUCCESS);
    }
  }
  EXPECT_EQ(reported + gone, 200);
  EXPECT_GT(gone, 0);
  for (size_t i = 0; i < positions.size(); ++i) {
    if (i % 13 == 7) continue;
    EXPECT_EQ(stored(positions[i]).filler[0], 0xD1) << "position " << positions[i];
  }
}

// The walk of a pass: each record it stands on is updated before the next get next (reports on
// every third, a key of another path on the others), while another handle changes records ahead.
TEST_F(ReadAnswersTest, AWalkThatUpdatesWhereItStandsSeesEachRecordOnceAsStored) {
  for (uint16_t serial = 100; serial < 400; ++serial) insert(testRecord(kGroup, serial));
  TestRecord record = {};
  int32_t group = kGroup;
  int32_t key = 0;
  std::vector<uint16_t> serials;
  for (int32_t status = main_.op(OP_GET_EQUAL, &record, sizeof record, &group, 0);
       status == STATUS_SUCCESS && record.group == kGroup;
       status = main_.op(OP_GET_NEXT, &record, sizeof record, &key, 0)) {
    serials.push_back(record.serial);
    ASSERT_EQ(seen(record), seen(stored(main_.position()))) << "serial " << record.serial;
    if (record.serial % 3 == 0)
      record.filler[0] = 0xC3;
    else
      std::memcpy(record.name, "done", 5);
    ASSERT_EQ(main_.op(OP_UPDATE, &record, sizeof record), STATUS_SUCCESS);
    if (record.serial % 11 == 0 && record.serial >= 100 && record.serial + 5 < 400)
      changeFiller(other_, static_cast<uint16_t>(record.serial + 5), 0xC4);
  }
  ASSERT_EQ(serials.size(), kRecordsInGroup + 300u);
  for (size_t i = 1; i < serials.size(); ++i) EXPECT_LT(serials[i - 1], serials[i]);
}

}  // namespace
}  // namespace recman_test
