#include "recman/log_write_buffer.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>

namespace recman {
namespace {

// Three frames of a report are 12,360 bytes; a batch of many writes goes out every 15 frames or so.
constexpr int kBufferBytes = 64 * 1024;
// A log grows by this much at a time, in written zeros: a sync of a file that grew by one commit
// also writes the file's new size and blocks, which costs about as much again as the commit's own
// pages, and reserving the blocks without writing them (fallocate) saves nothing, since their first
// write changes them all the same. So about five commits share one growth.
constexpr int kGrowthBytes = 64 * 1024;
const unsigned char kZeros[kGrowthBytes] = {};
// The log's write lock, the first of the locks in the database file's shared memory.
constexpr int kLogWriteLock = 0;

// What the layer keeps of an open file, behind the system layer's own file structure in the
// memory SQLite gives each open file. A database file and its log know each other while both are
// open; a log without a database file of the layer's writes as the system layer does.
struct Layer {
  const sqlite3_io_methods* system;  // the system layer's methods for this file
  sqlite3_file* partner;             // a database file's open log, a log's database file
  unsigned char* bytes;              // a log's buffer
  sqlite3_int64 start;               // the file offset of bytes[0]
  int length;
  int failed;  // a failed write of the buffer, until a sync has answered it
  sqlite3_int64 size;  // the log's size as this connection last saw or made it
  const volatile unsigned char* index;  // a database file's first region of shared memory
  WriteLockMarks marks;                 // a database file's log write lock
};

sqlite3_vfs* systemVfs = nullptr;
sqlite3_vfs layer;
int layerOffset = 0;

Layer& layerOf(sqlite3_file* file) {
  return *reinterpret_cast<Layer*>(reinterpret_cast<char*>(file) + layerOffset);
}

const sqlite3_io_methods* systemOf(sqlite3_file* file) { return layerOf(file).system; }

// Writes bytes to a log; one that goes past the log's end makes it grow by a whole step. Only the
// writer of the log writes, and SQLite's frames beyond what it writes are left from earlier
// transactions and read by none: the zeros cover nothing anyone needs, and an error writing them
// is no error of the write (the file then grows with the next one).
int writeLog(sqlite3_file* log, const void* data, int amount, sqlite3_int64 offset) {
  Layer& own = layerOf(log);
  const sqlite3_int64 end = offset + amount;
  // Another connection may have made it longer since this one looked.
  bool grows = end > own.size;
  if (grows && own.system->xFileSize(log, &own.size) == SQLITE_OK) grows = end > own.size;
  const int rc = own.system->xWrite(log, data, amount, offset);
  if (rc != SQLITE_OK || !grows) return rc;
  const sqlite3_int64 grown = (end / kGrowthBytes + 1) * kGrowthBytes;
  if (own.system->xWrite(log, kZeros, static_cast<int>(grown - end), end) == SQLITE_OK)
    own.size = grown;
  else
    own.size = end;
  return SQLITE_OK;
}

// Writes what waits in a log's buffer. The buffer is empty afterwards, also when the write failed:
// SQLite then fails the commit, and writes those frames again from its own pages.
int flush(sqlite3_file* log) {
  Layer& buffer = layerOf(log);
  if (buffer.length == 0) return SQLITE_OK;
  const int length = buffer.length;
  buffer.length = 0;
  const int rc = writeLog(log, buffer.bytes, length, buffer.start);
  if (rc != SQLITE_OK) buffer.failed = rc;
  return rc;
}

// ---- The log ----------------------------------------------------------------------------------

int logClose(sqlite3_file* log) {
  Layer& buffer = layerOf(log);
  flush(log);
  if (buffer.partner != nullptr) layerOf(buffer.partner).partner = nullptr;
  sqlite3_free(buffer.bytes);
  buffer.bytes = nullptr;
  return buffer.system->xClose(log);
}

int logRead(sqlite3_file* log, void* data, int amount, sqlite3_int64 offset) {
  const int rc = flush(log);
  return rc != SQLITE_OK ? rc : systemOf(log)->xRead(log, data, amount, offset);
}

// An append to what waits joins it; any other write first sends what waits, so the file sees
// the writes in SQLite's order.
int logWrite(sqlite3_file* log, const void* data, int amount, sqlite3_int64 offset) {
  Layer& buffer = layerOf(log);
  if (buffer.length > 0 && offset == buffer.start + buffer.length &&
      amount <= kBufferBytes - buffer.length) {
    std::memcpy(buffer.bytes + buffer.length, data, static_cast<size_t>(amount));
    buffer.length += amount;
    return SQLITE_OK;
  }
  const int rc = flush(log);
  if (rc != SQLITE_OK) return rc;
  if (amount > kBufferBytes) return writeLog(log, data, amount, offset);
  std::memcpy(buffer.bytes, data, static_cast<size_t>(amount));
  buffer.start = offset;
  buffer.length = amount;
  return SQLITE_OK;
}

int logTruncate(sqlite3_file* log, sqlite3_int64 size) {
  const int rc = flush(log);
  if (rc != SQLITE_OK) return rc;
  layerOf(log).size = size;
  return systemOf(log)->xTruncate(log, size);
}

int logSync(sqlite3_file* log, int flags) {
  Layer& buffer = layerOf(log);
  flush(log);
  if (buffer.failed != SQLITE_OK) {
    const int rc = buffer.failed;
    buffer.failed = SQLITE_OK;
    return rc;
  }
  return buffer.system->xSync(log, flags);
}

int logFileSize(sqlite3_file* log, sqlite3_int64* size) {
  const int rc = flush(log);
  return rc != SQLITE_OK ? rc : systemOf(log)->xFileSize(log, size);
}

// A file control may look at the file (its size, its descriptor): what waits goes first. A failure
// stays for the next sync to answer.
int logFileControl(sqlite3_file* log, int op, void* argument) {
  flush(log);
  return systemOf(log)->xFileControl(log, op, argument);
}

int logFetch(sqlite3_file* log, sqlite3_int64 offset, int amount, void** pointer) {
  const int rc = flush(log);
  return rc != SQLITE_OK ? rc : systemOf(log)->xFetch(log, offset, amount, pointer);
}

// ---- Both: passed on unchanged ----------------------------------------------------------------

int passLock(sqlite3_file* file, int level) { return systemOf(file)->xLock(file, level); }
int passUnlock(sqlite3_file* file, int level) { return systemOf(file)->xUnlock(file, level); }
int passCheckReservedLock(sqlite3_file* file, int* out) {
  return systemOf(file)->xCheckReservedLock(file, out);
}
int passSectorSize(sqlite3_file* file) { return systemOf(file)->xSectorSize(file); }
int passDeviceCharacteristics(sqlite3_file* file) {
  return systemOf(file)->xDeviceCharacteristics(file);
}
int passShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
  return systemOf(file)->xShmMap(file, region, size, extend, memory);
}
int passShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return systemOf(file)->xShmLock(file, offset, n, flags);
}
void passShmBarrier(sqlite3_file* file) { systemOf(file)->xShmBarrier(file); }
int passShmUnmap(sqlite3_file* file, int deleteFlag) {
  return systemOf(file)->xShmUnmap(file, deleteFlag);
}
int passUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  return systemOf(file)->xUnfetch(file, offset, pointer);
}
int passRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  return systemOf(file)->xRead(file, data, amount, offset);
}
int passWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  return systemOf(file)->xWrite(file, data, amount, offset);
}
int passTruncate(sqlite3_file* file, sqlite3_int64 size) {
  return systemOf(file)->xTruncate(file, size);
}
int passSync(sqlite3_file* file, int flags) { return systemOf(file)->xSync(file, flags); }
int passFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return systemOf(file)->xFileSize(file, size);
}
int passFileControl(sqlite3_file* file, int op, void* argument) {
  return systemOf(file)->xFileControl(file, op, argument);
}
int passFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
  return systemOf(file)->xFetch(file, offset, amount, pointer);
}

// ---- The database file ------------------------------------------------------------------------

// The first region holds the header that every commit rewrites (commit_watch.h). Only a region
// mapped from the shared file counts: a connection that could not map one reads the log without it.
int databaseShmMap(sqlite3_file* database, int region, int size, int extend, void volatile** memory) {
  Layer& own = layerOf(database);
  const int rc = own.system->xShmMap(database, region, size, extend, memory);
  if (region == 0) {
    own.index = rc == SQLITE_OK && *memory != nullptr
                    ? static_cast<const volatile unsigned char*>(*memory)
                    : nullptr;
  }
  return rc;
}

int databaseShmUnmap(sqlite3_file* database, int deleteFlag) {
  Layer& own = layerOf(database);
  own.index = nullptr;
  return own.system->xShmUnmap(database, deleteFlag);
}

int databaseClose(sqlite3_file* database) {
  Layer& own = layerOf(database);
  if (own.partner != nullptr) layerOf(own.partner).partner = nullptr;
  return own.system->xClose(database);
}

// The end of a write transaction releases the log's write lock: what its log still holds (frames
// of a transaction that did not commit) is written first, while no other writer can begin. Nothing
// that comes later depends on those frames, nor on a failure to write them.
//
// The header of the log index is noted at both ends of the lock, while no other connection can
// commit: what the file held when this connection began to write, and what it held when it ended.
int databaseShmLock(sqlite3_file* database, int offset, int n, int flags) {
  Layer& own = layerOf(database);
  const bool writeLock = offset <= kLogWriteLock && kLogWriteLock < offset + n;
  WriteLockMarks& marks = own.marks;
  if ((flags & SQLITE_SHM_UNLOCK) != 0 && writeLock) {
    if (own.partner != nullptr) {
      flush(own.partner);
      layerOf(own.partner).failed = SQLITE_OK;
    }
    if (marks.held) {
      marks.atUnlockKnown = own.index != nullptr && readLogIndexHeader(own.index, marks.atUnlock);
      marks.held = false;
    }
  }
  const int rc = own.system->xShmLock(database, offset, n, flags);
  if (rc == SQLITE_OK && writeLock && (flags & SQLITE_SHM_LOCK) != 0 &&
      (flags & SQLITE_SHM_EXCLUSIVE) != 0) {
    ++marks.taken;
    marks.held = true;
    marks.atLockKnown = own.index != nullptr && readLogIndexHeader(own.index, marks.atLock);
  }
  return rc;
}

// SQLite shows a commit to other connections right after a barrier of the shared memory. A commit
// synced its frames and left nothing waiting; one that does not sync (a connection without
// synchronous=FULL, which the record manager never opens for writing) has them written here.
void databaseShmBarrier(sqlite3_file* database) {
  Layer& own = layerOf(database);
  if (own.partner != nullptr) flush(own.partner);
  own.system->xShmBarrier(database);
}

const sqlite3_io_methods kLogMethods = {
    3,           logClose,         logRead,       logWrite,       logTruncate,
    logSync,     logFileSize,      passLock,      passUnlock,     passCheckReservedLock,
    logFileControl, passSectorSize, passDeviceCharacteristics, passShmMap, passShmLock,
    passShmBarrier, passShmUnmap,  logFetch,      passUnfetch,
};

const sqlite3_io_methods kDatabaseMethods = {
    3,            databaseClose,    passRead,      passWrite,      passTruncate,
    passSync,     passFileSize,     passLock,      passUnlock,     passCheckReservedLock,
    passFileControl, passSectorSize, passDeviceCharacteristics, databaseShmMap, databaseShmLock,
    databaseShmBarrier, databaseShmUnmap, passFetch, passUnfetch,
};

// The system layer opens the file in the front of SQLite's memory for it. A database file gets the
// layer's methods, which pass every call on and watch for the end of a write transaction; its log,
// when opened for writing, gets the buffer; every other file keeps the system's methods.
int layerOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  const int rc = systemVfs->xOpen(systemVfs, name, file, flags, outFlags);
  // The version-3 methods must exist in the system's table before the layer's pass calls on.
  if (rc != SQLITE_OK || file->pMethods == nullptr || file->pMethods->iVersion < 3) return rc;
  Layer& own = layerOf(file);
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    own = Layer{file->pMethods, nullptr, nullptr, 0, 0, SQLITE_OK, 0, nullptr, {}};
    file->pMethods = &kDatabaseMethods;
    return rc;
  }
  if ((flags & SQLITE_OPEN_WAL) == 0 || (flags & SQLITE_OPEN_READONLY) != 0 || name == nullptr)
    return rc;
  sqlite3_file* database = sqlite3_database_file_object(name);
  if (database == nullptr || database->pMethods != &kDatabaseMethods) return rc;
  void* bytes = sqlite3_malloc(kBufferBytes);
  if (bytes == nullptr) return rc;  // the log then writes as the system layer does
  own = Layer{file->pMethods, database, static_cast<unsigned char*>(bytes), 0, 0, SQLITE_OK, 0,
               nullptr, {}};
  if (own.system->xFileSize(file, &own.size) != SQLITE_OK) own.size = 0;
  file->pMethods = &kLogMethods;
  layerOf(database).partner = file;
  return rc;
}

const char* registerLayer() {
  systemVfs = sqlite3_vfs_find(nullptr);
  if (systemVfs == nullptr) return nullptr;
  layerOffset = (systemVfs->szOsFile + 7) & ~7;
  layer = *systemVfs;  // every other method, and its own data, stay the system's
  layer.pNext = nullptr;
  layer.zName = "recman-log-buffer";
  layer.szOsFile = layerOffset + static_cast<int>(sizeof(Layer));
  layer.xOpen = layerOpen;
  return sqlite3_vfs_register(&layer, 0) == SQLITE_OK ? layer.zName : nullptr;
}

}  // namespace

const volatile unsigned char* sharedLogIndex(sqlite3_file* database) {
  if (database == nullptr || database->pMethods != &kDatabaseMethods) return nullptr;
  return layerOf(database).index;
}

const WriteLockMarks* writeLockMarks(sqlite3_file* database) {
  if (database == nullptr || database->pMethods != &kDatabaseMethods) return nullptr;
  return &layerOf(database).marks;
}

// Both copies, the second after a barrier: SQLite writes the second first, so they differ while a
// commit is writing them. isInit (byte 12) is set once the header was built from the log.
// The region is mapped at a page boundary, so the copies are read eight bytes at a time.
bool readLogIndexHeader(const volatile unsigned char* index, unsigned char* header) {
  static_assert(kLogIndexHeaderBytes % sizeof(uint64_t) == 0);
  constexpr size_t kWords = kLogIndexHeaderBytes / sizeof(uint64_t);
  const volatile uint64_t* words = reinterpret_cast<const volatile uint64_t*>(index);
  uint64_t first[kWords], second[kWords];
  for (size_t i = 0; i < kWords; ++i) first[i] = words[i];
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  for (size_t i = 0; i < kWords; ++i) second[i] = words[kWords + i];
  std::memcpy(header, first, kLogIndexHeaderBytes);
  return std::memcmp(first, second, kLogIndexHeaderBytes) == 0 && header[12] != 0;
}

const char* logBufferingVfs() {
  static const char* name = registerLayer();
  return name;
}

}  // namespace recman
