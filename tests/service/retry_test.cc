// taskhost's retry keeper with the real queue task and text translator: a site whose outbox cannot
// be made is retried with growing waits and, once the folder can be made, delivers every item once,
// without an operator. The host clock runs 60 times as fast (the crash trials' clock, preloaded),
// so the waits of half a minute and more pass in a few seconds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "queue_run.h"
#include "service_run.h"

namespace {

using queue_run::DataDir;
using service_run::HostProcess;

constexpr int kItems = 3;
constexpr int kFactor = 60;

std::vector<std::pair<std::string, std::string>> fastClock() {
  return service_run::fastClockEnvironment(FAST_CLOCK, kFactor, std::time(nullptr));
}

bool allReady(DataDir& data) {
  std::vector<queue_run::StoredItem> items = data.items(1);
  if (items.size() != static_cast<size_t>(kItems)) return false;
  for (const queue_run::StoredItem& item : items)
    if (item.record.state != ITEM_READY) return false;
  return true;
}

TEST(Retry, AnOutboxThatCannotBeMadeIsRetriedAndDeliveredOnceItCanWithoutAnOperator) {
  DataDir data;
  // The outbox lies under a plain file: it cannot be made, whoever runs the host.
  queue_run::writeFile(data.file("blocked"), "not a folder\n");
  const std::string outbox = data.file("blocked") + "/out";
  data.addSite(1, "North clinic", TEXT_TRANSLATOR, "", "dir=" + data.file("a") + ";outbox=" + outbox);
  std::vector<uint32_t> positions;
  for (int i = 0; i < kItems; ++i)
    positions.push_back(data.putItem(queue_run::outboundItem(1, ITEM_ACKNOWLEDGEMENT)));
  const uint32_t queuedAt = static_cast<uint32_t>(std::time(nullptr));
  data.putHead(1, SITE_OUTBOUND_PENDING, 1, queuedAt);

  HostProcess host(data.path(), {"--retry-first", "30", "--retry-max", "240"}, data.file("host.log"),
                   fastClock());
  ASSERT_TRUE(host.waitForLog("taskhost: running")) << host.log();

  // Each retry writes the head pending with the host clock as its last activity; the pass that
  // follows fails again, leaves the items queued and the site pending for the next scan.
  std::vector<uint32_t> retries;
  ASSERT_TRUE(queue_run::waitUntil(
      [&] {
        const QueueHeadRecord head = data.head(1);
        if (head.lastActivity != queuedAt &&
            (retries.empty() || head.lastActivity != retries.back()))
          retries.push_back(uint32_t{head.lastActivity});
        return retries.size() >= 3;
      },
      std::chrono::seconds(30)))
      << "retries seen: " << retries.size() << "\n" << host.log();
  for (const queue_run::StoredItem& item : data.items(1))
    EXPECT_EQ(item.record.state, ITEM_QUEUED) << "item " << item.position;
  // The waits grow: about 30, 60 and 120 s of the host clock after the failures before them.
  const uint32_t firstWait = retries[1] - retries[0], secondWait = retries[2] - retries[1];
  EXPECT_GE(firstWait, 60u) << "the second retry came before its wait";
  EXPECT_GE(secondWait, 120u) << "the third retry came before its wait";
  EXPECT_GT(secondWait, firstWait);
  EXPECT_LT(secondWait, 300u) << "the task's own scans, not the keeper, retried the site";

  // The folder can be made again; nobody asks for anything.
  ASSERT_EQ(unlink(data.file("blocked").c_str()), 0);
  ASSERT_TRUE(queue_run::waitUntil([&] { return allReady(data); }, std::chrono::seconds(30)))
      << host.log();
  ASSERT_TRUE(queue_run::waitUntil([&] { return data.head(1).state == SITE_OUTPUT_READY; }))
      << host.log();
  std::set<std::string> files;
  for (const queue_run::StoredItem& item : data.items(1)) files.insert(item.record.filePath);
  EXPECT_EQ(files.size(), static_cast<size_t>(kItems));
  EXPECT_EQ(queue_run::filesIn(outbox).size(), static_cast<size_t>(kItems));
  struct stat written {};
  ASSERT_EQ(stat(files.begin()->c_str(), &written), 0) << *files.begin();
  const QueueHeadRecord delivered = data.head(1);

  // Delivered once: longer than the longest wait passes, and the keeper leaves the site alone.
  sleep(6);  // 360 s of the host clock
  EXPECT_EQ(data.head(1).state, SITE_OUTPUT_READY);
  EXPECT_EQ(uint32_t{data.head(1).lastActivity}, uint32_t{delivered.lastActivity}) << "retried after the delivery";
  struct stat later {};
  ASSERT_EQ(stat(files.begin()->c_str(), &later), 0);
  EXPECT_TRUE(later.st_mtim.tv_sec == written.st_mtim.tv_sec &&
              later.st_mtim.tv_nsec == written.st_mtim.tv_nsec)
      << "the file was written again";
  EXPECT_EQ(later.st_ino, written.st_ino) << "the file was written again";
  EXPECT_EQ(host.request("stop"), "ok");
  EXPECT_EQ(host.end(), "exit 0") << host.log();
}

// Past --retry-give-up the keeper says so, in the log and as a status record, and writes the
// head no more: the purge then counts the retention from its last retry.
TEST(Retry, AfterTheGiveUpTimeTheSiteIsNamedWithItsItemsAndLeftAlone) {
  DataDir data;
  queue_run::writeFile(data.file("blocked"), "not a folder\n");
  data.addSite(1, "North clinic", TEXT_TRANSLATOR, "",
               "dir=" + data.file("a") + ";outbox=" + data.file("blocked") + "/out");
  const uint32_t item = data.putItem(queue_run::outboundItem(1, ITEM_ACKNOWLEDGEMENT));
  data.putHead(1, SITE_OUTBOUND_PENDING, 1, static_cast<uint32_t>(std::time(nullptr)));

  HostProcess host(data.path(),
                   {"--retry-first", "30", "--retry-max", "60", "--retry-give-up", "300"},
                   data.file("host.log"), fastClock());
  ASSERT_TRUE(host.waitForLog("taskhost: running")) << host.log();
  ASSERT_TRUE(host.waitForLog("taskhost: retry keeper: site 1 (North clinic): no more retries after "))
      << host.log();
  const std::string log = host.log();
  EXPECT_NE(log.find("1 undelivered item left to the purge: " + std::to_string(item) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("QUEUE_S  error 400000002 (host error 2): site 1 (North clinic): no more "
                     "retries after "),
            std::string::npos)
      << log;
  const uint32_t lastRetry = data.head(1).lastActivity;
  sleep(3);  // 180 s of the host clock: three of the longest waits
  EXPECT_EQ(uint32_t{data.head(1).lastActivity}, lastRetry) << "retried after the give-up";
  EXPECT_EQ(service_run::count(host.log(), "no more retries"), 2u) << "the line and the record, once";
  EXPECT_EQ(data.items(1).at(0).record.state, ITEM_QUEUED);
  EXPECT_EQ(host.request("stop"), "ok");
  EXPECT_EQ(host.end(), "exit 0") << host.log();
}

}  // namespace
