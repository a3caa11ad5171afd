// Taskstart on a thread of its own, as the host runs it, on the virtual clock: start-up and its
// failures, the run wait, the main loop's messages and timers, and the stop sequence. Everything
// the test does to the task (the run signal, messages, another task's locks) happens in clock
// callbacks, which run on the task's thread inside its pauses, so each run is deterministic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/service_metrics.h"
#include "queue_fixture.h"
#include "recman/standard_tables.h"
#include "store/removal_note.h"
#include "task/status.h"
#include "task/task_state.h"

namespace {

namespace fs = std::filesystem;

// Sits in front of the fault injector and notes every open and record operation by table, with the
// virtual time, the state looked up on key 1 of QHEAD.DBF and, for closes, how many messages the
// task had sent by then.
class Recorder : public recman::RecordManager {
 public:
  struct Call {
    int32_t op;  // 0 for an open
    std::string table;
    int32_t keyNumber;
    int16_t state;  // the key of a lookup by state (key 1 of QHEAD.DBF), else 0
    int32_t status;
    uint64_t atMs;
    size_t sentBefore;
  };

  Recorder(recman::RecordManager &inner, host::VirtualClock &clock) : inner_(inner), clock_(clock) {}

  int32_t openTable(KeyHandle *keyHandles, const char *path, int32_t mode,
                    void *positionBlock) override {
    std::string table = fs::path(path).filename().string();
    tables_[positionBlock] = table;
    int32_t status = inner_.openTable(keyHandles, path, mode, positionBlock);
    calls.push_back({0, table, 0, 0, status, clock_.nowMilliseconds(), 0});
    return status;
  }
  int32_t recordOp(int32_t op, void *positionBlock, void *data, uint16_t *dataLength, void *key,
                   int32_t keyNumber, KeyHandle keyHandle) override {
    size_t sent = op == OP_CLOSE && sentCount ? sentCount() : 0;
    const std::string &table = tables_[positionBlock];
    int16_t state = 0;
    if (table == "QHEAD.DBF" && keyNumber == 1 && key) std::memcpy(&state, key, sizeof state);
    int32_t status = inner_.recordOp(op, positionBlock, data, dataLength, key, keyNumber, keyHandle);
    calls.push_back({op, table, keyNumber, state, status, clock_.nowMilliseconds(), sent});
    return status;
  }

  std::vector<std::string> tablesOf(int32_t op, bool succeeded = true) const {
    std::vector<std::string> found;
    for (const auto &call : calls)
      if (call.op == op && (call.status == 0) == succeeded) found.push_back(call.table);
    return found;
  }
  // Whole seconds of the clock at each call of op with keyNumber (and state) on table, repeats
  // within one second counted once.
  std::vector<uint32_t> secondsOf(const std::string &table, int32_t op, int32_t keyNumber,
                                  int16_t state = 0) const {
    std::vector<uint32_t> found;
    for (const auto &call : calls) {
      if (call.table != table || call.op != op || call.keyNumber != keyNumber ||
          call.state != state)
        continue;
      uint32_t second = static_cast<uint32_t>(call.atMs / 1000);
      if (found.empty() || found.back() != second) found.push_back(second);
    }
    return found;
  }

  std::vector<Call> calls;  // written on the task thread, read after it has been joined
  std::function<size_t()> sentCount;

 private:
  recman::RecordManager &inner_;
  host::VirtualClock &clock_;
  std::map<const void *, std::string> tables_;
};

constexpr uint64_t kSecond = 1000;
const char kSiteFile[] = "[[site]]\nreference = 1\nname = \"North\"\nfirst_module = \"/nonexistent/north.so\"\n";

class Taskstart : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    // Taskstart opens its own tables: the ones the fixture opened for the task go back first.
    for (TableHandle *table : {&taskState.heads, &taskState.items, &taskState.samples,
                               &taskState.patients, &taskState.defaults}) {
      uint16_t length = 0;
      hostRecordOp(OP_CLOSE, table->positionBlock, nullptr, &length, nullptr, 0, 0);
    }
    std::ofstream(dataDir + "SITES.toml") << kSiteFile;
    startMs = clock->nowMilliseconds();
    recorder = std::make_unique<Recorder>(*injector, *clock);
    recman::installRecordManager(recorder.get());
  }
  void TearDown() override {
    QueueFixture::TearDown();
    recorder.reset();
  }

  // Runs Taskstart to its end on a thread that is the task "QUEUE_S " on `prefix` (the data
  // directory by default). `schedule` sets up clock callbacks before the task starts.
  void runTask(const std::function<void(host::TaskHarness &)> &schedule, std::string prefix = "") {
    if (prefix.empty()) prefix = dataDir;
    std::thread task([&] {
      host::TaskHarness taskHarness(prefix, clock.get(), kTaskName);
      recorder->sentCount = [&] { return taskHarness.sent().size(); };
      schedule(taskHarness);
      result = ::Taskstart(&block);
      recorder->sentCount = nullptr;
      sent = taskHarness.sent();
      handlersLeft = taskHarness.handlersRegistered();
      endTaskCalled = taskHarness.endTaskCalled();
    });
    task.join();
  }

  // The run signal at `atMs` after the start, a stop (0) at `stopSecond` seconds after it.
  void runAndStopAt(uint32_t stopSecond,
                    const std::function<void(host::TaskHarness &)> &more = nullptr) {
    runTask([&](host::TaskHarness &taskHarness) {
      clock->at(startMs + 5, [this] { block.state = TASK_STATE_RUN; });
      clock->at(startMs + stopSecond * kSecond, [&taskHarness] { taskHarness.deliverStop(0); });
      if (more) more(taskHarness);
    });
  }

  std::vector<host::SentMessage> sentStatuses() const {
    std::vector<host::SentMessage> found;
    for (const auto &message : sent)
      if (message.isStatus()) found.push_back(message);
    return found;
  }
  uint32_t second(uint32_t offset) const { return kStartSeconds + offset; }
  // A scan begins with the outbound pass looking up the first head in state 2.
  std::vector<uint32_t> scans() const {
    return recorder->secondsOf("QHEAD.DBF", OP_GET_EQUAL, 1, SITE_OUTBOUND_PENDING);
  }

  TaskControlBlock block{};
  uint64_t startMs = 0;
  std::unique_ptr<Recorder> recorder;
  int32_t result = -1;
  std::vector<host::SentMessage> sent;
  bool handlersLeft = true;
  bool endTaskCalled = false;
};

// ---- Start-up failures.

struct StartupCase {
  const char *name;
  const char *removed;  // the file taken away before the start
  const char *message;
  std::vector<std::string> closed;  // closed again, in this order
};
void PrintTo(const StartupCase& c, std::ostream* out) { *out << c.name; }

class StartupFailure : public Taskstart, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupFailure, ReportsThroughTheBlockAndUndoesTheEarlierSteps) {
  const StartupCase &c = GetParam();
  fs::remove(dataDir + c.removed);

  runTask([](host::TaskHarness &) {});

  EXPECT_EQ(result, TASK_STATE_STARTUP_FAILED);
  EXPECT_EQ(block.state, TASK_STATE_STARTUP_FAILED);
  ASSERT_NE(block.message, nullptr);
  EXPECT_STREQ(block.message, c.message);
  EXPECT_EQ(recorder->tablesOf(OP_CLOSE), c.closed);
  std::vector<std::string> opened = recorder->tablesOf(0);
  std::reverse(opened.begin(), opened.end());
  EXPECT_EQ(opened, c.closed) << "every table that opened is closed again";
  EXPECT_TRUE(sent.empty()) << "start-up failures go through the block only";
  EXPECT_FALSE(handlersLeft);
  EXPECT_TRUE(endTaskCalled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(
        StartupCase{"NoSiteFile", "SITES.toml", "Can't init SITES", {}},
        StartupCase{"NoHeadTable", "QHEAD.DBF", "Can't open QHEAD", {}},
        StartupCase{"NoItemTable", "QREP.DBF", "Can't open QREP", {"QHEAD.DBF"}},
        StartupCase{"NoSettingsTable", "DEFAULTS.DBF", "Can't open DEFAULTS.DBF",
                    {"QREP.DBF", "QHEAD.DBF"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A table whose records are not as long as the task's record: reading it into the task's buffer
// would give nothing (a shorter buffer) or a record cut short, and the task would run and do
// nothing. The record manager refuses such a file under a standard name at the open (30, the
// difference named for tools), so the start-up fails there and undoes what it opened before.
struct LengthCase {
  const char *table;
  uint16_t length;
  const char *message;
  std::vector<std::string> closed;
  const char *difference;
};
void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.table << " " << c.length; }

class RecordLengthMismatch : public Taskstart, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(RecordLengthMismatch, RefusesTheStartWithAMessage) {
  const LengthCase &c = GetParam();
  recman::TableDefinition definition = *recman::standardTable(c.table);
  definition.recordLength = c.length;
  fs::remove(dataDir + c.table);
  ASSERT_EQ(recman::createTable(dataDir + c.table, definition), 0);
  std::string reason;
  EXPECT_EQ(recman::checkTableFile(dataDir + c.table, &reason), STATUS_NOT_A_TABLE);
  EXPECT_EQ(reason, c.difference);

  runTask([](host::TaskHarness &) {});

  EXPECT_EQ(result, TASK_STATE_STARTUP_FAILED);
  ASSERT_NE(block.message, nullptr);
  EXPECT_STREQ(block.message, c.message);
  EXPECT_EQ(recorder->tablesOf(OP_CLOSE), c.closed);
  EXPECT_TRUE(endTaskCalled);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, RecordLengthMismatch,
    ::testing::Values(
        LengthCase{"QHEAD.DBF", 100, "Can't open QHEAD", {},
                   "records are 100 bytes; the standard QHEAD.DBF has 112"},
        LengthCase{"QREP.DBF", 500, "Can't open QREP", {"QHEAD.DBF"},
                   "records are 500 bytes; the standard QREP.DBF has 498"},
        LengthCase{"DEFAULTS.DBF", 2000, "Can't open DEFAULTS.DBF", {"QREP.DBF", "QHEAD.DBF"},
                   "records are 2000 bytes; the standard DEFAULTS.DBF has 120"}),
    [](const auto &info) { return std::string(info.param.table).substr(0, std::string(info.param.table).find('.')); });

// A prefix that leaves no room in the 260-byte path buffer for every table name is refused
// before anything is opened, with the reason. Here "QHEAD.DBF" would fill the buffer to its last
// byte and "DEFAULTS.DBF" does not fit.
TEST_F(Taskstart, PrefixWithoutRoomForEveryTableNameOpensNothing) {
  std::string prefix = dataDir;
  while (prefix.size() < 250) prefix += std::string(std::min<size_t>(60, 249 - prefix.size()), 'd') + "/";
  ASSERT_EQ(prefix.size(), 250u);
  fs::create_directories(prefix);
  std::string error;
  ASSERT_EQ(recman::createStandardTables(prefix, &error), 0) << error;
  std::ofstream(prefix + "SITES.toml") << kSiteFile;

  runTask([](host::TaskHarness &) {}, prefix);

  EXPECT_EQ(result, TASK_STATE_STARTUP_FAILED);
  EXPECT_STREQ(block.message, "Can't open QHEAD: data directory path too long");
  EXPECT_TRUE(recorder->calls.empty());
}

TEST_F(Taskstart, PrefixLongerThanThePathBufferOpensNothing) {
  std::string prefix = dataDir;
  while (prefix.size() < 300) prefix += std::string(60, 'p') + "/";
  fs::create_directories(prefix);
  std::ofstream(prefix + "SITES.toml") << kSiteFile;

  runTask([](host::TaskHarness &) {}, prefix);

  EXPECT_EQ(result, TASK_STATE_STARTUP_FAILED);
  EXPECT_STREQ(block.message, "Can't open QHEAD: data directory path too long");
  EXPECT_TRUE(recorder->calls.empty());
}

// ---- The run wait.

TEST_F(Taskstart, RunWaitEndedWithoutTheRunSignalClosesAndKeepsTheHostsState) {
  runTask([this](host::TaskHarness &) {
    clock->at(startMs + 20, [this] { block.state = 4; });
  });

  EXPECT_EQ(result, 4);
  EXPECT_EQ(block.state, 4);
  EXPECT_EQ(recorder->tablesOf(OP_CLOSE),
            (std::vector<std::string>{"DEFAULTS.DBF", "QREP.DBF", "QHEAD.DBF"}));
  EXPECT_EQ(recorder->tablesOf(0), (std::vector<std::string>{"QHEAD.DBF", "QREP.DBF", "DEFAULTS.DBF"}))
      << "the reference tables belong to the run phase";
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(endTaskCalled);
}

// ---- A whole run.

TEST_F(Taskstart, RunsUntilAStopWithZeroAndShutsDownInOrder) {
  uint64_t waitPauses = 0, allPauses = 0;
  int32_t stateAtSignal = 0;
  const char *messageAtSignal = "unset";
  runTask([&](host::TaskHarness &taskHarness) {
    clock->at(startMs + 50, [&] {
      waitPauses = clock->pauses(1);
      allPauses = clock->pauses();
      stateAtSignal = block.state;
      messageAtSignal = block.message;
      block.state = TASK_STATE_RUN;
    });
    clock->at(startMs + 10 * kSecond, [&] { taskHarness.deliverStop(7); });
    clock->at(startMs + 15 * kSecond, [&] { taskHarness.deliverStatusRequest(); });
    clock->at(startMs + 30 * kSecond, [&] { taskHarness.deliverStop(0); });
  });

  // Ready, then waiting in 1 ms pauses for the run signal.
  EXPECT_EQ(stateAtSignal, TASK_STATE_READY);
  EXPECT_EQ(messageAtSignal, nullptr);
  EXPECT_GE(waitPauses, 50u);
  EXPECT_EQ(allPauses, waitPauses);

  auto statuses = sentStatuses();
  ASSERT_GE(statuses.size(), 4u);
  // 4000 at once, then the running status 0 in the first iteration, one second later.
  EXPECT_EQ(statuses[0].code(), kStatusStarted);
  EXPECT_EQ(statuses[0].time, second(0));
  EXPECT_EQ(statuses[1].code(), kStatusRunning);
  EXPECT_EQ(statuses[1].time, second(1));
  for (const auto &status : statuses) {
    EXPECT_EQ(status.text(), "") << "code " << status.code();
    EXPECT_EQ(std::string(status.payload.begin() + 20, status.payload.end()), std::string(128, ' '));
  }
  // The status request at 15 s is answered with 0; the stop with 7 at 10 s changed nothing.
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[2].code(), kStatusRunning);
  EXPECT_EQ(statuses[2].time, second(15));
  EXPECT_EQ(statuses[3].code(), kStatusStopping);
  EXPECT_EQ(statuses[3].time, second(30));

  EXPECT_EQ(result, TASK_STATE_STOPPED);
  EXPECT_EQ(block.state, TASK_STATE_STOPPED);
  EXPECT_EQ(recorder->tablesOf(0), (std::vector<std::string>{"QHEAD.DBF", "QREP.DBF", "DEFAULTS.DBF",
                                                             "PATIENT.DBF", "SAMPLES.DBF"}));
  EXPECT_EQ(recorder->tablesOf(OP_CLOSE),
            (std::vector<std::string>{"PATIENT.DBF", "SAMPLES.DBF", "DEFAULTS.DBF", "QREP.DBF",
                                      "QHEAD.DBF"}));
  for (const auto &call : recorder->calls) {
    if (call.op == OP_CLOSE) {
      EXPECT_EQ(call.sentBefore, sent.size()) << "9000 before " << call.table;
    }
  }
  EXPECT_FALSE(handlersLeft);
  EXPECT_TRUE(endTaskCalled);
}

TEST_F(Taskstart, RunsWithoutThePatientTable) {
  fs::remove(dataDir + "PATIENT.DBF");

  runAndStopAt(5);

  EXPECT_EQ(result, TASK_STATE_STOPPED);
  auto statuses = sentStatuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front().code(), kStatusStarted);
  EXPECT_EQ(statuses.back().code(), kStatusStopping);
  EXPECT_EQ(recorder->tablesOf(0, false), std::vector<std::string>{"PATIENT.DBF"});
  EXPECT_EQ(recorder->tablesOf(OP_CLOSE),
            (std::vector<std::string>{"SAMPLES.DBF", "DEFAULTS.DBF", "QREP.DBF", "QHEAD.DBF"}));
}

// ---- Scan requests on the "queue   " topic.

struct TopicCase {
  const char *name;
  const char *topic;
  int32_t event;
  uint16_t length;  // payload bytes sent
  bool scans;
};
void PrintTo(const TopicCase& c, std::ostream* out) { *out << c.name; }

class TopicMessage : public Taskstart, public ::testing::WithParamInterface<TopicCase> {};

TEST_P(TopicMessage, ScansAtTheNextIterationOnlyForEventOneOnTheQueueTopic) {
  const TopicCase &c = GetParam();
  NotifyRecord notify{};
  notify.kind = kNotifyKind;
  notify.event = c.event;

  runAndStopAt(200, [&](host::TaskHarness &taskHarness) {
    clock->at(startMs + 100 * kSecond,
              [&] { taskHarness.deliverTopic(c.topic, &notify, c.length); });
  });

  // The message is handled at the end of the pause that reaches 100 s, so the scan follows one
  // iteration later.
  std::vector<uint32_t> expected = {second(1)};
  if (c.scans) expected.push_back(second(101));
  EXPECT_EQ(scans(), expected);
  EXPECT_EQ(result, TASK_STATE_STOPPED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TopicMessage,
    ::testing::Values(TopicCase{"QueueEventOne", "queue   ", 1, 136, true},
                      TopicCase{"CapitalsMatch", "QUEUE   ", 1, 136, true},
                      TopicCase{"EventTwo", "queue   ", 2, 136, false},
                      TopicCase{"OtherTopic", "results ", 1, 136, false},
                      TopicCase{"PayloadWithoutEvent", "queue   ", 1, 4, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Requests that come faster than the main loop turns bring the scan forward once; they do not
// keep putting it off until they stop.
TEST_F(Taskstart, ScanRequestsThatKeepComingDoNotPutTheScanOff) {
  NotifyRecord notify{};
  notify.kind = kNotifyKind;
  notify.event = 1;
  runAndStopAt(200, [&](host::TaskHarness &taskHarness) {
    for (uint64_t at = 100 * kSecond; at < 120 * kSecond; at += 400)
      clock->at(startMs + at, [&] { taskHarness.deliverTopic("queue   ", &notify, sizeof notify); });
  });
  const std::vector<uint32_t> scanned = scans();
  ASSERT_GE(scanned.size(), 2u);
  EXPECT_EQ(scanned[0], second(1));
  EXPECT_LE(scanned[1], second(102)) << "the first request's scan waited for the requests to stop";
  EXPECT_EQ(result, TASK_STATE_STOPPED);
}

// ---- Scan and purge timers.

// Both passes are kept busy for ten seconds each time by heads that other tasks hold: a site in
// state 2 that the site directory does not know (its new state cannot be written), and an expired
// site the purge cannot lock. The next scan is counted from the start of the previous one, the
// next purge from the end of the previous one.
TEST_F(Taskstart, ScansEveryThreeHundredSecondsAndPurgesThreeHundredSecondsAfterTheLastPurge) {
  QueueHeadRecord pending = makeHead(7, SITE_OUTBOUND_PENDING, 99);
  insertHead(pending);
  QueueHeadRecord expired = makeHead(8, SITE_DONE_NO_OUTPUT);
  expired.lastActivity = kStartSeconds - 30 * 86400;
  insertHead(expired);
  QueueHeadRecord head;
  int32_t key = 7;
  ASSERT_EQ(otherHeads->op(OP_LOCK + OP_GET_EQUAL, &head, sizeof head, &key, 0), 0);
  OtherTaskTable thirdTask(dataDir + "QHEAD.DBF");
  key = 8;
  ASSERT_EQ(thirdTask.op(OP_LOCK + OP_GET_EQUAL, &head, sizeof head, &key, 0), 0);

  const host::ServiceMetrics::Snapshot before = host::serviceMetrics().snapshot();
  runAndStopAt(700);
  const host::ServiceMetrics::Snapshot after = host::serviceMetrics().snapshot();

  std::vector<uint32_t> scanned = scans();
  ASSERT_EQ(scanned.size(), 3u);
  EXPECT_EQ(scanned[0], second(1)) << "the first scan comes with the first iteration";
  EXPECT_GE(scanned[1] - scanned[0], 300u);
  EXPECT_LE(scanned[1] - scanned[0], 302u);
  EXPECT_GE(scanned[2] - scanned[1], 300u);
  EXPECT_LE(scanned[2] - scanned[1], 302u);

  // The start-up reads the first head too, to check the table's record length.
  std::vector<uint32_t> purged;
  for (uint32_t at : recorder->secondsOf("QHEAD.DBF", OP_GET_FIRST, 0))
    if (at >= second(1)) purged.push_back(at);
  ASSERT_EQ(purged.size(), 3u);
  EXPECT_EQ(purged[0], second(61)) << "the first purge comes 60 s after the run began";
  // Each purge spent ten seconds on the held head before the timer was set again.
  EXPECT_GE(purged[1] - purged[0], 310u);
  EXPECT_LE(purged[1] - purged[0], 312u);
  EXPECT_GE(purged[2] - purged[1], 310u);
  EXPECT_LE(purged[2] - purged[1], 312u);

  // Each pass is announced to the host, which counts it for its metrics.
  for (const char *pass : {"outbound", "inbound", "purge"}) {
    auto count = [pass](const host::ServiceMetrics::Snapshot &s) {
      auto found = s.passes.find(pass);
      return found == s.passes.end() ? 0u : static_cast<unsigned>(found->second.count);
    };
    EXPECT_EQ(count(after) - count(before), 3u) << pass;
  }
  EXPECT_EQ(after.lastPassStart.at("outbound"), scanned[2]);
  EXPECT_EQ(after.lastPassStart.at("purge"), purged[2]);

  // Every scan and every purge met its held head once, and the task kept running.
  int lockReports = 0;
  for (const auto &status : sentStatuses())
    if (status.code() == errorCode(kRecordManagerBase, STATUS_RECORD_IN_USE)) ++lockReports;
  EXPECT_EQ(lockReports, 6);

  EXPECT_EQ(result, TASK_STATE_STOPPED);
}

// ---- What a killed run left: the note of files forgotten by a written record and not yet
// deleted. At the next start each noted file goes unless an item of the noted site still names it
// (the kill came before that record was written, and the file is still the item's).

struct LeftRemovalCase {
  const char *name;
  bool headThere;
  bool itemNamesFirst;     // an item of the site names the first file as its file
  bool tokenNamesSecond;   // a type-4 item of the site names the second file as its token
  bool firstStays, secondStays;
};
void PrintTo(const LeftRemovalCase &c, std::ostream *out) { *out << c.name; }

class LeftRemoval : public Taskstart, public ::testing::WithParamInterface<LeftRemovalCase> {};

TEST_P(LeftRemoval, DeletesTheNotedFilesThatNoItemNames) {
  const LeftRemovalCase &c = GetParam();
  constexpr int32_t kSite = 7;
  const std::string first = makeFile("received.txt");
  const std::string second = makeFile("token.tok");
  if (c.headThere) insertHead(makeHead(kSite, SITE_INBOUND_DONE));
  insertItem(makeItem(kSite, ITEM_TRANSLATED_FILE, 22));  // a worked file: names none now
  if (c.itemNamesFirst) insertItem(makeItem(kSite, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, first));
  // The same names under another site say nothing about the noted site.
  insertItem(makeItem(kSite + 1, ITEM_TRANSLATED_FILE, 6, second));
  if (c.tokenNamesSecond) {
    QueueItemRecord token = makeItem(kSite, ITEM_TOKEN_FILE, 6);
    std::memcpy(token.payload, second.c_str(), second.size() + 1);
    insertItem(token);
  }
  // The test's thread is a task of the same name on the same data directory: its note is the one
  // the task finds.
  ASSERT_TRUE(writeRemovalNote(kSite, first.c_str(), second.c_str()));

  runAndStopAt(1);

  EXPECT_EQ(result, TASK_STATE_STOPPED);
  EXPECT_EQ(fileExists(first), c.firstStays);
  EXPECT_EQ(fileExists(second), c.secondStays);
  int32_t site = -1;
  char left[2][81];
  EXPECT_FALSE(readRemovalNote(&site, left[0], left[1], sizeof left[0]))
      << "the note is cleared once its files are dealt with";
}

// A stop that arrives while the start-up still deals with a left note, waiting out the lock
// retry on a head another task holds, is kept: the task ends once the retry is over, without a
// scan.
TEST_F(Taskstart, StopDuringTheLeftNotesLockRetryEndsTheTaskWithoutAScan) {
  constexpr int32_t kSite = 7;
  const std::string left = makeFile("received.txt");
  insertHead(makeHead(kSite, SITE_OUTBOUND_PENDING));
  QueueHeadRecord head;
  int32_t key = kSite;
  ASSERT_EQ(otherHeads->op(OP_LOCK + OP_GET_EQUAL, &head, sizeof head, &key, 0), 0);
  ASSERT_TRUE(writeRemovalNote(kSite, left.c_str(), nullptr));

  // A second stop long after ends a task that lost the first.
  runAndStopAt(3, [this](host::TaskHarness &taskHarness) {
    clock->at(startMs + 400 * kSecond, [&taskHarness] { taskHarness.deliverStop(0); });
  });

  EXPECT_EQ(result, TASK_STATE_STOPPED);
  EXPECT_TRUE(scans().empty()) << "the stop came before the first iteration";
  ASSERT_FALSE(recorder->calls.empty());
  EXPECT_LT(recorder->calls.back().atMs - startMs, 15 * kSecond)
      << "the task ends with the retry, not after a scan";
  EXPECT_TRUE(fileExists(left)) << "the note waits for a start that can lock the head";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftRemoval,
    ::testing::Values(
        LeftRemovalCase{"ForgottenByTheSitesItems", true, false, false, false, false},
        LeftRemovalCase{"StillNamedAsFileAndAsToken", true, true, true, true, true},
        LeftRemovalCase{"FileStillNamedTokenForgotten", true, true, false, true, false},
        LeftRemovalCase{"HeadAlreadyPurged", false, false, false, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
