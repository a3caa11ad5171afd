// The common fixture of the queue module's unit tests: a fresh data directory with the five
// standard tables, the task state bound to them as start-up leaves it, the calling thread made a
// task on a virtual clock with the host's optional services looked up as the run phase does, and
// the fault injector in front of the real record manager.
#ifndef TESTS_QUEUE_QUEUE_FIXTURE_H
#define TESTS_QUEUE_QUEUE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/environment.h"
#include "host/task_harness.h"
#include "recman/fault_injector.h"
#include "recman/record_manager.h"
#include "task/task_state.h"

// A table as another task of the laboratory sees it: its own open handle, so its locks and
// currency are its own.
class OtherTaskTable {
 public:
  explicit OtherTaskTable(const std::string &path);
  ~OtherTaskTable();
  OtherTaskTable(const OtherTaskTable &) = delete;
  OtherTaskTable &operator=(const OtherTaskTable &) = delete;

  // One record operation into `record` (recordLength bytes). Returns the status.
  int32_t op(int32_t op, void *record, uint16_t recordLength, void *key, int32_t keyNumber);
  // Position of this handle's current record (0 when none).
  uint32_t position();
  int32_t unlock();

 private:
  KeyHandle keys_[kMaxKeyHandles] = {};
  uint8_t block_[POSITION_BLOCK_SIZE] = {};
  bool open_ = false;
};

class QueueFixture : public ::testing::Test {
 protected:
  static constexpr uint32_t kStartSeconds = 1800000000u;  // 2027-01-15, well inside 32 bits

  void SetUp() override;
  void TearDown() override;

  // ---- Tables as other tasks fill them (through handles of their own).
  void insertHead(const QueueHeadRecord &head);
  QueueHeadRecord makeHead(int32_t siteNumber, int16_t state, int32_t siteReference = 0) const;
  // Inserts an item and returns its position.
  uint32_t insertItem(const QueueItemRecord &item);
  QueueItemRecord makeItem(int32_t siteNumber, uint16_t type, int16_t state,
                           const std::string &filePath = "") const;
  bool readHead(int32_t siteNumber, QueueHeadRecord *head);
  bool readItem(uint32_t position, QueueItemRecord *item);
  // Every item of a site in key order, with its position.
  std::vector<std::pair<uint32_t, QueueItemRecord>> itemsOf(int32_t siteNumber);
  void insertSample(int32_t number, const std::string &sampleId);
  void insertPatient(int32_t number, const std::string &patientId, const std::string &lastName,
                     const std::string &firstName, char middleInitial, uint16_t flags = 0);
  void insertSetting(const std::string &name, const std::string &value);

  // ---- Site directory: writes SITES.toml in the data directory and initialises the task's
  // SiteContext from it (released again in TearDown).
  void writeSites(const std::string &toml);

  // ---- Files.
  std::string makeFile(const std::string &name, const std::string &content = "x");
  static bool fileExists(const std::string &path);
  // Path of a translator module built by the tests from modules/<name>.c.
  static std::string testModule(const std::string &name);

  // ---- What the task sent.
  std::vector<host::SentMessage> statuses() const;   // status records only
  std::vector<host::SentMessage> topics() const;     // topic messages only

  std::string dataDir;  // ends in '/'
  std::unique_ptr<host::VirtualClock> clock;
  std::unique_ptr<host::TaskHarness> harness;
  std::unique_ptr<recman::FaultInjector> injector;
  std::unique_ptr<OtherTaskTable> otherHeads;
  std::unique_ptr<OtherTaskTable> otherItems;

 private:
  void openTaskTable(TableHandle &handle, const char *fileName, bool *opened);
  void closeTaskTable(TableHandle &handle);
};

// A 40-character space-filled setting name, as DEFAULTS.DBF stores it.
std::string settingKey(const std::string &name);

#endif
