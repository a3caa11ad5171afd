// queuectl beside a running taskhost on a bad day: the status summary with the errors the task
// posted, a late watch that still sees them, scan --wait and stop --wait, and users who may not
// reach the host or the tables told so.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "queuectl_run.h"

namespace queuectl_test {
namespace {

using nlohmann::json;
using queue_run::HeldRecord;
using queue_run::Taskhost;

class QueuectlOperate : public QueuectlTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(q({"site", "add", "1", "North", kTextModule, "--info", "dir=" + data_.file("n")}).status, 0);
    // A site whose module file is no module: the pass gives it state 4, and the task posts the
    // load failure.
    queue_run::writeFile(data_.file("broken.so"), "not a module");
    ASSERT_EQ(q({"site", "add", "2", "Broken", data_.file("broken.so"), "--no-check"}).status, 0);
  }
};

TEST_F(QueuectlOperate, StatusSummarisesTheHostTheQueueAndTheLastErrors) {
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_EQ(q({"enqueue", "--site", "1", "--type", "test-file"}).status, 0);
  ASSERT_EQ(q({"enqueue", "--site", "2", "--type", "test-file"}).status, 0);
  Outcome scan = q({"scan", "--wait", "--timeout", "20"});
  ASSERT_EQ(scan.status, 0) << scan << host.log();
  // It returns once the pass is done with every waiting site, with what became of each. The
  // task's own first scan, a second after its start, may have come first on a slow build (under
  // the sanitizers two enqueues can take longer): then no site waited, and the heads tell.
  if (scan.out != "scan done; no site was waiting\n") {
    EXPECT_NE(scan.out.find("site 1: 2 outbound-pending -> 8 output-ready\n"), std::string::npos) << scan;
    EXPECT_NE(scan.out.find("site 2: 2 outbound-pending -> 4 module-not-loaded\n"), std::string::npos) << scan;
  }
  EXPECT_EQ(data_.head(1).state, SITE_OUTPUT_READY);
  EXPECT_EQ(data_.head(2).state, SITE_MODULE_NOT_LOADED);

  Outcome status = q({"status"});
  ASSERT_EQ(status.status, 0) << status;
  for (const std::string& line :
       {std::string("running, process "), std::string("  task QUEUE_S  running\n"),
        std::string("scan:  last "), std::string("purge: last not yet, next "),
        std::string("sites: 2: 1 module-not-loaded, 1 output-ready\n"),
        std::string("items: 2: 1 queued, 1 ready\n"), std::string("last errors:\n"),
        std::string("QUEUE_S  error 100000193 (module loader error 193)")}) {
    EXPECT_NE(status.out.find(line), std::string::npos) << line << "\n" << status;
  }
  json summary = json::parse(q({"status", "--json"}).out);
  EXPECT_EQ(summary["sitesByState"], json({{"4", 1}, {"8", 1}}));
  EXPECT_EQ(summary["host"]["tasks"][0]["state"], TASK_STATE_RUN);
  ASSERT_FALSE(summary["host"]["errors"].empty());
  EXPECT_EQ(summary["host"]["errors"][0]["layer"], "module loader error 193");
  const uint32_t since = summary["host"]["since"];
  EXPECT_EQ(summary["expected"]["nextPurge"], since + 60) << "the first purge, 60 s after start";
  EXPECT_GE(summary["expected"]["nextScan"].get<uint32_t>(), summary["host"]["lastScanRequest"].get<uint32_t>() + 300);

  // A watch that connects after the scan still sees its records.
  std::future<Outcome> late = std::async(std::launch::async, [&] { return q({"watch", "--recent"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Outcome stop = q({"stop", "--wait"});
  ASSERT_EQ(stop.status, 0) << stop;
  EXPECT_NE(stop.out.find("stopped after"), std::string::npos) << stop;
  // --wait returned after the process ended: its socket is gone already.
  EXPECT_FALSE(std::filesystem::exists(data_.file("taskhost.sock")));
  ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Outcome watched = late.get();
  EXPECT_NE(watched.out.find("QUEUE_S  1001"), std::string::npos) << watched;
  EXPECT_NE(watched.out.find("error 100000193"), std::string::npos) << watched;
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(QueuectlOperate, ScanWaitGivesUpAtItsTimeLimitOnASiteThatStaysPending) {
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_EQ(q({"enqueue", "--site", "1", "--type", "test-file"}).status, 0);
  {
    // Another task holds the head: the pass cannot finish the site while it does.
    HeldRecord held(data_.path(), "QHEAD.DBF", 1);
    ASSERT_TRUE(held.held());
    auto start = std::chrono::steady_clock::now();
    Outcome run = q({"scan", "--wait", "--timeout", "1"});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    expectRefused(run, "still pending after 1 s: site 1 (2 outbound-pending)");
  }
  Outcome again = q({"scan", "--wait", "--timeout", "30"});
  EXPECT_EQ(again.status, 0) << again << host.log();
  EXPECT_EQ(data_.head(1).state, SITE_OUTPUT_READY);
  EXPECT_EQ(q({"scan", "--wait"}).out, "scan done; no site was waiting\n");
  EXPECT_EQ(host.stop(), 0);
  expectRefused(q({"scan", "--wait"}), "no taskhost running");
  expectRefused(q({"stop", "--wait"}), "no taskhost running");
}

TEST_F(QueuectlOperate, RetryOfASiteWhoseSecondStageFailedGetsItsReadyFilesDelivered) {
  const std::string module = data_.file("delivery.so");
  std::filesystem::copy_file(kDeliveryModule, module);
  ASSERT_EQ(q({"site", "add", "3", "South", kTextModule, "--second", module, "--info",
               "dir=" + data_.file("s")}).status, 0);
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  std::filesystem::rename(module, module + ".away");  // a botched upgrade
  ASSERT_EQ(q({"enqueue", "--site", "3", "--type", "sample-download", "--key", "5"}).status, 0);
  ASSERT_EQ(q({"scan", "--wait"}).status, 0);
  ASSERT_EQ(data_.head(3).state, SITE_MODULE_NOT_LOADED);
  EXPECT_TRUE(queue_run::filesIn(data_.file("s/transfer")).empty());

  std::filesystem::rename(module + ".away", module);
  Outcome retry = q({"retry", "--site", "3"});
  ASSERT_EQ(retry.status, 0) << retry;
  EXPECT_NE(retry.out.find("(type 14) for site 3: it makes the next pass run the second stage for "
                           "the 1 ready file waiting for delivery"),
            std::string::npos) << retry;
  Outcome scan = q({"scan", "--wait"});
  ASSERT_EQ(scan.status, 0) << scan << host.log();
  EXPECT_EQ(data_.head(3).state, SITE_OUTPUT_READY) << host.log();
  EXPECT_EQ(queue_run::filesIn(data_.file("s/transfer")).size(), 1u) << host.log();
  EXPECT_EQ(host.stop(), 0);
}

// Sites a pass left with work undelivered (in 7 or 8 as much as pending) and a received file the
// translator refused: status names them, and does not say there were no errors while work waits
// for longer than it lets pass.
class QueuectlUndelivered : public QueuectlTest {};

TEST_F(QueuectlUndelivered, StatusShowsUndeliveredWorkAndRefusedFiles) {
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  const auto positions = putWorkSites(data_, now);
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  Outcome status = q({"status"});
  ASSERT_EQ(status.status, 0) << status;
  json summary = json::parse(q({"status", "--json"}).out);

  std::string undeliveredLine = "undelivered:", failedLine, stuckSites;
  size_t waiting = 0, failedCount = 0;
  for (size_t i = 0; i < workSites().size(); ++i) {
    const WorkSite& site = workSites()[i];
    const std::vector<uint32_t> undelivered = undeliveredOf(site, positions[i]);
    if (site.failed) {
      ++failedCount;
      failedLine += std::string(failedLine.empty() ? " (" : "; ") + "site " +
                    std::to_string(site.site) + ": " + std::to_string(positions[i][0]);
    }
    if (site.oldest == nullptr) continue;
    SCOPED_TRACE(site.what);
    undeliveredLine += std::string(waiting == 0 ? " " : ", ") + "site " + std::to_string(site.site) +
                       " (" + std::to_string(undelivered.size()) +
                       (undelivered.size() == 1 ? " item" : " items") + ", oldest " + site.oldest + ")";
    if (site.stuck) stuckSites += (stuckSites.empty() ? "" : ", ") + std::to_string(site.site);
    ASSERT_LT(waiting, summary["undelivered"].size()) << summary["undelivered"];
    const json& entry = summary["undelivered"][waiting++];
    EXPECT_EQ(entry["site"], site.site);
    EXPECT_EQ(entry["name"], site.name);
    EXPECT_EQ(entry["state"], site.state);
    EXPECT_EQ(entry["items"], undelivered.size());
    EXPECT_EQ(entry["positions"], json(undelivered));
    EXPECT_EQ(entry["stuck"], site.stuck);
  }
  EXPECT_EQ(summary["undelivered"].size(), waiting) << summary["undelivered"];
  EXPECT_EQ(summary["stuck"], !stuckSites.empty());
  EXPECT_EQ(summary["stuckAfterSeconds"], 900);
  ASSERT_EQ(summary["failedItems"].size(), failedCount) << summary["failedItems"];
  EXPECT_NE(status.out.find(undeliveredLine + "\n"), std::string::npos) << undeliveredLine << "\n" << status;
  EXPECT_NE(status.out.find("failed items: " + std::to_string(failedCount) + failedLine +
                            "; queuectl items --failed)\n"),
            std::string::npos) << status;
  EXPECT_EQ(status.out.find("errors: none"), std::string::npos) << status;
  if (summary["host"]["errors"].empty()) {
    EXPECT_NE(status.out.find("errors: undelivered for more than 15 min at site " + stuckSites +
                              "; failed items (above); the host posted none since it started\n"),
              std::string::npos) << status;
  }
  EXPECT_EQ(host.stop(), 0);
}

// As a user other than the one that owns the data directory and runs the host.
class QueuectlAsOtherUser : public QueuectlOperate {
 protected:
  void SetUp() override {
    if (otherUser() < 0) GTEST_SKIP() << "needs root to run queuectl as another user";
    QueuectlOperate::SetUp();
  }
  Outcome asOther(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--data", data_.path()});
    RunOptions options;
    options.uid = otherUser();
    options.directory = "/";
    return run(arguments, options);
  }
};

TEST_F(QueuectlAsOtherUser, IsToldPermissionDeniedAndWhoseTheFilesAre) {
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  // The data directory is the owner's alone (mkdtemp makes it 0700).
  for (const char* command : {"status", "scan", "site list"}) {
    std::vector<std::string> arguments;
    std::string word;
    for (const char* c = command; ; ++c) {
      if (*c == ' ' || *c == '\0') { arguments.push_back(word); word.clear(); }
      else word += *c;
      if (*c == '\0') break;
    }
    Outcome run = asOther(arguments);
    expectRefused(run, "permission denied: " + data_.path() + " belongs to root (uid 0) with mode 0700");
    EXPECT_EQ(run.err.find("no taskhost running"), std::string::npos) << run;
  }
  // With the folder given to that user (one open to all is refused as untrusted), the socket
  // (0600) and the tables still are not theirs.
  ASSERT_EQ(chown(data_.path().c_str(), static_cast<uid_t>(otherUser()), static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(chmod(data_.file("QHEAD.DBF").c_str(), 0644), 0);
  expectRefused(asOther({"status"}),
                "permission denied: " + data_.file("taskhost.sock") + " belongs to root (uid 0) with mode 0600");
  expectRefused(asOther({"site", "list"}),
                "permission denied: " + data_.file("QHEAD.DBF") + " belongs to root (uid 0) with mode 0644");
  EXPECT_EQ(host.stop(), 0);
}

}  // namespace
}  // namespace queuectl_test
