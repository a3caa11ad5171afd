// A site disabled with queuectl, met by the queue task's own passes as they are: neither the
// outbound nor the inbound pass selects it and the purge keeps it whatever the retention, while a
// site beside it in the same state as before is worked and purged as usual.
#include <string>
#include <vector>

#include "pass_fixture.h"
#include "passes/passes.h"
#include "queuectl_run.h"

namespace {

class DisabledSite : public PassFixture {
 protected:
  // queuectl on the fixture's tables, as the operator would run it beside the task.
  void queuectl(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"--data", dataDir};
    all.insert(all.end(), arguments.begin(), arguments.end());
    queuectl_test::Outcome run = queuectl_test::queuectl(all);
    ASSERT_EQ(run.status, 0) << run;
  }
  QueueHeadRecord head(int32_t site) {
    QueueHeadRecord record = {};
    EXPECT_TRUE(readHead(site, &record)) << "site " << site;
    return record;
  }
};

TEST_F(DisabledSite, NoPassSelectsItAndThePurgeKeepsIt) {
  writeSites("");  // no site can be selected: a head a pass takes up ends in state 3
  insertHead(makeHead(1, SITE_OUTBOUND_PENDING, 1));
  insertHead(makeHead(2, SITE_OUTBOUND_PENDING, 2));
  insertHead(makeHead(3, SITE_INBOUND_PENDING, 3));
  insertHead(makeHead(4, SITE_INBOUND_PENDING, 4));
  insertHead(makeHead(5, SITE_PURGE_REQUESTED, 5));  // no item: purged early unless disabled
  insertHead(makeHead(6, SITE_PURGE_REQUESTED, 6));
  const uint32_t queued = insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  for (const char* site : {"1", "3", "5"}) queuectl({"site", "disable", site});

  outboundPass();
  inboundPass();
  EXPECT_EQ(head(1).state, -1002);
  EXPECT_EQ(head(2).state, SITE_NOT_SELECTABLE) << "the pass ran and took up the other site";
  EXPECT_EQ(head(3).state, -1020);
  EXPECT_EQ(head(4).state, SITE_NOT_SELECTABLE);
  QueueItemRecord item;
  ASSERT_TRUE(readItem(queued, &item));
  EXPECT_EQ(item.state, ITEM_QUEUED);

  // A retention of 0 days purges every head older than now; the disabled ones stay.
  insertSetting("queue:parms1", "0");
  purgePass();
  for (int32_t site : {1, 3, 5}) {
    QueueHeadRecord kept;
    EXPECT_TRUE(readHead(site, &kept)) << "disabled site " << site << " was purged";
  }
  for (int32_t site : {2, 4, 6}) {
    QueueHeadRecord gone;
    EXPECT_FALSE(readHead(site, &gone)) << "site " << site << " should have been purged";
  }
  EXPECT_EQ(itemsOf(1).size(), 1u);

  // Enabled again, the site is worked at the next pass.
  queuectl({"site", "enable", "1"});
  EXPECT_EQ(head(1).state, SITE_OUTBOUND_PENDING);
  outboundPass();
  EXPECT_EQ(head(1).state, SITE_NOT_SELECTABLE);
}

}  // namespace
