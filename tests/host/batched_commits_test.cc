// Batched durability seen from a task: what the host makes the record manager commit first (a
// send, a pause that waits or ran a message, the task's end) or commits when the task asks
// (hostCommitWrites, before it deletes a file), what it does not (a pause after progress), and
// how a failed commit reaches the task's status log.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "queue_translator.h"
#include "host/environment.h"
#include "host/task_harness.h"
#include "recman/record_manager.h"
#include "recman/standard_tables.h"
#include "tests/support/temp_dir.h"
#include "vantor.h"

// The optional service of host_extras.h; the queue task finds it by name.
extern "C" int32_t hostCommitWrites(void);

namespace {

class QuietEnvironment : public host::Environment {
 public:
  uint32_t nowSeconds() override { return 1800000000u; }
  void pauseFor(uint32_t, const std::function<bool()>&) override {}
  void pauseAfterProgress(uint32_t, const std::function<bool()>&) override {}
};

// Items of QREP.DBF on disk, as another task would read them.
int committedItems(const std::string& path) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &s, nullptr);
    if (s && sqlite3_step(s) == SQLITE_ROW) count = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return count;
}

void sendStatus() {
  uint8_t record[148] = {};
  MessageEnvelope envelope{};
  envelope.payload = record;
  envelope.payloadLength = sizeof record;
  hostSend(&envelope);
}

void sendTopic() {
  uint8_t record[136] = {};
  MessageEnvelope envelope{};
  std::memcpy(envelope.topic, "queue   ", 8);
  envelope.payload = record;
  envelope.payloadLength = sizeof record;
  hostSend(&envelope);
}

void noHandler(const void*) {}
const HandlerEntry kHandlers[] = {{MESSAGE_STOP, noHandler}, {0, nullptr}};

class BatchedCommits : public ::testing::Test {
 public:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(recman::createStandardTables(dir_.path() + "/", &error), 0) << error;
    // A window far beyond the test's steps: only a trigger commits.
    std::ofstream(dir_.file("recman.toml")) << "durability = \"batched\"\nbatch_window_ms = 200\n";
    items_ = dir_.file("QREP.DBF");
  }
  void TearDown() override { recman::setCommitFault(nullptr); }

  // Opens QREP.DBF and inserts one item, leaving it in the open batch.
  void writeItem() {
    ASSERT_EQ(hostOpenTable(keys_, items_.c_str(), 0, block_), 0);
    QueueItemRecord item{};
    item.siteNumber = 1;
    item.type = ITEM_SAMPLE_REPORT;
    uint16_t length = sizeof item;
    const int before = committedItems(items_);
    ASSERT_EQ(hostRecordOp(OP_INSERT, block_, &item, &length, nullptr, 0, keys_[0]), 0);
    ASSERT_EQ(committedItems(items_), before) << "the item waits in the batch";
  }
  void closeItems() {
    uint16_t length = 0;
    hostRecordOp(OP_CLOSE, block_, nullptr, &length, nullptr, 0, 0);
  }

  test_support::TempDir dir_{"qbatch"};
  std::string items_;
  KeyHandle keys_[8] = {};
  uint8_t block_[POSITION_BLOCK_SIZE] = {};
  QuietEnvironment environment_;
};

TEST_F(BatchedCommits, WhatTheTaskDoesNextCommitsTheBatchFirstOrNot) {
  struct Case {
    const char* name;
    std::function<void(host::TaskHarness&, BatchedCommits&)> next;
    bool committed;
  } cases[] = {
      {"status record", [](host::TaskHarness&, BatchedCommits&) { sendStatus(); }, true},
      {"topic message", [](host::TaskHarness&, BatchedCommits&) { sendTopic(); }, true},
      {"the task's commit",
       [](host::TaskHarness&, BatchedCommits&) { EXPECT_EQ(hostCommitWrites(), 0); }, true},
      {"pause after progress", [](host::TaskHarness&, BatchedCommits&) { hostPause(1); }, false},
      {"pause that waits (no record operation since the last)",
       [](host::TaskHarness&, BatchedCommits&) {
         hostPause(1);
         hostPause(1);
       },
       true},
      {"pause that ran a stop",
       [](host::TaskHarness& harness, BatchedCommits&) {
         harness.deliverStop(0);
         hostPause(1);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::TaskHarness harness(dir_.path(), &environment_);
    hostRegisterHandlers(kHandlers);
    const int before = committedItems(items_);
    writeItem();
    c.next(harness, *this);
    EXPECT_EQ(committedItems(items_), before + (c.committed ? 1 : 0));
    closeItems();
  }
}

TEST_F(BatchedCommits, TheTaskEndingCommitsItsBatch) {
  {
    host::TaskHarness harness(dir_.path(), &environment_);
    writeItem();
  }
  EXPECT_EQ(committedItems(items_), 1);
  closeItems();
}

// The task's commit fails: it gets the status (and keeps the file it was about to delete, which an
// item may still name on disk), and the task's status log shows the record manager's status for
// the table.
TEST_F(BatchedCommits, FailedCommitIsAnsweredAndPostedAsTheTasksStatus) {
  host::TaskHarness harness(dir_.path(), &environment_);
  writeItem();
  recman::setCommitFault([](const char* path) { return std::strstr(path, "QREP.DBF") != nullptr; });
  EXPECT_EQ(hostCommitWrites(), STATUS_IO_ERROR);
  recman::setCommitFault(nullptr);
  EXPECT_EQ(committedItems(items_), 0);
  const std::vector<host::SentMessage> sent = harness.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].isStatus());
  EXPECT_EQ(static_cast<uint32_t>(sent[0].code()), 0x80000000u | (40000u + STATUS_IO_ERROR));
  EXPECT_EQ(sent[0].text(), "QREP.DBF");
  EXPECT_EQ(sent[0].taskName(), "QUEUE_S ");
  closeItems();
}

// A commit that a host service makes on its way fails: the status record goes, and the task's next
// hostCommitWrites answers the failure too, once, so the task knows work it recorded was undone.
TEST_F(BatchedCommits, FailedCommitOnTheWayIsAnsweredByTheTasksNextCommit) {
  struct Case {
    const char* name;
    std::function<void()> onTheWay;
  } cases[] = {
      {"status record", [] { sendStatus(); }},
      {"pause that waits", [] {
         hostPause(1);
         hostPause(1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::TaskHarness harness(dir_.path(), &environment_);
    writeItem();
    recman::setCommitFault([](const char* path) { return std::strstr(path, "QREP.DBF") != nullptr; });
    c.onTheWay();
    recman::setCommitFault(nullptr);
    EXPECT_EQ(hostCommitWrites(), STATUS_IO_ERROR);
    EXPECT_EQ(hostCommitWrites(), 0) << "answered once";
    closeItems();
  }
}

}  // namespace
