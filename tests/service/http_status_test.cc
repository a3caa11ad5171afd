// taskhost --http: /metrics read by a parser of the text format, and the status page as headless
// Chromium shows it, against a running host with two sites; /healthz and the failing sites on a
// host whose clock runs fast; and what the server refuses to be leaned on with: bodies, other
// methods, long heads, other sites' names, slow and idle clients.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "host/http_status.h"
#include "host/version.h"
#include "tools/disabled_site.h"
#include "prometheus_text.h"
#include "queue_run.h"
#include "service_run.h"

namespace {

using queue_run::DataDir;
using service_run::HostProcess;

// ---- The parser refuses what a scraper refuses; otherwise the checks below would prove little.
TEST(PrometheusText, RefusesMalformedExpositions) {
  // Each text should fail for the reason beside it alone. In the split family, for example, the
  // third line has a label the first lacks, so it is a different series and cannot be refused as a
  // repeat.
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
    // A new result for each text, so that series left from an earlier one cannot cause the
    // refusal.
    prometheus_text::Exposition parsed;
    std::string error;
    EXPECT_FALSE(prometheus_text::parse(text, &parsed, &error)) << text;
  }
  prometheus_text::Exposition parsed;
  std::string error;
  // The accepting case, without which a parser that refused everything would pass. It covers a
  // summary's _sum and _count samples, an infinite value, a trailing timestamp and the three label
  // escapes.
  ASSERT_TRUE(prometheus_text::parse("# HELP s Time.\n# TYPE s summary\ns_sum 1.5\ns_count 2\n"
                                     "a{b=\"q\\\"\\\\\\n\"} +Inf 123\n",
                                     &parsed, &error))
      << error;
  EXPECT_EQ(parsed.value("s_count"), 2);
  // The escapes for quote, backslash and newline each decode to one character, so the label value
  // is four characters long with its leading q.
  EXPECT_EQ(parsed.find("a")[0].labels.at("b"), "q\"\\\n");
}

// Returns standard output only. The exit status is dropped, so a command that fails or is timed
// out shows up as empty or partial output, which the caller has to check for.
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
  // A fresh profile for each call keeps the run apart from other browser instances and their
  // caches. It stays in scope until runCommand has returned, when the browser has finished with
  // it.
  queue_run::TempDir profile;
  std::string command = "timeout 120 chromium --headless --disable-gpu --no-first-run "
                        "--disable-background-networking --disable-component-update --disable-sync "
                        "--user-data-dir=" + profile.path();
  if (geteuid() == 0) command += " --no-sandbox";  // Chromium refuses root otherwise
  return runCommand(command + " --dump-dom " + url + " 2>/dev/null");
}

// The table row of `site` in the page, its attributes after data-site included.
std::string siteRow(const std::string& dom, int site) {
  std::smatch row;
  std::regex pattern("<tr data-site=\"" + std::to_string(site) + "\"([^>]*>[\\s\\S]*?)</tr>");
  return std::regex_search(dom, row, pattern) ? row[1].str() : "";
}

// Where the row of `site` begins in the page; npos when it is not there.
size_t siteRowAt(const std::string& dom, int site) {
  return dom.find("<tr data-site=\"" + std::to_string(site) + "\"");
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The port of the status page the host's log names, on `address` as printed; 0 when none.
int statusPort(const std::string& log, const std::string& address = "127\\.0\\.0\\.1") {
  std::smatch port;
  if (!std::regex_search(log, port, std::regex("status page on http://" + address + ":([0-9]+)/")))
    return 0;
  return std::stoi(port[1].str());
}

// A client on a bare socket, for what a well-behaved library does not send.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // False once the server has closed its side.
  bool send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // The answer's status line and header fields when they came within `limit`, else "".
  std::string answerHead(milliseconds limit) {
    Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
      if (size_t end = received_.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = received_.substr(0, end + 2);
        received_.erase(0, end + 4);
        return head;
      }
      if (!receive(deadline)) return "";
    }
  }
  // Whether the server closed the connection within `limit`, whatever it sent before.
  bool closedWithin(milliseconds limit) {
    Clock::time_point deadline = Clock::now() + limit;
    while (receive(deadline)) received_.clear();
    return closed_;
  }

 private:
  // Appends what arrives before `deadline`; false on time-out or once closed.
  bool receive(Clock::time_point deadline) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd one = {fd_, POLLIN, 0};
    if (poll(&one, 1, static_cast<int>(std::max<int64_t>(left, 0))) <= 0) return false;
    char buffer[65536];
    ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false, closed_ = false;
  std::string received_;
};

int statusOf(const std::string& head) {
  std::smatch status;
  return std::regex_search(head, status, std::regex("^HTTP/1\\.[01] ([0-9]{3}) "))
             ? std::stoi(status[1].str())
             : 0;
}

std::string fieldOf(const std::string& head, const std::string& name) {
  std::smatch value;
  return std::regex_search(head, value, std::regex("\r\n" + name + ": ([^\r]*)\r\n",
                                                   std::regex::icase))
             ? value[1].str()
             : "";
}

// The peak resident memory of a process, in KiB (VmHWM).
long peakKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Clients that send a request's head a field at a time, five fields a second, and never end it.
class SlowClients {
 public:
  SlowClients(int port, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      clients_.push_back(std::make_unique<RawConnection>(port));
      clients_.back()->send("GET / HTTP/1.1\r\n");
    }
    trickle_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!wake_.wait_for(lock, milliseconds(200), [this] { return done_; }))
        for (auto& client : clients_) client->send("X-Slow: 1\r\n");
    });
  }
  ~SlowClients() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    trickle_.join();
  }
  bool allConnected() const {
    for (const auto& client : clients_)
      if (!client->connected()) return false;
    return true;
  }
  RawConnection& operator[](size_t i) { return *clients_[i]; }

 private:
  std::vector<std::unique_ptr<RawConnection>> clients_;
  std::thread trickle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
};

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
    port_ = statusPort(host_->log());
    ASSERT_NE(port_, 0) << host_->log();
    ASSERT_TRUE(queue_run::waitUntil([&] {
      return data_.head(1).state == SITE_OUTPUT_READY && data_.head(2).state == SITE_MODULE_NOT_LOADED;
    })) << host_->log();
  }

  // Each call makes a new request, so the result is a snapshot that later activity does not
  // change. Failures are recorded without stopping, since the fatal assertions cannot be used in a
  // function that returns a value; after one, the result may be empty.
  prometheus_text::Exposition metrics() {
    httplib::Client client("127.0.0.1", port_);
    // Longer than the five seconds allowed in ReadingTakesNoRecordLocks, so an answer that is
    // merely slow fails there on its time.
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
  // Declared after data_ and therefore destroyed before it: the host object goes before the
  // directory it works in.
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
  // Checked first, because without both locks in place the timing below would prove nothing.
  ASSERT_TRUE(head.held());
  ASSERT_TRUE(item.held());
  auto started = std::chrono::steady_clock::now();
  prometheus_text::Exposition m = metrics();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The counts matter as much as the time: a reader that skipped locked records would also be
  // quick but would come up short.
  EXPECT_EQ(m.value("queue_sites", {{"state", "8"}}), 1);
  EXPECT_EQ(m.value("queue_items", {{"site", "1"}, {"state", "6"}}), 2);
  // And the lock is still the other task's own.
  EXPECT_TRUE(head.held());
}

TEST_F(HttpStatus, TheBrowserShowsTheSitesRecordsAndQuarantine) {
  std::string dom = browserDom("http://127.0.0.1:" + std::to_string(port_) + "/");
  // Fatal, since every later check searches this page and would only repeat the failure.
  ASSERT_NE(dom.find("</html>"), std::string::npos) << "Chromium showed no page: " << dom;
  EXPECT_NE(dom.find("<h1>taskhost on " + data_.path() + "/</h1>"), std::string::npos) << dom;
  EXPECT_TRUE(std::regex_search(dom, std::regex("<meta http-equiv=\"refresh\" content=\"[0-9]+\">")))
      << dom;
  EXPECT_NE(dom.find("QUEUE_S (state 3, running)"), std::string::npos) << dom;

  // Each site is checked within its own row, so that text from the other site's row cannot satisfy
  // the check.
  std::string north = siteRow(dom, 1);
  EXPECT_NE(north.find("<td>North clinic</td>"), std::string::npos) << dom;
  EXPECT_NE(north.find("8 output-ready"), std::string::npos) << north;
  EXPECT_NE(north.find("2 items: 2 ready"), std::string::npos) << north;
  std::string south = siteRow(dom, 2);
  EXPECT_NE(south.find("<td>South lab</td>"), std::string::npos) << dom;
  EXPECT_NE(south.find("4 module-not-loaded"), std::string::npos) << south;
  EXPECT_NE(south.find("1 item: 1 queued"), std::string::npos) << south;

  // The task name appears without the padding it has in the file, and the date is matched by its
  // shape only.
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

// Every request but a GET or HEAD of this server by one of its names is refused as soon as its head
// is in, and nothing it declares is read: 64 MiB pushed after each declared body leave the host's
// memory as it was.
TEST_F(HttpStatus, RefusesAtOnceAllButReadsByItsOwnNamesAndReadsNoBody) {
  const std::string port = std::to_string(port_);
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string huge = "Content-Length: 838860800\r\n";
  std::string manyFields;
  for (int i = 0; i < 200; ++i) manyFields += "X-Field-" + std::to_string(i) + ": " + std::string(90, 'a') + "\r\n";
  constexpr size_t kPushed = 64 << 20;
  struct Case {
    const char* what;
    std::string request;
    int status;
    size_t pushed;  // bytes sent after the answer
  };
  const Case cases[] = {
      {"a POST declaring 800 MiB, none sent", "POST /metrics HTTP/1.1\r\n" + host + huge + "\r\n", 405, kPushed},
      {"a GET declaring 800 MiB, none sent", "GET / HTTP/1.1\r\n" + host + huge + "\r\n", 413, kPushed},
      {"a chunked GET", "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 413, kPushed},
      {"a POST waiting to be told to continue",
       "POST / HTTP/1.1\r\n" + host + huge + "Expect: 100-continue\r\n\r\n", 405, 0},
      {"PUT", "PUT / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405, 0},
      {"DELETE", "DELETE /metrics HTTP/1.1\r\n" + host + "\r\n", 405, 0},
      {"OPTIONS", "OPTIONS / HTTP/1.1\r\n" + host + "\r\n", 405, 0},
      {"200 header fields of 100 bytes", "GET / HTTP/1.1\r\n" + host + manyFields + "\r\n", 431, 0},
      {"one field of 20000 bytes", "GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(20000, 'a') + "\r\n\r\n", 431, 0},
      {"a target of 20000 bytes", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414, 0},
      {"another site's name", "GET / HTTP/1.1\r\nHost: lab.evil.example:" + port + "\r\n\r\n", 421, 0},
      {"another site's name, no port", "GET /metrics HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421, 0},
      {"a name that starts with the address",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1.evil.example:" + port + "\r\n\r\n", 421, 0},
      {"the address, another port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 421, 0},
      {"another loopback address", "GET / HTTP/1.1\r\nHost: 127.0.0.2:" + port + "\r\n\r\n", 421, 0},
      {"the IPv6 loopback", "GET / HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n", 421, 0},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, 0},
      {"two Hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400, 0},
      {"the address and port", "GET / HTTP/1.1\r\n" + host + "\r\n", 200, 0},
      {"the address alone", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, 0},
      {"localhost and the port", "GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 200, 0},
      {"LOCALHOST", "GET / HTTP/1.1\r\nHost: LOCALHOST\r\n\r\n", 200, 0},
      {"HEAD", "HEAD / HTTP/1.1\r\n" + host + "\r\n", 200, 0},
  };
  const long before = peakKb(host_->pid());
  ASSERT_GT(before, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(c.request));
    std::string head = connection.answerHead(milliseconds(2000));
    EXPECT_EQ(statusOf(head), c.status) << head;
    if (c.status == 405) {
      EXPECT_EQ(fieldOf(head, "Allow"), "GET, HEAD") << head;
    }
    if (c.status == 200) continue;
    EXPECT_EQ(fieldOf(head, "Connection"), "close") << head;
    EXPECT_TRUE(connection.closedWithin(milliseconds(2000)));
    const std::string megabyte(1 << 20, '0');
    size_t pushed = 0;
    while (pushed < c.pushed && connection.send(megabyte)) pushed += megabyte.size();
  }
  // Each declared body pushed 64 MiB after its answer: a server that read them would grow by at
  // least that much; half of it leaves room for the sanitizers' own bookkeeping of the threads.
  EXPECT_LT(peakKb(host_->pid()) - before, 32 * 1024) << "KiB more at the peak";
}

// A connection that sends nothing, one that never ends its request and one kept after its answer
// each give up their place within seconds (HttpLimits), and not at once.
TEST_F(HttpStatus, AConnectionKeepsItsPlaceOnlyForItsSeconds) {
  const host::HttpLimits limits;
  RawConnection silent(port_);
  SlowClients slow(port_, 1);
  RawConnection idle(port_);
  ASSERT_TRUE(silent.connected() && slow.allConnected() && idle.connected());
  ASSERT_TRUE(idle.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n"));
  ASSERT_EQ(statusOf(idle.answerHead(milliseconds(2000))), 200);
  const Clock::time_point started = Clock::now();
  struct Case {
    const char* what;
    RawConnection& connection;
    int seconds;
  };
  const Case cases[] = {
      {"sends nothing", silent, limits.headSeconds},
      {"sends a field at a time", slow[0], limits.headSeconds},
      {"stays after its answer", idle, limits.idleSeconds},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.connection.closedWithin(milliseconds(0))) << c.what;
  for (const Case& c : cases) {
    auto deadline = started + std::chrono::seconds(c.seconds) + milliseconds(1000);
    EXPECT_TRUE(c.connection.closedWithin(
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now())))
        << c.what;
  }
}

// Twice the connection cap of clients that never end their requests: the page still answers.
TEST_F(HttpStatus, AnswersPastItsCapOfSlowClients) {
  SlowClients slow(port_, 2 * host::HttpLimits().connections);
  ASSERT_TRUE(slow.allConnected());
  std::this_thread::sleep_for(milliseconds(300));  // a few fields sent by each
  for (const char* path : {"/", "/metrics", "/"}) {
    SCOPED_TRACE(path);
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(2, 0);
    auto response = client.Get(path);
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->status, 200);
  }
}

// However it is stopped, taskhost ends promptly with slow and kept-alive clients connected, and
// the next one starts on the data directory at once.
TEST_F(HttpStatus, StopsPromptlyWithClientsConnectedAndLeavesTheDataDirectory) {
  struct Case {
    const char* how;
    std::function<void(HostProcess&)> stop;
  };
  const Case cases[] = {
      {"stop", [](HostProcess& host) { EXPECT_EQ(host.request("stop"), "ok"); }},
      {"SIGTERM", [](HostProcess& host) { host.signal(SIGTERM); }},
  };
  int port = port_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    SlowClients slow(port, 4);
    ASSERT_TRUE(slow.allConnected());
    std::vector<std::unique_ptr<httplib::Client>> kept;
    for (int i = 0; i < 4; ++i) {
      kept.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
      kept.back()->set_keep_alive(true);
      auto response = kept.back()->Get("/metrics");
      ASSERT_TRUE(response && response->status == 200);
    }
    c.stop(*host_);
    EXPECT_EQ(host_->end(milliseconds(10000)), "exit 0") << host_->log();
    host_ = std::make_unique<HostProcess>(data_.path(), std::vector<std::string>{"--http", "127.0.0.1:0"},
                                          data_.file(std::string("after-") + c.how + ".log"));
    ASSERT_TRUE(host_->waitForLog("taskhost: running")) << host_->log();
    port = statusPort(host_->log());
    ASSERT_NE(port, 0) << host_->log();
  }
}

// On a wildcard address any IP literal and the --http-host names reach the page, other names not;
// a name that is no DNS name is refused at start.
TEST(HttpStatusNames, AWildcardAddressAnswersAddressesAndTheNamesGiven) {
  DataDir data;
  data.addSite(1, "North clinic", TEXT_TRANSLATOR, "", "dir=" + data.file("north"));
  HostProcess host(data.path(), {"--http", "0.0.0.0:0", "--http-host", "Status.Lab.example"},
                   data.file("host.log"));
  ASSERT_TRUE(host.waitForLog("taskhost: running")) << host.log();
  const int port = statusPort(host.log(), "0\\.0\\.0\\.0");
  ASSERT_NE(port, 0) << host.log();
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, 200},       {"192.0.2.7:" + p, 200},
      {"[2001:db8::7]:" + p, 200},   {"status.lab.example:" + p, 200},
      {"localhost", 200},            {"lab.example:" + p, 421},
      {"status.lab.example.evil.example", 421}, {"192.0.2.7:" + std::to_string(port + 1), 421},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    RawConnection connection(port);
    ASSERT_TRUE(connection.send("GET /metrics HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"));
    EXPECT_EQ(statusOf(connection.answerHead(milliseconds(2000))), c.status);
  }

  DataDir other;
  other.addSite(1, "North clinic", TEXT_TRANSLATOR, "", "dir=" + other.file("north"));
  HostProcess refused(other.path(), {"--http", "0", "--http-host", "lab.example:80"},
                      other.file("host.log"));
  EXPECT_EQ(refused.end(), "exit 1");
  EXPECT_NE(refused.log().find("--http-host lab.example:80"), std::string::npos) << refused.log();
}

// ---- What the snapshot counts as a site's undelivered work: what the retry keeper retries.
TEST(QueueSnapshot, CountsWhatTheKeeperRetriesAsUndeliveredAndAgesItsOldest) {
  struct Case {
    const char* what;
    bool twoStage;
    uint16_t type;
    int16_t state;
    const char* file;
    bool undelivered;
  };
  const Case cases[] = {
      {"queued", false, ITEM_ACKNOWLEDGEMENT, ITEM_QUEUED, "", true},
      {"ready, one stage", false, ITEM_ACKNOWLEDGEMENT, ITEM_READY, "/tmp/out/1.txt", false},
      {"ready with a file, two stages", true, ITEM_ACKNOWLEDGEMENT, ITEM_READY, "/tmp/out/1.txt", true},
      {"ready without a file, two stages", true, ITEM_ACKNOWLEDGEMENT, ITEM_READY, "", false},
      {"received file", false, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, "/tmp/in/1.txt", true},
      {"received, its file gone", false, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DataDir data;
    data.addSite(1, "North clinic", TEXT_TRANSLATOR, c.twoStage ? TEXT_TRANSLATOR : "",
                 "dir=" + data.file("north"));
    data.putHead(1, SITE_OUTPUT_READY, 1, 1000);
    QueueItemRecord item = queue_run::outboundItem(1, c.type);
    item.state = c.state;
    item.created = 5000;
    std::snprintf(item.filePath, sizeof item.filePath, "%s", c.file);
    data.putItem(item);
    const host::QueueSnapshot snapshot = host::readQueueSnapshot(data.path() + "/");
    ASSERT_EQ(snapshot.sites.size(), 1u);
    EXPECT_EQ(snapshot.sites[0].undelivered, c.undelivered ? 1u : 0u);
    EXPECT_EQ(snapshot.sites[0].oldestUndelivered, c.undelivered ? 5000u : 0u);
  }
  // The oldest of several; an item without a creation time counts but has no age.
  DataDir data;
  data.addSite(1, "North clinic", TEXT_TRANSLATOR, "", "dir=" + data.file("north"));
  data.putHead(1, SITE_OUTBOUND_PENDING, 1, 1000);
  for (uint32_t created : {7000u, 0u, 6000u, 9000u}) {
    QueueItemRecord item = queue_run::outboundItem(1, ITEM_ACKNOWLEDGEMENT);
    item.created = created;
    data.putItem(item);
  }
  const host::QueueSnapshot snapshot = host::readQueueSnapshot(data.path() + "/");
  ASSERT_EQ(snapshot.sites.size(), 1u);
  EXPECT_EQ(snapshot.sites[0].undelivered, 4u);
  EXPECT_EQ(snapshot.sites[0].oldestUndelivered, 6000u);
}

// ---- What the answers make of a view of the tables and the retry keeper, at a known time.
constexpr uint32_t kNow = 1800000000;

host::SiteSnapshot viewSite(int32_t number, const std::string& name, int16_t state,
                            uint32_t undelivered, uint32_t oldestAge) {
  host::SiteSnapshot site;
  site.siteNumber = number;
  site.siteReference = number;
  site.name = name;
  site.state = state;
  site.undelivered = undelivered;
  site.oldestUndelivered = oldestAge ? kNow - oldestAge : 0;
  return site;
}

host::SiteRetry viewRetry(int32_t number, uint32_t failedPasses, bool gaveUp) {
  host::SiteRetry retry;
  retry.siteNumber = number;
  retry.siteReference = number;
  retry.failedPasses = failedPasses;
  retry.lastOutcome = SITE_DONE_NO_OUTPUT;
  retry.lastOutcomeAt = kNow - 20;
  retry.nextRetryAt = kNow + 45;
  retry.retries = failedPasses;
  retry.undelivered = 1;
  retry.gaveUp = gaveUp;
  return retry;
}

TEST(HttpHealth, StuckPastTheThresholdOrGivenUpIsUnhealthyAndSaysWhy) {
  struct Case {
    const char* what;
    std::vector<host::SiteSnapshot> sites;
    std::vector<host::SiteRetry> retrying;
    bool healthy;
    std::string reason;
  };
  const Case cases[] = {
      {"nothing undelivered", {viewSite(1, "North", SITE_OUTPUT_READY, 0, 0)}, {}, true, "ok"},
      {"undelivered, a second short of it", {viewSite(1, "North", SITE_DONE_NO_OUTPUT, 2, 599)},
       {viewRetry(1, 3, false)}, true, "ok"},
      {"undelivered for the threshold", {viewSite(1, "North", SITE_DONE_NO_OUTPUT, 2, 600)},
       {viewRetry(1, 3, false)}, false,
       "stuck: site 1 (North): oldest undelivered item 600 s old (stuck after 600 s)"},
      {"undelivered, no creation time known", {viewSite(1, "", SITE_DONE_NO_OUTPUT, 1, 0)},
       {viewRetry(1, 3, false)}, true, "ok"},
      {"given up on young work", {viewSite(1, "", SITE_DONE_NO_OUTPUT, 1, 10)},
       {viewRetry(1, 9, true)}, false,
       "stuck: site 1: given up after 9 failed passes, 1 item undelivered"},
      {"disabled with old work", {viewSite(1, "North", queuectl::disabledState(SITE_DONE_NO_OUTPUT), 1, 9000)},
       {}, true, "ok"},
      {"two stuck among three",
       {viewSite(1, "North", SITE_OUTPUT_READY, 0, 0), viewSite(2, "South", SITE_DONE_NO_OUTPUT, 1, 4000),
        viewSite(3, "East", SITE_DONE_NO_OUTPUT, 1, 700)},
       {}, false,
       "stuck: site 2 (South): oldest undelivered item 4000 s old (stuck after 600 s); and 1 more site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::StatusView view;
    view.now = kNow;
    view.queue.headsRead = view.queue.itemsRead = true;
    view.queue.sites = c.sites;
    view.retrying = c.retrying;
    const host::Health health = host::healthOf(view, 600);
    EXPECT_EQ(health.healthy, c.healthy);
    EXPECT_EQ(health.reason, c.reason);
  }
}

// A view of four sites: 1 delivered, 2 failing and retried, 3 given up, 4 disabled with work
// waiting; names to be escaped.
host::StatusView failingView() {
  host::StatusView view;
  view.now = kNow;
  view.queue.headsRead = view.queue.itemsRead = true;
  view.queue.sites = {viewSite(1, "North", SITE_OUTPUT_READY, 0, 0),
                      viewSite(2, "A&B <lab>", SITE_DONE_NO_OUTPUT, 2, 725),
                      viewSite(3, "East", SITE_DONE_NO_OUTPUT, 1, 90000),
                      viewSite(4, "West", queuectl::disabledState(SITE_DONE_NO_OUTPUT), 1, 30)};
  view.queue.items = {{{1, ITEM_READY}, 1}, {{2, ITEM_QUEUED}, 2}, {{3, ITEM_QUEUED}, 1},
                      {{4, ITEM_QUEUED}, 1}};
  view.retrying = {viewRetry(2, 3, false), viewRetry(3, 40, true)};
  return view;
}

TEST(HttpHealth, MetricsShowEachSitesFailuresAgesRetriesAndTheBuild) {
  prometheus_text::Exposition m;
  std::string error;
  const std::string text = host::metricsText(failingView());
  ASSERT_TRUE(prometheus_text::parse(text, &m, &error)) << error << "\n" << text;
  struct Case {
    const char* name;
    const char* site;
    double value;  // NaN: no such series
  };
  const double none = std::nan("");
  const Case cases[] = {
      {"queue_site_failed_passes", "1", 0},
      {"queue_site_failed_passes", "2", 3},
      {"queue_site_failed_passes", "3", 40},
      {"queue_site_given_up", "1", 0},
      {"queue_site_given_up", "2", 0},
      {"queue_site_given_up", "3", 1},
      {"queue_site_oldest_undelivered_age_seconds", "1", none},
      {"queue_site_oldest_undelivered_age_seconds", "2", 725},
      {"queue_site_oldest_undelivered_age_seconds", "3", 90000},
      {"queue_retries_total", "2", 3},
      {"queue_site_next_retry_seconds", "2", 45},
      {"queue_site_next_retry_seconds", "3", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " site " + c.site);
    const double value = m.value(c.name, {{"site", c.site}});
    if (std::isnan(c.value)) EXPECT_TRUE(m.find(c.name, {{"site", c.site}}).empty());
    else EXPECT_EQ(value, c.value);
  }
  EXPECT_EQ(m.types["queue_site_oldest_undelivered_age_seconds"], "gauge");
  EXPECT_EQ(m.types["queue_retries_total"], "counter");
  EXPECT_EQ(m.value("queue_build_info", {{"version", QUEUE_VERSION}}), 1);
}

TEST(HttpHealth, ThePageListsFailingSitesFirstWithTheirStateAgesAndRetries) {
  const std::string page = host::statusPage(failingView());
  const size_t north = siteRowAt(page, 1), failing = siteRowAt(page, 2), gaveUp = siteRowAt(page, 3);
  ASSERT_NE(north, std::string::npos) << page;
  EXPECT_LT(failing, north) << page;
  EXPECT_LT(gaveUp, north) << page;
  EXPECT_LT(failing, gaveUp) << "failing sites in site order";
  EXPECT_EQ(siteRow(page, 2),
            " class=\"failing\"><td>2</td><td>A&amp;B &lt;lab&gt;</td><td>2</td>"
            "<td class=\"state\">7 done-no-output</td><td class=\"items\">2 items: 2 queued</td>"
            "<td class=\"delivery\"><strong>failing</strong>: 2 undelivered items, the oldest "
            "12 min 5 s old; 3 failed passes in a row, the last left 7 done-no-output 20 s ago; "
            "next retry in 45 s</td>");
  const std::string east = siteRow(page, 3);
  EXPECT_NE(east.find(" class=\"failing\">"), std::string::npos) << east;
  EXPECT_NE(east.find("1 undelivered item, the oldest 1 d 1 h old; 40 failed passes in a row"),
            std::string::npos)
      << east;
  EXPECT_NE(east.find("given up: no more retries"), std::string::npos) << east;
  const std::string delivered = siteRow(page, 1);
  EXPECT_EQ(delivered.find("failing"), std::string::npos) << delivered;
  EXPECT_NE(delivered.find("<td class=\"delivery\">delivered</td>"), std::string::npos) << delivered;
  // Disabled: its work waits by an operator's choice, after the failing sites, not marked.
  EXPECT_LT(north, siteRowAt(page, 4));
  const std::string held = siteRow(page, 4);
  EXPECT_EQ(held.find("failing"), std::string::npos) << held;
  EXPECT_NE(held.find("held while disabled: 1 undelivered item, the oldest 30 s old"),
            std::string::npos)
      << held;
}

// ---- A host whose clock runs 60 times as fast (the crash trials' clock, preloaded): a site whose
// outbox lies under a plain file cannot deliver, is shown failing with its ages and makes /healthz
// unhealthy past --stuck-after; once the folder can be made it delivers and all is well again.
constexpr int kClockFactor = 60;

struct Answer {
  int status = 0;
  std::string body;
};

Answer get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  auto response = client.Get(path);
  if (!response) return {};
  return {response->status, response->body};
}

prometheus_text::Exposition scrape(int port) {
  prometheus_text::Exposition parsed;
  std::string error;
  const Answer answer = get(port, "/metrics");
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(prometheus_text::parse(answer.body, &parsed, &error)) << error;
  return parsed;
}

TEST(HttpStatusFailing, ASiteThatCannotDeliverIsShownFirstWithItsAgesAndHealsOnceDelivered) {
  DataDir data;
  queue_run::writeFile(data.file("blocked"), "not a folder\n");
  const uint32_t created = static_cast<uint32_t>(time(nullptr));
  data.addSite(1, "North clinic", TEXT_TRANSLATOR, "", "dir=" + data.file("north"));
  data.addSite(2, "South lab", TEXT_TRANSLATOR, "",
               "dir=" + data.file("south") + ";outbox=" + data.file("blocked") + "/out");
  data.putHead(1, SITE_OUTBOUND_PENDING, 1, created);
  data.putHead(2, SITE_OUTBOUND_PENDING, 2, created);
  data.putItem(queue_run::outboundItem(1, ITEM_ACKNOWLEDGEMENT));
  for (int i = 0; i < 2; ++i) {
    QueueItemRecord item = queue_run::outboundItem(2, ITEM_ACKNOWLEDGEMENT);
    item.created = created;
    data.putItem(item);
  }
  constexpr uint32_t kStuckAfter = 900;  // 15 s of real time
  HostProcess host(data.path(),
                   {"--http", "127.0.0.1:0", "--stuck-after", std::to_string(kStuckAfter),
                    "--retry-first", "30", "--retry-max", "60"},
                   data.file("host.log"),
                   service_run::fastClockEnvironment(FAST_CLOCK, kClockFactor, created));
  ASSERT_TRUE(host.waitForLog("taskhost: running")) << host.log();
  const int port = statusPort(host.log());
  ASSERT_NE(port, 0) << host.log();

  // Failing, not yet stuck: a pass has delivered site 1 and failed site 2.
  ASSERT_TRUE(queue_run::waitUntil([&] {
    const prometheus_text::Exposition now = scrape(port);
    return data.head(1).state == SITE_OUTPUT_READY &&
           now.value("queue_site_failed_passes", {{"site", "1"}}) == 0 &&
           now.value("queue_site_failed_passes", {{"site", "2"}}) >= 1;
  })) << host.log();
  Answer health = get(port, "/healthz");
  prometheus_text::Exposition m = scrape(port);
  ASSERT_LT(m.value("queue_site_oldest_undelivered_age_seconds", {{"site", "2"}}), kStuckAfter)
      << "the host was too slow to see the site before its work was stuck";
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_GT(m.value("queue_site_oldest_undelivered_age_seconds", {{"site", "2"}}), 0);
  EXPECT_TRUE(m.find("queue_site_oldest_undelivered_age_seconds", {{"site", "1"}}).empty());
  EXPECT_EQ(m.value("queue_site_given_up", {{"site", "2"}}), 0);
  EXPECT_EQ(m.value("queue_build_info", {{"version", QUEUE_VERSION}}), 1);

  std::string dom = browserDom("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_NE(dom.find("</html>"), std::string::npos) << "Chromium showed no page: " << dom;
  ASSERT_NE(siteRowAt(dom, 1), std::string::npos) << dom;
  EXPECT_LT(siteRowAt(dom, 2), siteRowAt(dom, 1)) << dom;
  const std::string south = siteRow(dom, 2);
  EXPECT_TRUE(std::regex_search(
      south, std::regex("^ class=\"failing\">.*<td class=\"delivery\"><strong>failing</strong>: 2 "
                        "undelivered items, the oldest [0-9][0-9 a-z]* old; [1-9][0-9]* failed "
                        "pass(es)? in a row(, the last left [0-9]+ [a-z-]+ [0-9][0-9 a-z]* ago)?; "
                        "next retry (in [0-9][0-9 a-z]*|due now)</td>$")))
      << south;
  EXPECT_NE(siteRow(dom, 1).find("<td class=\"delivery\">delivered</td>"), std::string::npos) << dom;

  // Stuck: the oldest item passes --stuck-after.
  ASSERT_TRUE(queue_run::waitUntil([&] { return get(port, "/healthz").status == 503; },
                                   std::chrono::seconds(40)))
      << host.log();
  health = get(port, "/healthz");
  EXPECT_TRUE(std::regex_match(health.body,
                               std::regex("stuck: site 2 \\(South lab\\): oldest undelivered item "
                                          "[0-9]+ s old \\(stuck after 900 s\\)\n")))
      << health.body;
  EXPECT_GE(scrape(port).value("queue_site_oldest_undelivered_age_seconds", {{"site", "2"}}),
            kStuckAfter);

  // The folder can be made again: the keeper's next retry delivers, and all is well once the
  // keeper's next look has found the site delivered (it forgets the failures then).
  ASSERT_EQ(unlink(data.file("blocked").c_str()), 0);
  ASSERT_TRUE(queue_run::waitUntil(
      [&] {
        return get(port, "/healthz").status == 200 &&
               scrape(port).value("queue_site_failed_passes", {{"site", "2"}}) == 0;
      },
      std::chrono::seconds(30)))
      << get(port, "/healthz").body << host.log();
  m = scrape(port);
  EXPECT_TRUE(m.find("queue_site_oldest_undelivered_age_seconds", {{"site", "2"}}).empty());
  EXPECT_EQ(m.value("queue_site_failed_passes", {{"site", "2"}}), 0);
  EXPECT_EQ(m.value("queue_items", {{"site", "2"}, {"state", std::to_string(ITEM_READY)}}), 2);
  EXPECT_EQ(get(port, "/healthz").body, "ok\n");
}

// /healthz is a path of the same server: the same names, the same methods.
TEST_F(HttpStatus, HealthzAnswersOnlyWhatEveryPathAnswers) {
  const std::string port = std::to_string(port_);
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // Healthy: site 2's waiting item has no creation time to age by, nor has the keeper given up.
  const Case cases[] = {
      {"GET", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 200},
      {"HEAD", "HEAD /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {"another site's name", "GET /healthz HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421},
      {"no Host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
      {"POST", "POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send(c.request));
    EXPECT_EQ(statusOf(connection.answerHead(milliseconds(2000))), c.status);
  }
}

}  // namespace
