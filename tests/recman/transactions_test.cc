// Transactions on one handle: the writes between begin and end take effect together, an abort,
// a close or a killed process leaves none of them, and other handles meanwhile see the table as
// it was and cannot write to it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "recman/record_manager.h"
#include "table_fixture.h"

namespace recman_test {
namespace {

class TransactionTest : public TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    first_ = insert(testRecord(1, 1, "orig"));
    ASSERT_EQ(other_.open(path_), STATUS_SUCCESS);
  }
  void TearDown() override {
    other_.close();
    TableTest::TearDown();
  }
  int32_t control(Handle& handle, int32_t op) { return handle.op(op, nullptr, 0); }
  // Serials of group 1 as a handle sees them, in key order.
  std::vector<uint16_t> serials(Handle& handle) {
    std::vector<uint16_t> found;
    TestRecord record;
    int32_t group = 1;
    int32_t status = handle.op(OP_GET_EQUAL, &record, sizeof record, &group, 0);
    while (status == STATUS_SUCCESS && record.group == 1) {
      found.push_back(record.serial);
      status = handle.op(OP_GET_NEXT, &record, sizeof record, &group, 0);
    }
    return found;
  }
  // Adds serials 2 and 3 and renames the first record inside a transaction left open.
  void writeInTransaction(Handle& handle) {
    ASSERT_EQ(control(handle, OP_BEGIN_TRANSACTION), STATUS_SUCCESS);
    insert(testRecord(1, 2, "new"), &handle);
    insert(testRecord(1, 3, "new"), &handle);
    TestRecord record;
    std::memcpy(&record, &first_, sizeof first_);
    int32_t scratch = 0;
    ASSERT_EQ(handle.op(OP_GET_DIRECT + OP_LOCK, &record, sizeof record, &scratch, 0),
              STATUS_SUCCESS);
    std::memcpy(record.name, "done", 5);
    ASSERT_EQ(handle.op(OP_UPDATE, &record, sizeof record, &scratch, 0), STATUS_SUCCESS);
  }

  Handle other_;
  uint32_t first_ = 0;
};

TEST_F(TransactionTest, EndCommitsEveryWriteTogether) {
  writeInTransaction(main_);
  EXPECT_EQ(serials(other_), (std::vector<uint16_t>{1}));
  EXPECT_EQ(std::string(stored(first_).name), "orig");
  EXPECT_EQ(serials(main_), (std::vector<uint16_t>{1, 2, 3}));

  ASSERT_EQ(control(main_, OP_END_TRANSACTION), STATUS_SUCCESS);
  EXPECT_EQ(serials(other_), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(std::string(stored(first_).name), "done");
}

TEST_F(TransactionTest, AbortAndCloseLeaveNothing) {
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "close" : "abort");
    writeInTransaction(main_);
    if (byClose) {
      ASSERT_EQ(main_.close(), STATUS_SUCCESS);
      ASSERT_EQ(main_.open(path_), STATUS_SUCCESS);
    } else {
      ASSERT_EQ(control(main_, OP_ABORT_TRANSACTION), STATUS_SUCCESS);
    }
    EXPECT_EQ(serials(other_), (std::vector<uint16_t>{1}));
    EXPECT_EQ(serials(main_), (std::vector<uint16_t>{1}));
    EXPECT_EQ(std::string(stored(first_).name), "orig");
  }
}

TEST_F(TransactionTest, AKilledProcessLeavesNothing) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Nothing for the batch timer to commit while the fork copies the process: a child of a thread
  // inside SQLite would find SQLite's own mutexes held.
  recman::commitAllPendingWrites();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Handle handle;
    if (handle.open(path_) != STATUS_SUCCESS) _exit(2);
    if (handle.op(OP_BEGIN_TRANSACTION, nullptr, 0) != STATUS_SUCCESS) _exit(3);
    TestRecord record = testRecord(1, 2, "new");
    int32_t key = 1;
    if (handle.op(OP_INSERT, &record, sizeof record, &key, 0) != STATUS_SUCCESS) _exit(4);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(5);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(serials(other_), (std::vector<uint16_t>{1}));
  // The table takes writes again once the killed transaction is gone.
  EXPECT_NE(insert(testRecord(1, 4, "after"), &other_), 0u);
}

TEST_F(TransactionTest, OtherHandlesCannotWriteWhileItIsOpen) {
  ASSERT_EQ(control(main_, OP_BEGIN_TRANSACTION), STATUS_SUCCESS);
  TestRecord record = testRecord(1, 5, "other");
  int32_t key = 1;
  EXPECT_EQ(other_.op(OP_INSERT, &record, sizeof record, &key, 0), STATUS_FILE_IN_USE);
  EXPECT_EQ(control(other_, OP_BEGIN_TRANSACTION), STATUS_FILE_IN_USE);
  ASSERT_EQ(control(main_, OP_END_TRANSACTION), STATUS_SUCCESS);
  EXPECT_EQ(other_.op(OP_INSERT, &record, sizeof record, &key, 0), STATUS_SUCCESS);
}

TEST_F(TransactionTest, BeginTwiceAndEndWithoutBeginAreRefused) {
  EXPECT_EQ(control(main_, OP_END_TRANSACTION), STATUS_NO_TRANSACTION);
  EXPECT_EQ(control(main_, OP_ABORT_TRANSACTION), STATUS_NO_TRANSACTION);
  ASSERT_EQ(control(main_, OP_BEGIN_TRANSACTION), STATUS_SUCCESS);
  EXPECT_EQ(control(main_, OP_BEGIN_TRANSACTION), STATUS_TRANSACTION_ACTIVE);
  EXPECT_EQ(control(main_, OP_END_TRANSACTION), STATUS_SUCCESS);
  EXPECT_EQ(control(main_, OP_END_TRANSACTION), STATUS_NO_TRANSACTION);
}

// A write refused inside a transaction (a unique key) fails alone: the transaction goes on and
// commits the others.
TEST_F(TransactionTest, ARefusedWriteFailsAloneAndTheRestCommits) {
  ASSERT_EQ(control(main_, OP_BEGIN_TRANSACTION), STATUS_SUCCESS);
  insert(testRecord(1, 2, "new"), &main_);
  TestRecord clash = testRecord(1, 1, "clash");  // serial 1 is taken
  EXPECT_EQ(main_.op(OP_INSERT, &clash, sizeof clash), STATUS_DUPLICATE_KEY);
  insert(testRecord(1, 3, "new"), &main_);
  ASSERT_EQ(control(main_, OP_END_TRANSACTION), STATUS_SUCCESS);
  EXPECT_EQ(serials(other_), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(std::string(stored(first_).name), "orig");
}

}  // namespace
}  // namespace recman_test
