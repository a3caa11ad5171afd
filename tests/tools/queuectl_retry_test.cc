// `queuectl retry`: failed items back to queued and failed sites back to the pending state their
// work needs, under the records' locks; and everything it must not touch, refused with the reason.
#include <cstring>
#include <ctime>

#include "queuectl_run.h"

namespace queuectl_test {
namespace {

using queue_run::HeldRecord;
using queue_run::StoredItem;

// The base record comes from outboundItem and the test's state and path are written over it, so a
// failed item such as state 32 needs no pass to produce it. snprintf cuts a path too long for the
// field and still ends it with a zero byte.
QueueItemRecord itemIn(int32_t site, uint16_t type, int16_t state, const std::string& file = "") {
  QueueItemRecord item = queue_run::outboundItem(site, type);
  item.state = state;
  std::snprintf(item.filePath, sizeof item.filePath, "%s", file.c_str());
  return item;
}

// A received file's item after the inbound pass: the translator's result, no file any more.
QueueItemRecord workedReceivedFile(int32_t site, int16_t state) {
  QueueItemRecord item = queue_run::receivedFileItem(site, "");
  item.state = state;
  std::memset(item.filePath, 0, sizeof item.filePath);
  std::snprintf(reinterpret_cast<char*>(item.payload), sizeof item.payload, "received r.txt");
  return item;
}

// Reads the table again on each call, so it shows what the last command left there. A position
// that is not found adds a failure and returns -1; the test goes on, and the caller's own
// comparison fails as well, since no state expected here is negative.
int16_t stateOf(queue_run::DataDir& data, uint32_t position) {
  for (const StoredItem& item : data.items()) {
    if (item.position == position) return item.record.state;
  }
  ADD_FAILURE() << "no item " << position;
  return -1;
}

class QueuectlRetry : public QueuectlTest {};

// Site 1 has items that retry must treat differently: the sample report in state 32 goes back to
// queued, while the queued, the ready and the worked received item keep their state. The second
// half retries by item position on site 2, which shows 8 output-ready and still becomes pending.
TEST_F(QueuectlRetry, PutsFailedItemsBackAndTheSiteIntoItsPendingState) {
  data_.putHead(1, SITE_MODULE_NOT_LOADED, 1, 1000);
  data_.putHead(2, SITE_OUTPUT_READY, 2, 1000);
  const uint32_t queued = data_.putItem(itemIn(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  const uint32_t failed = data_.putItem(itemIn(1, ITEM_SAMPLE_REPORT, 32));
  const uint32_t ready = data_.putItem(itemIn(1, ITEM_TEST_FILE, ITEM_READY, "/x/out.txt"));
  const uint32_t received = data_.putItem(workedReceivedFile(1, 35));
  const uint32_t otherSite = data_.putItem(itemIn(2, ITEM_SAMPLE_REPORT, 32));
  // Taken before the command runs: the head was put with activity time 1000, so a value at or
  // above this one shows that retry stamped it.
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));

  Outcome run = q({"retry", "--site", "1"});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_EQ(run.out, "item " + std::to_string(failed) +
                         " (site 1, type 1 sample-report): state 32 -> 1 queued\n"
                         "site 1: state 4 module-not-loaded -> 2 outbound-pending; the next scan "
                         "takes it up\n");
  EXPECT_EQ(stateOf(data_, queued), ITEM_QUEUED);
  EXPECT_EQ(stateOf(data_, failed), ITEM_QUEUED);
  EXPECT_EQ(stateOf(data_, ready), ITEM_READY);
  EXPECT_EQ(stateOf(data_, received), 35) << "a worked received file has no file to work again";
  EXPECT_EQ(stateOf(data_, otherSite), 32);
  QueueHeadRecord head = data_.head(1);
  EXPECT_EQ(head.state, SITE_OUTBOUND_PENDING);
  // The unary plus hands the macro a plain value instead of a reference to the record's field.
  EXPECT_GE(+head.lastActivity, before);
  EXPECT_EQ(data_.head(2).state, SITE_OUTPUT_READY);

  // One item, by position, of a site that is not in a failure state: the site is made pending so
  // the item is taken up.
  run = q({"retry", "--item", std::to_string(otherSite)});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_EQ(stateOf(data_, otherSite), ITEM_QUEUED);
  EXPECT_EQ(data_.head(2).state, SITE_OUTBOUND_PENDING);
}

// Items a translator left queued (a full outbox) behind a site that is not in a failure state:
// the site goes back to state 2, whatever it shows, and nothing else changes.
TEST_F(QueuectlRetry, ASiteWithQueuedItemsIsPendingAgainWhateverItsState) {
  // State 40 has no name, so its text is the bare number, where the other two show number and
  // name.
  const struct Shown {
    int16_t state;
    const char *text;
  } cases[] = {{SITE_OUTPUT_READY, "8 output-ready"},
               {SITE_INBOUND_DONE, "22 inbound-done"},
               {40, "40"}};  // a state of another task's
  // Raised before use, so the cases run on sites 21, 22 and 23 and none sees the items of another.
  int32_t site = 20;
  for (const Shown &c : cases) {
    const int16_t shown = c.state;
    ++site;
    SCOPED_TRACE("site in state " + std::to_string(shown));
    data_.putHead(site, shown, site, 1000);
    const uint32_t delivered = data_.putItem(itemIn(site, ITEM_SAMPLE_REPORT, ITEM_DELIVERED));
    const uint32_t queued = data_.putItem(itemIn(site, ITEM_SAMPLE_REPORT, ITEM_QUEUED));

    Outcome run = q({"retry", "--site", std::to_string(site)});
    ASSERT_EQ(run.status, 0) << run;
    // The whole output is this one line: the queued item is already in state 1, so no item changes
    // and none is listed.
    EXPECT_EQ(run.out, "site " + std::to_string(site) + ": state " + c.text +
                           " -> 2 outbound-pending; the next scan takes it up\n");
    EXPECT_EQ(data_.head(site).state, SITE_OUTBOUND_PENDING);
    EXPECT_EQ(stateOf(data_, queued), ITEM_QUEUED);
    EXPECT_EQ(stateOf(data_, delivered), ITEM_DELIVERED);
  }
}

// The pending state depends on the failure and the waiting items together. SITE_STOPPED without
// items goes to outbound, with a received file to inbound; SITE_NO_UNXLATE without items goes to
// inbound, but a queued test file beside the received one turns it to outbound.
TEST_F(QueuectlRetry, EachFailedSiteStateGoesToThePendingStateItsWorkNeeds) {
  const struct Case {
    int16_t failed;
    std::vector<QueueItemRecord> items;
    int16_t pending;
  } cases[] = {
      {SITE_NOT_SELECTABLE, {}, SITE_OUTBOUND_PENDING},
      {SITE_NO_SET_CALLBACK, {}, SITE_OUTBOUND_PENDING},
      {SITE_NO_XLATE, {}, SITE_OUTBOUND_PENDING},
      {SITE_DONE_NO_OUTPUT, {}, SITE_OUTBOUND_PENDING},
      {SITE_STOPPED, {}, SITE_OUTBOUND_PENDING},
      {SITE_NO_UNXLATE, {}, SITE_INBOUND_PENDING},
      // Received files waiting: the inbound pass is what the site needs.
      {SITE_MODULE_NOT_LOADED, {queue_run::receivedFileItem(0, "/in/r.txt")}, SITE_INBOUND_PENDING},
      {SITE_STOPPED, {queue_run::receivedFileItem(0, "/in/r.txt")}, SITE_INBOUND_PENDING},
      // Outbound work waiting comes first: the outbound pass runs before the inbound one.
      {SITE_NO_UNXLATE,
       {queue_run::receivedFileItem(0, "/in/r.txt"), itemIn(0, ITEM_TEST_FILE, ITEM_QUEUED)},
       SITE_OUTBOUND_PENDING},
  };
  int32_t site = 10;
  for (const Case& c : cases) {
    ++site;
    SCOPED_TRACE("site " + std::to_string(site) + " in state " + std::to_string(c.failed));
    data_.putHead(site, c.failed, site, 1000);
    // Copied by value because the table is const: its items carry site 0 until the case's own
    // site, 11 to 19, is filled in here.
    for (QueueItemRecord item : c.items) {
      item.siteNumber = site;
      data_.putItem(item);
    }
    Outcome run = q({"retry", "--site", std::to_string(site)});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(data_.head(site).state, c.pending) << run;
  }
}

TEST_F(QueuectlRetry, RefusesWhatItMustNotTouchAndChangesNothing) {
  data_.putHead(1, SITE_OUTBOUND_PENDING, 1, 1000);
  data_.putHead(2, SITE_INBOUND_PENDING, 2, 1000);
  data_.putHead(3, SITE_OUTPUT_READY, 3, 1000);
  data_.putHead(4, SITE_INBOUND_DONE, 4, 1000);
  data_.putHead(5, SITE_OUTPUT_READY, 5, 1000);
  data_.putItem(itemIn(5, ITEM_SAMPLE_REPORT, ITEM_READY, "/x/out.txt"));
  // The item itself has failed and could be retried; the refusal comes from its site, which is in
  // state 2.
  const uint32_t beingWorked = data_.putItem(itemIn(1, ITEM_SAMPLE_REPORT, 32));
  data_.putItem(itemIn(2, ITEM_SAMPLE_REPORT, 33));
  // Named by --item, a queued item is refused, although --site would accept a site in state 8 that
  // has queued work.
  const uint32_t queued = data_.putItem(itemIn(3, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  const uint32_t received = data_.putItem(workedReceivedFile(4, 22));
  // No head is put for site 9, so the item is found and the refusal is about its site.
  const uint32_t orphan = data_.putItem(itemIn(9, ITEM_SAMPLE_REPORT, 32));
  // Both tables are recorded after the last put and before the first command, so a later
  // difference comes from a command.
  const std::vector<StoredItem> itemsBefore = data_.items();
  const std::vector<QueueHeadRecord> headsBefore = data_.heads();

  const struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{}, "say what to retry: --site N, --item POS or --state S"},
      {{"--site", "1"},
       "site 1 is in state 2 outbound-pending: the next scan takes it up and a pass may be "
       "working its items now; retry after it was worked (queuectl scan --wait)"},
      {{"--site", "2"}, "site 2 is in state 20 inbound-pending: the next scan takes it up"},
      {{"--item", std::to_string(beingWorked)}, "site 1 is in state 2 outbound-pending"},
      {{"--site", "5"},
       "site 5 is in state 8 output-ready, no failure state (3, 4, 5, 6, 7, 17, 21), and has no "
       "failed or queued item: nothing to retry"},
      {{"--item", std::to_string(queued)},
       "item " + std::to_string(queued) + " is in state 1 queued: nothing to retry"},
      {{"--item", std::to_string(received)},
       "is a received file the inbound pass has worked: its file is gone; receive the file again"},
      {{"--item", std::to_string(queued), "--site", "4"},
       "item " + std::to_string(queued) + " belongs to site 3, not 4"},
      {{"--item", "999"}, "no item 999 in QREP.DBF"},
      {{"--item", "abc"}, "--item \"abc\" is not an item position"},
      {{"--site", "7"}, "no site 7 in QHEAD.DBF"},
      {{"--item", std::to_string(orphan)}, "no site 9 in QHEAD.DBF"},
      {{"--state", "1"}, "--state 1 queued is waiting or done work, not a failure"},
      {{"--state", "40"}, "no item in state 40: nothing to retry"},
      {{"--state", "weird"}, "--state \"weird\" is not an item state"},
  };
  // The cases share the data, and one comparison after the loop covers them all; a change made by
  // one case shows there unless a later one undoes it.
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"retry"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    expectRefused(q(arguments), c.message);
  }
  std::vector<StoredItem> itemsAfter = data_.items();
  ASSERT_EQ(itemsAfter.size(), itemsBefore.size());
  for (size_t i = 0; i < itemsAfter.size(); ++i) {
    // Comparing whole records also catches a change in fields the other tests don't look at, such
    // as the creation time.
    EXPECT_EQ(std::memcmp(&itemsAfter[i].record, &itemsBefore[i].record, sizeof(QueueItemRecord)), 0);
  }
  std::vector<QueueHeadRecord> headsAfter = data_.heads();
  ASSERT_EQ(headsAfter.size(), headsBefore.size());
  for (size_t i = 0; i < headsAfter.size(); ++i) {
    EXPECT_EQ(std::memcmp(&headsAfter[i], &headsBefore[i], sizeof(QueueHeadRecord)), 0);
  }
}

TEST_F(QueuectlRetry, ByStateAcrossSitesAndOnADisabledSite) {
  data_.putHead(1, SITE_OUTPUT_READY, 1, 1000);
  data_.putHead(2, SITE_DONE_NO_OUTPUT, 2, 1000);
  const uint32_t a = data_.putItem(itemIn(1, ITEM_SAMPLE_REPORT, 32));
  const uint32_t b = data_.putItem(itemIn(1, ITEM_SAMPLE_REPORT, 33));
  const uint32_t c = data_.putItem(itemIn(2, ITEM_SAMPLE_REPORT, 32));
  ASSERT_EQ(q({"site", "disable", "2"}).status, 0);

  Outcome run = q({"retry", "--state", "32"});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_EQ(stateOf(data_, a), ITEM_QUEUED);
  EXPECT_EQ(stateOf(data_, b), 33);
  EXPECT_EQ(stateOf(data_, c), ITEM_QUEUED);
  EXPECT_EQ(data_.head(1).state, SITE_OUTBOUND_PENDING);
  // The disabled site keeps out of the passes; enabling it brings the retried work to them.
  EXPECT_NE(run.out.find("site 2 stays disabled; it will be in state 2 outbound-pending when "
                         "enabled"), std::string::npos) << run;
  // A disabled site keeps this value in lastActivity, so retry must not write the current time
  // here as it does for an enabled site.
  EXPECT_EQ(+data_.head(2).lastActivity, 0xFFFFFFFFu);
  Outcome enabled = q({"site", "enable", "2"});
  ASSERT_EQ(enabled.status, 0) << enabled;
  // Site 2 was in state 7 when it was disabled; enabling gives the state retry chose for it, not
  // that earlier one.
  EXPECT_EQ(data_.head(2).state, SITE_OUTBOUND_PENDING);
}

TEST_F(QueuectlRetry, AnItemHeldByAnotherTaskIsLeftAsItIs) {
  data_.putHead(1, SITE_OUTPUT_READY, 1, 1000);
  const uint32_t failed = data_.putItem(itemIn(1, ITEM_SAMPLE_REPORT, 32));
  HeldRecord held(data_.path(), "QREP.DBF", 1);
  // Without the hold retry would go through, so the test stops here if the record could not be
  // held.
  ASSERT_TRUE(held.held());
  expectRefused(q({"--wait", "0.3", "retry", "--site", "1"}),
                "QREP.DBF: the record is held by another task (still after 0.3 s)");
  held.release();
  EXPECT_EQ(stateOf(data_, failed), 32);
  // The head stays in state 8 as well: a site is not made pending for an item that could not be
  // changed.
  EXPECT_EQ(data_.head(1).state, SITE_OUTPUT_READY);
}

}  // namespace
}  // namespace queuectl_test
