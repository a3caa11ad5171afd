#include "host/data_directory_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace host {
namespace {

struct flock wholeFile(short type) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // to the end, however long the file grows
  return range;
}

// The holder's process id as it wrote it; empty while the holder has locked but not yet written.
std::string holderText(int fd) {
  char text[32] = {};
  ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return "";
  std::string holder(text, static_cast<size_t>(got));
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
  return holder;
}

}  // namespace

std::string dataDirectoryTooLong(const std::string& dataDirectory) {
  if (dataDirectory.size() <= kLongestDataDirectory) return "";
  return "the data directory " + dataDirectory + " is " + std::to_string(dataDirectory.size()) +
         " characters long; the queue task's table paths allow at most " +
         std::to_string(kLongestDataDirectory) + " (with the trailing '/')";
}

DataDirectoryLock::~DataDirectoryLock() {
  if (fd_ < 0) return;
  // Still holding the lock: no later holder's id can be wiped.
  int ignored = ftruncate(fd_, 0);
  (void)ignored;
  ::close(fd_);
}

int32_t DataDirectoryLock::acquire(const std::string& dataDirectory, std::string* error) {
  if (fd_ >= 0) return 0;
  // Refused before the host takes the directory, its socket or its tasks: the queue task could
  // open no table there.
  *error = dataDirectoryTooLong(dataDirectory);
  if (!error->empty()) return 1;
  const std::string path = dataDirectory + kFileName;
  // The owner's only: a user who could open it could hold a read lock and keep every host out.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot open the lock file " + path + ": " + std::strerror(errno);
    return 1;
  }
  struct flock range = wholeFile(F_WRLCK);
  if (fcntl(fd, F_OFD_SETLK, &range) != 0) {
    const int lockError = errno;
    if (lockError != EAGAIN && lockError != EACCES) {
      *error = "cannot lock " + path + ": " + std::strerror(lockError);
      ::close(fd);
      return 1;
    }
    // The holder writes its id right after it took the lock: give it a moment to.
    std::string holder = holderText(fd);
    for (int i = 0; i < 50 && holder.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      holder = holderText(fd);
    }
    ::close(fd);
    *error = "the data directory " + dataDirectory + " is in use by another task host (process " +
             (holder.empty() ? std::string("unknown") : holder) + ", holding " + path + ")";
    return 1;
  }
  const std::string id = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
    *error = "cannot write the process id into " + path + ": " + std::strerror(errno);
    ::close(fd);
    return 1;
  }
  fd_ = fd;
  return 0;
}

}  // namespace host
