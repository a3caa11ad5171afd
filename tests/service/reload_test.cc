// SIGHUP: the tasks stop between two passes and start again, reading the site file anew; the host
// process, its control socket and every item in flight come through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>

#include "queue_run.h"
#include "service_run.h"

namespace {

using queue_run::DataDir;
using service_run::HostProcess;

// Enough items to keep the first stage busy until the signal arrives; the test checks below that
// it did.
constexpr int kItems = 600;

// The order of the log lines shows that the reload fell into a running pass; the stored items and
// the outbox then show that the pass was completed.
TEST(Reload, SighupDuringAPassRestartsTheTaskAfterItWithoutLosingAnItem) {
  DataDir data;
  data.addSite(1, "North clinic", TEXT_TRANSLATOR, "", "dir=" + data.file("a"));
  for (int i = 0; i < kItems; ++i) data.putItem(queue_run::outboundItem(1, ITEM_ACKNOWLEDGEMENT));
  // Items and head are stored before the host starts, so its first scan already finds the whole
  // queue.
  data.putHead(1, SITE_OUTBOUND_PENDING, 1, 1000);

  HostProcess host(data.path(), {}, data.file("host.log"));
  ASSERT_TRUE(host.waitForLog("taskhost: running")) << host.log();
  // The task scans as it starts; the reload is asked for while the site's first stage runs.
  ASSERT_TRUE(host.waitForLog("QUEUE_S  1001")) << host.log();
  host.signal(SIGHUP);
  // The first "running" line is still in the log, so only a second one proves the restart.
  ASSERT_TRUE(host.waitForLog("taskhost: running", 2)) << host.log();
  std::string log = host.log();
  size_t reloading = log.find("taskhost: reloading");
  // The search for the 4000 line begins at the 1001 line, so one logged earlier cannot be mistaken
  // for the end of this stage.
  size_t stageEnd = log.find("QUEUE_S  4000", log.find("QUEUE_S  1001"));
  ASSERT_NE(reloading, std::string::npos) << log;
  EXPECT_LT(reloading, stageEnd) << "the first stage was over before the reload was asked for:\n"
                                 << log;
  EXPECT_NE(log.find("taskhost: QUEUE_S: result 5"), std::string::npos) << log;

  EXPECT_EQ(data.head(1).state, SITE_OUTPUT_READY);
  // A set drops repeated paths, so a size of 600 means that no two items share a file.
  std::set<std::string> files;
  for (const queue_run::StoredItem& item : data.items(1)) {
    EXPECT_EQ(item.record.state, ITEM_READY) << "item " << item.position;
    files.insert(item.record.filePath);
  }
  EXPECT_EQ(files.size(), static_cast<size_t>(kItems));
  // Counted in the folder as well, so a surplus file that no item refers to would show.
  EXPECT_EQ(queue_run::filesIn(data.file("a") + "/outbox").size(), static_cast<size_t>(kItems));
  EXPECT_EQ(host.request("status"), "ok");
  EXPECT_EQ(host.request("stop"), "ok");
  EXPECT_EQ(host.end(), "exit 0") << host.log();
}

TEST(Reload, TheSiteFileIsReadAnew) {
  DataDir data;
  data.addSite(1, "North clinic", TEXT_TRANSLATOR, "", "dir=" + data.file("a"));
  HostProcess host(data.path(), {}, data.file("host.log"));
  ASSERT_TRUE(host.waitForLog("taskhost: running")) << host.log();

  // The site now writes elsewhere.
  std::string siteFile = queue_run::readFile(data.file("SITES.toml"));
  // The folder's path is replaced in the raw text, which leaves the rest of the site's entry as it
  // was.
  size_t at = siteFile.find(data.file("a"));
  ASSERT_NE(at, std::string::npos) << siteFile;
  siteFile.replace(at, data.file("a").size(), data.file("b"));
  queue_run::writeFile(data.file("SITES.toml"), siteFile);
  host.signal(SIGHUP);
  // The item is stored only after the restart, so it cannot be written with the old folder.
  ASSERT_TRUE(host.waitForLog("taskhost: running", 2)) << host.log();

  data.putItem(queue_run::outboundItem(1, ITEM_ACKNOWLEDGEMENT));
  data.putHead(1, SITE_OUTBOUND_PENDING, 1, 1000);
  EXPECT_EQ(host.request("scan"), "ok");
  // The head's state is polled, as the reply to the scan request is not taken as proof that the
  // item is done.
  ASSERT_TRUE(queue_run::waitUntil([&] { return data.head(1).state == SITE_OUTPUT_READY; }))
      << host.log();
  EXPECT_EQ(queue_run::filesIn(data.file("b") + "/outbox").size(), 1u);
  EXPECT_TRUE(queue_run::filesIn(data.file("a") + "/outbox").empty());
  EXPECT_EQ(host.request("stop"), "ok");
  EXPECT_EQ(host.end(), "exit 0") << host.log();
}

// The tasks start again only on files still trusted: the site file may have been opened to others
// since the start. taskhost then ends, with the reason.
TEST(Reload, ASiteFileOthersMayNowWriteEndsTheHost) {
  DataDir data;
  data.addSite(1, "North clinic", TEXT_TRANSLATOR, "", "dir=" + data.file("a"));
  HostProcess host(data.path(), {}, data.file("host.log"));
  ASSERT_TRUE(host.waitForLog("taskhost: running")) << host.log();
  ASSERT_EQ(chmod(data.file("SITES.toml").c_str(), 0666), 0);
  host.signal(SIGHUP);
  EXPECT_EQ(host.end(), "exit 1") << host.log();
  EXPECT_NE(host.log().find("taskhost: refusing to start: " + data.file("SITES.toml") + ": writable by others\n"),
            std::string::npos)
      << host.log();
  EXPECT_EQ(service_run::count(host.log(), "taskhost: running"), 1u) << host.log();
}

}  // namespace
