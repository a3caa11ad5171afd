// The real record manager: a registry of open handles, each named in its caller's position block.
//
// Position block (128 bytes, owned by the caller, zero until an open fills it):
//   OFFSET SIZE DESCRIPTION
//        0    4 magic kBlockMagic: the block was filled by an open
//        4    4 id of the open handle in the registry; ids are never reused, so a block left over
//               from a closed handle answers 3 like one that was never opened
//        8  120 zero
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "recman/table_handle.h"
#include "recman/record_manager.h"

namespace recman {
namespace {

constexpr uint32_t kBlockMagic = 0x52424C4B;  // "KLBR" in memory

struct PositionBlock {
  uint32_t magic;
  uint32_t id;
  uint8_t zero[POSITION_BLOCK_SIZE - 8];
};
static_assert(sizeof(PositionBlock) == POSITION_BLOCK_SIZE, "position block size");

bool isRead(int32_t op) {
  switch (op) {
    case OP_GET_EQUAL:
    case OP_GET_NEXT:
    case OP_GET_PREVIOUS:
    case OP_GET_FIRST:
    case OP_GET_LAST:
    case OP_GET_DIRECT:
      return true;
    default:
      return false;
  }
}

// Operations that name a key: the key number must be one of the table's and the key handle the
// one the open filled for it.
bool takesKeyNumber(int32_t op) {
  return op == OP_INSERT || op == OP_GET_EQUAL || op == OP_GET_FIRST || op == OP_GET_LAST ||
         op == OP_GET_DIRECT;
}

KeyHandle keyHandleFor(size_t keyNumber) { return static_cast<KeyHandle>(keyNumber + 1); }

class SqliteRecordManager final : public RecordManager {
 public:
  int32_t openTable(KeyHandle* keyHandles, const char* path, int32_t mode, void* positionBlock) override;
  int32_t recordOp(int32_t op, void* positionBlock, void* data, uint16_t* dataLength, void* key,
                   int32_t keyNumber, KeyHandle keyHandle) override;

 private:
  TableHandle* find(const void* positionBlock);
  int32_t close(void* positionBlock);

  std::mutex mutex_;  // guards the registry; a TableHandle itself is used by one thread at a time
  std::unordered_map<uint32_t, std::unique_ptr<TableHandle>> open_;
  uint32_t lastId_ = 0;
};

int32_t SqliteRecordManager::openTable(KeyHandle* keyHandles, const char* path, int32_t mode,
                                       void* positionBlock) {
  if (path == nullptr) return STATUS_FILE_NOT_FOUND;
  if (positionBlock == nullptr || keyHandles == nullptr) return STATUS_FILE_NOT_OPEN;
  // Only the normal shared open exists; silently giving shared access to a caller that asked for
  // something else would be worse than refusing it.
  if (mode != 0) return STATUS_INVALID_OPERATION;
  std::unique_ptr<TableHandle> table;
  const int32_t status = openTableHandle(path, &table);
  if (status != STATUS_SUCCESS) return status;
  const size_t keys = table->definition().keys.size();

  PositionBlock block = {};
  block.magic = kBlockMagic;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    block.id = ++lastId_;
    open_.emplace(block.id, std::move(table));
  }
  for (size_t k = 0; k < keys; ++k) keyHandles[k] = keyHandleFor(k);
  std::memcpy(positionBlock, &block, sizeof block);
  return STATUS_SUCCESS;
}

TableHandle* SqliteRecordManager::find(const void* positionBlock) {
  if (positionBlock == nullptr) return nullptr;
  PositionBlock block;
  std::memcpy(&block, positionBlock, sizeof block);
  if (block.magic != kBlockMagic) return nullptr;
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = open_.find(block.id);
  return it == open_.end() ? nullptr : it->second.get();
}

// Closing releases the handle's lock (its lock file description closes) and forgets the block.
int32_t SqliteRecordManager::close(void* positionBlock) {
  PositionBlock block;
  std::memcpy(&block, positionBlock, sizeof block);
  std::unique_ptr<TableHandle> closing;  // destroyed outside the registry's mutex
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = open_.find(block.id);
    if (it == open_.end()) return STATUS_FILE_NOT_OPEN;
    closing = std::move(it->second);
    open_.erase(it);
  }
  std::memset(positionBlock, 0, POSITION_BLOCK_SIZE);
  return STATUS_SUCCESS;
}

int32_t SqliteRecordManager::recordOp(int32_t op, void* positionBlock, void* data, uint16_t* dataLength,
                                      void* key, int32_t keyNumber, KeyHandle keyHandle) {
  TableHandle* table = find(positionBlock);
  if (table == nullptr) return STATUS_FILE_NOT_OPEN;
  const bool lock = op >= OP_LOCK;
  const int32_t baseOp = lock ? op - OP_LOCK : op;
  if (lock && !isRead(baseOp)) return STATUS_INVALID_OPERATION;
  if (takesKeyNumber(baseOp)) {
    const size_t keys = table->definition().keys.size();
    if (keyNumber < 0 || static_cast<size_t>(keyNumber) >= keys ||
        keyHandle != keyHandleFor(static_cast<size_t>(keyNumber))) {
      if (lock) table->unlock();  // a refused locked read releases the earlier lock all the same
      return STATUS_INVALID_KEY_NUMBER;
    }
  }
  uint8_t* bytes = static_cast<uint8_t*>(data);
  switch (baseOp) {
    case OP_CLOSE:
      return close(positionBlock);
    case OP_INSERT:
      return table->insert(bytes, dataLength, keyNumber);
    case OP_UPDATE:
      return table->update(bytes, dataLength);
    case OP_DELETE:
      return table->erase();
    case OP_GET_POSITION:
      return table->getPosition(bytes, dataLength);
    case OP_UNLOCK:
      table->unlock();
      return STATUS_SUCCESS;
    case OP_BEGIN_TRANSACTION:
      return table->beginTransaction();
    case OP_END_TRANSACTION:
      return table->endTransaction();
    case OP_ABORT_TRANSACTION:
      return table->abortTransaction();
    default:
      if (!isRead(baseOp)) return STATUS_INVALID_OPERATION;
      return table->read(baseOp, lock, bytes, dataLength, static_cast<uint8_t*>(key), keyNumber);
  }
}

}  // namespace

RecordManager& sqliteRecordManager() {
  // Never destroyed: tasks may still close their tables while the process's statics go away.
  static SqliteRecordManager* manager = new SqliteRecordManager;
  return *manager;
}

}  // namespace recman
