// What the tests of the passes share: the task's handler table registered as the run phase has
// it (so stop requests reach the stop bit inside hostPause), site directory entries, and the
// recording modules' logs reduced to what the passes decide.
#ifndef TESTS_QUEUE_PASS_FIXTURE_H
#define TESTS_QUEUE_PASS_FIXTURE_H

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "queue_fixture.h"
#include "task/handlers.h"

// Every head state that a successful update wrote, with its site, in order: what watchers of the
// head would have seen, where the final state alone hides an outcome written before it.
class HeadStateLog : public recman::RecordManager {
 public:
  explicit HeadStateLog(recman::RecordManager &inner) : inner_(inner) {}
  int32_t openTable(KeyHandle *keyHandles, const char *path, int32_t mode,
                    void *positionBlock) override {
    return inner_.openTable(keyHandles, path, mode, positionBlock);
  }
  int32_t recordOp(int32_t op, void *positionBlock, void *data, uint16_t *dataLength, void *key,
                   int32_t keyNumber, KeyHandle keyHandle) override {
    int32_t status = inner_.recordOp(op, positionBlock, data, dataLength, key, keyNumber, keyHandle);
    // Only head records are 112 bytes long among the task's tables.
    if (op == OP_UPDATE && status == 0 && dataLength && *dataLength == sizeof(QueueHeadRecord)) {
      QueueHeadRecord head;
      std::memcpy(&head, data, sizeof head);
      std::lock_guard<std::mutex> guard(mutex_);
      if (count_ < written_.size()) written_[count_++] = {head.siteNumber, head.state};
    }
    return status;
  }
  std::vector<int16_t> statesOf(int32_t site) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<int16_t> states;
    for (size_t i = 0; i < count_; ++i)
      if (written_[i].first == site) states.push_back(written_[i].second);
    return states;
  }

 private:
  recman::RecordManager &inner_;
  mutable std::mutex mutex_;
  // Fixed, so that recording allocates nothing inside the passes.
  std::array<std::pair<int32_t, int16_t>, 4096> written_{};
  size_t count_ = 0;
};

class PassFixture : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    if (HasFatalFailure()) return;
    headLog = std::make_unique<HeadStateLog>(*injector);
    recman::installRecordManager(headLog.get());
    ASSERT_EQ(hostRegisterHandlers(kTaskHandlers), 0);
    outDir = dataDir + "out";
    std::filesystem::create_directories(outDir);
  }
  void TearDown() override {
    hostUnregisterHandlers(kTaskHandlers);
    QueueFixture::TearDown();
  }

  // One [[site]] table of the site file; empty module texts are left out.
  static std::string siteEntry(int32_t reference, const std::string &name,
                               const std::string &firstModule,
                               const std::string &secondModule = "",
                               const std::string &info = "") {
    std::ostringstream entry;
    entry << "[[site]]\nreference = " << reference << "\nname = \"" << name << "\"\n";
    if (!firstModule.empty()) entry << "first_module = \"" << firstModule << "\"\n";
    if (!secondModule.empty()) entry << "second_module = \"" << secondModule << "\"\n";
    if (!info.empty()) entry << "info = \"" << info << "\"\n";
    return entry.str();
  }

  // The site information that makes a recording module's xlate write its output into outDir.
  std::string outInfo() const { return "out=" + outDir; }

  // The entry points named in a recording log, in call order.
  static std::vector<std::string> entries(const std::string &log) {
    std::vector<std::string> names;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) names.push_back(line.substr(0, line.find(' ')));
    return names;
  }
  // The log lines of one entry point.
  static std::vector<std::string> linesOf(const std::string &log, const std::string &entry) {
    std::vector<std::string> found;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
      if (line.compare(0, entry.size() + 1, entry + " ") == 0) found.push_back(line);
    return found;
  }

  // The positions a recording module's xlate2 was handed, in the order of the calls.
  static std::vector<uint32_t> handedPositions(const std::string &log) {
    std::vector<uint32_t> positions;
    for (const auto &line : linesOf(log, "xlate2"))
      positions.push_back(static_cast<uint32_t>(std::stoul(line.substr(line.find("pos=") + 4))));
    return positions;
  }
  // As another task asks for outbound work: the head locked, set to 2, a newer lastActivity.
  void setPendingSite(int32_t site) {
    QueueHeadRecord head;
    int32_t key = site;
    ASSERT_EQ(otherHeads->op(OP_LOCK + OP_GET_EQUAL, &head, sizeof head, &key, 0), 0);
    head.state = SITE_OUTBOUND_PENDING;
    head.lastActivity += 1;
    ASSERT_EQ(otherHeads->op(OP_UPDATE, &head, sizeof head, &key, 0), 0);
  }

  int16_t siteState(int32_t site) {
    QueueHeadRecord head;
    return readHead(site, &head) ? head.state : -1;
  }
  QueueItemRecord item(uint32_t position) {
    QueueItemRecord record{};
    EXPECT_TRUE(readItem(position, &record)) << "no item at " << position;
    return record;
  }
  // Codes of the status records sent, errors included.
  std::vector<int32_t> statusCodes() const {
    std::vector<int32_t> codes;
    for (const auto &status : statuses()) codes.push_back(status.code());
    return codes;
  }
  // Site numbers of the "queue   " notifications with event 2.
  std::vector<int32_t> notifiedSites() const {
    std::vector<int32_t> sites;
    for (const auto &topic : topics()) {
      int32_t event = 0, site = 0;
      if (topic.topic == "queue   " && topic.payloadInt32(4, &event) && event == 2 &&
          topic.payloadInt32(8, &site))
        sites.push_back(site);
    }
    return sites;
  }

  // The head states the passes wrote for a site, in order.
  std::vector<int16_t> statesWritten(int32_t site) const { return headLog->statesOf(site); }

  std::string outDir;
  std::unique_ptr<HeadStateLog> headLog;
};

#endif
