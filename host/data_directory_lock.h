// One host per data directory: an exclusive lock on <data dir>taskhost.lock for the host's whole
// life.
//
// Two hosts on one directory would work the same sites and hand items to translators twice, and
// `stop` would reach only one of them. The control socket cannot guard this (a removed socket
// file lets a second host bind a new one), so the host holds an OFD write lock on the whole lock
// file, which the kernel drops when the host ends however it ends. The holder writes its process
// id into the file so that a refused host can name it.
#ifndef HOST_DATA_DIRECTORY_LOCK_H
#define HOST_DATA_DIRECTORY_LOCK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

// The queue task builds each table's path, the data directory as served followed by the file
// name, in a 260-byte buffer: the directory leaves room for DEFAULTS.DBF, the longest name, and
// the terminator when it has at most this many characters, its trailing '/' counted.
constexpr size_t kLongestDataDirectory = 260 - sizeof "DEFAULTS.DBF";

// Empty when `dataDirectory` (ending in '/') is short enough for the queue task's table paths,
// else the reason, naming the directory, its length and the limit.
std::string dataDirectoryTooLong(const std::string& dataDirectory);

class DataDirectoryLock {
 public:
  DataDirectoryLock() = default;
  ~DataDirectoryLock();  // releases the lock
  DataDirectoryLock(const DataDirectoryLock&) = delete;
  DataDirectoryLock& operator=(const DataDirectoryLock&) = delete;

  // `dataDirectory` ends in '/'. 0 when held; 1 with *error naming the process that holds it
  // ("... is in use by another task host (process 1234)"), why the file cannot be locked, or that
  // the directory is too long for the queue task (dataDirectoryTooLong), which is then not locked.
  int32_t acquire(const std::string& dataDirectory, std::string* error);

  static constexpr const char* kFileName = "taskhost.lock";

 private:
  int fd_ = -1;
};

}  // namespace host

#endif
