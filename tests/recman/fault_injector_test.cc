// The fault injector wrapped around the real record manager, reached through hostRecordOp as the
// queue task reaches it.
#include "recman/fault_injector.h"

#include "table_fixture.h"

namespace recman_test {
namespace {

using recman::FaultInjector;

// TEST.DBF with group 1, serials 1..3; main_ and other_ are opened through the injector.
class InjectorTest : public ::testing::Test {
 protected:
  // The table is made before the injector is installed, while the opens and inserts go through it.
  // The final clear() drops what they added to its counts, so each test starts from zero.
  void SetUp() override {
    path_ = dir_.file("TEST.DBF");
    ASSERT_EQ(recman::createTable(path_, testTableDefinition()), STATUS_SUCCESS);
    recman::installRecordManager(&injector_);
    ASSERT_EQ(main_.open(path_), STATUS_SUCCESS);
    ASSERT_EQ(other_.open(path_), STATUS_SUCCESS);
    for (uint16_t serial = 1; serial <= 3; ++serial) {
      TestRecord record = testRecord(1, serial, "orig");
      ASSERT_EQ(main_.op(OP_INSERT, &record, sizeof record), STATUS_SUCCESS);
      positions_[serial] = main_.position();
    }
    injector_.clear();
  }
  // Rules left by a test go first, or they could refuse the closes. The injector is a member of
  // the fixture, so it must be uninstalled before it is destroyed.
  void TearDown() override {
    injector_.clear();
    main_.close();
    other_.close();
    recman::installRecordManager(nullptr);
  }
  // The serial is passed by value and serves as the key buffer on key 1, so a caller's own
  // variable never changes. Without a record, the data goes to a scratch one.
  int32_t readSerial(Handle& handle, int32_t op, uint16_t serial, TestRecord* record = nullptr) {
    TestRecord scratch;
    return handle.op(op, record ? record : &scratch, sizeof scratch, &serial, 1);
  }

  TempDir dir_;
  std::string path_;
  FaultInjector injector_{recman::sqliteRecordManager()};
  Handle main_, other_;
  // Indexed by serial; element 0 is unused.
  uint32_t positions_[4] = {};
};

TEST_F(InjectorTest, FailedOperationReturnsItsStatusCountTimesAndTouchesNothing) {
  injector_.failOperation("TEST.DBF", OP_GET_EQUAL + OP_LOCK, STATUS_FILE_IN_USE, 2);
  // The rule names the locked read, so this plain one passes. It also puts the currency on serial
  // 1, which the position check below relies on.
  ASSERT_EQ(readSerial(main_, OP_GET_EQUAL, 1), STATUS_SUCCESS);
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint8_t data[kTestRecordLength];
    // The filler makes any byte written by a refused operation visible.
    std::memset(data, 0xCD, sizeof data);
    uint16_t key = 3;
    uint16_t length = sizeof data;
    // Called directly with the test's own buffers, so that data and key can be checked afterwards.
    EXPECT_EQ(hostRecordOp(OP_GET_EQUAL + OP_LOCK, main_.block, data, &length, &key, 1, main_.keys[1]),
              STATUS_FILE_IN_USE);
    for (uint8_t byte : data) ASSERT_EQ(byte, 0xCD);
    EXPECT_EQ(key, 3);
    EXPECT_EQ(main_.position(), positions_[1]) << "the manager was not reached";
  }
  // The count of 2 is used up, so the third attempt reaches the manager.
  EXPECT_EQ(readSerial(main_, OP_GET_EQUAL + OP_LOCK, 3), STATUS_SUCCESS);

  // Only the exact operation number and table match; -1 matches the next operation of any number.
  injector_.failOperation("TEST.DBF", OP_INSERT, STATUS_IO_ERROR);
  // Had this rule matched by operation alone, the read after it would fail. The insert rule waits
  // through that read and strikes at the insert.
  injector_.failOperation("OTHER.DBF", -1, STATUS_IO_ERROR);
  EXPECT_EQ(readSerial(main_, OP_GET_EQUAL, 2), STATUS_SUCCESS);
  TestRecord fresh = testRecord(2, 9);
  EXPECT_EQ(main_.op(OP_INSERT, &fresh, sizeof fresh), STATUS_IO_ERROR);
  EXPECT_EQ(readSerial(main_, OP_GET_EQUAL, 9), STATUS_KEY_NOT_FOUND) << "the insert never happened";
  // Without a count the rule works once: the first unlock fails, the second passes.
  injector_.failOperation("TEST.DBF", -1, STATUS_IO_ERROR);
  EXPECT_EQ(main_.op(OP_UNLOCK, nullptr, 0), STATUS_IO_ERROR);
  EXPECT_EQ(main_.op(OP_UNLOCK, nullptr, 0), STATUS_SUCCESS);
}

TEST_F(InjectorTest, FailedOpenFillsNothing) {
  injector_.failOperation("TEST.DBF", FaultInjector::kOpenOperation, STATUS_FILE_NOT_FOUND);
  // Both opens below pass this rule by, the first failing on the open rule and the second
  // succeeding; it is still there to refuse the first close.
  injector_.failOperation("TEST.DBF", -1, STATUS_IO_ERROR);  // record operations only
  Handle third;
  EXPECT_EQ(third.open(path_), STATUS_FILE_NOT_FOUND);
  // The key numbers are filled by a successful open, so 0 shows that the refused one wrote
  // nothing.
  EXPECT_EQ(third.keys[0], 0);
  EXPECT_EQ(third.open(path_), STATUS_SUCCESS);
  // The refused close leaves the handle open, which is why closing it again succeeds.
  EXPECT_EQ(third.close(), STATUS_IO_ERROR);
  EXPECT_EQ(third.close(), STATUS_SUCCESS);
}

TEST_F(InjectorTest, HeldRecordRefusesLockedReadsUpdatesAndDeletesWhileHeld) {
  bool holding = true;
  // The predicate refers to the local variable, so setting holding to false ends the hold without
  // touching the injector.
  injector_.holdRecord("TEST.DBF", positions_[2], [&holding] { return holding; });
  ASSERT_EQ(readSerial(main_, OP_GET_EQUAL, 1), STATUS_SUCCESS);

  uint8_t data[kTestRecordLength];
  std::memset(data, 0xCD, sizeof data);
  uint16_t key = 2;
  uint16_t length = sizeof data;
  EXPECT_EQ(hostRecordOp(OP_GET_EQUAL + OP_LOCK, main_.block, data, &length, &key, 1, main_.keys[1]),
            STATUS_RECORD_IN_USE);
  for (uint8_t byte : data) ASSERT_EQ(byte, 0xCD);
  EXPECT_EQ(key, 2);
  // Unlike an injected failure, a held record leaves data and key alone but still moves the
  // currency, here from serial 1 to 2.
  EXPECT_EQ(main_.position(), positions_[2]) << "the refused read moved the currency";

  // A direct read takes the wanted position from the first four bytes of the data buffer. A
  // refusal must leave these and the filler behind them as they were.
  std::memcpy(data, &positions_[2], 4);
  uint32_t scratch = 0xABABABAB;
  EXPECT_EQ(hostRecordOp(OP_GET_DIRECT + OP_LOCK, main_.block, data, &length, &scratch, 0, main_.keys[0]),
            STATUS_RECORD_IN_USE);
  EXPECT_EQ(std::memcmp(data, &positions_[2], 4), 0);
  for (size_t i = 4; i < sizeof data; ++i) ASSERT_EQ(data[i], 0xCD);
  EXPECT_EQ(scratch, 0xABABABABu);

  TestRecord record;
  // This read also makes serial 2 current, so the update and the delete below aim at the held
  // record.
  ASSERT_EQ(readSerial(main_, OP_GET_EQUAL, 2, &record), STATUS_SUCCESS) << "reads without lock pass";
  // Four bytes include the closing zero, which the string comparison at the end needs.
  std::memcpy(record.name, "new", 4);
  EXPECT_EQ(main_.op(OP_UPDATE, &record, sizeof record), STATUS_RECORD_IN_USE);
  EXPECT_EQ(main_.op(OP_DELETE, &record, sizeof record), STATUS_RECORD_IN_USE);
  EXPECT_EQ(readSerial(main_, OP_GET_EQUAL + OP_LOCK, 3), STATUS_SUCCESS) << "other records are free";

  holding = false;
  ASSERT_EQ(readSerial(main_, OP_GET_EQUAL + OP_LOCK, 2, &record), STATUS_SUCCESS);
  std::memcpy(record.name, "new", 4);
  EXPECT_EQ(main_.op(OP_UPDATE, &record, sizeof record), STATUS_SUCCESS);
  // Read through the other handle, to show that the update reached the table.
  ASSERT_EQ(readSerial(other_, OP_GET_EQUAL, 2, &record), STATUS_SUCCESS);
  EXPECT_STREQ(record.name, "new");
}

// As a task retrying on a virtual clock: the predicate sees the clock advance between attempts.
TEST_F(InjectorTest, HoldEndsWhenItsPredicateSaysSo) {
  int clock = 0;
  injector_.holdRecord("TEST.DBF", positions_[1], [&clock] { return clock < 3; });
  int attempts = 0;
  int32_t status;
  // The clock reads 0, 1 and 2 at the three refused attempts; at 3 the predicate is false and the
  // read gets its lock.
  while ((status = readSerial(main_, OP_GET_EQUAL + OP_LOCK, 1)) == STATUS_RECORD_IN_USE) {
    ++attempts;
    ++clock;
  }
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(attempts, 3);
  // The hold is over, so this refusal comes from the lock that main_ has just taken.
  EXPECT_EQ(readSerial(other_, OP_GET_EQUAL + OP_LOCK, 1), STATUS_RECORD_IN_USE) << "now really locked";
}

// A locked get next that reaches a held record stops on it; the next one goes on after it. One
// that reaches a free record locks exactly that record.
TEST_F(InjectorTest, LockedGetNextStopsOnTheHeldRecordAndContinuesPastIt) {
  injector_.holdRecord("TEST.DBF", positions_[3], [] { return true; });
  TestRecord record;
  uint16_t key = 0;
  ASSERT_EQ(main_.op(OP_GET_FIRST + OP_LOCK, &record, sizeof record, &key, 1), STATUS_SUCCESS);
  EXPECT_EQ(record.serial, 1);
  // The single lock moves along with the read: serial 2 is locked and serial 1 let go, as the
  // other handle's two reads show.
  ASSERT_EQ(main_.op(OP_GET_NEXT + OP_LOCK, &record, sizeof record, &key, 1), STATUS_SUCCESS);
  EXPECT_EQ(record.serial, 2);
  EXPECT_EQ(key, 2);
  EXPECT_EQ(readSerial(other_, OP_GET_EQUAL + OP_LOCK, 2), STATUS_RECORD_IN_USE) << "serial 2 is locked";
  EXPECT_EQ(readSerial(other_, OP_GET_EQUAL + OP_LOCK, 1), STATUS_SUCCESS) << "serial 1 was released";

  // A recognisable record in the buffer shows whether the refused read writes to it.
  TestRecord untouched = testRecord(7, 7, "keep");
  record = untouched;
  // The read is refused on serial 3, yet that becomes the current record while the key still says
  // 2. The next read therefore goes on from 3 and finds the end, and the one backwards gives
  // serial 2.
  EXPECT_EQ(main_.op(OP_GET_NEXT + OP_LOCK, &record, sizeof record, &key, 1), STATUS_RECORD_IN_USE);
  EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0);
  EXPECT_EQ(key, 2);
  EXPECT_EQ(main_.position(), positions_[3]);
  EXPECT_EQ(main_.op(OP_GET_NEXT + OP_LOCK, &record, sizeof record, &key, 1), STATUS_END_OF_FILE);
  EXPECT_EQ(main_.op(OP_GET_PREVIOUS + OP_LOCK, &record, sizeof record, &key, 1), STATUS_SUCCESS);
  EXPECT_EQ(record.serial, 2) << "back past the held record on the same key path";
}

TEST_F(InjectorTest, HeldFileAnswers85ToEverythingButClose) {
  bool holding = true;
  injector_.holdFile("TEST.DBF", [&holding] { return holding; });
  TestRecord record = testRecord(4, 4);
  uint16_t key = 1;
  // The hold covers the insert and reads on either key, and below even a fresh open; only the
  // close gets through.
  EXPECT_EQ(main_.op(OP_INSERT, &record, sizeof record), STATUS_FILE_IN_USE);
  EXPECT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, &key, 1), STATUS_FILE_IN_USE);
  EXPECT_EQ(main_.op(OP_GET_FIRST, &record, sizeof record, &key, 0), STATUS_FILE_IN_USE);
  Handle third;
  EXPECT_EQ(third.open(path_), STATUS_FILE_IN_USE);
  EXPECT_EQ(other_.close(), STATUS_SUCCESS);
  holding = false;
  // Once the predicate turns false, the same open and read pass without a clear().
  EXPECT_EQ(other_.open(path_), STATUS_SUCCESS);
  EXPECT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, &key, 1), STATUS_SUCCESS);
}

TEST_F(InjectorTest, CountsEveryOperationThatReachedItPerTableAndOp) {
  // Works once, so the first of the three reads below fails and the other two reach the manager.
  injector_.failOperation("TEST.DBF", OP_GET_EQUAL, STATUS_IO_ERROR);
  for (uint16_t serial = 1; serial <= 3; ++serial) readSerial(main_, OP_GET_EQUAL, serial);
  readSerial(main_, OP_GET_EQUAL + OP_LOCK, 1);
  Handle third;
  ASSERT_EQ(third.open(path_), STATUS_SUCCESS);
  ASSERT_EQ(third.close(), STATUS_SUCCESS);
  EXPECT_EQ(injector_.operations("TEST.DBF", OP_GET_EQUAL), 3) << "the injected one counts too";
  EXPECT_EQ(injector_.operations("TEST.DBF", OP_GET_EQUAL + OP_LOCK), 1);
  EXPECT_EQ(injector_.operations("TEST.DBF", FaultInjector::kOpenOperation), 1);
  EXPECT_EQ(injector_.operations("TEST.DBF", OP_CLOSE), 1);
  // Three plain reads, one locked read, one open and one close make 6.
  EXPECT_EQ(injector_.operations("TEST.DBF"), 6) << "its own get positions are not counted";
  EXPECT_EQ(injector_.operations("QREP.DBF"), 0);

  // One rule of each kind is left waiting; either would refuse the last read if clear() dropped
  // only the counts.
  injector_.failOperation("TEST.DBF", OP_GET_EQUAL, STATUS_IO_ERROR);
  injector_.holdFile("TEST.DBF", [] { return true; });
  injector_.clear();
  EXPECT_EQ(injector_.operations("TEST.DBF"), 0);
  EXPECT_EQ(readSerial(main_, OP_GET_EQUAL, 1), STATUS_SUCCESS) << "rules are gone";
}

}  // namespace
}  // namespace recman_test
