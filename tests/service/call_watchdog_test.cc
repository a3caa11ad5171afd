// A translator call that hangs: taskhost shows it (status, status --json, /metrics) with its
// entry, module, site and item, reports it once it passes the site's call_limit, answers a stop
// at once and ends within its grace, leaving the site pending and its item queued, as a kill
// would. A call that returns within the grace lets the host end as always.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "host/crash_quarantine.h"
#include "prometheus_text.h"
#include "queue_run.h"
#include "service_run.h"
#include "sites/site_file.h"

namespace {

using queue_run::DataDir;
using service_run::HostProcess;
using Clock = std::chrono::steady_clock;

// Given to the host as --stop-grace and used below as the base of the bound on its end. The log
// line about a task that did not return spells out "2 s", so that text changes with this value.
constexpr int kGraceSeconds = 2;

// Merges stderr into stdout and appends the exit code, so one string answers both what was said
// and how it ended: output "ok" with exit 0 gives "ok[status 0]". A command ended by a signal
// gives -1; a pipe that can't be opened gives an empty string, which no search for a status
// matches.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "";
  char buffer[512];
  while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  int status = pclose(pipe);
  return output + "[status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "]";
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One site whose module hangs and one queued item for it: a host started on this directory enters
// the call without being asked to scan.
class CallWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(outbox());
    sites::Site site;
    site.reference = 1;
    site.name = "Hanging";
    site.firstModule = HANGING_TRANSLATOR;
    site.info = outbox();
    // In seconds. The texts "limit of 1 s" and the metrics' limit of 1 rest on it.
    site.callLimit = 1;
    std::string error;
    // A fatal failure here keeps the test body from running, so no host starts without its site.
    ASSERT_TRUE(sites::appendSite(data_.file("SITES.toml"), site, &error)) << error;
    data_.putHead(1, SITE_OUTBOUND_PENDING, 1, 1000);
    item_ = data_.putItem(queue_run::outboundItem(1, ITEM_ACKNOWLEDGEMENT));
  }

  std::string outbox() const { return data_.file("out"); }
  std::string queuectl(const std::string& arguments) const {
    return run(std::string(QUEUECTL_PATH) + " --data " + data_.path() + " " + arguments);
  }

  // The call the host's summary shows; null until there is one.
  nlohmann::json shownCall(HostProcess& host) {
    // With exceptions off, a reply that isn't JSON parses to a discarded value, which is no
    // object. The answer is then null and the callers' wait loops simply ask again.
    nlohmann::json summary = nlohmann::json::parse(host.request("summary"), nullptr, false);
    if (!summary.is_object() || !summary.contains("calls") || summary["calls"].empty())
      return nullptr;
    return summary["calls"][0];
  }

  DataDir data_;
  uint32_t item_ = 0;
};

TEST_F(CallWatchdogTest, AHangingCallIsShownReportedAndAStopEndsTheHostWithinItsGrace) {
  // The summary, status and metrics give the module by its resolved path, the error record only by
  // its file name: for "/a/b.so" that is "b.so".
  const std::string real = host::resolvedModulePath(HANGING_TRANSLATOR);
  const std::string file = real.substr(real.rfind('/') + 1);
  enum class Stop { Queuectl, Signal, SignalInReload };
  struct Case {
    const char* how;
    Stop stop;
    const char* said;
  };
  const Case kCases[] = {
      {"queuectl stop --wait", Stop::Queuectl, "taskhost: stop asked for: stopping the tasks"},
      {"SIGTERM", Stop::Signal, "taskhost: SIGTERM: stopping the tasks"},
      // A reload waits for the end of the pass, which never comes; a SIGTERM then ends it too.
      {"SIGHUP, then SIGTERM", Stop::SignalInReload, "taskhost: SIGTERM: stopping the tasks"},
  };
  // Numbers the logs (host1.log to host3.log), so a wait in one round can't be met by a line from
  // an earlier one. Within this body the name hides the function run(), which queuectl() still
  // reaches.
  int run = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.how);
    // The same item serves all rounds, as each should leave it queued. Only the head is put back,
    // so a round starts alike even if the one before failed a check.
    data_.setHeadState(1, SITE_OUTBOUND_PENDING);
    const std::string log = data_.file("host" + std::to_string(++run) + ".log");
    HostProcess host(data_.path(), {"--http", "0", "--stop-grace", std::to_string(kGraceSeconds)},
                     log);
    ASSERT_TRUE(host.waitForLog("taskhost: running")) << host.log();

    // The call as the summary shows it: entry, module, site and item.
    nlohmann::json call;
    // The lambda stores what it fetched, so the checks below look at the very snapshot that ended
    // the wait.
    ASSERT_TRUE(queue_run::waitUntil([&] { return !(call = shownCall(host)).is_null(); }))
        << host.log();
    EXPECT_EQ(call.value("task", ""), "QUEUE_S ");
    EXPECT_EQ(call.value("entry", ""), "xlate");
    EXPECT_EQ(call.value("module", ""), real);
    // The null default makes a missing key fail the comparison instead of throwing.
    EXPECT_EQ(call.value("site", nlohmann::json()), 1);
    EXPECT_EQ(call.value("siteName", ""), "Hanging");
    EXPECT_EQ(call.value("item", nlohmann::json()), item_);
    EXPECT_EQ(call.value("limit", 0), 1);

    // Past the site's limit of 1 s: one error record of the host in the task's name.
    const std::string report = "QUEUE_S  error 400000001 (host error 1): xlate of " + file +
                               " for site reference 1, item " + std::to_string(item_) +
                               ", running ";
    // The task name is padded to eight characters, hence the two blanks after QUEUE_S. The checks
    // of pastLimit and of at least 1.0 seconds further down need this wait: before it the call may
    // still be within its limit.
    ASSERT_TRUE(host.waitForLog(report)) << host.log();
    EXPECT_NE(host.log().find(", past its limit of 1 s"), std::string::npos) << host.log();

    std::string status = queuectl("status");
    EXPECT_TRUE(std::regex_search(
        status, std::regex("task QUEUE_S  running, in xlate of " + real +
                           " for site reference 1 \\(Hanging\\), item " + std::to_string(item_) +
                           ", for [0-9]+ s, PAST ITS LIMIT of 1 s\n")))
        << status;
    EXPECT_NE(status.find("error 400000001 (host error 1): xlate of " + file), std::string::npos)
        << status;
    std::string json = queuectl("status --json");
    // Cuts off the status that run() appended, searching from the end because the JSON itself
    // might hold the same text.
    nlohmann::json shown = nlohmann::json::parse(json.substr(0, json.rfind("[status")), nullptr, false);
    ASSERT_TRUE(shown.is_object()) << json;
    ASSERT_EQ(shown["host"]["calls"].size(), 1u) << shown.dump();
    EXPECT_EQ(shown["host"]["calls"][0]["entry"], "xlate");
    EXPECT_EQ(shown["host"]["calls"][0]["pastLimit"], true);

    std::smatch port;
    // The match keeps iterators into the searched string, so the log needs a named copy that lives
    // as long as `port`.
    std::string text = host.log();
    ASSERT_TRUE(std::regex_search(text, port,
                                  std::regex("status page on http://127\\.0\\.0\\.1:([0-9]+)/")));
    httplib::Client client("127.0.0.1", std::stoi(port[1].str()));
    auto response = client.Get("/metrics");
    ASSERT_TRUE(response) << "no answer";
    prometheus_text::Exposition metrics;
    std::string error;
    ASSERT_TRUE(prometheus_text::parse(response->body, &metrics, &error)) << error;
    const std::map<std::string, std::string> labels = {
        {"task", "QUEUE_S"}, {"module", real}, {"entry", "xlate"}, {"site", "1"}};
    EXPECT_GE(metrics.value("queue_translator_call_seconds", labels), 1.0) << response->body;
    EXPECT_EQ(metrics.value("queue_translator_call_limit_seconds", labels), 1) << response->body;
    // This counter carries no task label. Each round has a fresh host process, so the count is 1
    // every time.
    EXPECT_EQ(metrics.value("queue_translator_calls_past_limit_total",
                            {{"module", real}, {"entry", "xlate"}, {"site", "1"}}),
              1)
        << response->body;
    EXPECT_EQ(metrics.value("queue_status_records_total", {{"task", "QUEUE_S"}, {"layer", "host"}}), 1)
        << response->body;

    // The stop is answered and said at once; the host ends within its grace, leaving the task.
    if (c.stop == Stop::SignalInReload) {
      // SIGTERM goes out only once the reload has begun; sent together, the two signals might be
      // taken in the other order and the case would test a plain stop.
      host.signal(SIGHUP);
      ASSERT_TRUE(host.waitForLog("taskhost: reloading")) << host.log();
    }
    // Taken before the stop is asked for, so the time queuectl itself waits counts too. The bound
    // is 2 + 3 = 5 seconds, three of them slack for a slow machine.
    const auto stopped = Clock::now();
    if (c.stop == Stop::Queuectl) {
      std::string asked = queuectl("stop --wait --timeout 20");
      EXPECT_NE(asked.find("[status 0]"), std::string::npos) << asked;
    } else {
      host.signal(SIGTERM);
    }
    EXPECT_TRUE(host.waitForLog(c.said)) << host.log();
    EXPECT_NE(host.log().find("taskhost: task QUEUE_S is in xlate of " + real), std::string::npos)
        << host.log();
    // Exit 3 tells an end that left a task in its call from the exit 0 of the next test.
    EXPECT_EQ(host.end(), "exit 3") << host.log();
    EXPECT_LT(secondsSince(stopped), kGraceSeconds + 3.0);
    EXPECT_NE(host.log().find("taskhost: QUEUE_S: did not return within 2 s of the stop (in xlate "
                              "of " + real),
              std::string::npos)
        << host.log();

    // As a kill leaves it: the site pending, its item queued, nothing written.
    EXPECT_EQ(data_.head(1).state, SITE_OUTBOUND_PENDING);
    std::vector<queue_run::StoredItem> items = data_.items(1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].record.state, ITEM_QUEUED);
    EXPECT_TRUE(queue_run::filesIn(outbox()).empty());
  }
}

TEST_F(CallWatchdogTest, ACallThatReturnsWithinTheGraceEndsTheHostAsAlways) {
  HostProcess host(data_.path(), {"--stop-grace", "20"}, data_.file("host.log"));
  // Without this wait the stop could come before the call began, and nothing would be left to
  // return within the grace.
  ASSERT_TRUE(queue_run::waitUntil([&] { return !shownCall(host).is_null(); })) << host.log();
  EXPECT_EQ(host.request("stop"), "ok");
  // The release file is written only after the host has said that the stop found the task in its
  // call. The grace of 20 s is ample for the call to notice the file.
  ASSERT_TRUE(host.waitForLog("taskhost: task QUEUE_S is in xlate of ")) << host.log();
  queue_run::writeFile(outbox() + "/release", "");
  EXPECT_EQ(host.end(), "exit 0") << host.log();
  EXPECT_EQ(host.log().find("did not return"), std::string::npos) << host.log();
  EXPECT_NE(host.log().find("taskhost: QUEUE_S: result 5"), std::string::npos) << host.log();
  std::vector<queue_run::StoredItem> items = data_.items(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].record.state, ITEM_READY);
}

}  // namespace
