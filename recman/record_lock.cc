#include "recman/record_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vantor.h"

namespace recman {
namespace {

struct flock recordRange(short type, uint32_t position, uint32_t count = 1) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(position);
  range.l_len = static_cast<off_t>(count);
  range.l_pid = 0;  // required for OFD locks
  return range;
}

}  // namespace

// Beside the table's resolved name, so that every path to the file (a symbolic link to it or to
// its folder, "..", a relative name) finds the same lock file and the same locks.
std::string lockFilePath(const std::string& tablePath) {
  char* resolved = ::realpath(tablePath.c_str(), nullptr);
  const std::string name = resolved != nullptr ? resolved : tablePath;
  std::free(resolved);
  return name + ".lock";
}

RecordLockFile::~RecordLockFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The owner's only: whoever can open the file can hold a lock on it and so block the table's
// writers, and no one else could use it here (it is opened for writing).
int32_t RecordLockFile::open(const std::string& tablePath) {
  // A link planted as the lock file is refused, not followed: a run as root would create or
  // lock its target.
  fd_ = ::open(lockFilePath(tablePath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  return fd_ >= 0 ? STATUS_SUCCESS : STATUS_IO_ERROR;
}

RecordLockFile::Result RecordLockFile::tryLock(uint32_t position) {
  struct flock range = recordRange(F_WRLCK, position);
  if (::fcntl(fd_, F_OFD_SETLK, &range) == 0) return Result::Taken;
  return errno == EAGAIN || errno == EACCES ? Result::HeldElsewhere : Result::Failed;
}

void RecordLockFile::unlock(uint32_t position) { unlockRun(position, position); }

void RecordLockFile::unlockRun(uint32_t first, uint32_t last) {
  if (last < first) return;
  struct flock range = recordRange(F_UNLCK, first, last - first + 1);
  ::fcntl(fd_, F_OFD_SETLK, &range);
}

}  // namespace recman
