// Work that another task adds while its site is being worked: whatever the moment, the pass writes
// its outcome first and then leaves the site pending, so that the next scan hands the new work
// over, once. A pass takes each site at most once, so steady new work cannot keep the inbound
// pass waiting. And a stress run with writers beside the passes, stops included: every item is
// handed over and recorded exactly once, and none is left waiting.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recman/record_manager.h"
#include "pass_fixture.h"
#include "passes/passes.h"
#include "recording_module.h"

namespace {

// The fixture whose test runs: the hooks, plain functions, reach it through here.
class ArrivingWorkTest;
ArrivingWorkTest *current = nullptr;

// When, during the first pass, another task adds its work.
enum class Moment { XlateComplete, SecondStage, BeforeOutcome, AfterInboundScan };
// What it adds: an item in state 1 (the head then in state 2), or a received file (the head then
// in state 20, unless it waits in state 2, whose pass hands received files on), or a received
// file and then an item in state 1 (the head in state 20, then 2).
enum class Work { Queued, Received, ReceivedThenQueued };

struct ArrivalCase {
  const char *name;
  bool inbound;      // the site is worked by the inbound pass; else the outbound pass
  Moment moment;
  Work work;
  bool secondStage;  // the site has a second-stage module
  int16_t outcome;   // the state the first pass writes
  int16_t pending;   // the state the site waits in afterwards; 0: it keeps its outcome
};
void PrintTo(const ArrivalCase &c, std::ostream *out) { *out << c.name; }

class ArrivingWorkTest : public PassFixture, public ::testing::WithParamInterface<ArrivalCase> {
 public:
  // As another task adds work: the item first, then the head locked and set pending with a newer
  // lastActivity. `touchHead` false stands for a task whose head write is still to come.
  uint32_t addWork(Work work, bool touchHead = true) {
    if (work == Work::ReceivedThenQueued) {
      addWork(Work::Received, touchHead);
      return addWork(Work::Queued, touchHead);
    }
    uint32_t position = 0;
    if (work == Work::Queued) {
      position = queuedAt = insertItem(makeItem(kSite, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
    } else {
      receivedFile = makeFile("late-" + std::to_string(++fileCount) + ".dat");
      position = receivedAt =
          insertItem(makeItem(kSite, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, receivedFile));
    }
    if (touchHead) {
      QueueHeadRecord head;
      int32_t key = kSite;
      EXPECT_EQ(otherHeads->op(OP_LOCK + OP_GET_EQUAL, &head, sizeof head, &key, 0), 0);
      if (work == Work::Queued || head.state != SITE_OUTBOUND_PENDING)
        head.state = work == Work::Queued ? SITE_OUTBOUND_PENDING : SITE_INBOUND_PENDING;
      head.lastActivity += 1;
      EXPECT_EQ(otherHeads->op(OP_UPDATE, &head, sizeof head, &key, 0), 0);
    }
    added = position;
    return position;
  }

  // Holds the site's head as another task would, for the next 20 ms of the host clock, and adds
  // the work 10 ms into that: the pass meets it while it waits to write the site's outcome.
  void addWhileOutcomeWaits(Work work) {
    int32_t key = kSite;
    QueueHeadRecord head;
    ASSERT_EQ(otherHeads->op(OP_GET_EQUAL, &head, sizeof head, &key, 0), 0);
    const uint32_t headAt = otherHeads->position();
    const uint64_t until = clock->nowMilliseconds() + 20;
    injector->holdRecord("QHEAD.DBF", headAt, [this, until] { return clock->nowMilliseconds() < until; });
    clock->at(until - 10, [this, work] { addWork(work, false); });
  }

  void arrive(Moment moment) {
    if (moment != GetParam().moment || added != 0) return;
    if (moment == Moment::BeforeOutcome)
      addWhileOutcomeWaits(GetParam().work);
    else
      addWork(GetParam().work);
  }

  static constexpr int32_t kSite = 1;
  uint32_t added = 0;       // the last item added
  uint32_t queuedAt = 0;    // the item in state 1 added, if any
  uint32_t receivedAt = 0;  // the received file's item added, if any
  std::string receivedFile;
  int fileCount = 0;
};

int32_t atXlateComplete(uint32_t, const char *, ItemStatusCallback) {
  current->arrive(Moment::XlateComplete);
  return 0;
}
int32_t atXlate2(uint32_t, uint32_t, char *, const char *, ItemStatusCallback) {
  current->arrive(Moment::SecondStage);
  return 0;
}
// The first pass's translator adds no items of its own, so that only the added work is new.
int32_t unxlateOnly(uint32_t, char *, AddItemCallback, const char *) { return 22; }

// The module's close comes after its stage's scan, before the site's outcome is written.
int32_t atClose(uint32_t, ItemStatusCallback) {
  current->arrive(Moment::BeforeOutcome);
  current->arrive(Moment::AfterInboundScan);
  return 0;
}

TEST_P(ArrivingWorkTest, NewWorkWaitsPendingAndIsHandedOverOnce) {
  const ArrivalCase &c = GetParam();
  current = this;
  RecordingModule first(testModule("recording"));
  RecordingModule second(testModule("both_xlate2"));
  writeSites(siteEntry(kSite, "North", testModule("recording"),
                       c.secondStage ? testModule("both_xlate2") : "", outInfo()));
  insertHead(makeHead(kSite, c.inbound ? SITE_INBOUND_PENDING : SITE_OUTBOUND_PENDING));
  const uint32_t initial =
      c.inbound ? insertItem(makeItem(kSite, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE,
                                      makeFile("first.dat")))
                : insertItem(makeItem(kSite, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  RecordingHooks hooks = {};
  hooks.xlate_complete = atXlateComplete;
  hooks.dll_close_ = atClose;
  hooks.unxlate_file = unxlateOnly;
  first.setHooks(hooks);
  RecordingHooks secondHooks = {};
  secondHooks.xlate2 = atXlate2;
  second.setHooks(secondHooks);

  if (c.inbound) inboundPass(); else outboundPass();

  ASSERT_NE(added, 0u) << "the work was not added";
  std::vector<int16_t> written = {c.outcome};
  if (c.pending != 0) written.push_back(c.pending);
  EXPECT_EQ(statesWritten(kSite), written) << "the outcome first, then pending again";
  EXPECT_EQ(siteState(kSite), c.pending != 0 ? c.pending : c.outcome);
  if (c.outcome == SITE_OUTPUT_READY) {
    EXPECT_EQ(notifiedSites(), std::vector<int32_t>{kSite});
  }

  // The next scan: the outbound pass, then the inbound pass, as the main loop runs them. The
  // second stage now delivers what it is handed (the hook above left its item ready, which alone
  // keeps the site pending).
  first.reset();
  first.setHooks(RecordingHooks{});
  second.setHooks(RecordingHooks{});
  outboundPass();
  inboundPass();
  if (c.work != Work::Received) {
    std::vector<std::string> handed = linesOf(first.log(), "xlate");
    ASSERT_EQ(handed.size(), 1u) << first.log();
    EXPECT_NE(handed[0].find("pos=" + std::to_string(queuedAt) + " "), std::string::npos);
    EXPECT_EQ(item(queuedAt).state, ITEM_READY);
  }
  if (c.work != Work::Queued) {
    EXPECT_EQ(linesOf(first.log(), "unxlate_file").size(), 1u) << first.log();
    EXPECT_EQ(item(receivedAt).state, 22);  // what the module's unxlate_file returns
    EXPECT_FALSE(fileExists(receivedFile));
  }
  EXPECT_NE(item(initial).state, c.inbound ? ITEM_INBOUND_FILE : ITEM_QUEUED);
  const int16_t last = statesWritten(kSite).back();
  EXPECT_NE(last, SITE_OUTBOUND_PENDING);
  EXPECT_NE(last, SITE_INBOUND_PENDING);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ArrivingWorkTest,
    ::testing::Values(
        ArrivalCase{"QueuedDuringXlateComplete", false, Moment::XlateComplete, Work::Queued,
                    false, SITE_OUTPUT_READY, SITE_OUTBOUND_PENDING},
        ArrivalCase{"QueuedDuringSecondStage", false, Moment::SecondStage, Work::Queued, true,
                    SITE_DONE_NO_OUTPUT, SITE_OUTBOUND_PENDING},
        ArrivalCase{"QueuedBeforeTheOutcome", false, Moment::BeforeOutcome, Work::Queued, false,
                    SITE_OUTPUT_READY, SITE_OUTBOUND_PENDING},
        // The head stays in 2, as other tasks leave it: the outbound pass writes its own outcome
        // and the inbound pass finds the file by its item.
        ArrivalCase{"ReceivedDuringTheOutboundPass", false, Moment::XlateComplete,
                    Work::Received, false, SITE_OUTPUT_READY, 0},
        ArrivalCase{"ReceivedAfterTheInboundScan", true, Moment::AfterInboundScan,
                    Work::Received, false, SITE_INBOUND_DONE, SITE_INBOUND_PENDING},
        ArrivalCase{"QueuedDuringTheInboundPass", true, Moment::AfterInboundScan, Work::Queued,
                    false, SITE_INBOUND_DONE, SITE_OUTBOUND_PENDING},
        // The received file the pass meets does not hide the state 2 written after it: the
        // outbound pass hands the file on.
        ArrivalCase{"ReceivedThenQueuedDuringTheInboundPass", true, Moment::AfterInboundScan,
                    Work::ReceivedThenQueued, false, SITE_INBOUND_DONE, SITE_OUTBOUND_PENDING},
        ArrivalCase{"ReceivedBeforeTheInboundOutcome", true, Moment::BeforeOutcome,
                    Work::Received, false, SITE_INBOUND_DONE, SITE_INBOUND_PENDING}),
    [](const ::testing::TestParamInfo<ArrivalCase> &info) { return info.param.name; });

// ---- A site taken again is passed over by get next, and the site after it keeps its number.

int32_t queueForTheFirstSiteOnce(uint32_t, const char *, ItemStatusCallback);
struct TakenAgain {
  OtherTaskTable *items = nullptr;
  OtherTaskTable *heads = nullptr;
  bool added = false;
} takenAgain;

// During the first site's stage another task queues for it again, so that after its outcome the
// site is pending once more, ahead of the next site in position order.
int32_t queueForTheFirstSiteOnce(uint32_t, const char *, ItemStatusCallback) {
  if (takenAgain.added) return 0;
  takenAgain.added = true;
  QueueItemRecord item{};
  item.siteNumber = 7;
  item.type = ITEM_SAMPLE_REPORT;
  item.state = ITEM_QUEUED;
  int32_t key = 7;
  EXPECT_EQ(takenAgain.items->op(OP_INSERT, &item, sizeof item, &key, 0), 0);
  QueueHeadRecord head;
  EXPECT_EQ(takenAgain.heads->op(OP_LOCK + OP_GET_EQUAL, &head, sizeof head, &key, 0), 0);
  head.lastActivity += 1;
  EXPECT_EQ(takenAgain.heads->op(OP_UPDATE, &head, sizeof head, &key, 0), 0);
  return 0;
}

class TakenAgainTest : public PassFixture {};

TEST_F(TakenAgainTest, TheNextPendingSiteIsWorkedUnderItsOwnNumber) {
  RecordingModule module(testModule("recording"));
  writeSites(siteEntry(70, "First", testModule("recording"), "", outInfo()) +
             siteEntry(0x10090, "Next", testModule("recording"), "", outInfo()));
  // Site numbers whose low bytes differ from a state, so a state written over one shows.
  insertHead(makeHead(7, SITE_OUTBOUND_PENDING, 70));
  insertHead(makeHead(0x10009, SITE_OUTBOUND_PENDING, 0x10090));
  insertItem(makeItem(7, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  const uint32_t next = insertItem(makeItem(0x10009, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  takenAgain = TakenAgain{otherItems.get(), otherHeads.get(), false};
  RecordingHooks hooks = {};
  hooks.xlate_complete = queueForTheFirstSiteOnce;
  module.setHooks(hooks);

  outboundPass();

  ASSERT_TRUE(takenAgain.added);
  EXPECT_EQ(siteState(7), SITE_OUTBOUND_PENDING) << "its new item waits for the next scan";
  EXPECT_EQ(item(next).state, ITEM_READY) << module.log();
  EXPECT_EQ(siteState(0x10009), SITE_OUTPUT_READY);
  EXPECT_EQ(statesWritten(0x10009), std::vector<int16_t>{SITE_OUTPUT_READY});
}

// A kill after the first stage and before the second leaves ready files and nothing queued; the
// restarted task's pass must still hand them to the second stage.
TEST_F(TakenAgainTest, ReadyFilesLeftBeforeTheSecondStageAreDeliveredWithNothingNewQueued) {
  RecordingModule first(testModule("recording"));
  RecordingModule second(testModule("both_xlate2"));
  writeSites(siteEntry(1, "North", testModule("recording"), testModule("both_xlate2"), outInfo()));
  insertHead(makeHead(1, SITE_OUTBOUND_PENDING, 1));
  const std::string ready = makeFile("left.txt");
  const uint32_t left = insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_READY, ready));

  outboundPass();

  const std::vector<std::string> handed = linesOf(second.log(), "xlate2");
  ASSERT_EQ(handed.size(), 1u) << second.log();
  EXPECT_NE(handed[0].find("pos=" + std::to_string(left) + " "), std::string::npos);
  EXPECT_EQ(siteState(1), SITE_OUTPUT_READY);
  EXPECT_TRUE(linesOf(first.log(), "xlate").empty()) << "nothing was queued";
}

// ---- Ready files and the second stage when nothing new is queued. --------------------------------

// How the ready files came to wait when another task sets the two-stage site's head to 2 with
// nothing new queued.
enum class Before {
  Delivered,            // a pass handed them to the second stage
  StoppedBetween,       // a stop came between the stages, after a pass had delivered an older one
  NeverPassed,          // no pass has been through: a kill came between the stages
  SecondStageFailed,    // the second-stage module did not load
  NoteLost,             // delivered, and then the task's note of it was lost
};

struct NothingNewCase {
  const char *name;
  Before before;
  bool handsOver;  // the pass runs the second stage over the ready files
};
void PrintTo(const NothingNewCase &c, std::ostream *out) { *out << c.name; }

int32_t stopInXlateComplete(uint32_t, const char *, ItemStatusCallback) {
  // What the stop handler does when a stop arrives during the call.
  taskState.controlFlags = static_cast<uint16_t>(taskState.controlFlags | kStopRequested);
  return 0;
}

class NothingNewTest : public PassFixture, public ::testing::WithParamInterface<NothingNewCase> {
 protected:
  void sites(bool secondLoads) {
    writeSites(siteEntry(1, "North", testModule("recording"),
                         secondLoads ? testModule("both_xlate2") : dataDir + "missing.so",
                         outInfo()));
  }
  void setPending() { setPendingSite(1); }
};

// Ready files that a kill, a stop or a failed second stage kept from their second stage are
// delivered though nothing new is queued; ready files that a second stage has had are not handed
// to it again, and the site finishes with 7 and no notification.
TEST_P(NothingNewTest, TheSecondStageRunsOnlyForReadyFilesItHasNotHad) {
  const NothingNewCase &c = GetParam();
  RecordingModule first(testModule("recording"));
  RecordingModule second(testModule("both_xlate2"));
  sites(c.before != Before::SecondStageFailed);
  insertHead(makeHead(1, SITE_OUTBOUND_PENDING, 1));
  std::vector<uint32_t> waiting;
  switch (c.before) {
    case Before::Delivered:
    case Before::SecondStageFailed:
    case Before::NoteLost:
      waiting.push_back(insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED)));
      outboundPass();
      break;
    case Before::StoppedBetween: {
      waiting.push_back(insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED)));
      outboundPass();
      ASSERT_EQ(siteState(1), SITE_OUTPUT_READY);
      waiting.push_back(insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED)));
      setPending();
      RecordingHooks hooks = {};
      hooks.xlate_complete = stopInXlateComplete;
      first.setHooks(hooks);
      outboundPass();
      ASSERT_EQ(siteState(1), SITE_STOPPED);
      first.setHooks(RecordingHooks{});
      taskState.controlFlags = 0;  // the task starts again
      break;
    }
    case Before::NeverPassed:
      waiting.push_back(
          insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_READY, makeFile("left.txt"))));
      break;
  }
  if (c.before == Before::SecondStageFailed) {
    ASSERT_EQ(siteState(1), SITE_MODULE_NOT_LOADED);
    sites(true);
  }
  if (c.before == Before::NoteLost) {
    ASSERT_TRUE(fileExists(dataDir + "QUEUE_S.stage"));
    std::filesystem::remove(dataDir + "QUEUE_S.stage");
  }
  if (c.before != Before::NeverPassed) setPending();
  for (uint32_t position : waiting) ASSERT_EQ(item(position).state, ITEM_READY);
  first.reset();
  second.reset();
  const size_t notifiedBefore = notifiedSites().size();

  outboundPass();

  EXPECT_TRUE(linesOf(first.log(), "xlate").empty()) << "nothing was queued";
  EXPECT_EQ(handedPositions(second.log()), c.handsOver ? waiting : std::vector<uint32_t>{});
  if (!c.handsOver) EXPECT_EQ(second.log(), "") << "the second-stage module is not loaded";
  EXPECT_EQ(siteState(1), c.handsOver ? SITE_OUTPUT_READY : SITE_DONE_NO_OUTPUT);
  EXPECT_EQ(notifiedSites().size(), notifiedBefore + (c.handsOver ? 1 : 0));

  // Once they have been handed over, a further request with nothing new finishes with 7.
  setPending();
  second.reset();
  outboundPass();

  EXPECT_EQ(second.log(), "");
  EXPECT_EQ(siteState(1), SITE_DONE_NO_OUTPUT);
  EXPECT_EQ(notifiedSites().size(), notifiedBefore + (c.handsOver ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    ReadyFiles, NothingNewTest,
    ::testing::Values(NothingNewCase{"AlreadyDelivered", Before::Delivered, false},
                      NothingNewCase{"StoppedBetweenTheStages", Before::StoppedBetween, true},
                      NothingNewCase{"KilledBetweenTheStages", Before::NeverPassed, true},
                      NothingNewCase{"SecondStageDidNotLoad", Before::SecondStageFailed, true},
                      // Without its note the task hands the files over again rather than never.
                      NothingNewCase{"NoteLost", Before::NoteLost, true}),
    [](const ::testing::TestParamInfo<NothingNewCase> &info) { return info.param.name; });

// ---- Steady outbound load against a received file. ----------------------------------------------

struct LoadState {
  OtherTaskTable *items = nullptr;
  OtherTaskTable *heads = nullptr;
  int budget = 0;          // items the load still adds
  int handed = 0;          // xlate calls so far
  int handedAtFile = -1;   // xlate calls made before the received file was handed over
  uint64_t fileAtMs = 0;   // host clock when it was
  host::VirtualClock *clock = nullptr;
};
LoadState load;

// Every item handed over is recorded as produced and brings a new item for the other site, whose
// head is set pending, as a busy laboratory would: work arrives faster than sites are finished.
int32_t xlateAndEnqueue(uint32_t, uint32_t position, uint32_t, void *, const char *,
                        ItemStatusCallback held) {
  ++load.handed;
  held(position, ITEM_READY, nullptr);
  if (load.budget <= 0) return 0;
  --load.budget;
  QueueItemRecord item;
  int32_t key = 0;
  uint16_t length = sizeof item;
  std::memset(&item, 0, sizeof item);
  item.siteNumber = load.handed % 2 ? 2 : 1;
  item.type = ITEM_SAMPLE_REPORT;
  item.state = ITEM_QUEUED;
  load.items->op(OP_INSERT, &item, length, &key, 0);
  QueueHeadRecord head;
  key = item.siteNumber;
  if (load.heads->op(OP_LOCK + OP_GET_EQUAL, &head, sizeof head, &key, 0) == 0) {
    head.state = SITE_OUTBOUND_PENDING;
    head.lastActivity += 1;
    load.heads->op(OP_UPDATE, &head, sizeof head, &key, 0);
  }
  return 0;
}

int32_t noteFile(uint32_t, char *, AddItemCallback, const char *) {
  load.handedAtFile = load.handed;
  load.fileAtMs = load.clock->nowMilliseconds();
  return 22;
}

using SteadyLoadTest = PassFixture;

TEST_F(SteadyLoadTest, AReceivedFileIsWorkedInTheScanItArrivedFor) {
  RecordingModule module(testModule("recording"));
  writeSites(siteEntry(1, "North", testModule("recording")) +
             siteEntry(2, "South", testModule("recording")) +
             siteEntry(3, "East", testModule("recording")));
  insertHead(makeHead(1, SITE_OUTBOUND_PENDING, 1));
  insertHead(makeHead(2, SITE_OUTBOUND_PENDING, 2));
  insertHead(makeHead(3, SITE_INBOUND_PENDING, 3));
  insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  insertItem(makeItem(2, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  std::string file = makeFile("waiting.dat");
  insertItem(makeItem(3, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, file));
  load = LoadState{otherItems.get(), otherHeads.get(), 2000, 0, -1, 0, clock.get()};
  RecordingHooks hooks = {};
  hooks.xlate = xlateAndEnqueue;
  hooks.unxlate_file = noteFile;
  module.setHooks(hooks);
  const uint64_t startMs = clock->nowMilliseconds();

  // One scan, as the main loop runs it.
  outboundPass();
  inboundPass();

  std::cout << "received file waited " << (load.fileAtMs - startMs) << " ms of the host clock, "
            << load.handedAtFile << " items handed over before it, under a load of "
            << 2000 << " items\n";
  EXPECT_FALSE(fileExists(file));
  // The load was far from over: each pass took each outbound site once and left the rest.
  EXPECT_GT(load.budget, 1900);
  EXPECT_GE(load.handedAtFile, 2);
  EXPECT_LE(load.handedAtFile, 4);
  EXPECT_EQ(siteState(1), SITE_OUTBOUND_PENDING);
  EXPECT_EQ(siteState(3), SITE_INBOUND_DONE);
}

// ---- Writers beside the passes. -----------------------------------------------------------------

constexpr int kSites = 4;
constexpr int kEnqueueWriters = 3;
constexpr int kItemsPerWriter = 80;
constexpr int kFiles = 30;
constexpr uint32_t kMaxPosition = 4096;

struct StressCounts {
  int handed[kMaxPosition] = {};    // xlate calls per position
  int recorded[kMaxPosition] = {};  // of those, reports the callback recorded (answered 1)
  std::map<std::string, int> unxlated;
};
StressCounts *counts = nullptr;

int32_t countAndReport(uint32_t, uint32_t position, uint32_t, void *, const char *,
                       ItemStatusCallback held) {
  if (position < kMaxPosition) ++counts->handed[position];
  if (held(position, ITEM_READY, nullptr) == 1 && position < kMaxPosition)
    ++counts->recorded[position];
  return 0;
}

int32_t countFile(uint32_t, char *filePath, AddItemCallback add, const char *) {
  ++counts->unxlated[filePath];
  const int32_t patient = 7;
  add(ITEM_PATIENT_DOWNLOAD, 12, 0, &patient);
  return 22;
}

// Retries a record operation while the record or the table is in use, as a well-behaved task
// does.
int32_t patiently(OtherTaskTable &table, int32_t op, void *record, uint16_t length, void *key) {
  for (;;) {
    int32_t status = table.op(op, record, length, key, 0);
    if (status != STATUS_RECORD_IN_USE && status != STATUS_FILE_IN_USE) return status;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Sets a head pending, as other tasks do: a received file leaves a head in state 2 as it is.
void setPending(OtherTaskTable &heads, int32_t site, int16_t state) {
  QueueHeadRecord head;
  int32_t key = site;
  if (patiently(heads, OP_LOCK + OP_GET_EQUAL, &head, sizeof head, &key) != 0) return;
  if (!(state == SITE_INBOUND_PENDING && head.state == SITE_OUTBOUND_PENDING)) head.state = state;
  head.lastActivity += 1;
  patiently(heads, OP_UPDATE, &head, sizeof head, &key);
}

// Either order that other tasks use: the item, then the head; or the head locked first, the item
// inserted while it is held, then the head set.
uint32_t enqueueAsAnotherTask(OtherTaskTable &items, OtherTaskTable &heads, QueueItemRecord item,
                              int16_t pending, bool headFirst) {
  int32_t key = item.siteNumber;
  uint32_t position = 0;
  if (headFirst) {
    QueueHeadRecord head;
    if (patiently(heads, OP_LOCK + OP_GET_EQUAL, &head, sizeof head, &key) != 0) return 0;
    if (patiently(items, OP_INSERT, &item, sizeof item, &key) != 0) return 0;
    position = items.position();
    if (!(pending == SITE_INBOUND_PENDING && head.state == SITE_OUTBOUND_PENDING))
      head.state = pending;
    head.lastActivity += 1;
    patiently(heads, OP_UPDATE, &head, sizeof head, &key);
    return position;
  }
  if (patiently(items, OP_INSERT, &item, sizeof item, &key) != 0) return 0;
  position = items.position();
  setPending(heads, item.siteNumber, pending);
  return position;
}

using StressTest = PassFixture;

TEST_F(StressTest, EveryItemIsHandedOverOnceWithWritersScansAndStops) {
  RecordingModule module(testModule("recording"));
  std::string sites;
  for (int site = 1; site <= kSites; ++site) {
    sites += siteEntry(site, "Site" + std::to_string(site), testModule("recording"));
    insertHead(makeHead(site, SITE_DONE_NO_OUTPUT, site));
  }
  // The other tasks below look the heads up at once: with batched writes they are on disk only
  // once this thread's batch commits.
  ASSERT_EQ(recman::commitPendingWrites(), STATUS_SUCCESS);
  writeSites(sites);
  auto tally = std::make_unique<StressCounts>();
  counts = tally.get();
  RecordingHooks hooks = {};
  hooks.xlate = countAndReport;
  hooks.unxlate_file = countFile;
  module.setHooks(hooks);

  std::atomic<int> writersLeft{kEnqueueWriters + 1};
  std::vector<std::vector<uint32_t>> enqueued(kEnqueueWriters);
  std::vector<std::string> files;
  std::vector<std::thread> writers;
  for (int w = 0; w < kEnqueueWriters; ++w) {
    writers.emplace_back([&, w] {
      OtherTaskTable items(dataDir + "QREP.DBF");
      OtherTaskTable heads(dataDir + "QHEAD.DBF");
      std::mt19937 random(w + 1);
      for (int i = 0; i < kItemsPerWriter; ++i) {
        QueueItemRecord item = makeItem(1 + static_cast<int32_t>(random() % kSites),
                                        ITEM_SAMPLE_REPORT, ITEM_QUEUED);
        uint32_t position = enqueueAsAnotherTask(items, heads, item, SITE_OUTBOUND_PENDING,
                                                 random() % 2 == 0);
        if (position != 0) enqueued[w].push_back(position);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
      }
      recman::commitPendingWrites();  // its writes on disk before it says it is done
      --writersLeft;
    });
  }
  for (int i = 0; i < kFiles; ++i) files.push_back(makeFile("in/f-" + std::to_string(i) + ".dat"));
  writers.emplace_back([&] {
    OtherTaskTable items(dataDir + "QREP.DBF");
    OtherTaskTable heads(dataDir + "QHEAD.DBF");
    std::mt19937 random(99);
    for (int i = 0; i < kFiles; ++i) {
      QueueItemRecord item = makeItem(1 + static_cast<int32_t>(random() % kSites),
                                      ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, files[i]);
      EXPECT_NE(enqueueAsAnotherTask(items, heads, item, SITE_INBOUND_PENDING, random() % 2 == 0),
                0u);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 6000));
    }
    recman::commitPendingWrites();
    --writersLeft;
  });
  std::atomic<bool> stopping{true};
  std::thread stopper([&] {
    std::mt19937 random(7);
    while (stopping) {
      std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 3000));
      if (writersLeft > 0) harness->deliverStop(0);
    }
  });

  int scans = 0, stops = 0, quietScans = 0;
  while (quietScans < 3) {
    if (writersLeft == 0) ++quietScans;
    outboundPass();
    inboundPass();
    ++scans;
    if (taskState.controlFlags & kStopRequested) {
      // A stopped task starts again from the tables alone; so does the next scan here.
      taskState.controlFlags = static_cast<uint16_t>(taskState.controlFlags & ~kStopRequested);
      ++stops;
    }
  }
  stopping = false;
  stopper.join();
  for (auto &writer : writers) writer.join();

  int total = 0, handed = 0, waiting = 0, twice = 0, refused = 0;
  for (const auto &positions : enqueued) {
    for (uint32_t position : positions) {
      ++total;
      ASSERT_LT(position, kMaxPosition);
      if (counts->recorded[position] > 0) ++handed;
      if (counts->recorded[position] > 1) ++twice;
      refused += counts->handed[position] - counts->recorded[position];
      if (item(position).state == ITEM_QUEUED) ++waiting;
    }
  }
  int filesWorked = 0, filesTwice = 0;
  for (const std::string &file : files) {
    const int times = counts->unxlated[file];
    if (times >= 1) ++filesWorked;
    if (times > 1) ++filesTwice;
    EXPECT_FALSE(fileExists(file)) << file;
  }
  std::cout << kEnqueueWriters << " enqueue writers and 1 receive writer, " << scans
            << " scans, " << stops << " stopped: " << total << " items enqueued, " << handed
            << " handed over and recorded, " << waiting << " left waiting, " << twice
            << " recorded twice, " << refused << " hand-overs refused and repeated; " << kFiles
            << " files received, " << filesWorked << " worked, " << filesTwice
            << " worked twice\n";
  EXPECT_EQ(total, kEnqueueWriters * kItemsPerWriter);
  EXPECT_EQ(handed, total);
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(filesWorked, kFiles);
  EXPECT_EQ(filesTwice, 0);
  EXPECT_GT(stops, 0);
  for (int site = 1; site <= kSites; ++site) {
    for (const auto &[position, record] : itemsOf(site)) {
      EXPECT_NE(record.state, ITEM_QUEUED) << "item " << position;
      EXPECT_NE(record.state, ITEM_INBOUND_FILE) << "item " << position;
    }
  }
  counts = nullptr;
}

}  // namespace
