// Test support for running the real queue task: a data directory with the five tables and a site
// file, table access from the test's side (an other task reading and writing whole records), and
// a taskhost process on that directory driven through its control socket. Shared by the tests of
// the translator modules, of queuectl and of the demo.
#ifndef TESTS_TRANSLATORS_QUEUE_RUN_H
#define TESTS_TRANSLATORS_QUEUE_RUN_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "queue_translator.h"
#include "vantor.h"
#include "sites/site_file.h"
#include "tests/support/temp_dir.h"

namespace queue_run {

// A fresh directory for one test, removed with everything in it at the end.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("qrun") {}
};

struct StoredItem {
  uint32_t position;
  QueueItemRecord record;
};

// A data directory: the five tables, SITES.toml, and record access like another task's.
class DataDir {
 public:
  // createTables false: an empty directory (for the tool's init).
  explicit DataDir(bool createTables = true);
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  void addSite(int32_t reference, const std::string& name, const std::string& firstModule,
               const std::string& secondModule, const std::string& info);
  void putHead(int32_t siteNumber, int16_t state, int32_t reference, uint32_t lastActivity);
  void putHeadRecord(const QueueHeadRecord& head);
  void setHeadState(int32_t siteNumber, int16_t state);  // locked read, whole-record update
  uint32_t putItem(const QueueItemRecord& item);         // the new item's position
  std::vector<QueueHeadRecord> heads();                   // key 0 order
  QueueHeadRecord head(int32_t siteNumber);               // fails the test when absent
  std::vector<StoredItem> items(int32_t siteNumber = -1); // key 0 order; -1: every site
  void putSetting(const std::string& name, const std::string& value);
  // A sample (number, identifier "S-<number>", collected at 0) of a patient (number, identifier
  // "P-<number>" as four digits, Anna Smith), as the laboratory's other tasks enter them: what
  // the HL7 messages of a sample report look up.
  void putSampleAndPatient(int32_t sampleNumber, int32_t patientNumber);

 private:
  TempDir dir_;
};

// A record held by another task: a record of `fileName` read with the single-record lock through
// a handle of the test's own, held until release() or the end of the object.
struct AtPosition {
  uint32_t position;
};
class HeldRecord {
 public:
  // key: the key value on key 0 (a site number, for QHEAD.DBF and QREP.DBF).
  HeldRecord(const std::string& dataDir, const char* fileName, int32_t key);
  // The record at a position (get direct).
  HeldRecord(const std::string& dataDir, const char* fileName, AtPosition at);
  ~HeldRecord();
  HeldRecord(const HeldRecord&) = delete;
  HeldRecord& operator=(const HeldRecord&) = delete;
  bool held() const { return held_; }
  void release();

 private:
  KeyHandle keys_[8] = {};
  uint8_t block_[POSITION_BLOCK_SIZE] = {};
  bool open_ = false, held_ = false;
};

// Item builders.
QueueItemRecord outboundItem(int32_t siteNumber, uint16_t type);
QueueItemRecord reportItem(int32_t siteNumber, uint16_t type, int32_t key, int16_t kind);
QueueItemRecord receivedFileItem(int32_t siteNumber, const std::string& path);

// Waits until `done` holds, checking every 20 ms; false after `limit`.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
std::vector<std::string> filesIn(const std::string& folder);  // names, sorted; none if missing

// build/bin/taskhost on a data directory, its standard output and error in <data>/taskhost.log.
class Taskhost {
 public:
  explicit Taskhost(const std::string& dataDir);
  ~Taskhost();  // stops a host still running: `stop`, then SIGKILL after 10 s
  Taskhost(const Taskhost&) = delete;
  Taskhost& operator=(const Taskhost&) = delete;

  bool ready() const { return ready_; }  // the control socket answered after the start
  std::string request(const std::string& line);  // one reply line, or "unreachable: ..."
  // Asks for a scan and waits until no head is in a pending state (2 or 20).
  bool scanAndWait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Asks for a scan and waits until `done` holds: for a scan after which a site stays pending
  // (its translator left items queued).
  bool scanAndWaitFor(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));
  int stop();  // `stop`, then the exit status (-1 when it had to be killed)
  void kill();  // SIGKILL, as a crash or an operator would end it, and waits for it
  std::string log() const;

 private:
  std::string dataDir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// An entry point of a module loaded with dlopen, as the type that calls it; a missing one fails
// the test that asked for it.
template <typename Entry>
Entry moduleEntry(void* module, const char* name) {
  void* found = dlsym(module, name);
  EXPECT_NE(found, nullptr) << name;
  return reinterpret_cast<Entry>(found);
}

}  // namespace queue_run

#endif
