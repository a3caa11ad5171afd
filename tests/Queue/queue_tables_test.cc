// QHEAD.DBF and QREP.DBF through the task's handles: the lock with retry against records and files
// held by other tasks, the current ItemPosition, and setSiteState's whole-record update.
#include "store/queue_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "queue_fixture.h"
#include "task/status.h"
#include "task/task_state.h"

namespace {

constexpr int32_t kSite = 5;

// Fields of the packed records are read by value: gtest binds its arguments to references.
template <typename T>
T field(T value) {
  return value;
}

class QueueTables : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    insertHead(makeHead(kSite, SITE_OUTBOUND_PENDING));
    firstItem = insertItem(makeItem(kSite, ITEM_SAMPLE_REPORT, ITEM_QUEUED, "/tmp/one"));
    secondItem = insertItem(makeItem(kSite, ITEM_TOKEN_FILE, ITEM_READY, "/tmp/two"));
    injector->clear();
  }

  // Another task reads the head or an item with a lock and keeps it.
  void otherTaskLocksHead(int32_t siteNumber) {
    QueueHeadRecord head;
    int32_t key = siteNumber;
    ASSERT_EQ(otherHeads->op(OP_LOCK + OP_GET_EQUAL, &head, sizeof head, &key, 0), 0);
  }
  void otherTaskLocksItem(uint32_t position) {
    QueueItemRecord item;
    std::memcpy(&item, &position, sizeof position);
    int32_t scratch = 0;
    ASSERT_EQ(otherItems->op(OP_LOCK + OP_GET_DIRECT, &item, sizeof item, &scratch, 0), 0);
  }

  uint32_t firstItem = 0;
  uint32_t secondItem = 0;
};

// ---- A record held for a while is taken once it is free, without a report.

TEST_F(QueueTables, LockSiteHeadWaitsForAHeadHeldThreeSeconds) {
  otherTaskLocksHead(kSite);
  uint64_t startMs = clock->nowMilliseconds();
  clock->at(startMs + 3000, [&] { otherHeads->unlock(); });

  ASSERT_TRUE(lockSiteHead(kSite));

  EXPECT_GE(clock->nowMilliseconds() - startMs, 3000u);
  EXPECT_LT(clock->nowMilliseconds() - startMs, 3100u) << "taken within a few 1 ms pauses";
  EXPECT_EQ(clock->pauses(), clock->pauses(1));
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(field(taskState.head.siteNumber), kSite);
  EXPECT_EQ(field(taskState.head.state), SITE_OUTBOUND_PENDING);
  // The task holds the lock now: the other task cannot change the head.
  QueueHeadRecord head;
  ASSERT_TRUE(readHead(kSite, &head));
  EXPECT_EQ(otherHeads->op(OP_UPDATE, &head, sizeof head, &head.siteNumber, 0),
            STATUS_RECORD_IN_USE);
}

TEST_F(QueueTables, LockItemAtWaitsForAnItemHeldThreeSeconds) {
  otherTaskLocksItem(secondItem);
  uint64_t startMs = clock->nowMilliseconds();
  clock->at(startMs + 3000, [&] { otherItems->unlock(); });

  ASSERT_TRUE(lockItemAt(secondItem));

  EXPECT_GE(clock->nowMilliseconds() - startMs, 3000u);
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(taskState.currentItem, secondItem);
  QueueItemRecord stored;
  ASSERT_TRUE(readItem(secondItem, &stored));
  EXPECT_EQ(std::memcmp(&taskState.item, &stored, sizeof stored), 0);
}

// ---- Held through the whole retry: one report with the last status.

struct HeldCase {
  const char *name;
  bool itemTable;  // lockItemAt on QREP.DBF, else lockSiteHead on QHEAD.DBF
  bool wholeFile;  // the file in use (85), else the record locked by another handle (84)
  int32_t status;
  const char *text;
};
void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class LockHeldThroughout : public QueueTables, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(LockHeldThroughout, GivesUpAfterTenSecondsAndFiftyAttemptsWithOneReport) {
  const HeldCase &c = GetParam();
  const char *table = c.itemTable ? "QREP.DBF" : "QHEAD.DBF";
  if (c.wholeFile)
    injector->holdFile(table, [] { return true; });
  else if (c.itemTable)
    otherTaskLocksItem(firstItem);
  else
    otherTaskLocksHead(kSite);
  uint64_t startMs = clock->nowMilliseconds();

  EXPECT_FALSE(c.itemTable ? lockItemAt(firstItem) : lockSiteHead(kSite));

  EXPECT_GE(clock->nowMilliseconds() - startMs, 10000u);
  EXPECT_GE(clock->pauses(1), 50u);
  EXPECT_EQ(clock->pauses(), clock->pauses(1)) << "every pause of the retry is 1 ms";
  auto sent = statuses();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code(), errorCode(kRecordManagerBase, c.status));
  EXPECT_LT(sent[0].code(), 0) << "bit 31 marks the error";
  EXPECT_EQ(sent[0].text(), c.text);
  EXPECT_EQ(sent[0].taskName(), kTaskName);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockHeldThroughout,
    ::testing::Values(HeldCase{"HeadRecord", false, false, 84, "QHEAD.DBF"},
                      HeldCase{"HeadFile", false, true, 85, "QHEAD.DBF"},
                      HeldCase{"ItemRecord", true, false, 84, "QREP.DBF"},
                      HeldCase{"ItemFile", true, true, 85, "QREP.DBF"}),
    [](const auto &info) { return std::string(info.param.name); });

// When pauses last longer than their millisecond, ten seconds pass before fifty attempts: the
// attempts still go on to fifty.
TEST_F(QueueTables, LockRetryMakesFiftyAttemptsEvenWhenTenSecondsPassSooner) {
  injector->holdFile("QHEAD.DBF", [&] {
    clock->advance(1000);
    return true;
  });

  EXPECT_FALSE(lockSiteHead(kSite));

  EXPECT_EQ(injector->operations("QHEAD.DBF", OP_LOCK + OP_GET_EQUAL), 50);
  EXPECT_EQ(clock->pauses(1), 50u);
  ASSERT_EQ(statuses().size(), 1u);
  EXPECT_EQ(statuses()[0].code(), errorCode(kRecordManagerBase, STATUS_FILE_IN_USE));
}

// The position goes into the item buffer once, before the first attempt: a refused attempt
// leaves the buffer as it was, and the retries after it still find the item.
TEST_F(QueueTables, LockItemAtRetriesOnThePositionWrittenOnce) {
  injector->holdRecord("QREP.DBF", secondItem, [&] {
    return clock->nowMilliseconds() < kStartSeconds * 1000ull + 20;
  });

  ASSERT_TRUE(lockItemAt(secondItem));

  EXPECT_GE(injector->operations("QREP.DBF", OP_LOCK + OP_GET_DIRECT), 2);
  EXPECT_EQ(taskState.currentItem, secondItem);
  EXPECT_EQ(field(taskState.item.type), ITEM_TOKEN_FILE);
}

// ---- Failures that are not retried.

struct FailCase {
  const char *name;
  bool itemTable;
  int32_t injected;  // status injected into the lock, or -1: the record manager's own answer
  int32_t reported;  // record manager status in the report, or -1: no report
};
void PrintTo(const FailCase& c, std::ostream* out) { *out << c.name; }

class LockFailsAtOnce : public QueueTables, public ::testing::WithParamInterface<FailCase> {};

TEST_P(LockFailsAtOnce, MakesOneAttemptAndReportsAllButNotFound) {
  const FailCase &c = GetParam();
  const char *table = c.itemTable ? "QREP.DBF" : "QHEAD.DBF";
  int32_t lockOp = OP_LOCK + (c.itemTable ? OP_GET_DIRECT : OP_GET_EQUAL);
  if (c.injected >= 0) injector->failOperation(table, lockOp, c.injected);
  uint32_t before = taskState.currentItem = 12345;

  // Without an injection: a site with no head, a position with no record.
  EXPECT_FALSE(c.itemTable ? lockItemAt(c.injected >= 0 ? firstItem : 999999)
                           : lockSiteHead(c.injected >= 0 ? kSite : 99));

  EXPECT_EQ(injector->operations(table, lockOp), 1);
  EXPECT_EQ(clock->pauses(), 0u);
  EXPECT_EQ(taskState.currentItem, before);
  auto sent = statuses();
  if (c.reported < 0) {
    EXPECT_TRUE(sent.empty());
  } else {
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code(), errorCode(kRecordManagerBase, c.reported));
    EXPECT_EQ(sent[0].text(), table);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockFailsAtOnce,
    ::testing::Values(FailCase{"NoHead", false, -1, -1},
                      FailCase{"NoRecordAtPosition", true, -1, STATUS_NO_RECORD_AT_POSITION},
                      FailCase{"ItemNotFound", true, STATUS_KEY_NOT_FOUND, -1},
                      FailCase{"HeadIoError", false, STATUS_IO_ERROR, STATUS_IO_ERROR},
                      FailCase{"ItemIoError", true, STATUS_IO_ERROR, STATUS_IO_ERROR}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The current ItemPosition.

TEST_F(QueueTables, CurrentItemFollowsLockAndDeleteAndSurvivesAFailedGet) {
  ASSERT_TRUE(lockItemAt(secondItem));
  EXPECT_EQ(taskState.currentItem, secondItem);

  ASSERT_EQ(itemOp(OP_DELETE, &taskState.item, 0), 0);
  EXPECT_EQ(taskState.currentItem, 0u);
  QueueItemRecord gone;
  EXPECT_FALSE(readItem(secondItem, &gone));

  int32_t key = kSite;
  ASSERT_EQ(itemOp(OP_GET_EQUAL, &key, 0), 0);
  EXPECT_EQ(taskState.currentItem, firstItem);

  int32_t siteWithoutItems = 77;
  EXPECT_EQ(itemOp(OP_GET_EQUAL, &siteWithoutItems, 0), STATUS_KEY_NOT_FOUND);
  EXPECT_EQ(taskState.currentItem, firstItem);
}

// ---- Giving a lock back.

// Where the record manager has no unlock (it answers 1), the lock goes with an update of the
// record as stored: another task can then lock it, and what the task changed in its buffer after
// the locked read is not written.
struct UnlockCase {
  const char *name;
  bool unlockRefused;
};
void PrintTo(const UnlockCase &c, std::ostream *out) { *out << c.name; }

class Unlock : public QueueTables, public ::testing::WithParamInterface<UnlockCase> {};

TEST_P(Unlock, LeavesTheRecordAsStoredAndFreeForOthers) {
  if (GetParam().unlockRefused) {
    injector->failOperation("QREP.DBF", OP_UNLOCK, STATUS_INVALID_OPERATION, 1000);
    injector->failOperation("QHEAD.DBF", OP_UNLOCK, STATUS_INVALID_OPERATION, 1000);
  }
  QueueItemRecord before;
  ASSERT_TRUE(readItem(secondItem, &before));
  ASSERT_TRUE(lockItemAt(secondItem));
  taskState.item.state = ITEM_READY;  // changed in the buffer, never written
  unlockItem();
  ASSERT_TRUE(lockSiteHead(kSite));
  QueueHeadRecord headBefore = taskState.head;
  taskState.head.state = SITE_OUTPUT_READY;
  unlockHead();

  QueueItemRecord item;
  uint32_t position = secondItem;
  std::memcpy(&item, &position, sizeof position);
  int32_t scratch = 0;
  EXPECT_EQ(otherItems->op(OP_LOCK + OP_GET_DIRECT, &item, sizeof item, &scratch, 0), 0);
  EXPECT_EQ(std::memcmp(&item, &before, sizeof item), 0);
  QueueHeadRecord head;
  int32_t key = kSite;
  EXPECT_EQ(otherHeads->op(OP_LOCK + OP_GET_EQUAL, &head, sizeof head, &key, 0), 0);
  EXPECT_EQ(std::memcmp(&head, &headBefore, sizeof head), 0);
  EXPECT_TRUE(statuses().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Unlock,
                         ::testing::Values(UnlockCase{"WithUnlock", false},
                                           UnlockCase{"WithoutUnlock", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- setSiteState.

TEST_F(QueueTables, SetSiteStateKeepsWhatOtherTasksWroteMeanwhile) {
  int16_t wanted = SITE_OUTBOUND_PENDING;
  taskState.head.state = wanted;
  ASSERT_EQ(headOp(OP_GET_EQUAL, &taskState.head.state, 1), 0);
  ASSERT_EQ(field(taskState.head.siteNumber), kSite);

  // Another task touches the head after the task read it ...
  QueueHeadRecord other;
  int32_t key = kSite;
  ASSERT_EQ(otherHeads->op(OP_LOCK + OP_GET_EQUAL, &other, sizeof other, &key, 0), 0);
  other.lastActivity = kStartSeconds + 42;
  ASSERT_EQ(otherHeads->op(OP_UPDATE, &other, sizeof other, &other.siteNumber, 0), 0);
  // ... and the task's own buffer was written into, as a translator may do through queueInfo.
  std::memset(taskState.head.queueInfo, 0x55, sizeof taskState.head.queueInfo);

  EXPECT_EQ(setSiteState(SITE_OUTPUT_READY), 1);

  QueueHeadRecord stored;
  ASSERT_TRUE(readHead(kSite, &stored));
  EXPECT_EQ(field(stored.state), SITE_OUTPUT_READY);
  EXPECT_EQ(field(stored.lastActivity), kStartSeconds + 42);
  other.state = SITE_OUTPUT_READY;
  EXPECT_EQ(std::memcmp(&stored, &other, sizeof stored), 0) << "only the state changed";
  EXPECT_TRUE(statuses().empty());
}

TEST_F(QueueTables, SetSiteStateStoresTheLowSixteenBits) {
  taskState.head.siteNumber = kSite;
  EXPECT_EQ(setSiteState(0x10000 + SITE_INBOUND_DONE), 1);
  QueueHeadRecord stored;
  ASSERT_TRUE(readHead(kSite, &stored));
  EXPECT_EQ(field(stored.state), SITE_INBOUND_DONE);
}

TEST_F(QueueTables, SetSiteStateFailsSilentlyWhenTheUpdateFails) {
  taskState.head.siteNumber = kSite;
  injector->failOperation("QHEAD.DBF", OP_UPDATE, STATUS_RECORD_CHANGED);

  EXPECT_EQ(setSiteState(SITE_DONE_NO_OUTPUT), 0);

  QueueHeadRecord stored;
  ASSERT_TRUE(readHead(kSite, &stored));
  EXPECT_EQ(field(stored.state), SITE_OUTBOUND_PENDING);
  EXPECT_TRUE(statuses().empty());
}

TEST_F(QueueTables, SetSiteStateWithoutAHeadChangesNothing) {
  taskState.head.siteNumber = 99;
  EXPECT_EQ(setSiteState(SITE_DONE_NO_OUTPUT), 0);
  EXPECT_EQ(injector->operations("QHEAD.DBF", OP_UPDATE), 0);
  EXPECT_TRUE(statuses().empty());
}

}  // namespace
