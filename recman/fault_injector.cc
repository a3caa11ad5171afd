#include "recman/fault_injector.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace recman {
namespace {

// Room for the key value of any key a scratch read may write (a key is at most a whole record).
constexpr size_t kScratchKeyBytes = 65536;

std::string fileNameOf(const char* path) {
  if (path == nullptr) return {};
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

bool isRead(int32_t op) {
  return op == OP_GET_EQUAL || op == OP_GET_NEXT || op == OP_GET_PREVIOUS || op == OP_GET_FIRST ||
         op == OP_GET_LAST || op == OP_GET_DIRECT;
}

// Operations after which the handle's key path is the key number they were given.
bool setsKeyPath(int32_t op) {
  return op == OP_INSERT || op == OP_GET_EQUAL || op == OP_GET_FIRST || op == OP_GET_LAST ||
         op == OP_GET_DIRECT;
}

// Calls each hold's predicate without the injector's lock (a predicate may read a clock that is
// busy calling the injector) and keeps the holds that still apply.
template <typename Hold>
std::vector<Hold> activeHolds(std::mutex& mutex, std::vector<Hold>& holds, const std::string& table) {
  std::vector<Hold> candidates;
  {
    std::lock_guard<std::mutex> guard(mutex);
    for (const Hold& hold : holds) {
      if (hold.table == table) candidates.push_back(hold);
    }
  }
  std::vector<Hold> active;
  for (const Hold& hold : candidates) {
    if (hold.stillHeld && hold.stillHeld()) active.push_back(hold);
  }
  return active;
}

}  // namespace

FaultInjector::FaultInjector(RecordManager& inner) : inner_(inner) {}

void FaultInjector::failOperation(const std::string& table, int32_t op, int32_t status, int count) {
  if (count <= 0) return;
  std::lock_guard<std::mutex> guard(mutex_);
  failRules_.push_back(FailRule{table, op, status, count});
}

void FaultInjector::holdRecord(const std::string& table, uint32_t position, std::function<bool()> stillHeld) {
  std::lock_guard<std::mutex> guard(mutex_);
  recordHolds_.push_back(RecordHold{table, position, std::move(stillHeld)});
}

void FaultInjector::holdFile(const std::string& table, std::function<bool()> stillHeld) {
  std::lock_guard<std::mutex> guard(mutex_);
  fileHolds_.push_back(FileHold{table, std::move(stillHeld)});
}

int FaultInjector::operations(const std::string& table) const {
  std::lock_guard<std::mutex> guard(mutex_);
  int total = 0;
  for (const auto& [key, count] : counts_) {
    if (key.first == table) total += count;
  }
  return total;
}

int FaultInjector::operations(const std::string& table, int32_t op) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = counts_.find({table, op});
  return it == counts_.end() ? 0 : it->second;
}

void FaultInjector::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  failRules_.clear();
  recordHolds_.clear();
  fileHolds_.clear();
  counts_.clear();
}

bool FaultInjector::takeFailure(const std::string& table, int32_t op, int32_t* status) {
  for (auto it = failRules_.begin(); it != failRules_.end(); ++it) {
    const bool opMatches = it->op == op || (it->op == -1 && op != kOpenOperation);
    if (it->table != table || !opMatches) continue;
    *status = it->status;
    if (--it->remaining == 0) failRules_.erase(it);
    return true;
  }
  return false;
}

bool FaultInjector::fileHeld(const std::string& table) {
  return !activeHolds(mutex_, fileHolds_, table).empty();
}

std::vector<uint32_t> FaultInjector::heldPositions(const std::string& table) {
  std::vector<uint32_t> positions;
  for (const RecordHold& hold : activeHolds(mutex_, recordHolds_, table)) positions.push_back(hold.position);
  return positions;
}

int32_t FaultInjector::currentPosition(void* positionBlock, uint32_t* position) {
  uint16_t length = sizeof *position;
  return inner_.recordOp(OP_GET_POSITION, positionBlock, position, &length, nullptr, 0, 0);
}

void FaultInjector::noteKeyPath(void* positionBlock, int32_t op, int32_t keyNumber, KeyHandle keyHandle) {
  if (!setsKeyPath(op)) return;
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = handles_.find(positionBlock);
  if (it == handles_.end()) return;
  it->second.keyNumber = keyNumber;
  it->second.keyHandle = keyHandle;
}

// The read runs first without a lock into scratch buffers, which moves the currency and says
// which record the locked read would reach. A held record ends it there with 84. Otherwise the
// real locked read runs; a get next or previous has already moved on, so it becomes a locked get
// direct of the record reached, on the same key path.
int32_t FaultInjector::lockedReadPastHolds(const std::vector<uint32_t>& held, int32_t op, void* positionBlock,
                                           void* data, uint16_t* dataLength, void* key, int32_t keyNumber,
                                           KeyHandle keyHandle) {
  const int32_t baseOp = op - OP_LOCK;
  if (data == nullptr || dataLength == nullptr) {
    return inner_.recordOp(op, positionBlock, data, dataLength, key, keyNumber, keyHandle);
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> scratchData(bytes, bytes + *dataLength);
  std::vector<uint8_t> scratchKey(kScratchKeyBytes);
  uint16_t scratchLength = *dataLength;
  // A get equal reads its key from the key buffer and writes back the very same value.
  void* keyBuffer = baseOp == OP_GET_EQUAL ? key : scratchKey.data();
  int32_t status = inner_.recordOp(baseOp, positionBlock, scratchData.data(), &scratchLength, keyBuffer,
                                   keyNumber, keyHandle);
  uint32_t position = 0;
  if (status != STATUS_SUCCESS || currentPosition(positionBlock, &position) != STATUS_SUCCESS) {
    // Nothing was reached, so nothing moved: the real locked read gives the real answer.
    return inner_.recordOp(op, positionBlock, data, dataLength, key, keyNumber, keyHandle);
  }
  if (std::find(held.begin(), held.end(), position) != held.end()) {
    // As a refused locked read does, this one drops the lock the handle held before.
    inner_.recordOp(OP_UNLOCK, positionBlock, nullptr, nullptr, nullptr, 0, 0);
    return STATUS_RECORD_IN_USE;
  }
  if (baseOp != OP_GET_NEXT && baseOp != OP_GET_PREVIOUS) {
    return inner_.recordOp(op, positionBlock, data, dataLength, key, keyNumber, keyHandle);
  }
  OpenHandle path;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = handles_.find(positionBlock);
    if (it != handles_.end()) path = it->second;
  }
  if (*dataLength < sizeof position) return STATUS_BUFFER_TOO_SHORT;
  uint8_t saved[sizeof position];
  std::memcpy(saved, data, sizeof saved);
  std::memcpy(data, &position, sizeof position);
  status = inner_.recordOp(OP_GET_DIRECT + OP_LOCK, positionBlock, data, dataLength, key, path.keyNumber,
                           path.keyHandle);
  if (status != STATUS_SUCCESS) std::memcpy(data, saved, sizeof saved);
  return status;
}

int32_t FaultInjector::openTable(KeyHandle* keyHandles, const char* path, int32_t mode, void* positionBlock) {
  const std::string table = fileNameOf(path);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++counts_[{table, kOpenOperation}];
    int32_t status;
    if (takeFailure(table, kOpenOperation, &status)) return status;
  }
  if (fileHeld(table)) return STATUS_FILE_IN_USE;
  const int32_t status = inner_.openTable(keyHandles, path, mode, positionBlock);
  if (status == STATUS_SUCCESS) {
    std::lock_guard<std::mutex> guard(mutex_);
    handles_[positionBlock] = OpenHandle{table};
  }
  return status;
}

int32_t FaultInjector::recordOp(int32_t op, void* positionBlock, void* data, uint16_t* dataLength, void* key,
                                int32_t keyNumber, KeyHandle keyHandle) {
  std::string table;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = handles_.find(positionBlock);
    if (it != handles_.end()) table = it->second.table;
    ++counts_[{table, op}];
    int32_t status;
    if (takeFailure(table, op, &status)) return status;
  }
  if (op != OP_CLOSE && fileHeld(table)) return STATUS_FILE_IN_USE;

  const int32_t baseOp = op >= OP_LOCK ? op - OP_LOCK : op;
  const std::vector<uint32_t> held = heldPositions(table);
  int32_t status;
  if (!held.empty() && op >= OP_LOCK && isRead(baseOp)) {
    status = lockedReadPastHolds(held, op, positionBlock, data, dataLength, key, keyNumber, keyHandle);
  } else {
    if (!held.empty() && (op == OP_UPDATE || op == OP_DELETE)) {
      uint32_t position = 0;
      if (currentPosition(positionBlock, &position) == STATUS_SUCCESS &&
          std::find(held.begin(), held.end(), position) != held.end()) {
        return STATUS_RECORD_IN_USE;
      }
    }
    status = inner_.recordOp(op, positionBlock, data, dataLength, key, keyNumber, keyHandle);
  }
  if (status == STATUS_SUCCESS || status == STATUS_RECORD_IN_USE) {
    noteKeyPath(positionBlock, baseOp, keyNumber, keyHandle);
  }
  if (op == OP_CLOSE && status == STATUS_SUCCESS) {
    std::lock_guard<std::mutex> guard(mutex_);
    handles_.erase(positionBlock);
  }
  return status;
}

}  // namespace recman
