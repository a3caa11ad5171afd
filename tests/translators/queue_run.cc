/*
 * Lets a test act as another task on the queue's tables while a real taskhost works on the same
 * directory. Each DataDir call that touches a table opens it, works and closes it again, so no
 * lock or position outlives the call; HeldRecord keeps its handle open precisely to keep a lock.
 * Taskhost starts the program, waits until its control socket answers and then sends it request
 * lines. A test puts its sites, heads and items in place first and then asks for a scan, whose end
 * is read from the head table or from a condition of the test's own.
 */
#include "queue_run.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "host/control_client.h"
#include "recman/standard_tables.h"
#include "vantor.h"

namespace queue_run {
namespace {

// One open table, closed at the end of the scope; key handles for every key of the tables.
class Table {
 public:
  // A failed open is only remembered. Callers check openStatus() before the first operation.
  Table(const std::string& dataDir, const char* fileName) {
    std::string path = dataDir + "/" + fileName;
    status_ = hostOpenTable(keys_, path.c_str(), 0, block_);
  }
  ~Table() {
    if (status_ != STATUS_SUCCESS) return;
    uint16_t length = 0;
    hostRecordOp(OP_CLOSE, block_, nullptr, &length, nullptr, 0, 0);
  }
  int32_t openStatus() const { return status_; }
  // The length is taken by value, so the length an operation hands back is dropped; callers pass
  // the full size of a fixed record. keyNumber also picks the handle and must stay below 8.
  int32_t op(int32_t operation, void* data, uint16_t length, void* key, int32_t keyNumber = 0) {
    return hostRecordOp(operation, block_, data, &length, key, keyNumber, keys_[keyNumber]);
  }
  // The position of the record the last insert or get on this handle reached, or 0 when the call
  // fails. Ask before the next get moves on.
  uint32_t position() {
    uint32_t position = 0;
    uint16_t length = sizeof position;
    return hostRecordOp(OP_GET_POSITION, block_, &position, &length, nullptr, 0, 0) == 0 ? position
                                                                                          : 0;
  }

 private:
  KeyHandle keys_[8] = {};
  // Passed to each operation on the table. It carries the current record from one call to the
  // next, which get-next, update and position() depend on.
  uint8_t block_[POSITION_BLOCK_SIZE] = {};
  int32_t status_;
};

// Locks are retried for a while: the task may hold the record for a moment.
template <typename Attempt>
int32_t retryInUse(Attempt attempt) {
  // Up to 1000 tries with 10 ms between them, so about ten seconds at least before giving up. Only
  // the two in-use statuses are retried; another status returns at once, and the last one is what
  // the caller sees.
  int32_t status = 0;
  for (int i = 0; i < 1000; ++i) {
    status = attempt();
    if (status != STATUS_RECORD_IN_USE && status != STATUS_FILE_IN_USE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

}  // namespace

DataDir::DataDir(bool createTables) {
  if (!createTables) return;
  std::string error;
  if (recman::createStandardTables(dir_.path() + "/", &error) != STATUS_SUCCESS) {
    // Thrown because a fatal gtest assertion cannot be used in a constructor.
    throw std::runtime_error(error);
  }
}

void DataDir::addSite(int32_t reference, const std::string& name, const std::string& firstModule,
                      const std::string& secondModule, const std::string& info) {
  sites::Site site;
  site.reference = reference;
  site.name = name;
  site.firstModule = firstModule;
  site.secondModule = secondModule;
  site.info = info;
  std::string error;
  // As in the other void helpers here, a failed ASSERT leaves only this function; the calling test
  // runs on, marked as failed.
  ASSERT_TRUE(sites::appendSite(file("SITES.toml"), site, &error)) << error;
}

void DataDir::putHead(int32_t siteNumber, int16_t state, int32_t reference, uint32_t lastActivity) {
  Table table(path(), "QHEAD.DBF");
  ASSERT_EQ(table.openStatus(), STATUS_SUCCESS);
  QueueHeadRecord head = {};
  head.siteNumber = siteNumber;
  head.state = state;
  head.siteReference = reference;
  // Eight characters padded with blanks, with no terminating zero.
  std::memcpy(head.taskName, "TEST    ", 8);
  head.lastActivity = lastActivity;
  ASSERT_EQ(table.op(OP_INSERT, &head, sizeof head, &head.siteNumber), STATUS_SUCCESS);
}

void DataDir::putHeadRecord(const QueueHeadRecord& head) {
  Table table(path(), "QHEAD.DBF");
  ASSERT_EQ(table.openStatus(), STATUS_SUCCESS);
  QueueHeadRecord copy = head;
  ASSERT_EQ(table.op(OP_INSERT, &copy, sizeof copy, &copy.siteNumber), STATUS_SUCCESS);
}

void DataDir::setHeadState(int32_t siteNumber, int16_t state) {
  Table table(path(), "QHEAD.DBF");
  ASSERT_EQ(table.openStatus(), STATUS_SUCCESS);
  QueueHeadRecord head = {};
  int32_t key = siteNumber;
  // The lock is held from the read to the update, so the task cannot change the head in between
  // and have its other fields overwritten with old values. The update goes through the same handle
  // because it applies to the record just read.
  ASSERT_EQ(retryInUse([&] { return table.op(OP_GET_EQUAL + OP_LOCK, &head, sizeof head, &key); }),
            STATUS_SUCCESS);
  head.state = state;
  ASSERT_EQ(table.op(OP_UPDATE, &head, sizeof head, &key), STATUS_SUCCESS);
}

uint32_t DataDir::putItem(const QueueItemRecord& item) {
  Table table(path(), "QREP.DBF");
  // EXPECT, not ASSERT, since a function that returns a value cannot use the fatal form.
  EXPECT_EQ(table.openStatus(), STATUS_SUCCESS);
  QueueItemRecord copy = item;
  int32_t key = copy.siteNumber;
  EXPECT_EQ(table.op(OP_INSERT, &copy, sizeof copy, &key), STATUS_SUCCESS);
  return table.position();
}

std::vector<QueueHeadRecord> DataDir::heads() {
  std::vector<QueueHeadRecord> all;
  Table table(path(), "QHEAD.DBF");
  EXPECT_EQ(table.openStatus(), STATUS_SUCCESS);
  QueueHeadRecord head = {};
  int32_t key = 0;
  // A walk in key 0 order. Any status but success ends it, the end of the table included.
  for (int32_t status = table.op(OP_GET_FIRST, &head, sizeof head, &key); status == STATUS_SUCCESS;
       status = table.op(OP_GET_NEXT, &head, sizeof head, &key)) {
    all.push_back(head);
  }
  return all;
}

QueueHeadRecord DataDir::head(int32_t siteNumber) {
  for (const QueueHeadRecord& head : heads()) {
    if (head.siteNumber == siteNumber) return head;
  }
  ADD_FAILURE() << "no head for site " << siteNumber;
  // A zeroed head lets the caller go on after the failure is recorded.
  return QueueHeadRecord{};
}

std::vector<StoredItem> DataDir::items(int32_t siteNumber) {
  std::vector<StoredItem> all;
  Table table(path(), "QREP.DBF");
  EXPECT_EQ(table.openStatus(), STATUS_SUCCESS);
  QueueItemRecord item = {};
  int32_t key = siteNumber;
  // Get-equal lands on the first item of the site, and get-next then follows key order, so a
  // site's items come one after another. With items of sites 1, 1 and 2, items(1) collects two and
  // stops on reading the third. A negative number starts at the first record and never stops on a
  // site.
  int32_t status = siteNumber < 0 ? table.op(OP_GET_FIRST, &item, sizeof item, &key)
                                  : table.op(OP_GET_EQUAL, &item, sizeof item, &key);
  for (; status == STATUS_SUCCESS; status = table.op(OP_GET_NEXT, &item, sizeof item, &key)) {
    if (siteNumber >= 0 && item.siteNumber != siteNumber) break;
    all.push_back({table.position(), item});
  }
  return all;
}

void DataDir::putSetting(const std::string& name, const std::string& value) {
  Table table(path(), "DEFAULTS.DBF");
  ASSERT_EQ(table.openStatus(), STATUS_SUCCESS);
  // A name of 40 bytes and a value of 80, both padded with blanks and cut when longer. The name
  // opens the record, so the record's start also serves as the key.
  char record[120];
  std::memset(record, ' ', sizeof record);
  std::memcpy(record, name.data(), std::min<size_t>(name.size(), 40));
  std::memcpy(record + 40, value.data(), std::min<size_t>(value.size(), 80));
  ASSERT_EQ(table.op(OP_INSERT, record, sizeof record, record), STATUS_SUCCESS);
}

void DataDir::putSampleAndPatient(int32_t sampleNumber, int32_t patientNumber) {
  // Blanks first, then the fields at fixed offsets, with numbers in binary. Sample 1001 of patient
  // 7 gets "S-1001" at 8 and the number 7 at 28; bytes that no field covers stay blank.
  uint8_t sample[48];
  std::memset(sample, ' ', sizeof sample);
  const std::string sampleId = "S-" + std::to_string(sampleNumber);
  const uint32_t collected = 0;
  std::memcpy(sample, &sampleNumber, 4);
  std::memcpy(sample + 8, sampleId.data(), std::min<size_t>(sampleId.size(), 20));
  std::memcpy(sample + 28, &patientNumber, 4);
  std::memcpy(sample + 32, &collected, 4);
  Table samples(path(), "SAMPLES.DBF");
  ASSERT_EQ(samples.openStatus(), STATUS_SUCCESS);
  ASSERT_EQ(samples.op(OP_INSERT, sample, sizeof sample, sample), STATUS_SUCCESS);

  // The patient number at 102 matches the one stored in the sample, which ties the two records
  // together. Patient 7 gets the identifier "P-0007", copied without its zero so that the padding
  // stays blank.
  uint8_t patient[130];
  std::memset(patient, ' ', sizeof patient);
  char patientId[16];
  std::snprintf(patientId, sizeof patientId, "P-%04d", static_cast<int>(patientNumber));
  const uint16_t flags = 0;
  std::memcpy(patient, patientId, std::strlen(patientId));
  std::memcpy(patient + 20, "Smith", 5);
  std::memcpy(patient + 50, "Anna", 4);
  std::memcpy(patient + 100, &flags, 2);
  std::memcpy(patient + 102, &patientNumber, 4);
  Table patients(path(), "PATIENT.DBF");
  ASSERT_EQ(patients.openStatus(), STATUS_SUCCESS);
  ASSERT_EQ(patients.op(OP_INSERT, patient, sizeof patient, patient), STATUS_SUCCESS);
}

HeldRecord::HeldRecord(const std::string& dataDir, const char* fileName, int32_t key) {
  std::string path = dataDir + "/" + fileName;
  open_ = hostOpenTable(keys_, path.c_str(), 0, block_) == STATUS_SUCCESS;
  if (!open_) return;
  uint8_t record[512] = {};
  uint16_t length = sizeof record;
  // One attempt, without retries: if another handle has the record, held_ stays false. Tests check
  // held() before relying on the lock.
  held_ = hostRecordOp(OP_GET_EQUAL + OP_LOCK, block_, record, &length, &key, 0, keys_[0]) ==
          STATUS_SUCCESS;
}

HeldRecord::HeldRecord(const std::string& dataDir, const char* fileName, AtPosition at) {
  std::string path = dataDir + "/" + fileName;
  open_ = hostOpenTable(keys_, path.c_str(), 0, block_) == STATUS_SUCCESS;
  if (!open_) return;
  uint8_t record[512] = {};
  // Get-direct takes the wanted position from the start of the data buffer and then puts the
  // record over it.
  std::memcpy(record, &at.position, sizeof at.position);
  uint8_t key[64] = {};
  uint16_t length = sizeof record;
  held_ = hostRecordOp(OP_GET_DIRECT + OP_LOCK, block_, record, &length, key, 0, keys_[0]) ==
          STATUS_SUCCESS;
}

// Closing the handle also ends a lock that was not released.
HeldRecord::~HeldRecord() {
  if (!open_) return;
  uint16_t length = 0;
  hostRecordOp(OP_CLOSE, block_, nullptr, &length, nullptr, 0, 0);
}

// Gives up the lock but leaves the table open for the destructor to close. A second call does
// nothing.
void HeldRecord::release() {
  if (!held_) return;
  uint16_t length = 0;
  hostRecordOp(OP_UNLOCK, block_, nullptr, &length, nullptr, 0, 0);
  held_ = false;
}

QueueItemRecord outboundItem(int32_t siteNumber, uint16_t type) {
  QueueItemRecord item = {};
  item.siteNumber = siteNumber;
  item.type = type;
  item.state = ITEM_QUEUED;
  return item;
}

QueueItemRecord reportItem(int32_t siteNumber, uint16_t type, int32_t key, int16_t kind) {
  QueueItemRecord item = outboundItem(siteNumber, type);
  ReportPayload payload = {key, kind};
  std::memcpy(item.payload, &payload, sizeof payload);
  return item;
}

QueueItemRecord receivedFileItem(int32_t siteNumber, const std::string& path) {
  QueueItemRecord item = {};
  item.siteNumber = siteNumber;
  item.type = ITEM_TRANSLATED_FILE;
  item.state = ITEM_INBOUND_FILE;
  // A path too long for the field is cut, and still ends with a zero.
  std::snprintf(item.filePath, sizeof item.filePath, "%s", path.c_str());
  std::snprintf(reinterpret_cast<char*>(item.payload), sizeof item.payload, "received file");
  return item;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the clock, so one that already holds succeeds whatever the
  // limit. The steady clock keeps changes of the system time out of the wait.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a log can be polled before it
  // exists.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error code overload turns a missing folder into an empty walk instead of an exception.
  // Names are sorted since directory order is unspecified.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Taskhost::Taskhost(const std::string& dataDir) : dataDir_(dataDir) {
  std::string program = std::string(BUILD_BIN_DIR) + "/taskhost";
  std::string logPath = dataDir + "/taskhost.log";
  pid_ = fork();
  if (pid_ == 0) {
    // Opened for appending, so a later host on the same directory adds to the log. Tests that look
    // for new lines must count those already there.
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    execl(program.c_str(), program.c_str(), "--data", dataDir.c_str(), static_cast<char*>(nullptr));
    // Reached only if the program could not be started. _exit ends the child without running the
    // test process's exit handlers or flushing its buffers a second time.
    _exit(127);
  }
  // False when the fork failed or when no "ok" came within waitUntil's default limit. Tests check
  // ready() and print the log otherwise.
  ready_ = pid_ > 0 && waitUntil([&] {
             std::string reply, error;
             return host::controlRequest(dataDir_, "status", &reply, &error) == 0 && reply == "ok";
           });
}

Taskhost::~Taskhost() {
  if (pid_ > 0) stop();
}

std::string Taskhost::request(const std::string& line) {
  std::string reply, error;
  if (host::controlRequest(dataDir_, line, &reply, &error) != 0) return "unreachable: " + error;
  return reply;
}

// The request only asks for the scan; its end shows in the heads. Heads must be pending
// beforehand, or the first look already finds nothing to wait for.
bool Taskhost::scanAndWait(std::chrono::milliseconds limit) {
  if (request("scan") != "ok") return false;
  return waitUntil([&] {
    KeyHandle keys[3] = {};
    uint8_t block[POSITION_BLOCK_SIZE] = {};
    std::string path = dataDir_ + "/QHEAD.DBF";
    // A table that cannot be opened counts as not finished, and the next poll tries again.
    if (hostOpenTable(keys, path.c_str(), 0, block) != STATUS_SUCCESS) return false;
    bool pending = false;
    for (int16_t state : {int16_t{SITE_OUTBOUND_PENDING}, int16_t{SITE_INBOUND_PENDING}}) {
      QueueHeadRecord head = {};
      int16_t key = state;
      uint16_t length = sizeof head;
      // Key 1 orders the heads by state, so one get-equal per pending state tells whether any head
      // has it, whatever its site.
      if (hostRecordOp(OP_GET_EQUAL, block, &head, &length, &key, 1, keys[1]) == STATUS_SUCCESS) {
        pending = true;
      }
    }
    uint16_t length = 0;
    hostRecordOp(OP_CLOSE, block, nullptr, &length, nullptr, 0, 0);
    return !pending;
  }, limit);
}

bool Taskhost::scanAndWaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return request("scan") == "ok" && waitUntil(done, limit);
}

int Taskhost::stop() {
  if (pid_ <= 0) return -1;
  request("stop");
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the host runs and its pid once it has ended, which also
  // collects the exit status.
  bool exited = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                          std::chrono::seconds(10));
  if (!exited) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // Marks the host as gone, so the destructor or another stop() does not signal a pid the system
  // may have reused.
  pid_ = -1;
  return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Taskhost::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Waits until the process is really gone, so the caller then looks at files and tables that this
  // host no longer changes.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Taskhost::log() const { return readFile(dataDir_ + "/taskhost.log"); }

}  // namespace queue_run
