#include "recman/log_write_buffer.h"

#include <sqlite3.h>

#include <cstring>

namespace recman {
namespace {

// Three frames of a report are 12,360 bytes; a batch of many writes flushes every 15 frames or so.
constexpr int kBufferBytes = 64 * 1024;

// Lies behind the system layer's own file structure, in the memory SQLite gives each open file.
struct LogBuffer {
  const sqlite3_io_methods* system;  // the system layer's methods for this file
  unsigned char* bytes;
  sqlite3_int64 start;  // the file offset of bytes[0]
  int length;
  int failed;  // a failed write of the buffer, until a sync has answered it
};

sqlite3_vfs* systemVfs = nullptr;
sqlite3_vfs layer;
int bufferOffset = 0;

LogBuffer& bufferOf(sqlite3_file* file) {
  return *reinterpret_cast<LogBuffer*>(reinterpret_cast<char*>(file) + bufferOffset);
}

// Writes what waits in the buffer. The buffer is empty afterwards, also when the write failed:
// SQLite then fails the commit, and writes those frames again from its own pages.
int flush(sqlite3_file* file) {
  LogBuffer& buffer = bufferOf(file);
  if (buffer.length == 0) return SQLITE_OK;
  const int length = buffer.length;
  buffer.length = 0;
  const int rc = buffer.system->xWrite(file, buffer.bytes, length, buffer.start);
  if (rc != SQLITE_OK) buffer.failed = rc;
  return rc;
}

int logClose(sqlite3_file* file) {
  LogBuffer& buffer = bufferOf(file);
  // What still waits belongs to no commit (each commit synced); it goes all the same, so that the
  // file is as SQLite wrote it.
  flush(file);
  sqlite3_free(buffer.bytes);
  buffer.bytes = nullptr;
  return buffer.system->xClose(file);
}

int logRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  const int rc = flush(file);
  return rc != SQLITE_OK ? rc : bufferOf(file).system->xRead(file, data, amount, offset);
}

// An append to what waits joins it; any other write first sends what waits, so the file sees
// the writes in SQLite's order.
int logWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  LogBuffer& buffer = bufferOf(file);
  if (buffer.length > 0 && offset == buffer.start + buffer.length &&
      amount <= kBufferBytes - buffer.length) {
    std::memcpy(buffer.bytes + buffer.length, data, static_cast<size_t>(amount));
    buffer.length += amount;
    return SQLITE_OK;
  }
  const int rc = flush(file);
  if (rc != SQLITE_OK) return rc;
  if (amount > kBufferBytes) return buffer.system->xWrite(file, data, amount, offset);
  std::memcpy(buffer.bytes, data, static_cast<size_t>(amount));
  buffer.start = offset;
  buffer.length = amount;
  return SQLITE_OK;
}

int logTruncate(sqlite3_file* file, sqlite3_int64 size) {
  const int rc = flush(file);
  return rc != SQLITE_OK ? rc : bufferOf(file).system->xTruncate(file, size);
}

int logSync(sqlite3_file* file, int flags) {
  LogBuffer& buffer = bufferOf(file);
  flush(file);
  if (buffer.failed != SQLITE_OK) {
    const int rc = buffer.failed;
    buffer.failed = SQLITE_OK;
    return rc;
  }
  return buffer.system->xSync(file, flags);
}

int logFileSize(sqlite3_file* file, sqlite3_int64* size) {
  const int rc = flush(file);
  return rc != SQLITE_OK ? rc : bufferOf(file).system->xFileSize(file, size);
}

int logLock(sqlite3_file* file, int level) { return bufferOf(file).system->xLock(file, level); }
int logUnlock(sqlite3_file* file, int level) { return bufferOf(file).system->xUnlock(file, level); }
int logCheckReservedLock(sqlite3_file* file, int* out) {
  return bufferOf(file).system->xCheckReservedLock(file, out);
}

// A file control may look at the file (its size, its handle): what waits goes first. A failure
// stays for the next sync to answer.
int logFileControl(sqlite3_file* file, int op, void* argument) {
  flush(file);
  return bufferOf(file).system->xFileControl(file, op, argument);
}

int logSectorSize(sqlite3_file* file) { return bufferOf(file).system->xSectorSize(file); }
int logDeviceCharacteristics(sqlite3_file* file) {
  return bufferOf(file).system->xDeviceCharacteristics(file);
}

// A log has no shared memory and is never mapped; the methods are there for a system layer that
// gives its files these versions, and pass the call on.
int logShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
  return bufferOf(file).system->xShmMap(file, region, size, extend, memory);
}
int logShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return bufferOf(file).system->xShmLock(file, offset, n, flags);
}
void logShmBarrier(sqlite3_file* file) { bufferOf(file).system->xShmBarrier(file); }
int logShmUnmap(sqlite3_file* file, int deleteFlag) {
  return bufferOf(file).system->xShmUnmap(file, deleteFlag);
}
int logFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
  const int rc = flush(file);
  return rc != SQLITE_OK ? rc : bufferOf(file).system->xFetch(file, offset, amount, pointer);
}
int logUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  return bufferOf(file).system->xUnfetch(file, offset, pointer);
}

const sqlite3_io_methods kLogMethods = {
    3,           logClose,      logRead,          logWrite,        logTruncate,
    logSync,     logFileSize,   logLock,          logUnlock,       logCheckReservedLock,
    logFileControl, logSectorSize, logDeviceCharacteristics, logShmMap, logShmLock,
    logShmBarrier, logShmUnmap, logFetch,         logUnfetch,
};

// The system layer opens the file in the front of SQLite's memory for it; a log opened for
// writing gets the buffer, every other file keeps the system's methods as they are.
int layerOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  const int rc = systemVfs->xOpen(systemVfs, name, file, flags, outFlags);
  if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
  if ((flags & SQLITE_OPEN_WAL) == 0 || (flags & SQLITE_OPEN_READONLY) != 0) return rc;
  // The version-3 methods must exist in the system's table before ours passes calls on to them.
  if (file->pMethods->iVersion < 3) return rc;
  void* bytes = sqlite3_malloc(kBufferBytes);
  if (bytes == nullptr) return rc;  // the log then writes as the system layer does
  LogBuffer& buffer = bufferOf(file);
  buffer = LogBuffer{file->pMethods, static_cast<unsigned char*>(bytes), 0, 0, SQLITE_OK};
  file->pMethods = &kLogMethods;
  return rc;
}

const char* registerLayer() {
  systemVfs = sqlite3_vfs_find(nullptr);
  if (systemVfs == nullptr) return nullptr;
  bufferOffset = (systemVfs->szOsFile + 7) & ~7;
  layer = *systemVfs;  // every other method, and its own data, stay the system's
  layer.pNext = nullptr;
  layer.zName = "recman-log-buffer";
  layer.szOsFile = bufferOffset + static_cast<int>(sizeof(LogBuffer));
  layer.xOpen = layerOpen;
  return sqlite3_vfs_register(&layer, 0) == SQLITE_OK ? layer.zName : nullptr;
}

}  // namespace

const char* logBufferingVfs() {
  static const char* name = registerLayer();
  return name;
}

}  // namespace recman
