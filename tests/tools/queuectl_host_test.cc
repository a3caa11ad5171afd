// queuectl beside a running taskhost: the control commands, and the tool and the queue task
// sharing the tables without losing a change.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>
#include <sstream>

#include "queuectl_run.h"

namespace queuectl_test {
namespace {

using queue_run::StoredItem;
using queue_run::Taskhost;

TEST_F(QueuectlTest, ControlCommandsSayWhenNoHostRuns) {
  for (const char* command : {"scan", "status", "stop", "watch"}) {
    Outcome run = q({command});
    expectRefused(run, std::string("queuectl ") + command + ": no taskhost running: ");
    EXPECT_NE(run.err.find(data_.path() + "/taskhost.sock"), std::string::npos) << run;
  }
}

class QueuectlWithHost : public QueuectlTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(q({"site", "add", "1", "North", kTextModule, "--info", "dir=" + data_.file("s1")}).status, 0);
  }
  bool settled() {
    return queue_run::waitUntil([&] {
      int16_t state = data_.head(1).state;
      return state != SITE_OUTBOUND_PENDING && state != SITE_INBOUND_PENDING;
    });
  }
};

TEST_F(QueuectlWithHost, ScanStatusWatchAndStopDriveTheHost) {
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_EQ(q({"enqueue", "--site", "1", "--type", "test-file"}).status, 0);

  // The watcher follows until the host stops.
  std::future<Outcome> watch = std::async(std::launch::async, [&] { return q({"watch", "--json"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the watch is registered

  Outcome status = q({"status"});
  EXPECT_EQ(status.status, 0) << status;
  EXPECT_NE(status.out.find("\n  task QUEUE_S  running\n"), std::string::npos) << status;
  Outcome scan = q({"scan"});
  EXPECT_EQ(scan.status, 0) << scan;
  EXPECT_EQ(scan.out, "scan requested\n");
  ASSERT_TRUE(settled()) << host.log();
  EXPECT_EQ(data_.head(1).state, SITE_OUTPUT_READY);

  Outcome stop = q({"stop"});
  EXPECT_EQ(stop.status, 0) << stop;
  EXPECT_EQ(stop.out, "stop requested\n");
  ASSERT_EQ(watch.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  Outcome watched = watch.get();
  EXPECT_EQ(watched.status, 0) << watched;
  // One JSON object per line: the scan's status records 1001 and 4000 among them.
  std::istringstream lines(watched.out);
  std::string line, all;
  int objects = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    EXPECT_NO_THROW(nlohmann::json::parse(line)) << line;
    ++objects;
    all += line + "\n";
  }
  EXPECT_GE(objects, 2) << watched;
  EXPECT_NE(all.find("1001"), std::string::npos) << all;
  EXPECT_NE(all.find("4000"), std::string::npos) << all;
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(QueuectlWithHost, ToolAndTaskShareTheTablesWithoutLosingAChange) {
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  // Items are queued while the task works the site over and over: every insert and every head
  // change of the tool must survive the task's own locked updates of the same head and items.
  constexpr int kItems = 40;
  std::atomic<bool> queued{false};
  std::future<void> scanner = std::async(std::launch::async, [&] {
    while (!queued) {
      q({"scan"});
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  // The scanner ends however the loop does: a failed assertion returns from here, and the
  // future's destructor would otherwise wait for it for ever.
  struct StopScanning {
    std::atomic<bool>& queued;
    ~StopScanning() { queued = true; }
  } stopScanning{queued};
  for (int i = 0; i < kItems; ++i) {
    Outcome run = q({"enqueue", "--site", "1", "--type", "sample-download", "--key",
                     std::to_string(1000 + i)});
    ASSERT_EQ(run.status, 0) << run;
    Outcome listed = q({"site", "list", "--json"});
    ASSERT_EQ(listed.status, 0) << listed;
  }
  queued = true;
  scanner.get();
  ASSERT_EQ(q({"scan"}).status, 0);
  ASSERT_TRUE(settled()) << host.log();
  // An item queued after the task's last look at the site waits for the next change of the head
  // to state 2; one more enqueue and scan takes up whatever is still queued.
  ASSERT_EQ(q({"enqueue", "--site", "1", "--type", "sample-download", "--key", "2000"}).status, 0);
  ASSERT_EQ(q({"scan"}).status, 0);
  ASSERT_TRUE(settled()) << host.log();

  std::vector<StoredItem> items = data_.items(1);
  ASSERT_EQ(items.size(), static_cast<size_t>(kItems + 1));
  for (int i = 0; i < kItems + 1; ++i) {
    const QueueItemRecord& item = items[i].record;
    int32_t key;
    std::memcpy(&key, item.payload, sizeof key);
    EXPECT_EQ(key, i < kItems ? 1000 + i : 2000);
    EXPECT_EQ(item.state, ITEM_READY) << "item " << items[i].position;
    EXPECT_TRUE(std::filesystem::exists(item.filePath)) << item.filePath;
  }
  EXPECT_EQ(data_.head(1).state, SITE_OUTPUT_READY);
  EXPECT_EQ(host.stop(), 0);
}

}  // namespace
}  // namespace queuectl_test
