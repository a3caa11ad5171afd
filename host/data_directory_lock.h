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

#include <cstdint>
#include <string>

namespace host {

class DataDirectoryLock {
 public:
  DataDirectoryLock() = default;
  ~DataDirectoryLock();  // releases the lock
  DataDirectoryLock(const DataDirectoryLock&) = delete;
  DataDirectoryLock& operator=(const DataDirectoryLock&) = delete;

  // `dataDirectory` ends in '/'. 0 when held; 1 with *error naming the process that holds it
  // ("... is in use by another task host (process 1234)") or why the file cannot be locked.
  int32_t acquire(const std::string& dataDirectory, std::string* error);

  static constexpr const char* kFileName = "taskhost.lock";

 private:
  int fd_ = -1;
};

}  // namespace host

#endif
