/*
 * Wraps the record manager's calls for one table so that a collision with another task is waited
 * out instead of reported at once. The constructor opens the table and keeps the status, which
 * callers must check before using it, since a failed open throws nothing. Opening, plain
 * operations and locked reads all pass through one retry loop, differing in which statuses they
 * wait for. The position block and key handles filled by the open are shared by all later calls,
 * and describe() turns a final status into text.
 */
#include "table.h"

#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "program.h"
#include "recman/table_definition.h"

namespace queuectl {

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
  openStatus_ = retry([&] { return hostOpenTable(keys_, path_.c_str(), 0, block_); }, false);
}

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
