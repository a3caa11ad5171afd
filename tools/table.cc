#include "table.h"

#include <sys/statvfs.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "program.h"
#include "recman/record_manager.h"
#include "recman/table_definition.h"

namespace queuectl {
namespace {

// The first failed commit of this process, as the record manager reported it (on whatever thread
// committed): its writes were undone after they had answered 0.
struct FailedCommit {
  std::mutex mutex;
  std::string table;
  int32_t status = STATUS_SUCCESS;
};
FailedCommit& failedCommit() {
  static FailedCommit failed;
  return failed;
}

void noteFailedCommit(void*, const char* tableFile, int32_t status) {
  FailedCommit& failed = failedCommit();
  std::lock_guard<std::mutex> lock(failed.mutex);
  if (failed.status != STATUS_SUCCESS) return;
  failed.table = tableFile;
  failed.status = status;
}

// Installed with the first table the process opens, before any write can wait in a batch.
void reportCommitsToQueuectl() {
  static const bool installed = [] {
    recman::setCommitFailureReporter(noteFailedCommit);
    return true;
  }();
  (void)installed;
}

std::string statusText(int32_t status) {
  switch (status) {
    case STATUS_IO_ERROR: return "input/output error";
    case STATUS_FILE_IN_USE: return "the table is busy in another task";
    default: return "record manager status " + std::to_string(status);
  }
}

// What the file system under `path` says of itself, for a commit that failed there: a full disk
// and a read-only one are the usual causes. Empty when it shows neither.
std::string fileSystemState(const std::string& path) {
  char resolved[PATH_MAX];
  const std::string file = ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
  const std::string folder = std::filesystem::path(file).parent_path().string();
  struct statvfs info;
  if (statvfs(folder.c_str(), &info) != 0) return "";
  if (info.f_flag & ST_RDONLY) return "its file system " + folder + " is read-only";
  const unsigned long long freeBytes =
      static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
  // A commit appends to the table's log by 64 KiB at a time.
  if (freeBytes < (1ull << 20)) {
    return std::to_string(freeBytes / 1024) + " KiB free on its file system " + folder;
  }
  return "";
}

}  // namespace

std::string commitWrites(const std::string& directory) {
  reportCommitsToQueuectl();
  const int32_t status = recman::commitPendingWrites();
  std::string table;
  int32_t failedStatus;
  {
    FailedCommit& failed = failedCommit();
    std::lock_guard<std::mutex> lock(failed.mutex);
    table = failed.table;
    failedStatus = failed.status;
  }
  if (failedStatus == STATUS_SUCCESS) failedStatus = status;
  if (failedStatus == STATUS_SUCCESS) return "";
  if (table.empty()) table = "the tables";
  std::string text = table + ": the commit failed: " + statusText(failedStatus);
  const std::string state =
      table.find('/') == std::string::npos ? fileSystemState(directory + "/" + table) : "";
  if (!state.empty()) text += " (" + state + ")";
  return text;
}

// Repeats `attempt` until it yields something other than a busy status or the wait time is over,
// then returns the last status. A record lock counts as busy only when recordLocks is set.
template <typename Attempt>
int32_t Table::retry(Attempt attempt, bool recordLocks) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration<double>(globalOptions().waitSeconds);
  for (;;) {
    int32_t status = attempt();
    bool held = status == STATUS_FILE_IN_USE || (recordLocks && status == STATUS_RECORD_IN_USE);
    // The deadline is tested after the attempt, so a wait of 0 seconds still tries once.
    if (!held || Clock::now() >= end) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Table::Table(const std::string& directory, const char* fileName)
    : directory_(directory), fileName_(fileName), path_(directory + "/" + fileName) {
  reportCommitsToQueuectl();
  openStatus_ = retry([&] { return hostOpenTable(keys_, path_.c_str(), 0, block_); }, false);
}

// A close that commits a batch comes after the command said what it did, which commitWrites
// made sure of: whatever this close commits was never acknowledged.
Table::~Table() {
  // A table that never opened has nothing to close.
  if (openStatus_ != STATUS_SUCCESS) return;
  uint16_t length = 0;
  hostRecordOp(OP_CLOSE, block_, nullptr, &length, nullptr, 0, 0);
}

// A record held elsewhere is returned at once here; only a busy table is waited for. keyNumber
// picks one of the eight key handles, so it must be 0 to 7.
int32_t Table::op(int32_t operation, void* record, uint16_t length, void* key, int32_t keyNumber) {
  return retry(
      [&] {
        // The length goes in by pointer, so each attempt starts from a fresh copy of the caller's
        // value.
        uint16_t inOut = length;
        return hostRecordOp(operation, block_, record, &inOut, key, keyNumber, keys_[keyNumber]);
      },
      false);
}

int32_t Table::lockedRead(int32_t operation, void* record, uint16_t length, void* key,
                          int32_t keyNumber) {
  return retry(
      [&] {
        uint16_t inOut = length;
        return hostRecordOp(operation + OP_LOCK, block_, record, &inOut, key, keyNumber,
                            keys_[keyNumber]);
      },
      true);
}

int32_t Table::unlock() {
  uint16_t length = 0;
  return hostRecordOp(OP_UNLOCK, block_, nullptr, &length, nullptr, 0, 0);
}

uint32_t Table::position() {
  // A failed call gives 0, the same as having no current record.
  uint32_t position = 0;
  uint16_t length = sizeof position;
  return hostRecordOp(OP_GET_POSITION, block_, &position, &length, nullptr, 0, 0) == 0 ? position
                                                                                       : 0;
}

std::string Table::describe(int32_t status) const {
  std::ostringstream text;
  text << fileName_ << ": ";
  std::ostringstream waited;
  // This is the configured wait rounded to tenths, not a measured time: 0.25 is shown as 0.3.
  waited << std::round(globalOptions().waitSeconds * 10) / 10;
  switch (status) {
    case STATUS_RECORD_IN_USE:
      text << "the record is held by another task (still after " << waited.str()
           << " s); nothing was changed, try again";
      break;
    case STATUS_FILE_IN_USE:
      text << "the table is busy in another task (still after " << waited.str()
           << " s); nothing was changed, try again";
      break;
    case STATUS_FILE_NOT_FOUND: text << "no such table file"; break;
    case STATUS_NOT_A_TABLE: {
      // Say why: a foreign definition under a standard name, hard links, or no table at all.
      std::string reason;
      text << "not a usable table file";
      // The status alone carries no cause, so the file is examined again. The reason is added only
      // if this second look reaches the same verdict, as the file may have changed in between.
      if (recman::checkTableFile(path_, &reason) == STATUS_NOT_A_TABLE && !reason.empty())
        text << " (" << path_ << "): " << reason;
      break;
    }
    case STATUS_NEWER_FORMAT: text << "written by a newer version of the record manager"; break;
    case STATUS_DUPLICATE_KEY: text << "a record with that key already exists"; break;
    case STATUS_KEY_NOT_FOUND: text << "no such record"; break;
    case STATUS_RECORD_CHANGED: text << "the record was changed by another task meanwhile"; break;
    case STATUS_IO_ERROR: text << "input/output error"; break;
    default: text << "record manager status " << status; break;
  }
  return text.str();
}

}  // namespace queuectl
