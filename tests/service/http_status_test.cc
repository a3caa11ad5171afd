// taskhost --http: /metrics read by a parser of the text format, and the status page as headless
// Chromium shows it, against a running host with two sites.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <regex>

#include "prometheus_text.h"
#include "queue_run.h"
#include "service_run.h"

namespace {

using queue_run::DataDir;
using service_run::HostProcess;

// ---- The parser refuses what a scraper refuses; otherwise the checks below would prove little.
TEST(PrometheusText, RefusesMalformedExpositions) {
  const char* const kBad[] = {
      "a 1",                                      // no final newline
      "1a 1\n",                                   // bad name
      "a{b=\"c} 1\n",                             // unterminated value
      "a{b=c} 1\n",                               // unquoted value
      "a{b=\"\\x\"} 1\n",                         // unknown escape
      "a{b=\"1\",b=\"2\"} 1\n",                   // label twice
      "a one\n",                                  // bad value
      "a 1\na 2\n",                               // the same series twice
      "a 1\nb 1\na{x=\"1\"} 1\n",                 // family split
      "a 1\n# TYPE a gauge\n",                    // TYPE after samples
      "# TYPE a gauge\n# TYPE a counter\n",       // TYPE twice
      "# TYPE a thing\n",                         // unknown type
  };
  for (const char* text : kBad) {
    prometheus_text::Exposition parsed;
    std::string error;
    EXPECT_FALSE(prometheus_text::parse(text, &parsed, &error)) << text;
  }
  prometheus_text::Exposition parsed;
  std::string error;
  ASSERT_TRUE(prometheus_text::parse("# HELP s Time.\n# TYPE s summary\ns_sum 1.5\ns_count 2\n"
                                     "a{b=\"q\\\"\\\\\\n\"} +Inf 123\n",
                                     &parsed, &error))
      << error;
  EXPECT_EQ(parsed.value("s_count"), 2);
  EXPECT_EQ(parsed.find("a")[0].labels.at("b"), "q\"\\\n");
}

std::string runCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  char buffer[4096];
  while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  pclose(pipe);
  return output;
}

// The page as headless Chromium has it once loaded and its scripts run: --dump-dom.
std::string browserDom(const std::string& url) {
  queue_run::TempDir profile;
  std::string command = "timeout 120 chromium --headless --disable-gpu --no-first-run "
                        "--disable-background-networking --disable-component-update --disable-sync "
                        "--user-data-dir=" + profile.path();
  if (geteuid() == 0) command += " --no-sandbox";  // Chromium refuses root otherwise
  return runCommand(command + " --dump-dom " + url + " 2>/dev/null");
}

// The table row of `site` in the page.
std::string siteRow(const std::string& dom, int site) {
  std::smatch row;
  std::regex pattern("<tr data-site=\"" + std::to_string(site) + "\">([\\s\\S]*?)</tr>");
  return std::regex_search(dom, row, pattern) ? row[1].str() : "";
}

class HttpStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.addSite(1, "North clinic", TEXT_TRANSLATOR, "", "dir=" + data_.file("north"));
    data_.addSite(2, "South lab", "/nowhere/missing.so", "", "dir=" + data_.file("south"));
    data_.putHead(1, SITE_OUTBOUND_PENDING, 1, 1000);
    data_.putHead(2, SITE_OUTBOUND_PENDING, 2, 1000);
    data_.putItem(queue_run::outboundItem(1, ITEM_ACKNOWLEDGEMENT));
    data_.putItem(queue_run::outboundItem(1, ITEM_ACKNOWLEDGEMENT));
    data_.putItem(queue_run::outboundItem(2, ITEM_ACKNOWLEDGEMENT));
    // A module an earlier run of the host quarantined.
    queue_run::writeFile(data_.file("taskhost.quarantine"),
                         "1797600000\t11\tQUEUE_S \t/mods/crashed.so\n");
    host_ = std::make_unique<HostProcess>(data_.path(), std::vector<std::string>{"--http", "127.0.0.1:0"},
                                          data_.file("host.log"));
    ASSERT_TRUE(host_->waitForLog("taskhost: running")) << host_->log();
    std::smatch port;
    std::string log = host_->log();
    ASSERT_TRUE(std::regex_search(log, port, std::regex("status page on http://127\\.0\\.0\\.1:([0-9]+)/")))
        << log;
    port_ = std::stoi(port[1].str());
    ASSERT_TRUE(queue_run::waitUntil([&] {
      return data_.head(1).state == SITE_OUTPUT_READY && data_.head(2).state == SITE_MODULE_NOT_LOADED;
    })) << host_->log();
  }

  prometheus_text::Exposition metrics() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    auto response = client.Get("/metrics");
    prometheus_text::Exposition parsed;
    if (!response) {
      ADD_FAILURE() << "no answer from /metrics";
      return parsed;
    }
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    std::string error;
    EXPECT_TRUE(prometheus_text::parse(response->body, &parsed, &error)) << error << "\n" << response->body;
    return parsed;
  }

  DataDir data_;
  std::unique_ptr<HostProcess> host_;
  int port_ = 0;
};

TEST_F(HttpStatus, MetricsShowTheSitesItemsStagesRecordsAndQuarantine) {
  prometheus_text::Exposition m = metrics();
  EXPECT_EQ(m.types["queue_sites"], "gauge");
  EXPECT_EQ(m.value("queue_sites", {{"state", "8"}}), 1);
  EXPECT_EQ(m.value("queue_sites", {{"state", "4"}}), 1);
  EXPECT_EQ(m.value("queue_sites", {{"state", "2"}}), 0);
  EXPECT_EQ(m.value("queue_items", {{"site", "1"}, {"state", "6"}}), 2);
  EXPECT_EQ(m.value("queue_items", {{"site", "2"}, {"state", "1"}}), 1);
  EXPECT_TRUE(m.find("queue_items", {{"site", "1"}, {"state", "1"}}).empty());
  EXPECT_EQ(m.types["queue_translator_stage_seconds"], "summary");
  const std::string module = TEXT_TRANSLATOR;
  EXPECT_EQ(m.value("queue_translator_stage_seconds_count", {{"module", module}}), 1);
  EXPECT_GT(m.value("queue_translator_stage_seconds_sum", {{"module", module}}), 0);
  EXPECT_EQ(m.value("queue_outbound_first_stage_seconds_count"), 1);
  EXPECT_EQ(m.value("queue_items_handed_total", {{"module", module}, {"entry", "xlate"}}), 2);
  // Site 2's failed load is one record of the module loader's layer.
  EXPECT_EQ(m.value("queue_status_records_total", {{"task", "QUEUE_S"}, {"layer", "module loader"}}), 1);
  EXPECT_GE(m.value("queue_status_records_total", {{"task", "QUEUE_S"}, {"layer", "none"}}), 3);
  EXPECT_EQ(m.value("queue_quarantined_modules"), 1);
  EXPECT_EQ(m.value("queue_module_quarantined_timestamp_seconds",
                    {{"module", "/mods/crashed.so"}, {"signal", "11"}}),
            1797600000);
  EXPECT_EQ(m.value("queue_task_state", {{"task", "QUEUE_S"}}), TASK_STATE_RUN);
  EXPECT_EQ(m.value("queue_table_readable", {{"table", "QHEAD.DBF"}}), 1);
  EXPECT_EQ(m.value("queue_scan_requests_total"), 0);
  // The task finds the pass announcements among the host's optional services.
  EXPECT_TRUE(queue_run::waitUntil([&] {
    return metrics().value("queue_pass_seconds_count", {{"pass", "outbound"}}) >= 1;
  }));
  EXPECT_EQ(host_->request("scan"), "ok");
  prometheus_text::Exposition after = metrics();
  EXPECT_EQ(after.value("queue_scan_requests_total"), 1);
  EXPECT_NEAR(after.value("queue_last_scan_request_timestamp_seconds"), static_cast<double>(time(nullptr)), 60);
}

TEST_F(HttpStatus, ReadingTakesNoRecordLocks) {
  // Another task holds a head and an item locked: a reader that locked would wait or fail.
  queue_run::HeldRecord head(data_.path(), "QHEAD.DBF", 1);
  queue_run::HeldRecord item(data_.path(), "QREP.DBF", 1);
  ASSERT_TRUE(head.held());
  ASSERT_TRUE(item.held());
  auto started = std::chrono::steady_clock::now();
  prometheus_text::Exposition m = metrics();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(m.value("queue_sites", {{"state", "8"}}), 1);
  EXPECT_EQ(m.value("queue_items", {{"site", "1"}, {"state", "6"}}), 2);
  // And the lock is still the other task's own.
  EXPECT_TRUE(head.held());
}

TEST_F(HttpStatus, TheBrowserShowsTheSitesRecordsAndQuarantine) {
  std::string dom = browserDom("http://127.0.0.1:" + std::to_string(port_) + "/");
  ASSERT_NE(dom.find("</html>"), std::string::npos) << "Chromium showed no page: " << dom;
  EXPECT_NE(dom.find("<h1>taskhost on " + data_.path() + "/</h1>"), std::string::npos) << dom;
  EXPECT_TRUE(std::regex_search(dom, std::regex("<meta http-equiv=\"refresh\" content=\"[0-9]+\">")))
      << dom;
  EXPECT_NE(dom.find("QUEUE_S (state 3, running)"), std::string::npos) << dom;

  std::string north = siteRow(dom, 1);
  EXPECT_NE(north.find("<td>North clinic</td>"), std::string::npos) << dom;
  EXPECT_NE(north.find("8 output-ready"), std::string::npos) << north;
  EXPECT_NE(north.find("2 items: 2 ready"), std::string::npos) << north;
  std::string south = siteRow(dom, 2);
  EXPECT_NE(south.find("<td>South lab</td>"), std::string::npos) << dom;
  EXPECT_NE(south.find("4 module-not-loaded"), std::string::npos) << south;
  EXPECT_NE(south.find("1 item: 1 queued"), std::string::npos) << south;

  EXPECT_TRUE(std::regex_search(
      dom, std::regex("<td>/mods/crashed\\.so</td><td>QUEUE_S</td><td>quarantined after a crash "
                      "on [0-9]{2}/[0-9]{2}/[0-9]{2}: signal 11</td>")))
      << dom;
  // The failed load among the recent records, its layer decoded; the text escaped as HTML.
  EXPECT_TRUE(std::regex_search(
      dom, std::regex("<tr class=\"error\"><td>[-0-9: ]+</td><td>QUEUE_S</td><td>error 100000126</td>"
                      "<td>module loader error 126</td><td>can't load &lt;/nowhere/missing\\.so&gt;")))
      << dom;
}

}  // namespace
