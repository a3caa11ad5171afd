// The real record manager: a registry of open handles, each named in its caller's position block.
//
// Position block (128 bytes, owned by the caller, zero until an open fills it):
//   OFFSET SIZE DESCRIPTION
//        0    4 magic kBlockMagic: the block was filled by an open
//        4    4 id of the open handle in the registry; ids are never reused, so a block left over
//               from a closed handle answers 3 like one that was never opened
//        8  120 zero
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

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

// Operations that change the table, or begin doing so: before one of them on another handle, the
// thread's open batch commits, so a task's writes reach the disk in the order it made them.
bool writes(int32_t op) {
  return op == OP_INSERT || op == OP_UPDATE || op == OP_DELETE || op == OP_BEGIN_TRANSACTION;
}

// Operations that release the handle's record lock whatever they find: the writes the lock
// covered, made through other handles, go to disk first.
bool releasesLock(int32_t op) { return op == OP_UNLOCK || op == OP_CLOSE; }

// The batch of the calling thread: the handle id of its last open batch (0: none). It may have
// committed since (timer, close); looking it up tells.
thread_local uint32_t threadBatch = 0;
// A failed commit of the calling thread's batch that the operation which made it could not answer
// (an open, a read of the same file): the thread's next commit answers it.
thread_local int32_t threadUnanswered = 0;

class SqliteRecordManager final : public RecordManager {
 public:
  int32_t openTable(KeyHandle* keyHandles, const char* path, int32_t mode, void* positionBlock) override;
  int32_t recordOp(int32_t op, void* positionBlock, void* data, uint16_t* dataLength, void* key,
                   int32_t keyNumber, KeyHandle keyHandle) override;
  int32_t commitThreadBatch();
  void commitAll();
  // pthread_atfork's handlers (theManager): a fork holds the registry's mutex.
  static void lockBeforeFork();
  static void unlockAfterFork();

 private:
  std::shared_ptr<TableHandle> find(const void* positionBlock, uint32_t* id);
  std::shared_ptr<TableHandle> byId(uint32_t id);
  int32_t close(void* positionBlock);
  int32_t tableOp(TableHandle& table, int32_t baseOp, bool lock, uint8_t* bytes, uint16_t* dataLength,
                  void* key, int32_t keyNumber);
  // Runs the timer, or wakes it when `deadline` (of a batch or a kept read just begun) comes
  // before the timer's own next look.
  void startTimer(std::chrono::steady_clock::time_point deadline);
  void timerLoop();

  // Guards the registry and the timer's wake-up. Lock order: a handle's mutex, then this one;
  // nothing takes a handle's mutex while holding it.
  std::mutex mutex_;
  std::unordered_map<uint32_t, std::shared_ptr<TableHandle>> open_;
  uint32_t lastId_ = 0;
  std::condition_variable timerWake_;
  bool timerKicked_ = false;
  // When the timer looks next: each batch that begins after its look and ends sooner wakes it,
  // the others wait for that look (a batch a pass commits every few milliseconds would otherwise
  // wake it, for nothing, at every one).
  std::chrono::steady_clock::time_point timerNextLook_{};
  pid_t timerProcess_ = 0;  // a forked child has no timer thread of its parent's
};

// Commits every batch whose window has passed and ends every read transaction kept past its
// deadline, then sleeps until the next is due or one begins. Runs for the life of the process.
void SqliteRecordManager::timerLoop() {
  for (;;) {
    std::vector<std::shared_ptr<TableHandle>> due;
    const auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::seconds(1);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (auto& [id, table] : open_) {
        bool isDue = false;
        if (table->batchOpen()) {
          const auto deadline = table->batchDeadline();
          isDue = deadline <= now;
          if (!isDue) next = std::min(next, deadline);
        }
        if (table->snapshotHeld()) {
          const auto deadline = table->snapshotDeadline();
          isDue = isDue || deadline <= now;
          if (deadline > now) next = std::min(next, deadline);
        }
        if (isDue) due.push_back(table);
      }
      // A look again at once when some were due.
      timerNextLook_ = due.empty() ? next : now;
    }
    for (const std::shared_ptr<TableHandle>& table : due) {
      std::lock_guard<std::mutex> guard(table->mutex());
      // Each may have ended meanwhile by its owner, or begun again and not be due yet.
      const auto at = std::chrono::steady_clock::now();
      if (table->batchOpen() && table->batchDeadline() <= at) table->commitBatch();
      if (table->snapshotHeld() && table->snapshotDeadline() <= at) table->endSnapshot();
    }
    if (!due.empty()) continue;
    std::unique_lock<std::mutex> lock(mutex_);
    timerWake_.wait_until(lock, next, [this] { return timerKicked_; });
    timerKicked_ = false;
  }
}

void SqliteRecordManager::startTimer(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (timerProcess_ == getpid()) {
      if (deadline >= timerNextLook_) return;
      timerKicked_ = true;
      timerWake_.notify_one();
      return;
    }
    timerProcess_ = getpid();
  }
  static bool exitHook = [] { return std::atexit([] { commitAllPendingWrites(); }) == 0; }();
  (void)exitHook;
  std::thread([this] { timerLoop(); }).detach();
}


std::shared_ptr<TableHandle> SqliteRecordManager::byId(uint32_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = open_.find(id);
  return it == open_.end() ? nullptr : it->second;
}

// 0 when every write of the calling thread that answered 0 is on disk: its open batch commits,
// and a failed commit it was not told of (the timer's, one an open made) is answered now.
int32_t SqliteRecordManager::commitThreadBatch() {
  int32_t status = STATUS_SUCCESS;
  if (threadBatch != 0) {
    std::shared_ptr<TableHandle> table = byId(threadBatch);
    threadBatch = 0;
    if (table) {
      std::lock_guard<std::mutex> guard(table->mutex());
      status = table->batchOwnedByCallingThread() ? table->commitBatch() : table->takeMissedCommit();
    }
  }
  if (status == STATUS_SUCCESS) status = threadUnanswered;
  threadUnanswered = STATUS_SUCCESS;
  return status;
}

void SqliteRecordManager::commitAll() {
  std::vector<std::shared_ptr<TableHandle>> tables;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [id, table] : open_) tables.push_back(table);
  }
  for (const std::shared_ptr<TableHandle>& table : tables) {
    std::lock_guard<std::mutex> guard(table->mutex());
    table->commitBatch();
    table->endSnapshot();
  }
}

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
  // The open is a read of the file: a batch of this thread on the same file commits first, as
  // before any operation on another handle of it, so the new handle sees this thread's writes.
  if (threadBatch != 0) {
    std::shared_ptr<TableHandle> batch = byId(threadBatch);
    if (batch && batch->resolvedPath() == table->resolvedPath()) {
      // The open itself succeeds; the failure waits for the thread's next commit.
      const int32_t committed = commitThreadBatch();
      if (committed != STATUS_SUCCESS) threadUnanswered = committed;
    }
  }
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

std::shared_ptr<TableHandle> SqliteRecordManager::find(const void* positionBlock, uint32_t* id) {
  if (positionBlock == nullptr) return nullptr;
  PositionBlock block;
  std::memcpy(&block, positionBlock, sizeof block);
  if (block.magic != kBlockMagic) return nullptr;
  *id = block.id;
  return byId(block.id);
}

// Closing commits the handle's open batch, releases its lock (its lock file description closes)
// and forgets the block. A failed commit is answered, the handle closed all the same.
int32_t SqliteRecordManager::close(void* positionBlock) {
  PositionBlock block;
  std::memcpy(&block, positionBlock, sizeof block);
  std::shared_ptr<TableHandle> closing;  // committed and destroyed outside the registry's mutex
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = open_.find(block.id);
    if (it == open_.end()) return STATUS_FILE_NOT_OPEN;
    closing = std::move(it->second);
    open_.erase(it);
  }
  std::memset(positionBlock, 0, POSITION_BLOCK_SIZE);
  std::lock_guard<std::mutex> guard(closing->mutex());
  const int32_t status = closing->commitBatch();
  closing->endSnapshot();
  // The record lock goes now, not with the last reference to the handle: the batch timer may be
  // holding one, and another task would find the record locked by a handle already closed.
  closing->unlock();
  return status;
}

int32_t SqliteRecordManager::recordOp(int32_t op, void* positionBlock, void* data, uint16_t* dataLength,
                                      void* key, int32_t keyNumber, KeyHandle keyHandle) {
  uint32_t id = 0;
  std::shared_ptr<TableHandle> table = find(positionBlock, &id);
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
  // This thread's batch on another handle commits before a write here, and before anything here
  // on the same file (which would not see it, or wait for it). A failed commit refuses the write:
  // what it would record must not outlast the writes before it.
  //
  // It commits too before an unlock or a close here, which release this handle's record lock:
  // another task that waited on that record (a head whose lock covered an item added meanwhile)
  // reads the other table next and must find the writes made under the lock. A failed commit has
  // undone them, so the lock goes all the same, and the unlock or close answers the failure: its
  // caller (queuectl adding an item under a head's lock) must not take the writes for done.
  int32_t committed = STATUS_SUCCESS;
  if (threadBatch != 0 && threadBatch != id) {
    std::shared_ptr<TableHandle> batch = byId(threadBatch);
    if (!batch) {
      threadBatch = 0;
    } else if (writes(baseOp) || releasesLock(baseOp) ||
               batch->resolvedPath() == table->resolvedPath()) {
      committed = commitThreadBatch();
      if (committed != STATUS_SUCCESS && writes(baseOp)) return committed;
      // A read of the same file goes on; the failure waits for the thread's next commit.
      if (committed != STATUS_SUCCESS && !releasesLock(baseOp)) {
        threadUnanswered = committed;
        committed = STATUS_SUCCESS;
      }
    }
  }
  if (baseOp == OP_CLOSE) {
    const int32_t closed = close(positionBlock);
    return committed != STATUS_SUCCESS ? committed : closed;
  }
  std::lock_guard<std::mutex> guard(table->mutex());
  const bool wasOpen = table->batchOpen();
  const bool wasHeld = table->snapshotHeld();
  int32_t status =
      tableOp(*table, baseOp, lock, static_cast<uint8_t*>(data), dataLength, key, keyNumber);
  if (committed != STATUS_SUCCESS) status = committed;
  if (table->batchOwnedByCallingThread()) {
    threadBatch = id;
    if (!wasOpen) startTimer(table->batchDeadline());
  }
  if (!wasHeld && table->snapshotHeld()) startTimer(table->snapshotDeadline());
  return status;
}

int32_t SqliteRecordManager::tableOp(TableHandle& table, int32_t baseOp, bool lock, uint8_t* bytes,
                                     uint16_t* dataLength, void* key, int32_t keyNumber) {
  switch (baseOp) {
    case OP_INSERT:
      return table.insert(bytes, dataLength, keyNumber);
    case OP_UPDATE:
      return table.update(bytes, dataLength);
    case OP_DELETE:
      return table.erase();
    case OP_GET_POSITION:
      return table.getPosition(bytes, dataLength);
    case OP_UNLOCK:
      table.unlock();
      return STATUS_SUCCESS;
    case OP_BEGIN_TRANSACTION:
      return table.beginTransaction();
    case OP_END_TRANSACTION:
      return table.endTransaction();
    case OP_ABORT_TRANSACTION:
      return table.abortTransaction();
    default:
      if (!isRead(baseOp)) return STATUS_INVALID_OPERATION;
      return table.read(baseOp, lock, bytes, dataLength, static_cast<uint8_t*>(key), keyNumber);
  }
}

}  // namespace

SqliteRecordManager& theManager() {
  // Never destroyed: tasks may still close their tables while the process's statics go away, and
  // the batch timer runs until the process ends.
  //
  // A process that forks while another of its threads (the batch timer, a task) holds the
  // registry's mutex would leave its child a mutex nobody unlocks, and the child's first open
  // would wait for ever: a fork waits for the mutex. (A handle that another thread is using at
  // that moment stays locked in the child; a child opens handles of its own.)
  static SqliteRecordManager* manager = [] {
    SqliteRecordManager* created = new SqliteRecordManager;
    pthread_atfork(SqliteRecordManager::lockBeforeFork, SqliteRecordManager::unlockAfterFork,
                   SqliteRecordManager::unlockAfterFork);
    return created;
  }();
  return *manager;
}

void SqliteRecordManager::lockBeforeFork() { theManager().mutex_.lock(); }
void SqliteRecordManager::unlockAfterFork() { theManager().mutex_.unlock(); }

RecordManager& sqliteRecordManager() { return theManager(); }

int32_t commitPendingWrites() { return theManager().commitThreadBatch(); }
void commitAllPendingWrites() { theManager().commitAll(); }

}  // namespace recman
