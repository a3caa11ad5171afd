// The passes through the real taskhost program and the built module: one outbound and one inbound
// site, worked by a scan asked for on the control socket, on the real clock and real files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/control_client.h"
#include "queue_fixture.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(15);

class PassesEndToEndTest : public QueueFixture {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    QueueFixture::TearDown();
  }

  // Starts taskhost on the data directory with the built queue module; its output goes to a file.
  void startHost() {
    const std::string program = std::string(BUILD_BIN_DIR) + "/taskhost";
    const std::string module = std::string(BUILD_LIB_DIR) + "/libqueue.so";
    ASSERT_TRUE(fileExists(program)) << program << " is not built";
    ASSERT_TRUE(fileExists(module)) << module << " is not built";
    outputPath_ = dataDir + "taskhost.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {program, "--data", dataDir, "--module", module};
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  std::string request(const std::string &line) {
    std::string reply, error;
    const auto deadline = Clock::now() + kPatience;
    while (host::controlRequest(dataDir, line, &reply, &error) != 0) {
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "no answer to " << line << ": " << error;
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return reply;
  }

  // Reads the watch stream until a line satisfies `wanted`; false on timeout.
  template <typename Predicate>
  bool watchFor(Predicate wanted) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      std::string line, error;
      if (watch_.readLine(&line, 200, &error) != 0) continue;
      nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
      if (object.is_discarded()) continue;
      seen_.push_back(object);
      if (wanted(object)) return true;
    }
    return false;
  }
  // Reads what the watch stream holds until it has been quiet for a moment.
  void drainWatch() {
    std::string line, error;
    while (watch_.readLine(&line, 300, &error) == 0) {
    }
  }
  static bool isStatus(const nlohmann::json &object, int code) {
    return object.value("kind", "") == "status" && object.value("task", "") == "QUEUE_S " &&
           object.value("code", -1) == code && !object.value("error", true);
  }

  // Another task's view of a site's state, polled until it becomes `state`.
  bool siteReaches(int32_t site, int16_t state) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      QueueHeadRecord head;
      if (readHead(site, &head) && head.state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  int waitForExit() {
    const auto deadline = Clock::now() + kPatience;
    int status = 0;
    while (Clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -2;
  }

  std::string output() const {
    std::ifstream file(outputPath_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  pid_t pid_ = -1;
  std::string outputPath_;
  host::ControlConnection watch_;
  std::vector<nlohmann::json> seen_;
};

TEST_F(PassesEndToEndTest, RequestedScanWorksAnOutboundAndAnInboundSite) {
  const std::string outDir = dataDir + "out";
  std::filesystem::create_directories(outDir);
  const std::string recording = testModule("recording");
  std::ofstream(dataDir + "SITES.toml")
      << "[[site]]\nreference = 1\nname = \"North\"\nfirst_module = \"" << recording
      << "\"\ninfo = \"out=" << outDir << "\"\n"
      << "[[site]]\nreference = 2\nname = \"South\"\nfirst_module = \"" << recording << "\"\n";

  // Sites the directory does not know, one for each pass: the scan that the task runs by itself
  // once it starts moves both to state 3.
  insertHead(makeHead(5, SITE_OUTBOUND_PENDING, 55));
  insertHead(makeHead(6, SITE_INBOUND_PENDING, 66));

  startHost();
  ASSERT_EQ(request("status"), "ok");
  std::string error;
  ASSERT_EQ(watch_.connect(dataDir, &error), 0) << error;
  ASSERT_EQ(watch_.sendLine("watch --json", &error), 0) << error;
  std::string reply;
  ASSERT_EQ(watch_.readLine(&reply, 5000, &error), 0) << error;
  ASSERT_EQ(reply, "ok");
  ASSERT_TRUE(siteReaches(5, SITE_NOT_SELECTABLE)) << output();
  ASSERT_TRUE(siteReaches(6, SITE_NOT_SELECTABLE)) << output();
  // A status request is answered in the loop iteration after the one that handles it, so once
  // the answer is there the task's first scan is over: the work below is taken up only by the
  // scan asked for next (the task's own next scan is five minutes away). What the task sent
  // until now, its start-up answers included, is read off first.
  drainWatch();
  ASSERT_EQ(request("status"), "ok");
  ASSERT_TRUE(watchFor([](const nlohmann::json &o) { return isStatus(o, 0); }))
      << "the task did not answer a status request\n" << output();

  insertHead(makeHead(1, SITE_OUTBOUND_PENDING));
  uint32_t first = insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  uint32_t second = insertItem(makeItem(1, ITEM_PATIENT_DOWNLOAD, ITEM_QUEUED));
  insertHead(makeHead(2, SITE_INBOUND_PENDING));
  const std::string received = makeFile("received.dat", "results\n");
  uint32_t fileItem = insertItem(makeItem(2, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, received));

  const size_t beforeScan = seen_.size();
  ASSERT_EQ(request("scan"), "ok");
  ASSERT_TRUE(watchFor([](const nlohmann::json &o) {
    return o.value("kind", "") == "topic" && o.value("topic", "") == "queue   " &&
           o.value("event", 0) == 2 && o.value("site", 0) == 1;
  })) << "no notification for site 1\n" << output();
  ASSERT_TRUE(siteReaches(2, SITE_INBOUND_DONE)) << output();

  ASSERT_EQ(request("stop"), "ok");
  EXPECT_EQ(waitForExit(), 0) << output();
  EXPECT_NE(output().find("QUEUE_S: result 5"), std::string::npos) << output();

  // The first stage's records, before the notification.
  std::vector<int> codes;
  for (size_t i = beforeScan; i < seen_.size(); ++i)
    if (seen_[i].value("kind", "") == "status" && seen_[i].value("code", -1) != 0)
      codes.push_back(seen_[i].value("code", -1));
  EXPECT_EQ(codes, (std::vector<int>{1001, 4000}));

  QueueHeadRecord head;
  ASSERT_TRUE(readHead(1, &head));
  EXPECT_EQ(head.state, SITE_OUTPUT_READY);
  for (uint32_t position : {first, second}) {
    QueueItemRecord item;
    ASSERT_TRUE(readItem(position, &item));
    const std::string produced = outDir + "/item-" + std::to_string(position) + ".txt";
    EXPECT_EQ(item.state, ITEM_READY);
    EXPECT_EQ(std::string(item.filePath), produced);
    std::ifstream file(produced);
    std::string line;
    EXPECT_TRUE(std::getline(file, line)) << produced;
    EXPECT_NE(line.find("Site=North"), std::string::npos) << line;
  }

  QueueItemRecord item;
  ASSERT_TRUE(readItem(fileItem, &item));
  EXPECT_EQ(item.state, 22);
  EXPECT_STREQ(item.filePath, "");
  EXPECT_FALSE(fileExists(received));
  auto items = itemsOf(2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].second.type, ITEM_SAMPLE_REPORT);
  EXPECT_EQ(items[1].second.state, ITEM_QUEUED);
}

// Two requests, the second with nothing new queued: a two-stage site hands its ready file to the
// second stage once and then finishes with 7, without the notification; an outbound-only site with
// a received file waiting shows its outbound outcome after each scan, never 20 or 21.
TEST_F(PassesEndToEndTest, ASecondRequestWithNothingNewFinishesAsDescribed) {
  const std::string outDir = dataDir + "out";
  std::filesystem::create_directories(outDir);
  std::ofstream(dataDir + "SITES.toml")
      << "[[site]]\nreference = 1\nname = \"North\"\nfirst_module = \"" << testModule("recording")
      << "\"\nsecond_module = \"" << testModule("both_xlate2") << "\"\ninfo = \"out=" << outDir
      << "\"\n"
      << "[[site]]\nreference = 2\nname = \"South\"\nfirst_module = \""
      << testModule("no_unxlate") << "\"\ninfo = \"out=" << outDir << "\"\n";
  startHost();
  ASSERT_EQ(request("status"), "ok");
  std::string error;
  ASSERT_EQ(watch_.connect(dataDir, &error), 0) << error;
  ASSERT_EQ(watch_.sendLine("watch --json", &error), 0) << error;
  std::string reply;
  ASSERT_EQ(watch_.readLine(&reply, 5000, &error), 0) << error;
  ASSERT_EQ(reply, "ok");
  // The task's own first scan is over once it answers a status request (see above).
  drainWatch();
  ASSERT_EQ(request("status"), "ok");
  ASSERT_TRUE(watchFor([](const nlohmann::json &o) { return isStatus(o, 0); })) << output();

  insertHead(makeHead(1, SITE_OUTBOUND_PENDING));
  insertHead(makeHead(2, SITE_OUTBOUND_PENDING));
  const uint32_t report = insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  insertItem(makeItem(2, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  const std::string received = makeFile("received.dat");
  const uint32_t fileItem =
      insertItem(makeItem(2, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, received));

  auto scan = [&](int16_t state) {
    const size_t before = seen_.size();
    EXPECT_EQ(request("scan"), "ok");
    // Both sites' first stages end (4000 each), and then their outcomes are written.
    EXPECT_TRUE(watchFor([&](const nlohmann::json &) {
      int ended = 0;
      for (size_t i = before; i < seen_.size(); ++i) ended += isStatus(seen_[i], 4000);
      return ended == 2;
    })) << output();
    EXPECT_TRUE(siteReaches(1, state)) << output();
    EXPECT_TRUE(siteReaches(2, state)) << output();
    // Answered in a later loop iteration: the scan is over.
    EXPECT_EQ(request("status"), "ok");
    EXPECT_TRUE(watchFor([](const nlohmann::json &o) { return isStatus(o, 0); })) << output();
    std::vector<int> notified;
    for (size_t i = before; i < seen_.size(); ++i)
      if (seen_[i].value("kind", "") == "topic" && seen_[i].value("event", 0) == 2)
        notified.push_back(seen_[i].value("site", 0));
    return notified;
  };
  EXPECT_EQ(scan(SITE_OUTPUT_READY), (std::vector<int>{1, 2}));
  // Another task asks again with nothing new queued.
  for (int32_t site : {1, 2}) {
    QueueHeadRecord head;
    int32_t key = site;
    ASSERT_EQ(otherHeads->op(OP_LOCK + OP_GET_EQUAL, &head, sizeof head, &key, 0), 0);
    head.state = SITE_OUTBOUND_PENDING;
    head.lastActivity += 1;
    ASSERT_EQ(otherHeads->op(OP_UPDATE, &head, sizeof head, &key, 0), 0);
  }
  EXPECT_EQ(scan(SITE_DONE_NO_OUTPUT), std::vector<int>{});

  ASSERT_EQ(request("stop"), "ok");
  EXPECT_EQ(waitForExit(), 0) << output();
  QueueItemRecord item;
  ASSERT_TRUE(readItem(report, &item));
  EXPECT_EQ(std::string(item.filePath),
            outDir + "/item-" + std::to_string(report) + ".txt.sent")
      << "handed to the second stage once";
  ASSERT_TRUE(readItem(fileItem, &item));
  EXPECT_EQ(item.state, ITEM_INBOUND_FILE) << "the module has no unxlate_file";
  EXPECT_TRUE(fileExists(received));
  EXPECT_TRUE(fileExists(dataDir + "QUEUE_S.stage"));
}

// The task killed while a translator adds the items of a received file: none of them stays, the
// file and its item wait as they were, and the restarted task adds the file's items once.
TEST_F(PassesEndToEndTest, AKillInsideUnxlateFileLeavesTheFileToBeWorkedOnce) {
  std::ofstream(dataDir + "SITES.toml") << "[[site]]\nreference = 1\nname = \"North\"\nfirst_module = \""
                                        << testModule("dies_in_unxlate") << "\"\n";
  insertHead(makeHead(1, SITE_INBOUND_PENDING));
  const std::string received = makeFile("received.dat", "results\n");
  makeFile("received.dat.die");
  uint32_t fileItem = insertItem(makeItem(1, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, received));

  startHost();
  EXPECT_EQ(waitForExit(), 137) << "the translator did not end the task\n" << output();
  ASSERT_FALSE(fileExists(received + ".die"));
  QueueItemRecord item;
  ASSERT_TRUE(readItem(fileItem, &item));
  EXPECT_EQ(item.state, ITEM_INBOUND_FILE);
  EXPECT_EQ(std::string(item.filePath), received);
  EXPECT_TRUE(fileExists(received));
  EXPECT_EQ(itemsOf(1).size(), 1u) << "the two items added before the kill are gone";

  startHost();
  ASSERT_TRUE(siteReaches(1, SITE_INBOUND_DONE)) << output();
  ASSERT_EQ(request("stop"), "ok");
  EXPECT_EQ(waitForExit(), 0) << output();

  ASSERT_TRUE(readItem(fileItem, &item));
  EXPECT_EQ(item.state, 22);
  EXPECT_FALSE(fileExists(received));
  auto items = itemsOf(1);
  ASSERT_EQ(items.size(), 5u) << "the file item and its four items, each once";
  for (int32_t i = 1; i <= 4; ++i) {
    int32_t key = 0;
    std::memcpy(&key, items[i].second.payload, sizeof key);
    EXPECT_EQ(key, i);
  }
}

}  // namespace
