// The module's flows on the minimal host (minimal_host.cc): the host services of vantor.h and
// modules.h alone, the real record manager with the undescribed operations refused, the real site
// directory, date library and example translators, on a virtual clock. What the tables and the
// folders hold afterwards is read through the record manager and the file system.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "queue_translator.h"
#include "recman/record_manager.h"
#include "recman/standard_tables.h"
#include "vantor.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kStart = 1800000000u;  // the minimal host's first second
constexpr uint32_t kDay = 86400;
constexpr int32_t kErrorBit = static_cast<int32_t>(0x80000000u);

// A table as another task sees it: a handle of its own on the real record manager.
class Table {
 public:
  explicit Table(const std::string &path) {
    open_ = recman::sqliteRecordManager().openTable(keys_, path.c_str(), 0, block_) == 0;
    EXPECT_TRUE(open_) << "cannot open " << path;
  }
  ~Table() {
    uint16_t length = 0;
    if (open_)
      recman::sqliteRecordManager().recordOp(OP_CLOSE, block_, nullptr, &length, nullptr, 0, 0);
  }
  Table(const Table &) = delete;
  Table &operator=(const Table &) = delete;

  int32_t op(int32_t op, void *record, uint16_t length, void *key, int32_t keyNumber) {
    return recman::sqliteRecordManager().recordOp(op, block_, record, &length, key, keyNumber,
                                                  keys_[keyNumber]);
  }
  uint32_t position() {
    uint32_t position = 0;
    uint16_t length = sizeof position;
    recman::sqliteRecordManager().recordOp(OP_GET_POSITION, block_, &position, &length, nullptr,
                                           0, 0);
    return position;
  }

 private:
  KeyHandle keys_[8] = {};
  uint8_t block_[POSITION_BLOCK_SIZE] = {};
  bool open_ = false;
};

struct HostRun {
  int exitCode = -1;
  int signal = 0;
  std::vector<std::string> lines;

  std::vector<int32_t> statuses() const {
    std::vector<int32_t> codes;
    for (const std::string &line : lines)
      if (line.rfind("status ", 0) == 0) codes.push_back(std::stoi(line.substr(7)));
    return codes;
  }
  bool has(const std::string &wanted) const {
    for (const std::string &line : lines)
      if (line == wanted) return true;
    return false;
  }
  std::string text() const {
    std::string all;
    for (const std::string &line : lines) all += line + "\n";
    return all;
  }
};

struct Item {
  uint32_t position;
  QueueItemRecord record;
  int32_t key() const {
    int32_t key;
    std::memcpy(&key, record.payload, sizeof key);
    return key;
  }
};

std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class MinimalHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QUEUE_SITES");
    makeWorld();
  }

  void TearDown() override {
    std::error_code ignored;
    for (const std::string &folder : roots_) fs::remove_all(folder, ignored);
  }

  // A fresh root with a data directory holding the five tables; the earlier roots stay until
  // the test ends.
  void makeWorld() {
    char pattern[] = "/tmp/mh-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    roots_.push_back(root);
    dataDir = root + "/data/";
    fs::create_directories(dataDir);
    std::string error;
    ASSERT_EQ(recman::createStandardTables(dataDir, &error), 0) << error;
    sites_.clear();
  }

  // A site of the site file: reference = number, its folders under <root>/s<number>.
  void addSite(int32_t number, bool twoStages) {
    const std::string lib = BUILD_LIB_DIR;
    std::ostringstream site;
    site << "[[site]]\nreference = " << number << "\nname = \"Site " << number << "\"\n"
         << "first_module = \"" << lib << "/libtext_translator.so\"\n";
    if (twoStages) site << "second_module = \"" << lib << "/libfile_delivery.so\"\n";
    site << "info = \"dir=" << siteFolder(number) << "\"\n";
    sites_ += site.str();
    std::ofstream(dataDir + "SITES.toml") << sites_;
  }

  std::string siteFolder(int32_t number) const { return root + "/s" + std::to_string(number); }
  std::string outboxFile(int32_t site, uint32_t position) const {
    return siteFolder(site) + "/outbox/site" + std::to_string(site) + "-item" +
           std::to_string(position) + ".txt";
  }
  std::string transferFile(int32_t site, uint32_t position) const {
    return siteFolder(site) + "/transfer/site" + std::to_string(site) + "-item" +
           std::to_string(position) + ".txt";
  }

  void insertHead(int32_t site, int16_t state, uint32_t lastActivity = kStart - 3600) {
    QueueHeadRecord head;
    std::memset(&head, 0, sizeof head);
    head.siteNumber = site;
    head.state = state;
    head.siteReference = site;
    std::memcpy(head.taskName, "LAB     ", 8);
    head.lastActivity = lastActivity;
    Table heads(dataDir + "QHEAD.DBF");
    ASSERT_EQ(heads.op(OP_INSERT, &head, sizeof head, &head.siteNumber, 0), 0);
  }

  // A final sample report for `key`; returns its position.
  uint32_t insertItem(int32_t site, uint16_t type, int16_t state, int32_t key,
                      const std::string &filePath = "", const std::string &text = "") {
    QueueItemRecord item;
    std::memset(&item, 0, sizeof item);
    item.siteNumber = site;
    item.type = type;
    item.state = state;
    item.created = kStart - 60;
    std::snprintf(item.filePath, sizeof item.filePath, "%s", filePath.c_str());
    if (text.empty()) {
      const int16_t finalReport = 3;
      std::memcpy(item.payload, &key, sizeof key);
      std::memcpy(item.payload + 4, &finalReport, sizeof finalReport);
    } else {
      std::snprintf(reinterpret_cast<char *>(item.payload), sizeof item.payload, "%s",
                    text.c_str());
    }
    Table items(dataDir + "QREP.DBF");
    EXPECT_EQ(items.op(OP_INSERT, &item, sizeof item, &item.siteNumber, 0), 0);
    return items.position();
  }

  bool readHead(int32_t site, QueueHeadRecord *head) {
    Table heads(dataDir + "QHEAD.DBF");
    int32_t key = site;
    return heads.op(OP_GET_EQUAL, head, sizeof *head, &key, 0) == 0;
  }

  int16_t headState(int32_t site) {
    QueueHeadRecord head;
    return readHead(site, &head) ? head.state : -1;
  }

  std::vector<Item> itemsOf(int32_t site) {
    std::vector<Item> found;
    Table items(dataDir + "QREP.DBF");
    Item item;
    int32_t key = site;
    int32_t status = items.op(OP_GET_EQUAL, &item.record, sizeof item.record, &key, 0);
    while (status == 0 && item.record.siteNumber == site) {
      item.position = items.position();
      found.push_back(item);
      status = items.op(OP_GET_NEXT, &item.record, sizeof item.record, &key, 0);
    }
    return found;
  }

  std::string makeFile(const std::string &path, const std::string &content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
    return path;
  }

  // Starts the minimal host on the data directory; its standard output goes to a file beside it.
  pid_t startHost(const std::vector<std::string> &extra) {
    const std::string program = std::string(BUILD_BIN_DIR) + "/minimal_host";
    output_ = root + "/host.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> args = {program, "--data", dataDir, "--module",
                                     std::string(BUILD_LIB_DIR) + "/libqueue.so"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  HostRun waitHost(pid_t pid) {
    HostRun run;
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return run;
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    std::istringstream text(readFile(output_));
    for (std::string line; std::getline(text, line);) run.lines.push_back(line);
    return run;
  }

  HostRun runHost(const std::vector<std::string> &extra = {}) { return waitHost(startHost(extra)); }

  // The task started, ran and stopped as a task does: 4000 first, 9000 last, result 5, and no
  // failure posted on the way.
  static void expectCleanRun(const HostRun &run) {
    EXPECT_EQ(run.exitCode, 0) << run.text();
    EXPECT_TRUE(run.has("result 5 ended 1")) << run.text();
    std::vector<int32_t> codes = run.statuses();
    ASSERT_FALSE(codes.empty()) << run.text();
    EXPECT_EQ(codes.front(), 4000) << run.text();
    EXPECT_EQ(codes.back(), 9000) << run.text();
    for (int32_t code : codes) EXPECT_EQ(code & kErrorBit, 0) << "failure posted\n" << run.text();
  }

  std::string root;
  std::string dataDir;

 private:
  std::vector<std::string> roots_;
  std::string sites_;
  std::string output_;
};

// Each of the module's imports outside the versioned C and C++ runtimes lands in the minimal host
// (a weak toolchain reference may stay unresolved): none reaches the platform libraries that the
// module file names as its dependencies.
TEST_F(MinimalHostTest, ModuleBindsToTheMinimalHostAlone) {
  HostRun run = runHost({"--bindings"});
  ASSERT_EQ(run.exitCode, 0) << run.text();
  const std::set<std::string> weak = {"__gmon_start__", "_ITM_deregisterTMCloneTable",
                                      "_ITM_registerTMCloneTable"};
  std::set<std::string> fromHost;  // bound where they belong
  for (const std::string &line : run.lines) {
    std::istringstream fields(line);
    std::string word, name, provider;
    int versioned = 0;
    fields >> word >> name >> versioned >> provider;
    if (word != "bind" || versioned) continue;
    // The site directory and the date library are the real ones; every other service is the
    // host's.
    const bool sites = name.rfind("sites", 0) == 0;
    const bool dates = name == "dateFromTime" || name == "dateText" || name == "timeText";
    const std::string expected = sites ? "libsites.so" : dates ? "libdatetime.so" : "(host)";
    if (provider.size() >= expected.size() &&
        provider.compare(provider.size() - expected.size(), expected.size(), expected) == 0) {
      fromHost.insert(name);
      continue;
    }
    if (provider == "(none)" && weak.count(name)) continue;
    // In a sanitizer build the sanitizer's runtime serves its own hooks and stands in for the C
    // library's functions, which the module then imports unversioned.
    if (provider.find("/libtsan.so") != std::string::npos ||
        provider.find("/libasan.so") != std::string::npos ||
        provider.find("/libubsan.so") != std::string::npos)
      continue;
    ADD_FAILURE() << name << " binds to " << provider << ", not " << expected;
  }
  for (const char *service : {"hostPause", "hostNow", "hostRecordOp", "hostLoadModule",
                              "GetProcAddress", "sitesInit", "dateText"})
    EXPECT_TRUE(fromHost.count(service)) << service << " not bound where it belongs\n" << run.text();
}

TEST_F(MinimalHostTest, OneStageOutboundWritesEachItemAndNotifies) {
  addSite(1, false);
  insertHead(1, SITE_OUTBOUND_PENDING);
  std::map<uint32_t, int32_t> keys;
  for (int32_t key : {1001, 1002, 1003}) keys[insertItem(1, ITEM_SAMPLE_REPORT, 1, key)] = key;

  HostRun run = runHost({"--until", "5"});
  expectCleanRun(run);
  // The task looked for the optional services, went without them, and loaded its translator.
  EXPECT_TRUE(run.has("load vantor 126")) << run.text();
  EXPECT_TRUE(run.has("load " + std::string(BUILD_LIB_DIR) + "/libtext_translator.so 0"))
      << run.text();
  EXPECT_TRUE(run.has("notify queue 2 1")) << run.text();
  EXPECT_EQ(headState(1), SITE_OUTPUT_READY);
  std::vector<Item> items = itemsOf(1);
  ASSERT_EQ(items.size(), keys.size());
  for (const Item &item : items) {
    EXPECT_EQ(item.record.state, ITEM_READY) << "item " << item.position;
    EXPECT_EQ(std::string(item.record.filePath), outboxFile(1, item.position));
    EXPECT_NE(readFile(outboxFile(1, item.position)).find("key " +
                                                          std::to_string(keys[item.position]) +
                                                          "\n"),
              std::string::npos);
  }
}

TEST_F(MinimalHostTest, TwoStageOutboundDeliversEachItemIntoTheTransferFolder) {
  addSite(2, true);
  insertHead(2, SITE_OUTBOUND_PENDING);
  std::map<uint32_t, int32_t> keys;
  for (int32_t key : {2001, 2002}) keys[insertItem(2, ITEM_SAMPLE_REPORT, 1, key)] = key;

  HostRun run = runHost({"--until", "5"});
  expectCleanRun(run);
  EXPECT_TRUE(run.has("notify queue 2 2")) << run.text();
  EXPECT_EQ(headState(2), SITE_OUTPUT_READY);
  std::vector<Item> items = itemsOf(2);
  ASSERT_EQ(items.size(), keys.size());
  for (const Item &item : items) {
    EXPECT_EQ(item.record.state, ITEM_DELIVERED) << "item " << item.position;
    EXPECT_STREQ(item.record.filePath, "");
    EXPECT_NE(readFile(transferFile(2, item.position))
                  .find("key " + std::to_string(keys[item.position]) + "\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(outboxFile(2, item.position)));
  }
}

// A received file in the text translator's format becomes its items, without the transaction the
// host does not offer.
TEST_F(MinimalHostTest, InboundTurnsAReceivedFileIntoItems) {
  addSite(3, false);
  insertHead(3, SITE_INBOUND_PENDING);
  const std::string received = makeFile(root + "/in/recv1.txt",
                                        "format queue-item 1\n"
                                        "item\ntype 1\nkey 501\nreport-kind 3\nend\n"
                                        "item\ntype 1\nkey 502\nreport-kind 1\nend\n");
  const uint32_t fileItem =
      insertItem(3, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, 0, received, "received recv1.txt");

  HostRun run = runHost({"--until", "5"});
  expectCleanRun(run);
  EXPECT_EQ(headState(3), SITE_INBOUND_DONE);
  EXPECT_FALSE(fs::exists(received));
  std::multiset<int32_t> added;
  for (const Item &item : itemsOf(3)) {
    if (item.position == fileItem) {
      EXPECT_EQ(item.record.state, UNXLATE_FILE_READ);
      EXPECT_STREQ(item.record.filePath, "");
      continue;
    }
    EXPECT_EQ(item.record.type, ITEM_SAMPLE_REPORT);
    EXPECT_EQ(item.record.state, ITEM_RECEIVED);
    added.insert(item.key());
  }
  EXPECT_EQ(added, (std::multiset<int32_t>{501, 502}));
}

// The purge at 60 s removes the expired site with its items and their files, and keeps the rest.
TEST_F(MinimalHostTest, PurgeRemovesAnExpiredSiteWithItsFiles) {
  addSite(4, false);
  addSite(5, false);
  insertHead(4, SITE_OUTPUT_READY, kStart - 5 * kDay);
  insertHead(5, SITE_OUTPUT_READY, kStart - kDay);
  const std::string first = makeFile(root + "/p/a.txt", "a");
  const std::string second = makeFile(root + "/p/b.txt", "b");
  const std::string kept = makeFile(root + "/p/c.txt", "c");
  insertItem(4, ITEM_SAMPLE_REPORT, ITEM_READY, 1, first);
  insertItem(4, ITEM_SAMPLE_REPORT, ITEM_READY, 2, second);
  insertItem(5, ITEM_SAMPLE_REPORT, ITEM_READY, 3, kept);

  HostRun run = runHost({"--until", "70"});
  expectCleanRun(run);
  EXPECT_EQ(headState(4), -1);
  EXPECT_TRUE(itemsOf(4).empty());
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(headState(5), SITE_OUTPUT_READY);
  ASSERT_EQ(itemsOf(5).size(), 1u);
  EXPECT_TRUE(fs::exists(kept));
}

// ---- Work interrupted: a stop inside a pass, a kill and a restart --------------------------

constexpr int32_t kOneStage = 1, kTwoStages = 2, kExpired = 4;
constexpr int kItemsPerSite = 12;

class InterruptedWorkTest : public MinimalHostTest {
 protected:
  // One- and two-stage outbound sites with queued items and an expired site with files.
  void makeBusyWorld() {
    addSite(kOneStage, false);
    addSite(kTwoStages, true);
    addSite(kExpired, false);
    insertHead(kOneStage, SITE_OUTBOUND_PENDING);
    insertHead(kTwoStages, SITE_OUTBOUND_PENDING);
    insertHead(kExpired, SITE_OUTPUT_READY, kStart - 5 * kDay);
    queued_.clear();
    for (int i = 0; i < kItemsPerSite; ++i) {
      queued_[kOneStage].insert(insertItem(kOneStage, ITEM_SAMPLE_REPORT, 1, 1000 + i));
      queued_[kTwoStages].insert(insertItem(kTwoStages, ITEM_SAMPLE_REPORT, 1, 2000 + i));
    }
    for (int i = 0; i < 6; ++i) {
      const std::string file =
          makeFile(root + "/old/f" + std::to_string(i) + ".txt", std::to_string(i));
      insertItem(kExpired, ITEM_SAMPLE_REPORT, ITEM_READY, 4000 + i, file);
    }
  }

  // file_delivery deletes the ready file once its copy in the transfer folder is on disk and
  // before it reports the item delivered: a kill between the two leaves the item ready, naming
  // the deleted file, which the next second stage finds delivered and reports. Only after a kill.
  bool deliveredBeforeItsReport(int32_t site, const Item &item) const {
    return site == kTwoStages && item.record.state == ITEM_READY &&
           !fs::exists(item.record.filePath) && fs::exists(transferFile(site, item.position));
  }

  // Nothing lost, nothing named that was deleted, and no queued or undelivered item in a site
  // that no pass will take. With `finished`, all the work is done as well.
  void expectInvariants(bool finished, const std::string &when) {
    SCOPED_TRACE(when);
    for (int32_t site : {kOneStage, kTwoStages, kExpired})
      for (const Item &item : itemsOf(site))
        if (item.record.filePath[0] != '\0' && !deliveredBeforeItsReport(site, item)) {
          EXPECT_TRUE(fs::exists(item.record.filePath))
              << "item " << item.position << " of site " << site << " names "
              << item.record.filePath << ", which is not there";
        }
    for (int32_t site : {kOneStage, kTwoStages}) {
      const bool twoStages = site == kTwoStages;
      const int16_t head = headState(site);
      std::set<uint32_t> present;
      for (const Item &item : itemsOf(site)) {
        present.insert(item.position);
        const std::string where = "item " + std::to_string(item.position) + " of site " +
                                  std::to_string(site) + " in state " +
                                  std::to_string(item.record.state);
        const std::string key = "key " + std::to_string(item.key()) + "\n";
        switch (item.record.state) {
          case 1:
            EXPECT_FALSE(finished) << where;
            EXPECT_EQ(head, SITE_OUTBOUND_PENDING) << where << ": queued in a site not pending";
            break;
          case ITEM_READY:
            EXPECT_EQ(std::string(item.record.filePath), outboxFile(site, item.position)) << where;
            EXPECT_NE(readFile(deliveredBeforeItsReport(site, item)
                                   ? transferFile(site, item.position)
                                   : outboxFile(site, item.position))
                          .find(key),
                      std::string::npos)
                << where;
            if (twoStages) {
              EXPECT_FALSE(finished) << where << ": never delivered";
              EXPECT_EQ(head, SITE_OUTBOUND_PENDING) << where << ": left before its second stage";
            }
            break;
          case ITEM_DELIVERED:
            EXPECT_TRUE(twoStages) << where;
            EXPECT_STREQ(item.record.filePath, "") << where;
            EXPECT_NE(readFile(transferFile(site, item.position)).find(key), std::string::npos)
                << where;
            break;
          default:
            ADD_FAILURE() << where;
        }
      }
      EXPECT_EQ(present, queued_[site]) << "site " << site << ": items lost or added";
      // 7 when a killed run had handed over everything already and the last run found nothing
      // new to produce.
      if (finished) {
        EXPECT_TRUE(head == SITE_OUTPUT_READY || head == SITE_DONE_NO_OUTPUT)
            << "site " << site << " in state " << head;
      }
    }
    if (finished) {
      EXPECT_EQ(headState(kExpired), -1);
      EXPECT_TRUE(itemsOf(kExpired).empty());
    }
  }

  std::map<int32_t, std::set<uint32_t>> queued_;
};

// A stop while the outbound pass works a site ends the task within the pass; the items not yet
// handed over stay queued in a pending site, and the next run finishes them.
TEST_F(InterruptedWorkTest, StopDuringAPassLeavesTheRestForTheNextRun) {
  makeBusyWorld();
  HostRun stopped = runHost({"--stop-at-pause", "4", "--until", "100000"});
  expectCleanRun(stopped);
  size_t handed = 0, left = 0;
  for (int32_t site : {kOneStage, kTwoStages})
    for (const Item &item : itemsOf(site)) (item.record.state == 1 ? left : handed) += 1;
  EXPECT_GT(handed, 0u) << "the stop came before any item";
  EXPECT_GT(left, 0u) << "the pass did not stop";
  expectInvariants(false, "after the stop");

  HostRun next = runHost({"--until", "70"});
  expectCleanRun(next);
  expectInvariants(true, "after the next run");
}

// The minimal host killed with SIGKILL inside a pass, at pauses spread over the whole run (the
// outbound pass at 1 s, the purge at 61 s) and at moments of real time, then started again.
TEST_F(InterruptedWorkTest, KillAndRestartKeepTheCrashInvariants) {
  makeBusyWorld();
  HostRun counted = runHost({"--until", "70", "--count-pauses"});
  expectCleanRun(counted);
  expectInvariants(true, "an uninterrupted run");
  uint64_t pauses = 0;
  for (const std::string &line : counted.lines)
    if (line.rfind("pauses ", 0) == 0) pauses = std::stoull(line.substr(7));
  ASSERT_GT(pauses, 20u) << counted.text();

  struct Trial {
    double atPauseFraction;  // of the uninterrupted run's short pauses; 0: a real-time kill
    int afterMilliseconds;
  };
  const Trial trials[] = {{0.02, 0}, {0.1, 0},  {0.25, 0}, {0.4, 0}, {0.55, 0}, {0.7, 0},
                          {0.85, 0}, {0.97, 0}, {0, 8},    {0, 20},  {0, 45},   {0, 90}};
  int insideOutbound = 0, insidePurge = 0;  // trials whose kill fell inside that pass
  for (const Trial &trial : trials) {
    makeWorld();
    makeBusyWorld();
    const std::string name =
        trial.atPauseFraction > 0
            ? "killed at pause " + std::to_string(static_cast<uint64_t>(
                                       std::ceil(trial.atPauseFraction * pauses)))
            : "killed after " + std::to_string(trial.afterMilliseconds) + " ms";
    SCOPED_TRACE(name);
    HostRun killed;
    if (trial.atPauseFraction > 0) {
      const uint64_t at = static_cast<uint64_t>(std::ceil(trial.atPauseFraction * pauses));
      killed = runHost({"--until", "70", "--kill-at-pause", std::to_string(at)});
    } else {
      pid_t pid = startHost({"--until", "70", "--pause-real-us", "300"});
      std::this_thread::sleep_for(std::chrono::milliseconds(trial.afterMilliseconds));
      kill(pid, SIGKILL);
      killed = waitHost(pid);
    }
    if (trial.atPauseFraction > 0) {
      ASSERT_EQ(killed.signal, SIGKILL) << killed.text();
    }
    expectInvariants(false, "after the kill");
    size_t handed = 0, left = 0;
    for (int32_t site : {kOneStage, kTwoStages})
      for (const Item &item : itemsOf(site)) (item.record.state == 1 ? left : handed) += 1;
    const size_t expiredItems = itemsOf(kExpired).size();
    insideOutbound += handed > 0 && left > 0;
    insidePurge += headState(kExpired) != -1 && expiredItems > 0 && expiredItems < 6;
    HostRun restarted = runHost({"--until", "70"});
    expectCleanRun(restarted);
    expectInvariants(true, "after the restart");
  }
  // The kills fell where they matter: inside the outbound pass with work half done, and inside
  // the purge of the expired site.
  EXPECT_GE(insideOutbound, 4);
  EXPECT_GE(insidePurge, 1);
}

}  // namespace
