// The record operations of one or more handles in one process: gets, currency, buffers, statuses.
#include <thread>

#include "recman/standard_tables.h"
#include "table_fixture.h"

namespace recman_test {
namespace {

using Pairs = std::vector<std::pair<int32_t, uint16_t>>;

// Two records differ in group, serial and name, so a read that landed on the wrong one would show
// in the bytes as well as in the position.
TEST_F(TableTest, GetEqualReturnsTheRecordAndItsKeyValue) {
  insert(testRecord(5, 1, "alpha"));
  const uint32_t wanted = insert(testRecord(7, 2, "beta"));

  TestRecord record = {};
  int32_t key = 7;
  // Starts at 0 so that the full record length checked below can only have come from the call.
  uint16_t length = 0;
  ASSERT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, &key, 0, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, kTestRecordLength);
  TestRecord expected = testRecord(7, 2, "beta");
  EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0);
  EXPECT_EQ(main_.position(), wanted);

  // A two-segment key comes back as its segments' bytes in segment order: name, then group.
  uint8_t twoSegments[10] = {};
  // Key 2 puts "alpha" before "beta", so get first lands on the group 5 record although the handle
  // stood on group 7. The name takes bytes 0 to 5 of the key buffer and the group bytes 6 to 9;
  // the group is copied out with memcpy because offset 6 is not aligned for an int32_t.
  ASSERT_EQ(main_.op(OP_GET_FIRST, &record, sizeof record, twoSegments, 2), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(twoSegments, "alpha\0", 6), 0);
  int32_t group;
  std::memcpy(&group, twoSegments + 6, 4);
  EXPECT_EQ(group, 5);
}

// Data full of NULs or 0xFF would expose a store that ends strings at a NUL, trims padding or
// converts text on the way in or out.
TEST_F(TableTest, RecordsOfNulAndFFBytesComeBackByteForByte) {
  TestRecord zeros;
  std::memset(&zeros, 0x00, sizeof zeros);
  TestRecord ones;
  std::memset(&ones, 0xFF, sizeof ones);
  TestRecord mixed;
  for (size_t i = 0; i < sizeof mixed; ++i) reinterpret_cast<uint8_t*>(&mixed)[i] = i % 2 ? 0xFF : 0x00;
  // The serial key is unique, so the three records need different serials: 0 from the zeros, 65535
  // from the ones and 77 here.
  mixed.serial = 77;
  for (const TestRecord* original : {&zeros, &ones, &mixed}) {
    const uint32_t position = insert(*original);
    TestRecord back = stored(position);
    EXPECT_EQ(std::memcmp(&back, original, sizeof back), 0);
  }
  // And found again by their string key full of NULs or 0xFF.
  TestRecord record;
  uint8_t key[10];
  // Ten bytes of 0xFF are a name of six and a group of -1, which is exactly key 2 of the second
  // record. The mixed record starts with 0x00 and cannot match.
  std::memset(key, 0xFF, sizeof key);
  ASSERT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, key, 2), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(&record, &ones, sizeof record), 0);
  // The whole buffer is filled again because the read before wrote the found key into it.
  std::memset(key, 0x00, sizeof key);
  ASSERT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, key, 2), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(&record, &zeros, sizeof record), 0);
}

TEST_F(TableTest, DuplicatesComeBackInPositionOrderBothWays) {
  // Three groups interleaved, so positions and key order disagree.
  insert(testRecord(9, 1));
  // Serials number the inserts, so within a group a rising serial means a rising position: group 7
  // lies at the second, fourth and sixth insert.
  insert(testRecord(7, 2));
  // A negative group checks that the key compares as a signed number; compared as unsigned bits,
  // -3 would come last instead of first.
  insert(testRecord(-3, 3));
  insert(testRecord(7, 4));
  insert(testRecord(9, 5));
  insert(testRecord(7, 6));
  EXPECT_EQ(walk(main_, OP_GET_FIRST, OP_GET_NEXT),
            (Pairs{{-3, 3}, {7, 2}, {7, 4}, {7, 6}, {9, 1}, {9, 5}}));
  // Backwards is the exact mirror, duplicates included: group 9 gives serial 5 before 1. Sorting
  // duplicates upwards in both directions would make a walk that turns round skip or repeat
  // records.
  EXPECT_EQ(walk(main_, OP_GET_LAST, OP_GET_PREVIOUS),
            (Pairs{{9, 5}, {9, 1}, {7, 6}, {7, 4}, {7, 2}, {-3, 3}}));

  // Get equal lands on the first duplicate.
  TestRecord record;
  int32_t key = 7;
  ASSERT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, &key, 0), STATUS_SUCCESS);
  EXPECT_EQ(record.serial, 2);
}

// After the current record is deleted, by this handle or by another one, get next continues with
// the record that followed it and get previous with the one before it.
TEST_F(TableTest, GetNextAndPreviousContinueAfterTheCurrentRecordIsDeleted) {
  for (uint16_t serial = 1; serial <= 4; ++serial) insert(testRecord(1, serial));
  insert(testRecord(2, 5));
  // The second pass works on what the first one left. Pass one reads serials 1 and 2, deletes 2,
  // then expects 3 and back to 1. Pass two finds 1, 3, 4 in group 1, deletes 3, then expects 4 and
  // back to 1. Serials 1, 4 and 5 remain for the last check.
  for (bool byOtherHandle : {false, true}) {
    SCOPED_TRACE(byOtherHandle ? "deleted by another handle" : "deleted by this handle");
    Handle other;
    ASSERT_EQ(other.open(path_), STATUS_SUCCESS);
    TestRecord record;
    int32_t key = 1;
    ASSERT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, &key, 0), STATUS_SUCCESS);  // first of group 1
    const uint16_t before = record.serial;
    ASSERT_EQ(main_.op(OP_GET_NEXT, &record, sizeof record, &key, 0), STATUS_SUCCESS);
    const uint16_t deleted = record.serial;
    Handle& deleter = byOtherHandle ? other : main_;
    // A delete acts on the current record of the handle it is called on, so the other handle must
    // first read the record itself; main_ keeps its currency on it meanwhile.
    if (byOtherHandle) {
      TestRecord copy;
      uint16_t serialKey = deleted;
      ASSERT_EQ(other.op(OP_GET_EQUAL, &copy, sizeof copy, &serialKey, 1), STATUS_SUCCESS);
    }
    ASSERT_EQ(deleter.op(OP_DELETE, &record, sizeof record, &key, 0), STATUS_SUCCESS);
    // After its own delete the handle has no current record to give a position for, yet it must
    // still remember the place in the key order, or the get next below would have nowhere to
    // continue from.
    if (!byOtherHandle) {
      EXPECT_EQ(main_.op(OP_GET_POSITION, &key, 4), STATUS_NO_CURRENT_RECORD);
    }

    ASSERT_EQ(main_.op(OP_GET_NEXT, &record, sizeof record, &key, 0), STATUS_SUCCESS);
    // The serial after the deleted one is still stored in both passes: 3 after 2, then 4 after 3.
    EXPECT_EQ(record.serial, deleted + 1);
    ASSERT_EQ(main_.op(OP_GET_PREVIOUS, &record, sizeof record, &key, 0), STATUS_SUCCESS);
    EXPECT_EQ(record.serial, before);
    other.close();
  }
  EXPECT_EQ(walk(main_, OP_GET_FIRST, OP_GET_NEXT), (Pairs{{1, 1}, {1, 4}, {2, 5}}));
}

// The orders are chosen to disagree: by serial the records run 10, 20, 30, by group they run 20,
// 10, 30. A step along the wrong key therefore gives a different record.
TEST_F(TableTest, GetNextFollowsTheKeyOfTheLastKeyedRead) {
  insert(testRecord(3, 30, "c"));
  insert(testRecord(1, 20, "b"));
  insert(testRecord(2, 10, "a"));
  TestRecord record;
  uint16_t serial = 0;
  // Key 1 (serial) order: 10, 20, 30.
  ASSERT_EQ(main_.op(OP_GET_FIRST, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
  ASSERT_EQ(main_.op(OP_GET_NEXT, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
  EXPECT_EQ(record.serial, 20);
  EXPECT_EQ(serial, 20);  // the key buffer carries the key of the path
  ASSERT_EQ(main_.op(OP_GET_PREVIOUS, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
  EXPECT_EQ(record.serial, 10);
  // Moves back to serial 20, the group 1 record, whose position is then used for the direct read.
  ASSERT_EQ(main_.op(OP_GET_NEXT, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
  // Get direct takes the key number it is given as the new path.
  uint32_t position = main_.position();
  // Get direct takes the wanted position from the first four bytes of the data buffer, which the
  // record then overwrites.
  std::memcpy(&record, &position, sizeof position);
  int32_t group = 0;
  ASSERT_EQ(main_.op(OP_GET_DIRECT, &record, sizeof record, &group, 0), STATUS_SUCCESS);
  EXPECT_EQ(group, 1);
  // By group the next record is group 2; had the path stayed on the serial key, it would be serial
  // 30 with group 3.
  ASSERT_EQ(main_.op(OP_GET_NEXT, &record, sizeof record, &group, 0), STATUS_SUCCESS);
  EXPECT_EQ(record.group, 2);
  // Insert makes the new record current, on the key it was given.
  TestRecord fresh = testRecord(0, 15, "z");
  ASSERT_EQ(main_.op(OP_INSERT, &fresh, sizeof fresh, &serial, 1), STATUS_SUCCESS);
  ASSERT_EQ(main_.op(OP_GET_NEXT, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
  EXPECT_EQ(record.serial, 20);
}

TEST_F(TableTest, UpdateThatMovesTheKeyContinuesFromTheNewValue) {
  insert(testRecord(1, 1));
  insert(testRecord(2, 2));
  insert(testRecord(3, 3));
  TestRecord record;
  int32_t key = 1;
  ASSERT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, &key, 0), STATUS_SUCCESS);
  record.group = 2;
  // The currency must move with the record to its new key entry. Continuing from the old value 1
  // would meet the same record again under group 2 and return serial 1.
  ASSERT_EQ(main_.op(OP_UPDATE, &record, sizeof record, &key, 0), STATUS_SUCCESS);
  ASSERT_EQ(main_.op(OP_GET_NEXT, &record, sizeof record, &key, 0), STATUS_SUCCESS);
  EXPECT_EQ(record.serial, 2);  // (2, position 2) follows (2, position 1)
  ASSERT_EQ(main_.op(OP_GET_NEXT, &record, sizeof record, &key, 0), STATUS_SUCCESS);
  EXPECT_EQ(record.serial, 3);
}

TEST_F(TableTest, PositionsAreNeverReused) {
  const uint32_t first = insert(testRecord(1, 1));
  const uint32_t second = insert(testRecord(1, 2));
  TestRecord record;
  // Deleting the newest record is the hard case: numbering by the highest position still in use
  // plus one would hand its position out again.
  ASSERT_EQ(main_.op(OP_DELETE, &record, sizeof record), STATUS_SUCCESS);  // the second, current
  const uint32_t third = insert(testRecord(1, 3));
  EXPECT_LT(first, second);
  EXPECT_GT(third, second);
  // A position kept from before the delete must find nothing, not the record inserted later.
  std::memcpy(&record, &second, sizeof second);
  int32_t key;
  EXPECT_EQ(main_.op(OP_GET_DIRECT, &record, sizeof record, &key, 0), STATUS_NO_RECORD_AT_POSITION);
}

// Every read refused for a short buffer writes nothing: not the data, not the key, not the
// length, and the currency stays where it was.
TEST_F(TableTest, ShortBufferGives22AndWritesNothing) {
  insert(testRecord(1, 1));
  // The insert leaves this record current, and it is also the last one in key order.
  const uint32_t current = insert(testRecord(2, 2));
  // Apart from the buffer length these requests are well formed. Get next stands on the last
  // record, so the length has to be checked before the search, or it would answer end of file.
  for (int32_t op : std::initializer_list<int32_t>{OP_GET_EQUAL, OP_GET_NEXT, OP_GET_PREVIOUS, OP_GET_FIRST, OP_GET_LAST, OP_GET_DIRECT,
                     OP_GET_EQUAL + OP_LOCK, OP_GET_FIRST + OP_LOCK}) {
    SCOPED_TRACE(op);
    uint8_t data[kTestRecordLength];
    std::memset(data, 0xAB, sizeof data);
    std::memcpy(data, &current, sizeof current);  // for get direct
    uint8_t before[kTestRecordLength];
    std::memcpy(before, data, sizeof data);
    int32_t key = 1;
    // One byte too few, the closest length that must still be refused.
    uint16_t length = kTestRecordLength - 1;
    EXPECT_EQ(hostRecordOp(op, main_.block, data, &length, &key, 0, main_.keys[0]), STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(length, kTestRecordLength - 1);
    EXPECT_EQ(std::memcmp(data, before, sizeof data), 0);
    EXPECT_EQ(key, 1);
    // Besides being a check, this keeps the rounds independent: each one starts from the same
    // current record.
    EXPECT_EQ(main_.position(), current);
  }
  // Writes must carry exactly one record.
  TestRecord record = testRecord(3, 3);
  // For a write one byte too many is refused like one too few. Serial 3 is free and the handle has
  // a current record, so only the length can be the reason.
  for (uint16_t length : {uint16_t(kTestRecordLength - 1), uint16_t(kTestRecordLength + 1)}) {
    EXPECT_EQ(main_.op(OP_INSERT, &record, length), STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(main_.op(OP_UPDATE, &record, length), STATUS_BUFFER_TOO_SHORT);
  }
  EXPECT_EQ(walk(main_, OP_GET_FIRST, OP_GET_NEXT), (Pairs{{1, 1}, {2, 2}}));
  uint32_t position;
  // A position takes four bytes, so a buffer of three is refused.
  EXPECT_EQ(main_.op(OP_GET_POSITION, &position, 3), STATUS_BUFFER_TOO_SHORT);
}

// The settings table is read with its record buffer as the key buffer too: the key is taken
// before the record is written over it.
TEST(KeyBufferInsideDataBuffer, GetEqualReadsTheKeyBeforeWritingTheRecord) {
  TempDir dir;
  const std::string path = dir.file("DEFAULTS.DBF");
  ASSERT_EQ(recman::createTable(path, *recman::standardTable("DEFAULTS.DBF")), STATUS_SUCCESS);
  Handle defaults;
  ASSERT_EQ(defaults.open(path), STATUS_SUCCESS);
  char record[120];
  for (const char* name : {"queue:parms0", "queue:parms1", "queue:parms2"}) {
    // Bytes 0 to 39 are the key, padded with spaces, and the value starts at byte 40. The padding
    // is part of the key, so the lookups below must pad the same way.
    std::memset(record, ' ', sizeof record);
    std::memcpy(record, name, std::strlen(name));
    // Skips the six characters of "queue:", which leaves "parms0" to "parms2" as the value.
    std::memcpy(record + 40, name + 6, 6);  // value: "parmsN"
    ASSERT_EQ(defaults.op(OP_INSERT, record, sizeof record, record, 0), STATUS_SUCCESS);
  }
  // The x bytes make sure that the value found at byte 40 afterwards was written by the read.
  std::memset(record, 'x', sizeof record);
  std::memset(record, ' ', 40);
  std::memcpy(record, "queue:parms1", 12);
  ASSERT_EQ(defaults.op(OP_GET_EQUAL, record, sizeof record, record, 0), STATUS_SUCCESS);
  EXPECT_EQ(std::string(record, 12), "queue:parms1");
  EXPECT_EQ(std::string(record + 40, 6), "parms1");

  // A key buffer over another part of the record gets the key value written last.
  std::memset(record, 0, sizeof record);
  // The key buffer covers bytes 60 to 99 of the record. The value at bytes 40 to 45 lies before it
  // and survives, while the key text at byte 60 shows that the key was written after the record.
  char* key = record + 60;
  std::memset(key, ' ', 40);
  std::memcpy(key, "queue:parms2", 12);
  ASSERT_EQ(defaults.op(OP_GET_EQUAL, record, sizeof record, key, 0), STATUS_SUCCESS);
  EXPECT_EQ(std::string(record, 12), "queue:parms2");
  EXPECT_EQ(std::string(record + 40, 6), "parms2");
  EXPECT_EQ(std::string(key, 12), "queue:parms2");
  defaults.close();
}

struct StatusCase {
  // Also the last part of the test's name in googletest, so it must be unique among the cases and
  // made of letters and digits.
  const char* name;
  int32_t op;
  int32_t keyNumber;
  KeyHandle keyHandle;  // 0: the one the open filled for keyNumber
  int32_t expected;
};

// googletest finds this by argument-dependent lookup, so it stays in the namespace of StatusCase;
// without it a failing case would be shown as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class StatusTest : public TableTest, public ::testing::WithParamInterface<StatusCase> {};

// On a table holding group 1 and group 2 (serials 1, 2), with no current record yet.
TEST_P(StatusTest, OperationAnswersItsStatus) {
  insert(testRecord(1, 1));
  insert(testRecord(2, 2));
  // The inserts leave a current record behind; a new open starts without one, which the cases
  // named WithoutCurrent depend on.
  main_.close();
  ASSERT_EQ(main_.open(path_), STATUS_SUCCESS);
  const StatusCase& c = GetParam();
  // For get direct the first four bytes of this record are taken as the position, one at which
  // nothing is stored.
  TestRecord record = testRecord(3, 3);
  uint8_t key[16] = {};
  // With the other bytes zero, a little-endian machine reads 9 both as the four-byte group and as
  // the two-byte serial, so one buffer serves key 0 and key 1.
  key[0] = 9;  // group 9, serial 9: in no record
  uint16_t length = sizeof record;
  // The remainder and the test for a negative number keep the index within 0 to 31 whatever key
  // number a case carries.
  const KeyHandle handle = c.keyHandle != 0 ? c.keyHandle : main_.keys[c.keyNumber >= 0 ? c.keyNumber % 32 : 0];
  EXPECT_EQ(hostRecordOp(c.op, main_.block, &record, &length, key, c.keyNumber, handle), c.expected);
  // The walk begins with get first and so needs no current record. It also shows that the handle
  // is still open after the refused close with a lock.
  EXPECT_EQ(walk(main_, OP_GET_FIRST, OP_GET_NEXT), (Pairs{{1, 1}, {2, 2}})) << "nothing stored changed";
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTest,
    ::testing::Values(StatusCase{"UpdateWithoutCurrent", OP_UPDATE, 0, 0, STATUS_NO_CURRENT_RECORD},
                      StatusCase{"DeleteWithoutCurrent", OP_DELETE, 0, 0, STATUS_NO_CURRENT_RECORD},
                      StatusCase{"NextWithoutCurrent", OP_GET_NEXT, 0, 0, STATUS_NO_CURRENT_RECORD},
                      StatusCase{"PreviousWithoutCurrent", OP_GET_PREVIOUS, 0, 0, STATUS_NO_CURRENT_RECORD},
                      StatusCase{"PositionWithoutCurrent", OP_GET_POSITION, 0, 0, STATUS_NO_CURRENT_RECORD},
                      StatusCase{"EqualNotFound", OP_GET_EQUAL, 0, 0, STATUS_KEY_NOT_FOUND},
                      StatusCase{"EqualNotFoundLocked", OP_GET_EQUAL + OP_LOCK, 1, 0, STATUS_KEY_NOT_FOUND},
                      StatusCase{"DirectNoRecord", OP_GET_DIRECT, 0, 0, STATUS_NO_RECORD_AT_POSITION},
                      StatusCase{"UnknownOperation", 8, 0, 0, STATUS_INVALID_OPERATION},
                      StatusCase{"NegativeOperation", -5, 0, 0, STATUS_INVALID_OPERATION},
                      StatusCase{"LockOnInsert", OP_INSERT + OP_LOCK, 0, 0, STATUS_INVALID_OPERATION},
                      StatusCase{"LockOnClose", OP_CLOSE + OP_LOCK, 0, 0, STATUS_INVALID_OPERATION},
                      StatusCase{"KeyNumberOutOfRange", OP_GET_FIRST, 3, 4, STATUS_INVALID_KEY_NUMBER},
                      StatusCase{"NegativeKeyNumber", OP_GET_FIRST, -1, 1, STATUS_INVALID_KEY_NUMBER},
                      StatusCase{"HandleOfAnotherKey", OP_GET_EQUAL, 0, 2, STATUS_INVALID_KEY_NUMBER},
                      StatusCase{"InsertWithWrongHandle", OP_INSERT, 1, 77, STATUS_INVALID_KEY_NUMBER}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST_F(TableTest, EndOfFileAndEmptyTable) {
  TestRecord record;
  int32_t key;
  EXPECT_EQ(main_.op(OP_GET_FIRST, &record, sizeof record, &key, 0), STATUS_END_OF_FILE);
  EXPECT_EQ(main_.op(OP_GET_LAST, &record, sizeof record, &key, 0), STATUS_END_OF_FILE);
  insert(testRecord(1, 1));
  // The insert made the only record current, so there is nothing on either side of it.
  const uint32_t only = main_.position();
  EXPECT_EQ(main_.op(OP_GET_NEXT, &record, sizeof record, &key, 0), STATUS_END_OF_FILE);
  EXPECT_EQ(main_.op(OP_GET_PREVIOUS, &record, sizeof record, &key, 0), STATUS_END_OF_FILE);
  EXPECT_EQ(main_.position(), only) << "an end of file leaves the currency";
}

TEST_F(TableTest, UniqueKeyRefusesASecondRecordWith5) {
  insert(testRecord(1, 1));
  const uint32_t second = insert(testRecord(2, 2));
  // Group 3 is new but serial 1 is taken, so the unique key alone can refuse the insert. The
  // currency stays on the second record.
  TestRecord clash = testRecord(3, 1);
  EXPECT_EQ(main_.op(OP_INSERT, &clash, sizeof clash), STATUS_DUPLICATE_KEY);
  EXPECT_EQ(main_.position(), second);
  TestRecord record;
  int32_t key = 2;
  ASSERT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, &key, 0), STATUS_SUCCESS);
  // The same clash through an update: serial 2 would become 1, and the stored record must keep its
  // 2.
  record.serial = 1;
  EXPECT_EQ(main_.op(OP_UPDATE, &record, sizeof record), STATUS_DUPLICATE_KEY);
  EXPECT_EQ(stored(second).serial, 2);
  // Duplicates are fine on a key that allows them.
  TestRecord sameGroup = testRecord(2, 3);
  EXPECT_EQ(main_.op(OP_INSERT, &sameGroup, sizeof sameGroup), STATUS_SUCCESS);
}

TEST_F(TableTest, PositionBlockThatNoOpenFilledGives3) {
  Handle never;
  TestRecord record;
  int32_t key = 0;
  EXPECT_EQ(never.op(OP_GET_FIRST, &record, sizeof record, &key, 0), STATUS_FILE_NOT_OPEN);
  EXPECT_EQ(never.close(), STATUS_FILE_NOT_OPEN);
  // With a null block the call has to answer before it uses the length, which is null here too.
  EXPECT_EQ(hostRecordOp(OP_GET_FIRST, nullptr, &record, nullptr, &key, 0, 1), STATUS_FILE_NOT_OPEN);

  Handle closed;
  ASSERT_EQ(closed.open(path_), STATUS_SUCCESS);
  // The copy keeps the bytes the block had while it was open, so a mark that close leaves in the
  // original block would not be enough to refuse it.
  Handle copy = closed;  // a stale copy of the block after the close
  ASSERT_EQ(closed.close(), STATUS_SUCCESS);
  EXPECT_EQ(closed.op(OP_GET_FIRST, &record, sizeof record, &key, 0), STATUS_FILE_NOT_OPEN);
  EXPECT_EQ(copy.op(OP_GET_FIRST, &record, sizeof record, &key, 0), STATUS_FILE_NOT_OPEN);
}

TEST_F(TableTest, HandlesSeeEachOthersWrites) {
  Handle other;
  ASSERT_EQ(other.open(path_), STATUS_SUCCESS);
  // Inserted through the other handle while main_ is already open, so main_ must see the write
  // without being opened again.
  insert(testRecord(4, 4), &other);
  TestRecord record;
  int32_t key = 4;
  EXPECT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, &key, 0), STATUS_SUCCESS);
  other.close();
}

// Tasks run on threads of the host: each thread its own handles, all at once.
TEST_F(TableTest, HandlesWorkFromSeveralThreads) {
  constexpr int kThreads = 6;
  constexpr int kRecordsEach = 40;
  std::vector<std::thread> threads;
  // Each thread touches only its own element and the vector is never resized, so no lock is
  // needed; the joins come before the counts are read. Failures are counted because an ASSERT in a
  // thread would only leave the lambda, not the test.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      Handle handle;
      if (handle.open(path_) != STATUS_SUCCESS) {
        ++failures[t];
        return;
      }
      for (int i = 0; i < kRecordsEach; ++i) {
        // Each thread has its own group and its own range of serials, for instance 5000 to 5039
        // for thread 5. The unique serial key never clashes, and the values fit in 16 bits.
        TestRecord record = testRecord(t, static_cast<uint16_t>(t * 1000 + i));
        int32_t status;
        // A busy table is expected with six writers, and a refused insert stored nothing, so the
        // same record is simply tried again, without limit. Any other status ends the loop and
        // counts as a failure unless it is success.
        while ((status = handle.op(OP_INSERT, &record, sizeof record)) == STATUS_FILE_IN_USE) {
        }
        if (status != STATUS_SUCCESS) ++failures[t];
      }
      int32_t key = t;
      TestRecord record;
      int seen = 0;
      // Reads the thread's own group from its first duplicate on. The loop ends at a record of the
      // next group or at the end of the file, depending on how far the other threads are.
      for (int32_t status = handle.op(OP_GET_EQUAL, &record, sizeof record, &key, 0);
           status == STATUS_SUCCESS && record.group == t;
           status = handle.op(OP_GET_NEXT, &record, sizeof record, &key, 0)) {
        ++seen;
      }
      if (seen != kRecordsEach) ++failures[t];
      handle.close();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(walk(main_, OP_GET_FIRST, OP_GET_NEXT).size(), size_t{kThreads * kRecordsEach});
}

}  // namespace
}  // namespace recman_test
