// Batched durability: what another connection (another task) sees and when, the commits that the
// window, the batch size, other handles, transactions and close make, and a commit that fails.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "recman/durability.h"
#include "recman/record_manager.h"
#include "table_fixture.h"

namespace recman_test {
namespace {

using namespace std::chrono_literals;

// Records of the table as an independent connection sees them: what is on disk for other tasks.
std::vector<uint16_t> committedSerials(const std::string& path) {
  sqlite3* db = nullptr;
  std::vector<uint16_t> serials;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM records ORDER BY position", -1, &s, nullptr);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      TestRecord record;
      std::memcpy(&record, sqlite3_column_blob(s, 0), sizeof record);
      serials.push_back(record.serial);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return serials;
}

using Serials = std::vector<uint16_t>;

struct Failure {
  std::string file;
  int32_t status = 0;
  void* target = nullptr;
};
std::vector<Failure> failures;
std::atomic<int> failuresReported{0};  // what a test waits on while the timer commits
void recordFailure(void* target, const char* file, int32_t status) {
  failures.push_back({file, status, target});
  failuresReported.fetch_add(1);
}
std::string faultyPath;
bool faultyTable(const char* path) { return faultyPath == path; }

// TEST.DBF and OTHER.DBF in a directory set to batched durability with the given window and size.
class WriteBatchTest : public ::testing::Test {
 public:
  void configure(int windowMs, int writes) {
    std::ofstream(dir_.file("recman.toml"))
        << "durability = \"batched\"\nbatch_window_ms = " << windowMs << "\nbatch_writes = " << writes
        << "\n";
    path_ = dir_.file("TEST.DBF");
    other_ = dir_.file("OTHER.DBF");
    ASSERT_EQ(recman::createTable(path_, testTableDefinition()), STATUS_SUCCESS);
    ASSERT_EQ(recman::createTable(other_, testTableDefinition()), STATUS_SUCCESS);
    ASSERT_EQ(main_.open(path_), STATUS_SUCCESS);
    ASSERT_EQ(second_.open(other_), STATUS_SUCCESS);
    failures.clear();
    failuresReported.store(0);
    recman::setCommitFailureReporter(recordFailure);
  }
  void TearDown() override {
    recman::setCommitFault(nullptr);
    main_.close();
    second_.close();
    recman::setCommitFailureReporter(nullptr);
  }
  int32_t insert(Handle& handle, uint16_t serial, const char* name = "new") {
    TestRecord record = testRecord(1, serial, name);
    return handle.op(OP_INSERT, &record, sizeof record);
  }
  // The first record by key 0 through `handle`, read with `op` (OP_GET_FIRST, or with a lock).
  static int32_t readFirst(Handle& handle, int32_t op = OP_GET_FIRST) {
    TestRecord record;
    int32_t key = 0;
    return handle.op(op, &record, sizeof record, &key, 0);
  }
  // Waits up to two seconds for the on-disk serials to become `expected`.
  bool becomes(const std::string& path, const Serials& expected) {
    for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(1ms)) {
      if (committedSerials(path) == expected) return true;
    }
    return false;
  }

  TempDir dir_;
  std::string path_, other_;
  Handle main_, second_;
};

TEST(Durability, SettingsFileGivesTheModeAndAnythingUnusableGivesFull) {
  struct Case {
    const char* text;  // null: no file
    bool batched;
    int window;
    uint32_t writes;
  } cases[] = {
      {nullptr, false, 20, 64},
      {"durability = \"full\"\n", false, 20, 64},
      {"durability = \"batched\"\n", true, 20, 64},
      {"durability = \"batched\"\nbatch_window_ms = 5\nbatch_writes = 500\n", true, 5, 500},
      {"durability = \"batchd\"\n", false, 20, 64},
      {"durability = \"batched\"\nbatch_window_ms = 0\n", false, 20, 64},
      {"durability = \"batched\"\nbatch_window_ms = 1000\n", false, 20, 64},
      {"durability = \"batched\"\nbatch_writes = -3\n", false, 20, 64},
      {"durability = batched\n", false, 20, 64},
      {"database = \"dbname=lab\"\ndurability = \"batched\"\n", true, 20, 64},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.text) std::ofstream(dir.file("recman.toml")) << c.text;
    const recman::Durability d = recman::durabilityFor(dir.file("QREP.DBF"));
    const std::string label = c.text ? c.text : "(no file)";
    EXPECT_EQ(d.batched, c.batched) << label;
    if (!c.batched) continue;
    EXPECT_EQ(d.window.count(), c.window) << label;
    EXPECT_EQ(d.batchWrites, c.writes) << label;
  }
}

TEST_F(WriteBatchTest, WritesReachOtherTasksWhenTheWindowEndsWithoutAnotherCall) {
  configure(200, 1000);
  ASSERT_EQ(insert(main_, 1), STATUS_SUCCESS);
  ASSERT_EQ(insert(main_, 2), STATUS_SUCCESS);
  EXPECT_EQ(committedSerials(path_), Serials{}) << "not on disk within the window";
  // The handle's own reads see its writes at once.
  TestRecord record;
  uint16_t key = 2;
  EXPECT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, &key, 1), STATUS_SUCCESS);
  EXPECT_TRUE(becomes(path_, Serials{1, 2})) << "the timer commits the batch";
  EXPECT_TRUE(failures.empty());
}

// The timer, with nothing left to commit, looks again only after a second; a batch begun then must
// still be on disk at the end of its own window, not at that look.
TEST_F(WriteBatchTest, ABatchBegunWhileTheTimerIdlesIsCommittedAtItsWindow) {
  configure(50, 1000);
  ASSERT_EQ(insert(main_, 1), STATUS_SUCCESS);
  ASSERT_TRUE(becomes(path_, Serials{1}));
  std::this_thread::sleep_for(100ms);  // past every deadline: the timer waits for its idle look
  ASSERT_EQ(insert(main_, 2), STATUS_SUCCESS);
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(becomes(path_, Serials{1, 2}));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 600ms)
      << "committed at the timer's idle look, not at the batch's window";
  EXPECT_TRUE(failures.empty());
}

TEST_F(WriteBatchTest, TheBatchSizeCommitsWithTheWriteThatFillsIt) {
  configure(200, 3);
  ASSERT_EQ(insert(main_, 1), STATUS_SUCCESS);
  ASSERT_EQ(insert(main_, 2), STATUS_SUCCESS);
  EXPECT_EQ(committedSerials(path_), Serials{});
  ASSERT_EQ(insert(main_, 3), STATUS_SUCCESS);
  EXPECT_EQ(committedSerials(path_), (Serials{1, 2, 3}));
}

// What the thread does next on other handles, and whether the batch is on disk after it.
TEST_F(WriteBatchTest, OtherHandlesCommitTheBatchBeforeWritesAndBeforeAnythingOnTheSameFile) {
  configure(200, 1000);
  struct Case {
    const char* name;
    std::function<void(WriteBatchTest&)> next;
    bool committed;
  } cases[] = {
      {"write to another table file",
       [](WriteBatchTest& t) { ASSERT_EQ(t.insert(t.second_, 7), STATUS_SUCCESS); }, true},
      {"read of another table file",
       [](WriteBatchTest& t) { readFirst(t.second_); },
       false},
      {"read through another handle of the same file",
       [](WriteBatchTest& t) {
         Handle same;
         ASSERT_EQ(same.open(t.path_), STATUS_SUCCESS);
         EXPECT_EQ(readFirst(same), STATUS_SUCCESS) << "it sees the batch's writes";
         same.close();
       },
       true},
      {"begin of a transaction on the handle",
       [](WriteBatchTest& t) {
         ASSERT_EQ(t.main_.op(OP_BEGIN_TRANSACTION, nullptr, 0), STATUS_SUCCESS);
         ASSERT_EQ(t.main_.op(OP_ABORT_TRANSACTION, nullptr, 0), STATUS_SUCCESS);
       },
       true},
      {"close of the handle",
       [](WriteBatchTest& t) {
         ASSERT_EQ(t.main_.close(), STATUS_SUCCESS);
         ASSERT_EQ(t.main_.open(t.path_), STATUS_SUCCESS);
       },
       true},
      {"commitPendingWrites", [](WriteBatchTest&) { ASSERT_EQ(recman::commitPendingWrites(), 0); },
       true},
      // A record lock of another table file released: the task that waited on it goes on to read
      // this table, and must find what was written while the lock was held.
      {"unlock of a record of another table file",
       [](WriteBatchTest& t) {
         ASSERT_EQ(readFirst(t.second_, OP_LOCK + OP_GET_FIRST), STATUS_SUCCESS);
         ASSERT_EQ(t.second_.op(OP_UNLOCK, nullptr, 0), STATUS_SUCCESS);
       },
       true},
      {"close of a handle of another table file holding a record lock",
       [](WriteBatchTest& t) {
         Handle other;
         ASSERT_EQ(other.open(t.other_), STATUS_SUCCESS);
         ASSERT_EQ(readFirst(other, OP_LOCK + OP_GET_FIRST), STATUS_SUCCESS);
         ASSERT_EQ(other.close(), STATUS_SUCCESS);
       },
       true},
  };
  // A record in OTHER.DBF for the cases that lock one.
  ASSERT_EQ(insert(second_, 900), STATUS_SUCCESS);
  uint16_t serial = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(recman::commitPendingWrites(), STATUS_SUCCESS);
    const Serials before = committedSerials(path_);
    ASSERT_EQ(insert(main_, ++serial), STATUS_SUCCESS);
    c.next(*this);
    Serials expected = before;
    if (c.committed) expected.push_back(serial);
    EXPECT_EQ(committedSerials(path_), expected) << c.name;
  }
}

// A write refused before it changed anything (84 here) leaves no batch behind to hold the table's
// write lock from other writers for a window.
TEST_F(WriteBatchTest, ARefusedFirstWriteLeavesNoBatchOpen) {
  configure(200, 1000);
  ASSERT_EQ(insert(main_, 1), STATUS_SUCCESS);
  ASSERT_EQ(recman::commitPendingWrites(), STATUS_SUCCESS);
  Handle holder;
  ASSERT_EQ(holder.open(path_), STATUS_SUCCESS);
  TestRecord record;
  uint16_t key = 1;
  ASSERT_EQ(holder.op(OP_GET_EQUAL + OP_LOCK, &record, sizeof record, &key, 1), STATUS_SUCCESS);
  ASSERT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, &key, 1), STATUS_SUCCESS);
  EXPECT_EQ(main_.op(OP_UPDATE, &record, sizeof record), STATUS_RECORD_IN_USE);

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK)
      << "another writer gets the table at once";
  sqlite3_close(writer);
  holder.close();
}

// A transaction is never part of a batch: its begin commits the batch, its writes wait for its
// end, and the end is on disk at once.
TEST_F(WriteBatchTest, TransactionsStandApartFromTheBatch) {
  configure(200, 1000);
  ASSERT_EQ(insert(main_, 1), STATUS_SUCCESS);
  ASSERT_EQ(main_.op(OP_BEGIN_TRANSACTION, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(committedSerials(path_), Serials{1});
  ASSERT_EQ(insert(main_, 2), STATUS_SUCCESS);
  ASSERT_EQ(insert(main_, 3), STATUS_SUCCESS);
  std::this_thread::sleep_for(250ms);  // past the window: no timer commits a transaction
  EXPECT_EQ(committedSerials(path_), Serials{1});
  ASSERT_EQ(main_.op(OP_END_TRANSACTION, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(committedSerials(path_), (Serials{1, 2, 3}));
  // After the end the handle batches again.
  ASSERT_EQ(insert(main_, 4), STATUS_SUCCESS);
  EXPECT_EQ(committedSerials(path_), (Serials{1, 2, 3}));
  EXPECT_TRUE(becomes(path_, Serials{1, 2, 3, 4}));
}

// A failed commit undoes every write of the batch, inserts, updates and deletes alike, reports
// the table and status, and refuses the write that needed it; later batches work again.
TEST_F(WriteBatchTest, FailedCommitUndoesTheBatchReportsItAndRefusesTheWriteThatNeededIt) {
  configure(200, 1000);
  ASSERT_EQ(insert(main_, 1, "orig"), STATUS_SUCCESS);
  ASSERT_EQ(insert(main_, 2, "orig"), STATUS_SUCCESS);
  ASSERT_EQ(recman::commitPendingWrites(), STATUS_SUCCESS);

  int marker = 0;
  recman::setThreadReportTarget(&marker);
  TestRecord record;
  uint16_t key = 1;
  ASSERT_EQ(main_.op(OP_GET_EQUAL + OP_LOCK, &record, sizeof record, &key, 1), STATUS_SUCCESS);
  std::memcpy(record.name, "upd", 4);
  ASSERT_EQ(main_.op(OP_UPDATE, &record, sizeof record), STATUS_SUCCESS);
  key = 2;
  ASSERT_EQ(main_.op(OP_GET_EQUAL, &record, sizeof record, &key, 1), STATUS_SUCCESS);
  ASSERT_EQ(main_.op(OP_DELETE, &record, sizeof record), STATUS_SUCCESS);
  ASSERT_EQ(insert(main_, 3), STATUS_SUCCESS);

  faultyPath = path_;
  recman::setCommitFault(faultyTable);
  EXPECT_EQ(insert(second_, 9), STATUS_IO_ERROR) << "a write after a lost batch would outlast it";
  recman::setCommitFault(nullptr);
  recman::setThreadReportTarget(nullptr);

  EXPECT_EQ(committedSerials(path_), (Serials{1, 2}));
  EXPECT_EQ(committedSerials(other_), Serials{});
  Handle reader;
  ASSERT_EQ(reader.open(path_), STATUS_SUCCESS);
  key = 1;
  ASSERT_EQ(reader.op(OP_GET_EQUAL, &record, sizeof record, &key, 1), STATUS_SUCCESS);
  EXPECT_STREQ(record.name, "orig");
  reader.close();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].file, "TEST.DBF");
  EXPECT_EQ(failures[0].status, STATUS_IO_ERROR);
  EXPECT_EQ(failures[0].target, &marker);

  // The updated record's lock went with the batch; the table takes new batches.
  TestRecord again;
  Handle other;
  ASSERT_EQ(other.open(path_), STATUS_SUCCESS);
  key = 1;
  EXPECT_EQ(other.op(OP_GET_EQUAL + OP_LOCK, &again, sizeof again, &key, 1), STATUS_SUCCESS);
  other.close();
  ASSERT_EQ(insert(main_, 4), STATUS_SUCCESS);
  ASSERT_EQ(recman::commitPendingWrites(), STATUS_SUCCESS);
  EXPECT_EQ(committedSerials(path_), (Serials{1, 2, 4}));
}

TEST_F(WriteBatchTest, FailedCommitOfTheTimerIsReportedToTheThreadThatWrote) {
  configure(20, 1000);
  int marker = 0;
  recman::setThreadReportTarget(&marker);
  faultyPath = path_;
  recman::setCommitFault(faultyTable);
  ASSERT_EQ(insert(main_, 1), STATUS_SUCCESS);
  recman::setThreadReportTarget(nullptr);
  for (auto until = std::chrono::steady_clock::now() + 2s;
       std::chrono::steady_clock::now() < until && main_.op(OP_GET_POSITION, &marker, 4) == 0;)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  recman::setCommitFault(nullptr);
  EXPECT_EQ(committedSerials(path_), Serials{});
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures[0].target, &marker);
  EXPECT_EQ(failures[0].status, STATUS_IO_ERROR);
}

// The operations that commit the thread's batch answer its failure, whatever they do besides:
// a caller that acknowledges its writes after an unlock or a close (queuectl adding an item under
// a head's lock) must learn that they are gone. The unlock and the close happen all the same.
struct CommitPoint {
  const char* name;
  std::function<int32_t(WriteBatchTest&)> commit;
};

const CommitPoint kCommitPoints[] = {
    {"unlock of a record of another table file",
     [](WriteBatchTest& t) {
       EXPECT_EQ(WriteBatchTest::readFirst(t.second_, OP_LOCK + OP_GET_FIRST), STATUS_SUCCESS);
       return t.second_.op(OP_UNLOCK, nullptr, 0);
     }},
    {"close of a handle of another table file holding a record lock",
     [](WriteBatchTest& t) {
       Handle other;
       EXPECT_EQ(other.open(t.other_), STATUS_SUCCESS);
       EXPECT_EQ(WriteBatchTest::readFirst(other, OP_LOCK + OP_GET_FIRST), STATUS_SUCCESS);
       return other.close();
     }},
    {"close of the handle",
     [](WriteBatchTest& t) {
       const int32_t status = t.main_.close();
       EXPECT_EQ(t.main_.open(t.path_), STATUS_SUCCESS);
       return status;
     }},
    {"commitPendingWrites", [](WriteBatchTest&) { return recman::commitPendingWrites(); }},
    {"write to another table file", [](WriteBatchTest& t) { return t.insert(t.second_, 800); }},
};

TEST_F(WriteBatchTest, EveryOperationThatCommitsTheBatchAnswersItsFailure) {
  configure(200, 1000);
  ASSERT_EQ(insert(second_, 900), STATUS_SUCCESS);  // a record of OTHER.DBF to lock
  ASSERT_EQ(recman::commitPendingWrites(), STATUS_SUCCESS);
  faultyPath = path_;
  uint16_t serial = 0;
  for (const CommitPoint& point : kCommitPoints) {
    ASSERT_EQ(insert(main_, ++serial), STATUS_SUCCESS) << point.name;
    recman::setCommitFault(faultyTable);
    EXPECT_EQ(point.commit(*this), STATUS_IO_ERROR) << point.name;
    recman::setCommitFault(nullptr);
    EXPECT_EQ(recman::commitPendingWrites(), STATUS_SUCCESS) << point.name << ": answered once";
    EXPECT_EQ(committedSerials(path_), Serials{}) << point.name;
    // OTHER.DBF's record is free again: the unlock and the close happened.
    Handle other;
    ASSERT_EQ(other.open(other_), STATUS_SUCCESS);
    EXPECT_EQ(readFirst(other, OP_LOCK + OP_GET_FIRST), STATUS_SUCCESS) << point.name;
    other.close();
  }
  EXPECT_EQ(committedSerials(other_), Serials{900});
}

// The batch timer commits on its own thread; when that commit fails, the writes the task made
// answered 0 long before. Its next commit answers the failure, once.
TEST_F(WriteBatchTest, AFailedCommitOfTheTimerIsAnsweredByTheWritersNextCommit) {
  configure(20, 1000);
  ASSERT_EQ(insert(second_, 900), STATUS_SUCCESS);
  ASSERT_EQ(recman::commitPendingWrites(), STATUS_SUCCESS);
  faultyPath = path_;
  uint16_t serial = 0;
  for (const CommitPoint& point : kCommitPoints) {
    const int before = failuresReported.load();
    recman::setCommitFault(faultyTable);
    ASSERT_EQ(insert(main_, ++serial), STATUS_SUCCESS) << point.name;
    for (auto until = std::chrono::steady_clock::now() + 2s;
         failuresReported.load() == before && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    recman::setCommitFault(nullptr);
    ASSERT_GT(failuresReported.load(), before) << point.name << ": the timer's commit failed";
    EXPECT_EQ(point.commit(*this), STATUS_IO_ERROR) << point.name;
    EXPECT_EQ(recman::commitPendingWrites(), STATUS_SUCCESS) << point.name << ": answered once";
    EXPECT_EQ(committedSerials(path_), Serials{}) << point.name;
  }
}

// A commit that an open of the same file makes: the open succeeds, and the failure waits for the
// thread's next commit rather than being lost.
TEST_F(WriteBatchTest, AFailedCommitBeforeAnOpenIsAnsweredByTheNextCommit) {
  configure(200, 1000);
  ASSERT_EQ(insert(main_, 1), STATUS_SUCCESS);
  faultyPath = path_;
  recman::setCommitFault(faultyTable);
  Handle same;
  EXPECT_EQ(same.open(path_), STATUS_SUCCESS);
  recman::setCommitFault(nullptr);
  EXPECT_EQ(recman::commitPendingWrites(), STATUS_IO_ERROR);
  EXPECT_EQ(recman::commitPendingWrites(), STATUS_SUCCESS);
  EXPECT_EQ(committedSerials(path_), Serials{});
  same.close();
}

}  // namespace
}  // namespace recman_test
