// The demo's flow under repeated SIGKILL of taskhost: two sites (one with both stages), outbound
// items of several types and received files, each round a new taskhost killed at a random moment
// of its passes; then a clean run. Every outbound item must end up delivered (or written) exactly
// once, with no temporary file left and no item naming a missing file.
//
//   KILL_TRIAL_ROUNDS  rounds of kills (default 6)
//   KILL_TRIAL_SEED    seed of the kill moments (default 1)
//   KILL_TRIAL_BATCHES demo batches of outbound items per site and round (default 8)
//   KILL_TRIAL_DURABILITY   "batched": the record manager batches the task's writes (recman.toml);
//                      a kill may then lose the last reports, whose items are translated and
//                      delivered again under the same names: repeats, counted, not duplicates
//   KILL_TRIAL_MS_PER_ITEM  the kill comes at a random moment after the first stage began, up to
//                      this many ms per item waiting for a stage (default 15, about the time one
//                      item takes on a loaded machine), so that kills land all over both stages
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "queue_run.h"

namespace {

namespace fs = std::filesystem;
using queue_run::DataDir;
using queue_run::StoredItem;
using queue_run::Taskhost;

const std::string kTextModule = std::string(BUILD_LIB_DIR) + "/libtext_translator.so";
const std::string kDeliveryModule = std::string(BUILD_LIB_DIR) + "/libfile_delivery.so";
constexpr int kNorth = 1, kSouth = 2;  // first stage only; both stages

int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

const std::string kFirstStageBegins = "QUEUE_S  1001";

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string itemName(int site, uint32_t position) {
  return "site" + std::to_string(site) + "-item" + std::to_string(position) + ".txt";
}

// What the kills hit, summed over the rounds.
struct Figures {
  int kills = 0;
  int midPass = 0;             // a head still pending when the host was killed
  int writtenNotReported = 0;  // a queued item whose outbox file was already there
  int placedNotReported = 0;   // a ready item of the second site already in the transfer folder
  int movedNotReported = 0;    // a ready item naming a file that is gone
  int temporaryFiles = 0;      // ".part" or ".kept" files left by a kill
};

class KillTrial : public ::testing::Test {
 protected:
  std::string siteDir(int site) { return data_.file(site == kNorth ? "north" : "south"); }
  std::string outbox(int site) { return siteDir(site) + "/outbox"; }
  std::string transfer(int site) { return siteDir(site) + "/transfer"; }

  // One batch of the demo's outbound items for each site.
  void enqueueBatch() {
    data_.putItem(queue_run::reportItem(kNorth, ITEM_SAMPLE_REPORT, 1001, REPORT_FINAL));
    QueueItemRecord ack = queue_run::outboundItem(kNorth, ITEM_ACKNOWLEDGEMENT);
    AcknowledgementPayload ackPayload = {ACK_SAMPLE, 1002};
    std::memcpy(ack.payload, &ackPayload, sizeof ackPayload);
    data_.putItem(ack);
    data_.putItem(queue_run::outboundItem(kNorth, ITEM_FILE_REQUEST));
    data_.putItem(queue_run::reportItem(kSouth, ITEM_CUMULATIVE_REPORT, 7, REPORT_INTERIM));
    QueueItemRecord download = queue_run::outboundItem(kSouth, ITEM_PATIENT_DOWNLOAD);
    int32_t patient = 8;
    std::memcpy(download.payload, &patient, sizeof patient);
    data_.putItem(download);
    QueueItemRecord token = queue_run::outboundItem(kSouth, ITEM_TOKEN_FILE);
    TokenFilePayload tokenPayload = {"/srv/token.dat", "nightly token"};
    std::memcpy(token.payload, &tokenPayload, sizeof tokenPayload);
    data_.putItem(token);
  }

  void receiveFile(int number) {
    fs::create_directories(data_.file("received"));
    std::string path = data_.file("received/results" + std::to_string(number) + ".txt");
    queue_run::writeFile(path,
                         "format queue-item 1\n"
                         "item\ntype 1\nkey 1002\nreport-kind 2\nend\n"
                         "item\ntype 5\nkey 7\nend\n");
    data_.putItem(queue_run::receivedFileItem(kNorth, path));
    ++receivedFiles_;
  }

  void count(Figures* figures) {
    for (const QueueHeadRecord& head : data_.heads()) {
      if (head.state == SITE_OUTBOUND_PENDING || head.state == SITE_INBOUND_PENDING) {
        ++figures->midPass;
        break;
      }
    }
    for (int site : {kNorth, kSouth}) {
      for (const StoredItem& item : data_.items(site)) {
        std::string path = item.record.filePath;
        std::string name = itemName(site, item.position);
        if (item.record.state == ITEM_QUEUED && fs::exists(outbox(site) + "/" + name)) {
          ++figures->writtenNotReported;
        }
        if (item.record.state != ITEM_READY || path.empty()) continue;
        if (!fs::exists(path)) ++figures->movedNotReported;
        else if (site == kSouth && fs::exists(transfer(site) + "/" + name)) {
          ++figures->placedNotReported;
        }
      }
    }
    figures->temporaryFiles += static_cast<int>(temporaryFiles().size());
  }

  int waitingItems() {
    int waiting = 0;
    for (const StoredItem& item : data_.items()) {
      const QueueItemRecord& record = item.record;
      if (record.state == ITEM_QUEUED || record.state == ITEM_INBOUND_FILE ||
          (record.state == ITEM_READY && record.siteNumber == kSouth && record.filePath[0] != '\0')) {
        ++waiting;
      }
    }
    return waiting;
  }

  std::vector<std::string> temporaryFiles() {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(data_.path())) {
      std::string name = entry.path().filename().string();
      if (endsWith(name, ".part") || endsWith(name, ".kept")) found.push_back(entry.path());
    }
    return found;
  }

  // Works every site until nothing is left for the task: heads set as other tasks set them.
  void cleanRun() {
    Taskhost host(data_.path());
    ASSERT_TRUE(host.ready()) << host.log();
    // The site's next outbound work: the second stage runs only after a first stage that produced.
    enqueueBatch();
    for (int site : {kNorth, kSouth}) data_.setHeadState(site, SITE_OUTBOUND_PENDING);
    ASSERT_TRUE(host.scanAndWait(std::chrono::seconds(120))) << host.log();
    data_.setHeadState(kNorth, SITE_INBOUND_PENDING);
    ASSERT_TRUE(host.scanAndWait(std::chrono::seconds(120))) << host.log();
    EXPECT_EQ(host.stop(), 0);
  }

  DataDir data_;
  int receivedFiles_ = 0;
};

TEST_F(KillTrial, EveryItemIsDeliveredExactlyOnceAfterRepeatedKills) {
  const int rounds = setting("KILL_TRIAL_ROUNDS", 6);
  const int batches = setting("KILL_TRIAL_BATCHES", 8);
  const unsigned seed = static_cast<unsigned>(setting("KILL_TRIAL_SEED", 1));
  data_.addSite(kNorth, "North clinic", kTextModule, "", "dir=" + siteDir(kNorth));
  data_.addSite(kSouth, "South lab", kTextModule, kDeliveryModule, "dir=" + siteDir(kSouth));
  data_.putHead(kNorth, 0, kNorth, 1000);
  data_.putHead(kSouth, 0, kSouth, 1000);
  const char* durability = std::getenv("KILL_TRIAL_DURABILITY");
  const bool batched = durability != nullptr && std::string(durability) == "batched";
  if (batched) std::ofstream(data_.path() + "/recman.toml") << "durability = \"batched\"\n";

  std::mt19937 random(seed);
  const int msPerItem = setting("KILL_TRIAL_MS_PER_ITEM", 15);
  Figures figures;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < batches; ++i) enqueueBatch();
    data_.setHeadState(kSouth, SITE_OUTBOUND_PENDING);
    // Site 1 alternates: outbound work, then a received file, as in the demo.
    if (round % 2 == 0) {
      data_.setHeadState(kNorth, SITE_OUTBOUND_PENDING);
    } else {
      receiveFile(round);
      data_.setHeadState(kNorth, SITE_INBOUND_PENDING);
    }
    Taskhost host(data_.path());
    ASSERT_TRUE(host.ready()) << host.log();
    // The scan begins at the next tick of the task's one-second loop: the kill moment counts from
    // the first stage's start, as the log shows it.
    size_t begun = occurrences(host.log(), kFirstStageBegins);
    ASSERT_EQ(host.request("scan"), "ok");
    queue_run::waitUntil([&] { return occurrences(host.log(), kFirstStageBegins) > begun; },
                         std::chrono::seconds(5));
    std::uniform_int_distribution<int> killAfterMs(0, msPerItem * waitingItems());
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
    host.kill();
    ++figures.kills;
    count(&figures);
  }
  cleanRun();

  // Every outbound item once: the second site's delivered into its transfer folder, the first
  // site's written into its outbox; nothing else in either folder.
  std::set<std::string> delivered, written;
  int outboundItems = 0, receivedItems = 0, missingFiles = 0;
  for (int site : {kNorth, kSouth}) {
    for (const StoredItem& item : data_.items(site)) {
      const QueueItemRecord& record = item.record;
      std::string path = record.filePath;
      if (!path.empty() && !fs::exists(path)) {
        ++missingFiles;
        ADD_FAILURE() << "item " << item.position << " names the missing " << path;
      }
      if (record.type == ITEM_TRANSLATED_FILE) {
        EXPECT_EQ(record.state, UNXLATE_FILE_READ) << item.position;
        continue;
      }
      if (record.state == ITEM_RECEIVED) {
        ++receivedItems;
        continue;
      }
      ++outboundItems;
      if (record.type == ITEM_FILE_REQUEST) {
        EXPECT_EQ(record.state, ITEM_READY) << item.position;
        EXPECT_EQ(path, "") << item.position;
      } else if (site == kSouth) {
        EXPECT_EQ(record.state, ITEM_DELIVERED) << item.position;
        EXPECT_EQ(path, "") << item.position;
        delivered.insert(itemName(site, item.position));
      } else {
        EXPECT_EQ(record.state, ITEM_READY) << item.position;
        EXPECT_EQ(path, outbox(site) + "/" + itemName(site, item.position));
        written.insert(itemName(site, item.position));
      }
    }
  }
  auto folderSet = [](const std::string& folder) {
    std::vector<std::string> names = queue_run::filesIn(folder);
    return std::set<std::string>(names.begin(), names.end());
  };
  EXPECT_EQ(folderSet(transfer(kSouth)), delivered);
  EXPECT_TRUE(folderSet(outbox(kSouth)).empty());
  EXPECT_EQ(folderSet(outbox(kNorth)), written);
  std::vector<std::string> leftovers = temporaryFiles();
  EXPECT_TRUE(leftovers.empty()) << leftovers.front();
  EXPECT_GE(receivedItems, 2 * receivedFiles_);

  std::cout << "kill trial (" << (batched ? "batched" : "full") << " durability): seed " << seed
            << ", " << figures.kills << " kills of taskhost, "
            << figures.midPass << " with a site still pending; at the kills: "
            << figures.writtenNotReported << " items written and not reported, "
            << figures.placedNotReported << " delivered and not reported, "
            << figures.movedNotReported << " naming a file already moved, "
            << figures.temporaryFiles << " temporary files left; repeats to come (written or "
            << "delivered, not reported): " << figures.writtenNotReported + figures.placedNotReported
            << ".\n"
            << "after the clean run: " << outboundItems << " outbound items, " << delivered.size()
            << " delivered once into the transfer folder, " << written.size()
            << " written once into the outbox, " << leftovers.size() << " temporary files, "
            << missingFiles << " items naming a missing file; " << receivedFiles_
            << " received files gave " << receivedItems << " items (" << 2 * receivedFiles_
            << " without repeats).\n";
}

}  // namespace
