// The retry keeper on a data directory of its own and a virtual clock, with the passes played by
// the test as another task: which sites it takes up, how its waits grow and start again, a head
// that another task changes or holds, an operator's retry, and the give-up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/environment.h"
#include "host/retry_keeper.h"
#include "queue_run.h"
#include "recman/fault_injector.h"
#include "recman/record_manager.h"

namespace {

constexpr uint32_t kStart = 1800000000u;
constexpr int32_t kSite = 1;

// Records changed as another task changes them: read with the lock, changed, written whole.
class OtherTask {
 public:
  explicit OtherTask(const std::string& path) {
    EXPECT_EQ(hostOpenTable(keys_, path.c_str(), 0, block_), STATUS_SUCCESS) << path;
  }
  ~OtherTask() {
    uint16_t length = 0;
    hostRecordOp(OP_CLOSE, block_, nullptr, &length, nullptr, 0, 0);
  }
  template <typename Record>
  void edit(int32_t op, void* key, const std::function<void(Record&)>& change) {
    Record record{};
    uint16_t length = sizeof record;
    ASSERT_EQ(hostRecordOp(op + OP_LOCK, block_, &record, &length, key, 0, keys_[0]), STATUS_SUCCESS);
    change(record);
    length = sizeof record;
    ASSERT_EQ(hostRecordOp(OP_UPDATE, block_, &record, &length, key, 0, keys_[0]), STATUS_SUCCESS);
  }
  // The same for the record at a position (get direct).
  void editAt(uint32_t position, uint32_t* scratch, const std::function<void(QueueItemRecord&)>& change) {
    QueueItemRecord record{};
    std::memcpy(&record, &position, sizeof position);
    uint16_t length = sizeof record;
    ASSERT_EQ(hostRecordOp(OP_GET_DIRECT + OP_LOCK, block_, &record, &length, scratch, 0, keys_[0]),
              STATUS_SUCCESS);
    change(record);
    length = sizeof record;
    ASSERT_EQ(hostRecordOp(OP_UPDATE, block_, &record, &length, scratch, 0, keys_[0]), STATUS_SUCCESS);
  }

 private:
  KeyHandle keys_[8] = {};
  uint8_t block_[POSITION_BLOCK_SIZE] = {};
};

class RetryKeeperTest : public ::testing::Test {
 protected:
  RetryKeeperTest() : clock(kStart) {}

  // SITES.toml with site 1 (`extra` lines added to its table) and a head for it.
  void addSite(int16_t state, bool secondStage = false, const std::string& extra = "") {
    std::string text = "[[site]]\nreference = 1\nname = \"North clinic\"\n"
                       "first_module = \"/nonexistent/first.so\"\n";
    if (secondStage) text += "second_module = \"/nonexistent/second.so\"\n";
    queue_run::writeFile(data.file("SITES.toml"), text + extra);
    data.putHead(kSite, state, kSite, kStart);
  }
  uint32_t addItem(uint16_t type, int16_t state, bool withFile) {
    QueueItemRecord item = queue_run::outboundItem(kSite, type);
    item.state = state;
    if (withFile) std::strcpy(item.filePath, "/tmp/q/1.out");
    return data.putItem(item);
  }
  host::RetryKeeper& keeper(host::RetrySettings settings = {}) {
    keeper_ = std::make_unique<host::RetryKeeper>(
        data.path() + "/", data.file("SITES.toml"), clock, settings, [this] { ++scans; },
        [this](int32_t site, const std::string& line) { reports.push_back(std::to_string(site) + " " + line); });
    return *keeper_;
  }
  // As a pass leaves the site: its outcome state, lastActivity untouched.
  void passEndsIn(int16_t state) {
    OtherTask heads(data.file("QHEAD.DBF"));
    int32_t key = kSite;
    heads.edit<QueueHeadRecord>(OP_GET_EQUAL, &key, [&](QueueHeadRecord& head) { head.state = state; });
  }
  // As a task that queues work: state 2 and a later lastActivity.
  void newWork(int16_t outcomeAfter) {
    addItem(ITEM_ACKNOWLEDGEMENT, ITEM_QUEUED, false);
    OtherTask heads(data.file("QHEAD.DBF"));
    int32_t key = kSite;
    heads.edit<QueueHeadRecord>(OP_GET_EQUAL, &key, [&](QueueHeadRecord& head) {
      head.state = outcomeAfter;
      head.lastActivity = clock.nowSeconds();
    });
  }
  // As a one-stage pass that delivers: every item ready with its file, the head in 8.
  void deliverAll() {
    for (const queue_run::StoredItem& stored : data.items(kSite)) {
      OtherTask items(data.file("QREP.DBF"));
      uint32_t scratch = 0;
      items.editAt(stored.position, &scratch, [](QueueItemRecord& item) {
        item.state = ITEM_READY;
        std::strcpy(item.filePath, "/tmp/q/out");
      });
    }
    passEndsIn(SITE_OUTPUT_READY);
  }
  void advance(uint32_t seconds) { clock.advance(uint64_t{seconds} * 1000); }
  // The keeper's record of site 1; fails the test when there is none.
  host::SiteRetry record() {
    for (const host::SiteRetry& site : keeper_->sites())
      if (site.siteNumber == kSite) return site;
    ADD_FAILURE() << "the keeper has no record of site 1";
    return {};
  }

  queue_run::DataDir data;
  host::VirtualClock clock;
  int scans = 0;
  std::vector<std::string> reports;
  std::unique_ptr<host::RetryKeeper> keeper_;
};

// ---- Which sites are taken up, and into which pending state.

struct ItemSpec {
  uint16_t type;
  int16_t state;
  bool withFile;
};
struct TakeUpCase {
  const char* name;
  int16_t headState;
  bool secondStage;
  std::vector<ItemSpec> items;
  int16_t written;  // the state the keeper writes; 0: it leaves the head alone
};
void PrintTo(const TakeUpCase& c, std::ostream* out) { *out << c.name; }

class RetryKeeperTakeUp : public RetryKeeperTest, public ::testing::WithParamInterface<TakeUpCase> {};

TEST_P(RetryKeeperTakeUp, WritesThePendingStateOfTheWorkLeft) {
  const TakeUpCase& c = GetParam();
  addSite(c.headState, c.secondStage);
  for (const ItemSpec& item : c.items) addItem(item.type, item.state, item.withFile);
  host::RetryKeeper& k = keeper();
  EXPECT_EQ(k.look(), 0) << "a first look only notes the failure";
  advance(1801);  // past the longest wait
  EXPECT_EQ(k.look(), c.written != 0 ? 1 : 0);
  const QueueHeadRecord head = data.head(kSite);
  EXPECT_EQ(head.state, c.written != 0 ? c.written : c.headState);
  EXPECT_EQ(scans, c.written != 0 ? 1 : 0);
  if (c.written != 0) {
    EXPECT_EQ(uint32_t{head.lastActivity}, clock.nowSeconds()) << "the retry is the site's last activity";
  } else {
    EXPECT_EQ(uint32_t{head.lastActivity}, kStart);
    EXPECT_TRUE(k.sites().empty());
  }
}

const ItemSpec kQueued{ITEM_ACKNOWLEDGEMENT, ITEM_QUEUED, false};
const ItemSpec kReadyFile{ITEM_ACKNOWLEDGEMENT, ITEM_READY, true};
const ItemSpec kReadyNoFile{14, ITEM_READY, false};
const ItemSpec kReceived{ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, true};
const ItemSpec kRefused{ITEM_ACKNOWLEDGEMENT, 32, false};

INSTANTIATE_TEST_SUITE_P(
    Sites, RetryKeeperTakeUp,
    ::testing::Values(
        TakeUpCase{"QueuedAfterNoOutput", SITE_DONE_NO_OUTPUT, false, {kQueued}, SITE_OUTBOUND_PENDING},
        TakeUpCase{"QueuedAfterModuleNotLoaded", SITE_MODULE_NOT_LOADED, false, {kQueued, kQueued},
                   SITE_OUTBOUND_PENDING},
        TakeUpCase{"QueuedAfterSomeOutput", SITE_OUTPUT_READY, false, {kReadyFile, kQueued},
                   SITE_OUTBOUND_PENDING},
        TakeUpCase{"QueuedAfterAStop", SITE_STOPPED, false, {kQueued}, SITE_OUTBOUND_PENDING},
        TakeUpCase{"QueuedAfterNoXlate", SITE_NO_XLATE, false, {kQueued}, SITE_OUTBOUND_PENDING},
        TakeUpCase{"QueuedAfterNotSelectable", SITE_NOT_SELECTABLE, false, {kQueued},
                   SITE_OUTBOUND_PENDING},
        TakeUpCase{"ReadyFileOfATwoStageSite", SITE_DONE_NO_OUTPUT, true, {kReadyFile},
                   SITE_OUTBOUND_PENDING},
        TakeUpCase{"ReadyFileOfAOneStageSiteIsDelivered", SITE_OUTPUT_READY, false, {kReadyFile}, 0},
        TakeUpCase{"ReadyWithoutAFileIsDone", SITE_DONE_NO_OUTPUT, true, {kReadyNoFile}, 0},
        TakeUpCase{"ReceivedFileAfterNoUnxlate", SITE_NO_UNXLATE, false, {kReceived}, SITE_INBOUND_PENDING},
        TakeUpCase{"ReceivedFileAfterInboundDone", SITE_INBOUND_DONE, false, {kReceived},
                   SITE_INBOUND_PENDING},
        TakeUpCase{"ReceivedAndQueuedGoOutboundFirst", SITE_INBOUND_DONE, false, {kReceived, kQueued},
                   SITE_OUTBOUND_PENDING},
        TakeUpCase{"ARefusedItemIsTheOperators", SITE_DONE_NO_OUTPUT, false, {kRefused}, 0},
        TakeUpCase{"NoItems", SITE_DONE_NO_OUTPUT, false, {}, 0},
        // Still pending with its work once the wait is over: given a later activity and a scan.
        TakeUpCase{"PendingAndNotDelivered", SITE_OUTBOUND_PENDING, false, {kQueued},
                   SITE_OUTBOUND_PENDING},
        TakeUpCase{"InboundPendingAndNotWorked", SITE_INBOUND_PENDING, false, {kReceived},
                   SITE_INBOUND_PENDING},
        TakeUpCase{"PendingWithNothingLeft", SITE_OUTBOUND_PENDING, false, {kReadyFile}, 0},
        TakeUpCase{"ANewHeadIsTheOtherTasks", 0, false, {kQueued}, 0},
        TakeUpCase{"PurgeRequestedIsTheOtherTasks", SITE_PURGE_REQUESTED, false, {kQueued}, 0},
        TakeUpCase{"ADisabledSiteStaysDisabled", -1007, false, {kQueued}, 0}));

// ---- The waits: a table of failure sequences and the wait after each failed pass.

struct BackoffCase {
  const char* name;
  uint32_t first, max;     // the host's settings
  std::string siteLines;   // the site's own settings, as SITES.toml lines
  int16_t outcome;
  // After the first failure, per retry: 'F' the pass fails again; 'D' it delivers everything, and
  // new work then fails.
  std::string events;
  std::vector<uint32_t> waits;  // the wait after the first failure, then after each event
};
void PrintTo(const BackoffCase& c, std::ostream* out) { *out << c.name; }

class RetryKeeperBackoff : public RetryKeeperTest, public ::testing::WithParamInterface<BackoffCase> {};

TEST_P(RetryKeeperBackoff, WaitsGrowAndStartAgainOnceDelivered) {
  const BackoffCase& c = GetParam();
  ASSERT_EQ(c.waits.size(), c.events.size() + 1);
  addSite(c.outcome, false, c.siteLines);
  addItem(ITEM_ACKNOWLEDGEMENT, ITEM_QUEUED, false);
  host::RetrySettings settings;
  settings.firstSeconds = c.first;
  settings.maxSeconds = c.max;
  settings.giveUpSeconds = 0;
  host::RetryKeeper& k = keeper(settings);
  k.look();
  uint32_t failedPasses = 1;
  for (size_t step = 0; step < c.waits.size(); ++step) {
    SCOPED_TRACE("failure " + std::to_string(step + 1));
    const uint32_t seen = clock.nowSeconds();
    host::SiteRetry shown = record();
    EXPECT_EQ(shown.nextRetryAt, seen + c.waits[step]);
    EXPECT_EQ(shown.failedPasses, failedPasses);
    EXPECT_EQ(shown.lastOutcome, c.outcome);
    EXPECT_EQ(shown.lastOutcomeAt, seen);
    // Never before its time.
    advance(c.waits[step] - 1);
    EXPECT_EQ(k.look(), 0);
    EXPECT_EQ(data.head(kSite).state, c.outcome);
    advance(1);
    EXPECT_EQ(k.look(), 1);
    EXPECT_EQ(data.head(kSite).state, SITE_OUTBOUND_PENDING);
    EXPECT_EQ(record().retries, step + 1);
    if (step == c.events.size()) break;
    if (c.events[step] == 'F') {
      passEndsIn(c.outcome);
      ++failedPasses;
    } else {
      deliverAll();
      advance(1);
      k.look();
      EXPECT_TRUE(k.sites().empty()) << "the delivered site is forgotten";
      newWork(c.outcome);
      failedPasses = 1;
    }
    advance(1);
    EXPECT_EQ(k.look(), 0);
  }
  EXPECT_EQ(scans, static_cast<int>(c.waits.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RetryKeeperBackoff,
    ::testing::Values(
        BackoffCase{"DoublesUpToTheLongestWait", 30, 1800, "", SITE_DONE_NO_OUTPUT, "FFFFFFFF",
                    {30, 60, 120, 240, 480, 960, 1800, 1800, 1800}},
        BackoffCase{"StartsAgainOnceDelivered", 30, 1800, "", SITE_DONE_NO_OUTPUT, "FFDF",
                    {30, 60, 120, 30, 60}},
        BackoffCase{"TheSiteSettingsWin", 30, 1800, "retry_first = 5\nretry_max = 20\n",
                    SITE_MODULE_NOT_LOADED, "FFFF", {5, 10, 20, 20, 20}},
        BackoffCase{"ASiteFirstAboveTheHostsLongest", 30, 100, "retry_first = 300\n", SITE_STOPPED,
                    "F", {300, 300}},
        BackoffCase{"ALongestBelowTheFirst", 100, 50, "", SITE_DONE_NO_OUTPUT, "FF", {100, 100, 100}},
        BackoffCase{"AConfigurationFaultWaitsTheLongest", 30, 1800, "", SITE_NO_XLATE, "FF",
                    {1800, 1800, 1800}},
        BackoffCase{"ASiteLongestForAConfigurationFault", 30, 1800, "retry_max = 600\n",
                    SITE_NO_SET_CALLBACK, "F", {600, 600}}));

// A site the pass puts back pending itself, its items left queued: the keeper's retries of it
// come after the same growing waits, each giving it a later activity and a scan.
TEST_F(RetryKeeperTest, ASiteThePassLeavesPendingIsAskedForAfterGrowingWaits) {
  addSite(SITE_OUTBOUND_PENDING);
  addItem(ITEM_ACKNOWLEDGEMENT, ITEM_QUEUED, false);
  host::RetryKeeper& k = keeper();
  k.look();
  std::vector<uint32_t> retriedAt;
  for (uint32_t elapsed = 0; elapsed < 500; ++elapsed) {
    advance(1);
    if (k.look() == 1) retriedAt.push_back(clock.nowSeconds());
    EXPECT_EQ(data.head(kSite).state, SITE_OUTBOUND_PENDING);
  }
  EXPECT_EQ(retriedAt, (std::vector<uint32_t>{kStart + 30, kStart + 90, kStart + 210, kStart + 450}));
  EXPECT_EQ(uint32_t{data.head(kSite).lastActivity}, kStart + 450);
  EXPECT_EQ(record().failedPasses, 4u);
  EXPECT_EQ(record().lastOutcome, 0) << "no outcome state was seen";
  EXPECT_EQ(scans, 4);
  // Next retry at 450 + 480 = 930 s, seen from 500 s.
  const std::string metrics = host::retryMetricsText(k.sites(), clock.nowSeconds());
  EXPECT_NE(metrics.find("\nqueue_retries_total{site=\"1\"} 4\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nqueue_site_next_retry_seconds{site=\"1\"} 430\n"), std::string::npos)
      << metrics;
}

// ---- Other tasks.

TEST_F(RetryKeeperTest, AHeadAnotherTaskChangesWhileTheKeeperLocksItIsLeftAlone) {
  addSite(SITE_DONE_NO_OUTPUT);
  addItem(ITEM_ACKNOWLEDGEMENT, ITEM_QUEUED, false);
  recman::FaultInjector injector(recman::sqliteRecordManager());
  recman::installRecordManager(&injector);
  host::RetryKeeper& k = keeper();
  k.look();
  advance(30);
  // Between the keeper's look and its lock, another task queues work: state 2, a later activity,
  // and a pass fails it again at once.
  const int locksBefore = injector.operations("QHEAD.DBF", OP_GET_EQUAL + OP_LOCK);
  bool changed = false;
  // The hold never holds: its predicate, called as each operation on QHEAD.DBF begins, is where
  // the other task comes in, once the keeper's read with lock has begun.
  injector.holdRecord("QHEAD.DBF", 1, [&] {
    if (changed || injector.operations("QHEAD.DBF", OP_GET_EQUAL + OP_LOCK) == locksBefore) return false;
    changed = true;
    newWork(SITE_MODULE_NOT_LOADED);
    return false;
  });
  EXPECT_EQ(k.look(), 0);
  recman::installRecordManager(nullptr);
  ASSERT_TRUE(changed) << "the keeper did not lock the head";
  const QueueHeadRecord head = data.head(kSite);
  EXPECT_EQ(head.state, SITE_MODULE_NOT_LOADED) << "the other task's write stands";
  EXPECT_EQ(uint32_t{head.lastActivity}, clock.nowSeconds());
  EXPECT_EQ(scans, 0);
  EXPECT_EQ(record().retries, 0u);
  EXPECT_EQ(record().failedPasses, 1u) << "the look saw the head before the change";
  // The next look sees the new failure and waits for it.
  k.look();
  EXPECT_EQ(record().failedPasses, 2u);
  EXPECT_EQ(record().lastOutcome, SITE_MODULE_NOT_LOADED);
  EXPECT_EQ(record().nextRetryAt, clock.nowSeconds() + 60);
}

TEST_F(RetryKeeperTest, AHeadHeldElsewhereIsRetriedAtTheNextLook) {
  addSite(SITE_DONE_NO_OUTPUT);
  addItem(ITEM_ACKNOWLEDGEMENT, ITEM_QUEUED, false);
  host::RetryKeeper& k = keeper();
  k.look();
  advance(30);
  {
    queue_run::HeldRecord held(data.path(), "QHEAD.DBF", kSite);
    ASSERT_TRUE(held.held());
    EXPECT_EQ(k.look(), 0);
    EXPECT_EQ(data.head(kSite).state, SITE_DONE_NO_OUTPUT);
  }
  advance(10);
  EXPECT_EQ(k.look(), 1);
  EXPECT_EQ(data.head(kSite).state, SITE_OUTBOUND_PENDING);
}

TEST_F(RetryKeeperTest, AnOperatorsRetryActsAtOnceAndIsNotUndone) {
  addSite(SITE_DONE_NO_OUTPUT);
  addItem(ITEM_ACKNOWLEDGEMENT, ITEM_QUEUED, false);
  host::RetryKeeper& k = keeper();
  k.look();
  advance(5);
  const std::string command = "QUEUE_DATA=" + data.path() + " " + QUEUECTL_PROGRAM +
                              " retry --site 1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const QueueHeadRecord retried = data.head(kSite);
  ASSERT_EQ(retried.state, SITE_OUTBOUND_PENDING);
  // Looks while the operator's retry waits for its scan change nothing.
  for (int i = 0; i < 29; ++i) {
    EXPECT_EQ(k.look(), 0);
    advance(1);
  }
  EXPECT_EQ(data.head(kSite).state, SITE_OUTBOUND_PENDING);
  EXPECT_EQ(uint32_t{data.head(kSite).lastActivity}, uint32_t{retried.lastActivity});
  // Its pass fails too: one more failure in a row, so the keeper waits longer, not shorter.
  passEndsIn(SITE_DONE_NO_OUTPUT);
  k.look();
  EXPECT_EQ(record().failedPasses, 2u);
  EXPECT_EQ(record().nextRetryAt, clock.nowSeconds() + 60);
  EXPECT_EQ(scans, 0);
}

TEST_F(RetryKeeperTest, GivesUpAfterTheSettingNamingTheItemsAndStopsTouchingTheHead) {
  addSite(SITE_DONE_NO_OUTPUT);
  const uint32_t first = addItem(ITEM_ACKNOWLEDGEMENT, ITEM_QUEUED, false);
  const uint32_t second = addItem(ITEM_ACKNOWLEDGEMENT, ITEM_QUEUED, false);
  host::RetrySettings settings;
  settings.giveUpSeconds = 2000;
  host::RetryKeeper& k = keeper(settings);
  k.look();
  // Retries at 30, 90, 210, 450, 930 and 1890 s after the first look: each pass fails again.
  int retries = 0;
  for (uint32_t elapsed = 0; elapsed < 1999; ++elapsed) {
    advance(1);
    if (k.look() == 1) {
      ++retries;
      passEndsIn(SITE_DONE_NO_OUTPUT);
    }
  }
  EXPECT_EQ(retries, 6);
  EXPECT_TRUE(reports.empty());
  const uint32_t lastRetry = data.head(kSite).lastActivity;
  advance(1);
  EXPECT_EQ(k.look(), 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("1 site 1 (North clinic): no more retries after 2000 s failing (7 failed passes, last state 7)", 0), 0u)
      << reports[0];
  EXPECT_NE(reports[0].find("2 undelivered items left to the purge: " + std::to_string(first) + " " +
                            std::to_string(second)),
            std::string::npos)
      << reports[0];
  EXPECT_TRUE(record().gaveUp);
  EXPECT_EQ(host::retryMetricsText(k.sites(), clock.nowSeconds()).find("queue_site_next_retry_seconds{"),
            std::string::npos)
      << "no next retry for a site given up on";
  // From now on the purge's retention runs from the last retry.
  for (int i = 0; i < 10; ++i) {
    advance(1800);
    EXPECT_EQ(k.look(), 0);
  }
  EXPECT_EQ(data.head(kSite).state, SITE_DONE_NO_OUTPUT);
  EXPECT_EQ(uint32_t{data.head(kSite).lastActivity}, lastRetry);
  EXPECT_EQ(reports.size(), 1u) << "said once";
  // New work gives the site its retries back.
  newWork(SITE_DONE_NO_OUTPUT);
  k.look();
  EXPECT_FALSE(record().gaveUp);
  EXPECT_EQ(record().nextRetryAt, clock.nowSeconds() + 1800);
  advance(1800);
  EXPECT_EQ(k.look(), 1);
  EXPECT_EQ(reports.size(), 1u);
}

// Sites at rest with their work delivered: their items are read once, then not again until a
// head changes.
TEST_F(RetryKeeperTest, SitesAtRestCostOnlyTheirHeadsALook) {
  addSite(SITE_OUTPUT_READY);
  for (int32_t site = 2; site <= 20; ++site) data.putHead(site, SITE_OUTPUT_READY, site, kStart);
  for (int32_t site = 1; site <= 20; ++site) {
    QueueItemRecord item = queue_run::outboundItem(site, ITEM_ACKNOWLEDGEMENT);
    item.state = ITEM_READY;
    std::strcpy(item.filePath, "/tmp/q/1.out");
    data.putItem(item);
  }
  recman::FaultInjector injector(recman::sqliteRecordManager());
  recman::installRecordManager(&injector);
  host::RetryKeeper& k = keeper();
  k.look();
  EXPECT_EQ(injector.operations("QREP.DBF", OP_GET_EQUAL), 20);
  for (int i = 0; i < 5; ++i) {
    advance(10);
    k.look();
  }
  EXPECT_EQ(injector.operations("QREP.DBF", OP_GET_EQUAL), 20) << "items read again";
  EXPECT_EQ(injector.operations("QHEAD.DBF", OP_GET_NEXT), 6 * 20) << "one walk a look";
  // New work for site 1: its head changes, and its items are read again.
  newWork(SITE_DONE_NO_OUTPUT);
  k.look();
  recman::installRecordManager(nullptr);
  EXPECT_EQ(injector.operations("QREP.DBF", OP_GET_EQUAL), 21);
  EXPECT_EQ(record().undelivered, 1u);
}

TEST_F(RetryKeeperTest, ASiteGoneFromTheQueueIsForgotten) {
  addSite(SITE_DONE_NO_OUTPUT);
  addItem(ITEM_ACKNOWLEDGEMENT, ITEM_QUEUED, false);
  host::RetryKeeper& k = keeper();
  k.look();
  ASSERT_EQ(k.sites().size(), 1u);
  KeyHandle keys[8] = {};
  uint8_t block[POSITION_BLOCK_SIZE] = {};
  ASSERT_EQ(hostOpenTable(keys, data.file("QHEAD.DBF").c_str(), 0, block), STATUS_SUCCESS);
  QueueHeadRecord head{};
  uint16_t length = sizeof head;
  int32_t key = kSite;
  ASSERT_EQ(hostRecordOp(OP_GET_EQUAL + OP_LOCK, block, &head, &length, &key, 0, keys[0]), STATUS_SUCCESS);
  ASSERT_EQ(hostRecordOp(OP_DELETE, block, &head, &length, &key, 0, keys[0]), STATUS_SUCCESS);
  length = 0;
  hostRecordOp(OP_CLOSE, block, nullptr, &length, nullptr, 0, 0);
  k.look();
  EXPECT_TRUE(k.sites().empty());
}

}  // namespace
