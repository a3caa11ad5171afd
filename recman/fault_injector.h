// A RecordManager that wraps another one and makes chosen operations fail, or behave as if
// another task held a record or a whole table. For the tests of code that uses the tables.
#ifndef RECMAN_FAULT_INJECTOR_H
#define RECMAN_FAULT_INJECTOR_H

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "recman/record_manager.h"

namespace recman {

class FaultInjector : public RecordManager {
 public:
  // The open of a table counts, and can be failed, as operation number 0.
  static constexpr int32_t kOpenOperation = 0;

  explicit FaultInjector(RecordManager& inner);   // usually sqliteRecordManager()
  // The next `count` operations numbered `op` (exactly, e.g. 205; -1 = any op) on the table whose
  // file name is `table` (last path component, e.g. "QREP.DBF") return `status` without reaching
  // the inner manager and without touching the caller's buffers. -1 matches record operations,
  // not the open.
  void failOperation(const std::string& table, int32_t op, int32_t status, int count = 1);
  // While stillHeld() returns true, the record at `position` of `table` behaves as locked by
  // another handle: a read with lock (+200) of it returns 84, moves the currency to it and leaves
  // the data and key buffers exactly as they were; update and delete of it return 84.
  void holdRecord(const std::string& table, uint32_t position, std::function<bool()> stillHeld);
  // While stillHeld() returns true, every operation on `table` except close returns 85 (the open
  // included).
  void holdFile(const std::string& table, std::function<bool()> stillHeld);
  // Operations that reached the injector (counted whether injected or passed on), per table and op.
  int operations(const std::string& table) const;
  int operations(const std::string& table, int32_t op) const;
  void clear();  // forget all rules and counts

  int32_t openTable(KeyHandle* keyHandles, const char* path, int32_t mode, void* positionBlock) override;
  int32_t recordOp(int32_t op, void* positionBlock, void* data, uint16_t* dataLength, void* key,
                   int32_t keyNumber, KeyHandle keyHandle) override;

 private:
  struct FailRule { std::string table; int32_t op; int32_t status; int remaining; };
  struct RecordHold { std::string table; uint32_t position; std::function<bool()> stillHeld; };
  struct FileHold { std::string table; std::function<bool()> stillHeld; };
  // What the injector knows of a handle opened through it: its table and the key path of its
  // last keyed read, which a refused get next must keep.
  struct OpenHandle { std::string table; int32_t keyNumber = 0; KeyHandle keyHandle = 0; };

  // Consumes a matching fail rule, if any. REQUIRES: mutex_ held.
  bool takeFailure(const std::string& table, int32_t op, int32_t* status);
  bool fileHeld(const std::string& table);
  std::vector<uint32_t> heldPositions(const std::string& table);
  int32_t lockedReadPastHolds(const std::vector<uint32_t>& held, int32_t op, void* positionBlock,
                              void* data, uint16_t* dataLength, void* key, int32_t keyNumber,
                              KeyHandle keyHandle);
  int32_t currentPosition(void* positionBlock, uint32_t* position);
  void noteKeyPath(void* positionBlock, int32_t op, int32_t keyNumber, KeyHandle keyHandle);

  RecordManager& inner_;
  mutable std::mutex mutex_;
  std::vector<FailRule> failRules_;  // REQUIRES for all below: mutex_ held
  std::vector<RecordHold> recordHolds_;
  std::vector<FileHold> fileHolds_;
  std::map<std::pair<std::string, int32_t>, int> counts_;
  std::unordered_map<const void*, OpenHandle> handles_;
};

}  // namespace recman

#endif
