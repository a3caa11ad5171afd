// Single-record locks between handles (in this process and in a child process), lost-update
// protection and a table busy with another connection's write. Run on either store (backend.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "backend.h"
#include "recman/record_lock.h"
#include "recman/record_manager.h"
#include "recman/table_definition.h"
#include "table_fixture.h"

namespace recman_test {
namespace {

// Three records of group 1, serials 1..3; main_ and other_ are two handles on the table.
class LockTest : public TableTest {
 public:
  const std::string& tablePath() const { return path_; }
  uint32_t positionOf(uint16_t serial) const { return positions_[serial]; }
  // Reads the record with that serial (key 1), with or without the lock.
  int32_t readSerial(Handle& handle, uint16_t serial, bool lock, TestRecord* record = nullptr) {
    TestRecord scratch;
    return handle.op(OP_GET_EQUAL + (lock ? OP_LOCK : 0), record ? record : &scratch, sizeof scratch, &serial, 1);
  }

 protected:
  void SetUp() override {
    TableTest::SetUp();
    for (uint16_t serial = 1; serial <= 3; ++serial) positions_[serial] = insert(testRecord(1, serial, "orig"));
    ASSERT_EQ(other_.open(path_), STATUS_SUCCESS);
  }
  void TearDown() override {
    other_.close();
    TableTest::TearDown();
  }
  // True when a fresh lock can take the record: no handle holds it.
  bool lockFree(uint32_t position) { return recordLockFree(path_, position); }

  Handle other_;
  uint32_t positions_[4] = {};
};

TEST_F(LockTest, RecordLockedByAnotherHandleIsRefusedWith84AndNothingWritten) {
  ASSERT_EQ(readSerial(main_, 2, true), STATUS_SUCCESS);
  ASSERT_EQ(readSerial(other_, 1, false), STATUS_SUCCESS);

  uint8_t data[kTestRecordLength];
  std::memset(data, 0xCD, sizeof data);
  uint16_t key = 2;
  uint16_t length = sizeof data;
  EXPECT_EQ(hostRecordOp(OP_GET_EQUAL + OP_LOCK, other_.block, data, &length, &key, 1, other_.keys[1]),
            STATUS_RECORD_IN_USE);
  for (uint8_t byte : data) ASSERT_EQ(byte, 0xCD);
  EXPECT_EQ(key, 2);
  EXPECT_EQ(length, sizeof data);
  // The refused read still moved the currency: get next continues after the locked record.
  EXPECT_EQ(other_.position(), positions_[2]);
  TestRecord record;
  ASSERT_EQ(other_.op(OP_GET_NEXT, &record, sizeof record, &key, 1), STATUS_SUCCESS);
  EXPECT_EQ(record.serial, 3);

  // Get direct with lock is refused the same way; reads without a lock never are.
  std::memcpy(&record, &positions_[2], 4);
  EXPECT_EQ(other_.op(OP_GET_DIRECT + OP_LOCK, &record, sizeof record, &key, 1), STATUS_RECORD_IN_USE);
  ASSERT_EQ(readSerial(other_, 2, false, &record), STATUS_SUCCESS);
  std::memcpy(record.name, "other", 6);
  EXPECT_EQ(other_.op(OP_UPDATE, &record, sizeof record), STATUS_RECORD_IN_USE);
  EXPECT_EQ(other_.op(OP_DELETE, &record, sizeof record), STATUS_RECORD_IN_USE);
  EXPECT_STREQ(stored(positions_[2]).name, "orig");
}

struct ReleaseCase {
  const char* name;
  std::function<void(LockTest&, Handle&)> action;  // on main_, which holds serial 2 locked
  bool writes = false;  // a write of serial 2: in batched durability held until the batch commits
};

void PrintTo(const ReleaseCase& c, std::ostream* out) { *out << c.name; }

class LockReleaseTest : public LockTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(LockReleaseTest, LockOnSerial2IsReleased) {
  ASSERT_EQ(readSerial(main_, 2, true), STATUS_SUCCESS);
  ASSERT_FALSE(lockFree(positions_[2]));
  GetParam().action(*this, main_);
  if (batchedRun() && GetParam().writes) {
    EXPECT_FALSE(lockFree(positions_[2])) << "another task would read the record as it was";
    ASSERT_EQ(recman::commitPendingWrites(), STATUS_SUCCESS);
  }
  EXPECT_TRUE(lockFree(positions_[2]));
}

INSTANTIATE_TEST_SUITE_P(
    Releases, LockReleaseTest,
    ::testing::Values(
        ReleaseCase{"Update",
                    [](LockTest&, Handle& h) {
                      TestRecord record;
                      uint16_t key = 2;
                      ASSERT_EQ(h.op(OP_GET_EQUAL, &record, sizeof record, &key, 1), STATUS_SUCCESS);
                      ASSERT_EQ(h.op(OP_UPDATE, &record, sizeof record), STATUS_SUCCESS);
                    },
                    true},
        ReleaseCase{"Delete",
                    [](LockTest&, Handle& h) {
                      TestRecord record;
                      ASSERT_EQ(h.op(OP_DELETE, &record, sizeof record), STATUS_SUCCESS);
                    },
                    true},
        ReleaseCase{"LockedReadOfAnotherRecord",
                    [](LockTest&, Handle& h) {
                      TestRecord record;
                      uint16_t key = 3;
                      ASSERT_EQ(h.op(OP_GET_EQUAL + OP_LOCK, &record, sizeof record, &key, 1), STATUS_SUCCESS);
                    }},
        ReleaseCase{"LockedReadThatFindsNothing",
                    [](LockTest&, Handle& h) {
                      TestRecord record;
                      uint16_t key = 9;
                      ASSERT_EQ(h.op(OP_GET_EQUAL + OP_LOCK, &record, sizeof record, &key, 1),
                                STATUS_KEY_NOT_FOUND);
                    }},
        // Refused for its arguments, a locked read still means the caller has moved on.
        ReleaseCase{"LockedReadWithAShortBuffer",
                    [](LockTest&, Handle& h) {
                      TestRecord record;
                      uint16_t key = 3;
                      ASSERT_EQ(h.op(OP_GET_EQUAL + OP_LOCK, &record, sizeof record - 1, &key, 1),
                                STATUS_BUFFER_TOO_SHORT);
                    }},
        ReleaseCase{"LockedReadWithoutAKeyBuffer",
                    [](LockTest&, Handle& h) {
                      TestRecord record;
                      ASSERT_EQ(h.op(OP_GET_EQUAL + OP_LOCK, &record, sizeof record, nullptr, 1),
                                STATUS_BUFFER_TOO_SHORT);
                    }},
        ReleaseCase{"LockedReadOfAKeyTheTableLacks",
                    [](LockTest&, Handle& h) {
                      TestRecord record;
                      ASSERT_EQ(h.op(OP_GET_FIRST + OP_LOCK, &record, sizeof record, nullptr, 7),
                                STATUS_INVALID_KEY_NUMBER);
                    }},
        ReleaseCase{"LockedReadWithAnotherKeysHandle",
                    [](LockTest&, Handle& h) {
                      TestRecord record;
                      uint16_t length = sizeof record;
                      ASSERT_EQ(hostRecordOp(OP_GET_FIRST + OP_LOCK, h.block, &record, &length, nullptr, 1,
                                             h.keys[0]),
                                STATUS_INVALID_KEY_NUMBER);
                    }},
        // Written, locked again and left by a locked read by position: the lock goes with the
        // batch, as after the write alone.
        ReleaseCase{"UpdateThenLockedDirectReadOfAnotherRecord",
                    [](LockTest& t, Handle& h) {
                      TestRecord record;
                      uint16_t key = 2;
                      ASSERT_EQ(h.op(OP_GET_EQUAL, &record, sizeof record, &key, 1), STATUS_SUCCESS);
                      ASSERT_EQ(h.op(OP_UPDATE, &record, sizeof record), STATUS_SUCCESS);
                      ASSERT_EQ(t.readSerial(h, 2, true), STATUS_SUCCESS);
                      const uint32_t position = t.positionOf(3);
                      std::memcpy(&record, &position, sizeof position);
                      ASSERT_EQ(h.op(OP_GET_DIRECT + OP_LOCK, &record, sizeof record, &key, 1), STATUS_SUCCESS);
                    },
                    true},
        // Deleted, then asked for by position with a lock: nothing there, and the lock still goes
        // with the batch.
        ReleaseCase{"DeleteThenLockedDirectReadOfIt",
                    [](LockTest& t, Handle& h) {
                      TestRecord record;
                      uint16_t key = 2;
                      ASSERT_EQ(h.op(OP_DELETE, &record, sizeof record), STATUS_SUCCESS);
                      const uint32_t position = t.positionOf(2);
                      std::memcpy(&record, &position, sizeof position);
                      ASSERT_EQ(h.op(OP_GET_DIRECT + OP_LOCK, &record, sizeof record, &key, 1),
                                STATUS_NO_RECORD_AT_POSITION);
                    },
                    true},
        ReleaseCase{"Unlock", [](LockTest&, Handle& h) { ASSERT_EQ(h.op(OP_UNLOCK, nullptr, 0), STATUS_SUCCESS); }},
        ReleaseCase{"Close",
                    [](LockTest& t, Handle& h) {
                      ASSERT_EQ(h.close(), STATUS_SUCCESS);
                      ASSERT_EQ(h.open(t.tablePath()), STATUS_SUCCESS);  // for TearDown
                    }}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

// A link planted as a table's lock file (by whoever can write the data directory) is refused,
// not followed: a run as root would otherwise create, or lock, a file of the link's choosing.
TEST_F(LockTest, ALinkInPlaceOfTheLockFileIsRefusedNotFollowed) {
  const std::string table = dir_.file("OTHER.DBF");
  const std::string target = dir_.file("chosen-by-the-link");
  ASSERT_EQ(symlink(target.c_str(), recman::lockFilePath(table).c_str()), 0);
  recman::RecordLockFile lockFile;
  EXPECT_NE(lockFile.open(table), STATUS_SUCCESS);
  EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was created";
}

TEST_F(LockTest, LockStaysWhileTheHolderReadsAndWritesOtherRecords) {
  ASSERT_EQ(readSerial(main_, 2, true), STATUS_SUCCESS);
  ASSERT_EQ(readSerial(main_, 2, true), STATUS_SUCCESS) << "locking its own record again";
  // A read without lock and an update of another record leave the lock where it is.
  TestRecord record;
  ASSERT_EQ(readSerial(main_, 3, false, &record), STATUS_SUCCESS);
  ASSERT_EQ(main_.op(OP_UPDATE, &record, sizeof record), STATUS_SUCCESS);
  EXPECT_EQ(readSerial(other_, 2, true), STATUS_RECORD_IN_USE);
  // An update that fails (duplicate serial) leaves the record locked for the next try.
  ASSERT_EQ(readSerial(main_, 2, true, &record), STATUS_SUCCESS);
  record.serial = 1;
  ASSERT_EQ(main_.op(OP_UPDATE, &record, sizeof record), STATUS_DUPLICATE_KEY);
  EXPECT_EQ(readSerial(other_, 2, true), STATUS_RECORD_IN_USE);
  // Two handles lock two different records.
  EXPECT_EQ(readSerial(other_, 1, true), STATUS_SUCCESS);
}

// The records a handle wrote are let go of together when the writes commit (at once in full
// durability, with the batch in batched): none that another handle holds, and not the one the
// handle's last locked read holds, even when they lie between the written ones.
TEST_F(LockTest, TheWritesLetGoOfTheirRecordsOnly) {
  uint32_t position[6] = {0, positions_[1], positions_[2], positions_[3], 0, 0};
  position[4] = insert(testRecord(1, 4, "orig"));
  position[5] = insert(testRecord(1, 5, "orig"));
  TestRecord record;
  ASSERT_EQ(readSerial(other_, 2, true), STATUS_SUCCESS);
  for (uint16_t serial : {1, 5}) {
    ASSERT_EQ(readSerial(main_, serial, true, &record), STATUS_SUCCESS);
    ASSERT_EQ(main_.op(OP_UPDATE, &record, sizeof record), STATUS_SUCCESS);
  }
  ASSERT_EQ(readSerial(main_, 4, true), STATUS_SUCCESS);
  ASSERT_EQ(recman::commitPendingWrites(), STATUS_SUCCESS);
  EXPECT_TRUE(lockFree(position[1]));
  EXPECT_FALSE(lockFree(position[2])) << "held by the other handle";
  EXPECT_TRUE(lockFree(position[3]));
  EXPECT_FALSE(lockFree(position[4])) << "held by the last locked read";
  EXPECT_EQ(readSerial(other_, 4, true), STATUS_RECORD_IN_USE);
  EXPECT_TRUE(lockFree(position[5]));
}

TEST_F(LockTest, UpdateOfARecordChangedSinceItWasReadGives80) {
  TestRecord mine, theirs;
  ASSERT_EQ(readSerial(main_, 2, false, &mine), STATUS_SUCCESS);
  ASSERT_EQ(readSerial(other_, 2, false, &theirs), STATUS_SUCCESS);
  std::memcpy(theirs.name, "theirs", 6);
  ASSERT_EQ(other_.op(OP_UPDATE, &theirs, sizeof theirs), STATUS_SUCCESS);
  std::memcpy(mine.name, "mine", 5);
  EXPECT_EQ(main_.op(OP_UPDATE, &mine, sizeof mine), STATUS_RECORD_CHANGED);
  EXPECT_EQ(main_.op(OP_DELETE, &mine, sizeof mine), STATUS_RECORD_CHANGED);
  EXPECT_EQ(std::string(stored(positions_[2]).name, 6), "theirs");
  // Read again, the change goes through.
  ASSERT_EQ(readSerial(main_, 2, true, &mine), STATUS_SUCCESS);
  std::memcpy(mine.name, "mine", 5);
  EXPECT_EQ(main_.op(OP_UPDATE, &mine, sizeof mine), STATUS_SUCCESS);
  EXPECT_STREQ(stored(positions_[2]).name, "mine");

  // A record another handle deleted counts as changed.
  ASSERT_EQ(readSerial(main_, 3, false, &mine), STATUS_SUCCESS);
  ASSERT_EQ(readSerial(other_, 3, false, &theirs), STATUS_SUCCESS);
  ASSERT_EQ(other_.op(OP_DELETE, &theirs, sizeof theirs), STATUS_SUCCESS);
  EXPECT_EQ(main_.op(OP_UPDATE, &mine, sizeof mine), STATUS_RECORD_CHANGED);
}

// Runs `child` in a forked process, which reports one status byte at a time through a pipe; the
// child stays alive until the parent kills it.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<void(int reportFd)>& child) {
    int fds[2];
    if (pipe(fds) != 0) return;
    // Nothing for the batch timer to commit while the fork copies the process: a child of a thread
    // inside SQLite would find SQLite's own mutexes held.
    recman::commitAllPendingWrites();
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      child(fds[1]);
      for (;;) pause();
    }
    close(fds[1]);
    readFd_ = fds[0];
  }
  ~ChildProcess() {
    kill();
    if (readFd_ >= 0) close(readFd_);
  }
  int next() {
    uint8_t status;
    return read(readFd_, &status, 1) == 1 ? status : -1;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int readFd_ = -1;
};

void report(int fd, int32_t status) {
  const uint8_t byte = static_cast<uint8_t>(status);
  if (write(fd, &byte, 1) != 1) _exit(1);
}

TEST_F(LockTest, LockHeldByAnotherProcessIsRefusedAndDiesWithIt) {
  const std::string path = path_;
  ChildProcess child([path](int out) {
    Handle handle;
    report(out, handle.open(path));
    TestRecord record;
    uint16_t key = 2;
    report(out, handle.op(OP_GET_EQUAL + OP_LOCK, &record, sizeof record, &key, 1));
  });
  ASSERT_EQ(child.next(), STATUS_SUCCESS);
  ASSERT_EQ(child.next(), STATUS_SUCCESS);

  EXPECT_EQ(readSerial(other_, 2, true), STATUS_RECORD_IN_USE);
  TestRecord record;
  ASSERT_EQ(readSerial(main_, 2, false, &record), STATUS_SUCCESS);
  EXPECT_EQ(main_.op(OP_UPDATE, &record, sizeof record), STATUS_RECORD_IN_USE);
  EXPECT_EQ(main_.op(OP_DELETE, &record, sizeof record), STATUS_RECORD_IN_USE);

  child.kill();  // SIGKILL: no close, no clean-up in the child
  // The kernel drops a file lock with the process; a database server ends the session a moment
  // after its client's connection closed.
  EXPECT_TRUE(eventually([&] { return readSerial(other_, 2, true) != STATUS_RECORD_IN_USE; }));
  EXPECT_EQ(readSerial(other_, 2, true), STATUS_SUCCESS);
  EXPECT_EQ(main_.op(OP_UPDATE, &record, sizeof record), STATUS_RECORD_IN_USE) << "now other_ holds it";
}

// A fork while another thread of the process looks up its handle in the record manager's
// registry (every operation does; so does the batch timer): the child must still open tables of
// its own rather than wait for ever on a registry mutex nobody will unlock. (A thread inside
// SQLite itself at the fork is another matter: SQLite does not survive that in a child, so the
// thread here asks only for its position.)
TEST_F(LockTest, AChildForkedWhileAnotherThreadLooksUpAHandleOpensItsOwn) {
  if (usingDatabase()) GTEST_SKIP() << "the registry of handles is the table files' own";
  ASSERT_EQ(recman::commitPendingWrites(), STATUS_SUCCESS);
  TestRecord record;
  ASSERT_EQ(readSerial(other_, 1, false, &record), STATUS_SUCCESS);
  std::atomic<bool> done{false};
  std::thread looker([&] {
    while (!done) other_.position();
  });
  const std::string path = path_;
  int stuck = 0, failed = 0;
  for (int i = 0; i < 200; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(2);  // a child that waits for ever ends by SIGALRM
      Handle handle;
      _exit(handle.open(path) == STATUS_SUCCESS ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status))
      ++stuck;
    else if (WEXITSTATUS(status) != 0)
      ++failed;
  }
  done = true;
  looker.join();
  EXPECT_EQ(stuck, 0) << "children that waited for ever";
  EXPECT_EQ(failed, 0) << "children whose open failed";
}

TEST_F(LockTest, LockHeldHereIsRefusedToAnotherProcess) {
  ASSERT_EQ(readSerial(main_, 3, true), STATUS_SUCCESS);
  const std::string path = path_;
  ChildProcess child([path](int out) {
    Handle handle;
    report(out, handle.open(path));
    TestRecord record;
    uint16_t key = 3;
    report(out, handle.op(OP_GET_EQUAL + OP_LOCK, &record, sizeof record, &key, 1));
    report(out, handle.op(OP_GET_EQUAL, &record, sizeof record, &key, 1));
    report(out, handle.op(OP_UPDATE, &record, sizeof record));
    key = 1;
    report(out, handle.op(OP_GET_EQUAL + OP_LOCK, &record, sizeof record, &key, 1));
  });
  EXPECT_EQ(child.next(), STATUS_SUCCESS);
  EXPECT_EQ(child.next(), STATUS_RECORD_IN_USE);
  EXPECT_EQ(child.next(), STATUS_SUCCESS);
  EXPECT_EQ(child.next(), STATUS_RECORD_IN_USE);
  EXPECT_EQ(child.next(), STATUS_SUCCESS) << "another record is free";
}

// A table opened through a symbolic link shares the record locks of the file's own name: a record
// locked by a process that opened the link is refused here, both ways.
TEST_F(LockTest, NameThroughASymbolicLinkSharesTheRecordLocksAcrossProcesses) {
  const std::string name = dir_.file("OTHER.DBF");
  ASSERT_EQ(symlink(path_.c_str(), name.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(readSerial(main_, 1, true), STATUS_SUCCESS);
  ChildProcess child([name](int out) {
    Handle handle;
    report(out, handle.open(name));
    TestRecord record;
    uint16_t key = 1;
    report(out, handle.op(OP_GET_EQUAL + OP_LOCK, &record, sizeof record, &key, 1));
    key = 2;
    report(out, handle.op(OP_GET_EQUAL + OP_LOCK, &record, sizeof record, &key, 1));
  });
  ASSERT_EQ(child.next(), STATUS_SUCCESS);
  EXPECT_EQ(child.next(), STATUS_RECORD_IN_USE) << "serial 1 is locked here under the file's own name";
  ASSERT_EQ(child.next(), STATUS_SUCCESS);
  EXPECT_EQ(readSerial(other_, 2, true), STATUS_RECORD_IN_USE);
  TestRecord record;
  ASSERT_EQ(readSerial(other_, 2, false, &record), STATUS_SUCCESS);
  EXPECT_EQ(other_.op(OP_UPDATE, &record, sizeof record), STATUS_RECORD_IN_USE);
  child.kill();
  EXPECT_EQ(readSerial(other_, 2, true), STATUS_SUCCESS);
}

// A second name made by a hard link would get a lock file and a write-ahead log of its own; such a
// file is refused under every name, with the reason for tools.
TEST_F(LockTest, FileWithAHardLinkIsRefusedUnderEveryName) {
  const std::string name = dir_.file("OTHER.DBF");
  ASSERT_EQ(link(path_.c_str(), name.c_str()), 0) << std::strerror(errno);
  for (const std::string& opened : {name, path_}) {
    Handle handle;
    EXPECT_EQ(handle.open(opened), STATUS_NOT_A_TABLE) << opened;
    std::string reason;
    EXPECT_EQ(recman::checkTableFile(opened, &reason), STATUS_NOT_A_TABLE);
    EXPECT_NE(reason.find("2 names (hard links)"), std::string::npos) << reason;
  }
  ASSERT_EQ(unlink(name.c_str()), 0);
  Handle handle;
  EXPECT_EQ(handle.open(path_), STATUS_SUCCESS) << "one name again";
  EXPECT_EQ(handle.close(), STATUS_SUCCESS);
}

// Another connection in the middle of a write transaction: writes give 85 after the short busy
// wait instead of hanging, reads go on, and nothing changes.
TEST_F(LockTest, WritesGive85WhileAnotherConnectionHoldsAWriteTransaction) {
  auto writer = std::make_unique<WriteTransaction>(path_);
  ASSERT_TRUE(writer->started());

  TestRecord fresh = testRecord(5, 50);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(main_.op(OP_INSERT, &fresh, sizeof fresh), STATUS_FILE_IN_USE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  TestRecord record;
  ASSERT_EQ(readSerial(main_, 2, false, &record), STATUS_SUCCESS);
  std::memcpy(record.name, "busy", 5);
  EXPECT_EQ(main_.op(OP_UPDATE, &record, sizeof record), STATUS_FILE_IN_USE);
  EXPECT_EQ(main_.op(OP_DELETE, &record, sizeof record), STATUS_FILE_IN_USE);
  EXPECT_EQ(readSerial(other_, 2, true), STATUS_SUCCESS) << "reads are not blocked";
  Handle late;
  EXPECT_EQ(late.open(path_), STATUS_SUCCESS) << "nor is an open";
  EXPECT_EQ(late.close(), STATUS_SUCCESS);

  writer.reset();  // rolls back
  EXPECT_STREQ(stored(positions_[2]).name, "orig");
  EXPECT_EQ(main_.op(OP_INSERT, &fresh, sizeof fresh), STATUS_SUCCESS);
}

}  // namespace
}  // namespace recman_test
