// Repairs by hand: a site paused and resumed, a site removed with its items and files, one item
// deleted, done items pruned, and what the next purge pass would remove.
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "queuectl_run.h"

namespace queuectl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using queue_run::StoredItem;

// Runs the repair commands on prepared sites and items, then checks the messages, the rows left in
// the tables and the files left on disk. Items are built by itemIn, stored through data_ and
// compared afterwards as sets of positions; files that must disappear or survive are really
// created by makeFile. Refused commands are often followed by a check that the rows are still
// there. Ages are counted back from the current time in units of this constant, the seconds in a
// day.
constexpr uint32_t kDay = 86400;

uint32_t now() { return static_cast<uint32_t>(std::time(nullptr)); }

// Builds an item without storing it. The default creation time of 0 counts as undated for prune,
// so tests about age must pass one. A path too long for the field is cut and still terminated.
QueueItemRecord itemIn(int32_t site, uint16_t type, int16_t state, const std::string& file = "",
                       uint32_t created = 0) {
  QueueItemRecord item = queue_run::outboundItem(site, type);
  item.state = state;
  item.created = created;
  std::snprintf(item.filePath, sizeof item.filePath, "%s", file.c_str());
  return item;
}

// Reduces items to their positions, so that a comparison ignores order and names exactly the rows
// that survived.
std::set<uint32_t> positions(const std::vector<StoredItem>& items) {
  std::set<uint32_t> out;
  for (const StoredItem& item : items) out.insert(item.position);
  return out;
}

class QueuectlRepair : public QueuectlTest {
 protected:
  // Creates a real file and returns its full path, ready to be stored in an item, so that a test
  // can see whether a command deleted it.
  std::string makeFile(const std::string& name) {
    std::string path = data_.file(name);
    queue_run::writeFile(path, "x");
    return path;
  }
};

// A disabled head keeps its old state inside the new one, as -1000 minus the old state: 8 becomes
// -1008, and enable turns it back into 8.
TEST_F(QueuectlRepair, DisableKeepsTheSiteOutOfThePassesAndThePurgeAndEnableResumesIt) {
  QueueHeadRecord head = {};
  head.siteNumber = 5;
  head.state = SITE_OUTPUT_READY;
  head.siteReference = 50;
  // Filled with a pattern, as is queueInfo below, so that a byte cleared or rewritten by disable
  // shows up in the comparison.
  std::memset(head.headerInfo, 0xA1, sizeof head.headerInfo);
  std::memcpy(head.taskName, "OTHER   ", 8);
  // Without the disable, this head would be due for removal, which makes the empty purge list
  // below meaningful.
  head.lastActivity = now() - 30 * kDay;  // long expired
  std::memset(head.queueInfo, 0xC3, sizeof head.queueInfo);
  data_.putHeadRecord(head);
  data_.putItem(itemIn(5, ITEM_SAMPLE_REPORT, ITEM_QUEUED));

  Outcome run = q({"site", "disable", "5"});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_NE(run.out.find("site 5 disabled (was 8 output-ready)"), std::string::npos) << run;
  // A state no pass selects and a last activity below every cutoff the purge can compute; every
  // other byte as the other task wrote it.
  QueueHeadRecord disabled = data_.head(5);
  EXPECT_EQ(disabled.state, -1008);
  // The unary plus turns the packed field into a plain value before the macro takes it by
  // reference.
  EXPECT_EQ(+disabled.lastActivity, 0xFFFFFFFFu);
  // Starts from the original head and takes over just the two fields that may change, so memcmp
  // covers all the rest.
  QueueHeadRecord expected = head;
  expected.state = disabled.state;
  expected.lastActivity = disabled.lastActivity;
  EXPECT_EQ(std::memcmp(&disabled, &expected, sizeof head), 0);
  EXPECT_EQ(data_.items(5).size(), 1u);

  Outcome listed = q({"site", "list"});
  EXPECT_NE(listed.out.find("disabled (was 8)"), std::string::npos) << listed;
  EXPECT_NE(listed.out.find("never (disabled)"), std::string::npos) << listed;
  json list = json::parse(q({"site", "list", "--json"}).out);
  EXPECT_EQ(list[0]["disabled"], true);
  // A disabled site has no purge time, so JSON gives null instead of a far-off date.
  EXPECT_TRUE(list[0]["purgeAt"].is_null());
  // Even a retention of 0 days keeps it.
  ASSERT_EQ(q({"setting", "set", "queue:parms1", "0", "--force"}).status, 0);
  EXPECT_EQ(json::parse(q({"purge", "--dry-run", "--json"}).out)["sites"], json::array());

  expectRefused(q({"site", "disable", "5"}), "site 5 is already disabled");
  // Taken before the command runs, so the time that enable stores can be equal or later, but not
  // earlier.
  uint32_t before = now();
  run = q({"site", "enable", "5"});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_EQ(run.out, "site 5 enabled: state 8 output-ready\n");
  QueueHeadRecord enabled = data_.head(5);
  EXPECT_EQ(enabled.state, SITE_OUTPUT_READY);
  EXPECT_GE(+enabled.lastActivity, before) << "the retention counts from the enable";
  expectRefused(q({"site", "enable", "5"}), "site 5 is not disabled (state 8 output-ready)");
  expectRefused(q({"site", "disable", "6"}), "no site 6 in QHEAD.DBF");
  // State -3 is already negative, so it can't be kept in the form that 8 and 2 are kept in.
  data_.putHead(7, -3, 7, 1000);
  expectRefused(q({"site", "disable", "7"}), "site 7 is in state -3, which a disabled head cannot remember");
}

// Queuing to a disabled site stores the item and changes the remembered state from 8 to 2, so the
// head goes from -1008 to -1002 and no pass picks it up yet.
TEST_F(QueuectlRepair, WorkQueuedToADisabledSiteWaitsForItsEnable) {
  data_.putHead(5, SITE_OUTPUT_READY, 5, now());
  ASSERT_EQ(q({"site", "disable", "5"}).status, 0);
  Outcome run = q({"enqueue", "--site", "5", "--type", "test-file"});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_NE(run.out.find("-> -1002 disabled (was 2 outbound-pending)"), std::string::npos) << run;
  EXPECT_EQ(data_.items(5).size(), 1u);
  QueueHeadRecord head = data_.head(5);
  EXPECT_EQ(head.state, -1002) << "still disabled, remembering the outbound work";
  EXPECT_EQ(+head.lastActivity, 0xFFFFFFFFu);
  // Enable restores the state remembered last, not the one from the time of the disable, so the
  // waiting item gets its outbound pass.
  ASSERT_EQ(q({"site", "enable", "5"}).status, 0);
  const int16_t remade = data_.head(5).state;  // packed fields are copied, never bound
  EXPECT_EQ(remade, SITE_OUTBOUND_PENDING);
}

// Covers the three ways of queuing, by options, by batch file and by receive, and then two cases
// in which no head may be made.
TEST_F(QueuectlRepair, QueuingToASiteWhoseHeadWasPurgedMakesTheHeadAgain) {
  // The site file lists the site; the purge removed its head after the retention.
  data_.addSite(6, "Purged", kTextModule, "", "dir=" + data_.file("p"));
  data_.addSite(8, "Received", kTextModule, "", "dir=" + data_.file("r"));
  Outcome run = q({"enqueue", "--site", "6", "--type", "test-file"});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_NE(run.out.find("site 6 had no head"), std::string::npos) << run;
  EXPECT_NE(run.out.find("site 6: state 0 new -> 2 outbound-pending"), std::string::npos) << run;
  QueueHeadRecord head = data_.head(6);
  // The new head takes its reference from the site's entry in the site file; the number given on
  // the command line is the same here.
  EXPECT_EQ(+head.siteReference, 6);
  EXPECT_EQ(head.state, SITE_OUTBOUND_PENDING);
  // The name fills all 8 characters, so the field has no room for a terminator and is read by
  // length.
  EXPECT_EQ(std::string(head.taskName, 8), "QUEUECTL");
  EXPECT_EQ(data_.items(6).size(), 1u);

  // A batch too: its line's head is made again before anything is queued.
  data_.addSite(5, "Purged too", kTextModule, "", "dir=" + data_.file("q"));
  const std::string batch = data_.file("batch.txt");
  // The temporary stream is closed at the end of this statement, so the batch is complete on disk
  // before the command reads it.
  std::ofstream(batch) << "--site 5 --type test-file\n--site 6 --type test-file\n";
  run = q({"enqueue", "--from", batch});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_NE(run.out.find("site 5 had no head"), std::string::npos) << run;
  const int16_t remade = data_.head(5).state;  // packed fields are copied, never bound
  EXPECT_EQ(remade, SITE_OUTBOUND_PENDING);
  EXPECT_EQ(data_.items(5).size(), 1u);
  // Site 6 already had a head and one item from the first command, and the batch adds the second.
  EXPECT_EQ(data_.items(6).size(), 2u);

  const std::string file = makeFile("results.txt");
  run = q({"receive", file, "--site", "8"});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_EQ(data_.head(8).state, SITE_INBOUND_PENDING);
  EXPECT_EQ(data_.items(8).size(), 1u);

  // A site the site file does not list, or whose reference another head carries, is not made.
  expectRefused(q({"enqueue", "--site", "7", "--type", "test-file"}),
                "no site 7 in QHEAD.DBF (add it with queuectl site add)");
  data_.addSite(9, "Renumbered", kTextModule, "", "dir=" + data_.file("n"));
  // The third argument is the reference: the head of site 90 carries 9, so a new head for site 9
  // would use the same reference twice.
  data_.putHead(90, 0, 9, now());
  expectRefused(q({"enqueue", "--site", "9", "--type", "test-file"}),
                "no site 9 in QHEAD.DBF; reference 9 belongs to site 90");
  // Both refusals come before anything is stored, so no item is left without a head.
  EXPECT_TRUE(data_.items(7).empty());
  EXPECT_TRUE(data_.items(9).empty());
}

// Site 1 has three kinds of item: one with an output file, one whose file is named in the payload,
// and one whose file does not exist. Site 2 shows that other sites are left alone.
TEST_F(QueuectlRepair, RemoveTakesItemsFilesAndHeadAfterAConfirmation) {
  data_.putHead(1, SITE_OUTPUT_READY, 1, 1000);
  data_.putHead(2, SITE_OUTPUT_READY, 2, 1000);
  const std::string out = makeFile("out.txt"), token = makeFile("token.dat"), kept = makeFile("kept.txt");
  QueueItemRecord tokenItem = itemIn(1, ITEM_TOKEN_FILE, ITEM_READY);
  // A token item names its file at the start of the payload, not in filePath, so remove has to
  // look in both places.
  std::snprintf(reinterpret_cast<char*>(tokenItem.payload), 80, "%s", token.c_str());
  data_.putItem(itemIn(1, ITEM_SAMPLE_REPORT, ITEM_READY, out));
  data_.putItem(tokenItem);
  // A file that is missing is reported as already gone and does not stop the removal.
  data_.putItem(itemIn(1, ITEM_SAMPLE_REPORT, 32, data_.file("never-there.txt")));
  data_.putItem(itemIn(2, ITEM_SAMPLE_REPORT, ITEM_READY, kept));

  // Standard input is no terminal: without --yes nothing goes.
  expectRefused(q({"site", "remove", "1"}),
                "removing site 1 with its 3 items and their files needs a confirmation: give --yes");
  // The refusal comes before the first deletion, so all three items are still there.
  EXPECT_EQ(data_.items(1).size(), 3u);

  Outcome run = q({"site", "remove", "1", "--yes"});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_NE(run.out.find("removed " + out), std::string::npos) << run;
  EXPECT_NE(run.out.find("removed " + token), std::string::npos) << run;
  EXPECT_NE(run.out.find(data_.file("never-there.txt") + " was already gone"), std::string::npos) << run;
  EXPECT_NE(run.out.find("removed site 1 from QHEAD.DBF"), std::string::npos) << run;
  EXPECT_TRUE(data_.items(1).empty());
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(token));
  EXPECT_EQ(data_.heads().size(), 1u);
  EXPECT_EQ(data_.items(2).size(), 1u);
  EXPECT_TRUE(fs::exists(kept));

  // --yes confirms the loss of data but does not override a state in which a pass may be using the
  // site.
  data_.setHeadState(2, SITE_OUTBOUND_PENDING);
  expectRefused(q({"site", "remove", "2", "--yes"}),
                "site 2 is in state 2 outbound-pending: a pass may be working it; disable it first");
  EXPECT_EQ(data_.items(2).size(), 1u);
  expectRefused(q({"site", "remove", "3", "--yes"}), "no site 3 in QHEAD.DBF");
}

// Remove takes the head away but leaves the entry in the site file, and the message says so,
// because that entry is enough to bring the site back.
TEST_F(QueuectlRepair, RemoveSaysThatTheSiteFileStillListsTheSite) {
  ASSERT_EQ(q({"site", "add", "3", "North", kTextModule, "--info", "dir=" + data_.file("n")}).status, 0);
  Outcome run = q({"site", "remove", "3", "--yes"});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_NE(run.out.find("SITES.toml still lists reference 3 (\"North\")"), std::string::npos) << run;
  // Queuing to it again, or site add, makes a head again.
  Outcome added = q({"site", "add", "3"});
  ASSERT_EQ(added.status, 0) << added;
  // The second `site add` gave just the number, so the rest came from the entry that was kept, and
  // the new head starts in state 0.
  EXPECT_EQ(data_.head(3).state, 0);
}

TEST_F(QueuectlRepair, ItemDeleteRemovesTheItemAndItsFiles) {
  // Site 1 is at rest and site 2 waits for an inbound pass, which is what decides below whether an
  // item may be deleted.
  data_.putHead(1, SITE_DONE_NO_OUTPUT, 1, 1000);
  data_.putHead(2, SITE_INBOUND_PENDING, 2, 1000);
  const std::string out = makeFile("a.txt");
  const uint32_t one = data_.putItem(itemIn(1, ITEM_SAMPLE_REPORT, 32, out));
  const uint32_t two = data_.putItem(itemIn(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  const uint32_t pending = data_.putItem(itemIn(2, ITEM_SAMPLE_REPORT, ITEM_QUEUED));

  Outcome run = q({"item", "delete", std::to_string(one)});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_EQ(run.out, "deleted item " + std::to_string(one) +
                         " (site 1, type 1 sample-report, state 32); removed " + out + "\n");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(positions(data_.items()), (std::set<uint32_t>{two, pending}));

  // The site's state blocks this, not the item's: the item is queued, like the one that stays on
  // site 1.
  expectRefused(q({"item", "delete", std::to_string(pending)}),
                "belongs to site 2, which is in state 20 inbound-pending: a pass may be working it");
  // The position was valid a moment ago, so a repeated delete is refused as unknown and does not
  // hit another row.
  expectRefused(q({"item", "delete", std::to_string(one)}),
                "no item " + std::to_string(one) + " in QREP.DBF");
  expectRefused(q({"item", "delete", "x1"}), "POS \"x1\" is not an item position");
  EXPECT_EQ(positions(data_.items()), (std::set<uint32_t>{two, pending}));
}

// Nine items differ in age, state and site so that each rule of prune has an item of its own; the
// limit is 7 days throughout.
TEST_F(QueuectlRepair, PruneRemovesOldDoneItemsWithTheirFilesAndNothingElse) {
  // One time lies on each side of the 7-day limit, by days, so the running time of the test can't
  // move an item across it.
  const uint32_t old = now() - 10 * kDay, recent = now() - kDay;
  data_.addSite(1, "One stage", kTextModule, "", "dir=/tmp/one");
  data_.addSite(2, "Pending", kTextModule, "", "dir=/tmp/two");
  // The fourth argument names the second stage. It is empty for sites 1 and 2, so a ready item has
  // nothing more to wait for there.
  data_.addSite(3, "Two stages", kTextModule, kDeliveryModule, "dir=/tmp/three");
  data_.putHead(1, SITE_OUTPUT_READY, 1, now());
  data_.putHead(2, SITE_OUTBOUND_PENDING, 2, now());
  data_.putHead(3, SITE_OUTPUT_READY, 3, now());
  const std::string oldFile = makeFile("old.txt"), newFile = makeFile("new.txt");
  const std::string delivered = makeFile("delivered.txt");
  // On a site without a second stage a ready item is done; on one with it, a delivered one is.
  const uint32_t oldReady = data_.putItem(itemIn(1, ITEM_SAMPLE_REPORT, ITEM_READY, oldFile, old));
  const uint32_t newReady = data_.putItem(itemIn(1, ITEM_SAMPLE_REPORT, ITEM_READY, newFile, recent));
  const uint32_t oldQueued = data_.putItem(itemIn(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED, "", old));
  const uint32_t oldFailed = data_.putItem(itemIn(1, ITEM_SAMPLE_REPORT, 31, "", old));
  // With a creation time of 0 the age is unknown, so the item is kept and counted separately, not
  // taken for one from 1970.
  const uint32_t undated = data_.putItem(itemIn(1, ITEM_SAMPLE_REPORT, ITEM_READY, "", 0));
  // Old and ready, but its site waits for a pass, so it is kept and counted under that reason.
  const uint32_t pendingSite = data_.putItem(itemIn(2, ITEM_SAMPLE_REPORT, ITEM_READY, "", old));
  // It has a file and the site has a second stage, so ready means that delivery is still to come.
  const uint32_t awaitingDelivery = data_.putItem(itemIn(3, ITEM_SAMPLE_REPORT, ITEM_READY, "/x", old));
  const uint32_t oldDelivered = data_.putItem(itemIn(3, ITEM_SAMPLE_REPORT, 7, delivered, old));
  // Ready without a file on a two-stage site: there is nothing to deliver, so it counts as done.
  const uint32_t readyNoFile = data_.putItem(itemIn(3, ITEM_TYPE_14, ITEM_READY, "", old));

  Outcome dry = q({"prune", "--older-than", "7", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry;
  EXPECT_NE(dry.out.find("would remove item " + std::to_string(oldReady) +
                         " (site 1, type 1 sample-report, state 6 ready, 10d old) and " + oldFile),
            std::string::npos) << dry;
  EXPECT_NE(dry.out.find("would remove item " + std::to_string(oldDelivered) + " (site 3"),
            std::string::npos) << dry;
  EXPECT_NE(dry.out.find("would remove item " + std::to_string(readyNoFile) + " (site 3"),
            std::string::npos) << dry;
  // The three are oldReady, oldDelivered and readyNoFile. Of the other six, the summary counts
  // pendingSite and undated; the rest are too new, or in a state that prune does not take by
  // default.
  EXPECT_NE(dry.out.find("would remove 3 items older than 7 days; kept 1 of sites waiting for a "
                         "pass; kept 1 without a creation time"),
            std::string::npos) << dry;
  // The dry run names rows and files but removes neither: all nine rows are still stored.
  EXPECT_EQ(data_.items().size(), 9u);
  EXPECT_TRUE(fs::exists(oldFile));

  Outcome run = q({"prune", "--older-than", "7", "--site", "1"});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_FALSE(fs::exists(oldFile));
  EXPECT_TRUE(fs::exists(newFile));
  EXPECT_TRUE(fs::exists(delivered)) << "--site 1 only";
  // The same command without --site now reaches site 3 and removes the two items that the first
  // run left.
  run = q({"prune", "--older-than", "7"});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_FALSE(fs::exists(delivered));
  EXPECT_EQ(positions(data_.items()), (std::set<uint32_t>{newReady, oldQueued, oldFailed, undated,
                                                          pendingSite, awaitingDelivery}));

  // Other done states when named; work still to do never.
  run = q({"prune", "--older-than", "7", "--state", "31", "--json"});
  ASSERT_EQ(run.status, 0) << run;
  // oldFailed is the one old item in state 31; the earlier runs kept it because a failed state has
  // to be named.
  EXPECT_EQ(json::parse(run.out)["items"].size(), 1u);
  EXPECT_EQ(positions(data_.items()),
            (std::set<uint32_t>{newReady, oldQueued, undated, pendingSite, awaitingDelivery}));
  expectRefused(q({"prune", "--older-than", "7", "--state", "queued"}),
                "--state 1 queued is work still to do");
  expectRefused(q({"prune", "--older-than", "seven"}), "--older-than \"seven\" is not a whole number");
  expectRefused(q({"prune", "--older-than", "7", "--site", "9"}), "no site 9 in QHEAD.DBF");
  // A missing required option is a usage error, while a bad value for a given option, as above, is
  // a refusal.
  expectUsageError(q({"prune"}), "--older-than is required");
}

// Eight heads cover the two reasons for removal, an expired last activity and a purge request, and
// the cases that are kept. Expected are sites 1 to 4.
TEST_F(QueuectlRepair, PurgeDryRunListsWhatTheNextPurgePassRemoves) {
  data_.putSetting("queue:parms1", "5");
  // With a retention of 5 days, 6 days ago is past it and 1 day ago is within it.
  const uint32_t expired = now() - 6 * kDay, fresh = now() - kDay;
  data_.putHead(1, SITE_OUTPUT_READY, 1, expired);
  // Expired with work still queued: the age alone decides, so the site is listed together with its
  // item's file.
  data_.putHead(2, SITE_OUTBOUND_PENDING, 2, expired);
  data_.putItem(itemIn(2, ITEM_SAMPLE_REPORT, ITEM_QUEUED, data_.file("w.txt")));
  // Sites 3 to 6 are all recent, so the purge request is what counts, and it takes effect with no
  // item or with a single token file.
  data_.putHead(3, SITE_PURGE_REQUESTED, 3, fresh);  // no item
  data_.putHead(4, SITE_PURGE_REQUESTED, 4, fresh);  // one token file
  data_.putItem(itemIn(4, ITEM_TOKEN_FILE, ITEM_READY));
  data_.putHead(5, SITE_PURGE_REQUESTED, 5, fresh);  // two items: kept
  data_.putItem(itemIn(5, ITEM_TOKEN_FILE, ITEM_READY));
  data_.putItem(itemIn(5, ITEM_TEST_FILE, ITEM_READY));
  data_.putHead(6, SITE_PURGE_REQUESTED, 6, fresh);  // one item of another type: kept
  data_.putItem(itemIn(6, ITEM_TEST_FILE, ITEM_READY));
  data_.putHead(7, SITE_OUTPUT_READY, 7, fresh);
  // Expired like site 1, but disabled in the next line, which has to keep it out of the list.
  data_.putHead(8, SITE_OUTPUT_READY, 8, expired);
  ASSERT_EQ(q({"site", "disable", "8"}).status, 0);

  Outcome run = q({"purge", "--dry-run", "--json"});
  ASSERT_EQ(run.status, 0) << run;
  json report = json::parse(run.out);
  EXPECT_EQ(report["retentionDays"], 5);
  std::set<int> sites;
  for (const json& site : report["sites"]) sites.insert(site["site"].get<int>());
  EXPECT_EQ(sites, (std::set<int>{1, 2, 3, 4}));
  // Index 1 is site 2, as the list follows the order of the heads. The file was not created: the
  // report names the path in the item.
  EXPECT_EQ(report["sites"][1]["files"], json::array({data_.file("w.txt")}));

  Outcome text = q({"purge", "--dry-run"});
  // The state appears twice because the second part of the line gives the reason for the removal,
  // which here is the state itself with no item.
  EXPECT_NE(text.out.find("site 3 (state 18 purge-requested): state 18 purge-requested, no item; "
                          "0 items, 0 files"), std::string::npos) << text;
  EXPECT_NE(text.out.find("the next purge removes 4 sites (retention 5 days, queue:parms1)"),
            std::string::npos) << text;
  // Without --dry-run the command refuses, since the real purge belongs to the queue task.
  expectRefused(q({"purge"}), "the queue task purges by itself");
  // All eight heads are still stored, so neither the dry runs nor the refused purge removed one.
  EXPECT_EQ(data_.heads().size(), 8u);
}

}  // namespace
}  // namespace queuectl_test
