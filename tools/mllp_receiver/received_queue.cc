#include "received_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "log_text.h"

namespace mllp_receiver {
namespace {

constexpr const char* kStoreFailed = "the message could not be stored by the receiver";
constexpr const char* kQueueFailed = "the message could not be queued by the receiver";

bool isStagedName(const std::string& name) {
  return name.size() > 9 && name.rfind("mllp-", 0) == 0 &&
         name.compare(name.size() - 4, 4, ".hl7") == 0;
}

// A new file `name` in `folder`, never an existing one nor through a link, flushed to disk. 0 or
// an errno value.
int writeFlushed(int folder, const std::string& name, const std::string& data) {
  int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int status = 0;
  for (size_t done = 0; done < data.size() && status == 0;) {
    ssize_t written = write(fd, data.data() + done, data.size() - done);
    if (written < 0 && errno != EINTR) status = errno;
    if (written > 0) done += static_cast<size_t>(written);
  }
  if (status == 0 && fsync(fd) != 0) status = errno;
  if (close(fd) != 0 && status == 0) status = errno;
  return status;
}

// The folder `name` in `parent`, created when missing, opened without following a link. -1 with
// *error.
int openFolder(int parent, const std::string& name, const std::string& path, mode_t mode,
               std::string* error) {
  if (mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return -1;
  }
  const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat info;
    const bool link = fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(info.st_mode);
    *error = link ? path + " is a symbolic link, not a folder: refused (remove it)"
                  : "cannot open " + path + ": " + std::strerror(errno);
  }
  return fd;
}

// Runs `argv` with `keptFd` left open in it; its standard output goes to ours, its standard error
// into *errors. The exit status, or -1.
int run(const std::vector<std::string>& argv, int keptFd, std::string* errors) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    *errors = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  pid_t child = fork();
  if (child < 0) {
    *errors = std::string("fork: ") + std::strerror(errno);
    close(pipeFds[0]);
    close(pipeFds[1]);
    return -1;
  }
  if (child == 0) {
    dup2(pipeFds[1], STDERR_FILENO);
    fcntl(keptFd, F_SETFD, 0);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    const char* failed = "cannot run queuectl\n";
    (void)!write(STDERR_FILENO, failed, std::strlen(failed));
    _exit(127);
  }
  close(pipeFds[1]);
  char block[1024];
  for (;;) {
    ssize_t got = read(pipeFds[0], block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    errors->append(block, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  while (!errors->empty() && errors->back() == '\n') errors->pop_back();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string stagedNameFor(const std::string& controlId) {
  std::string name = "mllp-";
  for (char c : controlId) {
    if (name.size() >= 5 + 24) break;
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    name += safe ? c : '_';
  }
  return name + ".hl7";
}

// staging_ is built from dataDir_, so dataDir_ must stay declared before it: members are
// initialised in the order of their declaration.
ReceivedQueue::ReceivedQueue(std::string dataDir, int32_t site, std::string queuectl)
    : dataDir_(std::move(dataDir)),
      staging_(dataDir_ + "/inbound/.receiving-" + std::to_string(site)),
      queuectl_(std::move(queuectl)),
      site_(site) {}

ReceivedQueue::~ReceivedQueue() {
  if (stagingFd_ >= 0) close(stagingFd_);
}

bool ReceivedQueue::prepare(std::string* error) {
  // The data directory is the operator's word; the folders below it are the receiver's.
  const int data = open(dataDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (data < 0) {
    *error = "cannot open " + dataDir_ + ": " + std::strerror(errno);
    return false;
  }
  const int inbound = openFolder(data, "inbound", dataDir_ + "/inbound", 0777, error);
  close(data);
  if (inbound < 0) return false;
  stagingFd_ = openFolder(inbound, ".receiving-" + std::to_string(site_), staging_, 0700, error);
  close(inbound);
  if (stagingFd_ < 0) return false;

  DIR* listing = fdopendir(dup(stagingFd_));
  if (listing == nullptr) {
    *error = "cannot list " + staging_ + ": " + std::strerror(errno);
    return false;
  }
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (fstatat(stagingFd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && isStagedName(name)) {
      unlinkat(stagingFd_, name.c_str(), 0);
    } else {
      std::cout << "mllp-receiver: " << staging_ << "/" << printable(name)
                << ": left alone, not a message this receiver staged" << std::endl;
    }
  }
  closedir(listing);
  return true;
}

bool ReceivedQueue::queue(const std::string& message, const std::string& name,
                          QueueFailure* failure) {
  int status = writeFlushed(stagingFd_, name, message);
  if (status != 0) {
    // A name already taken is not ours to remove: a staged file is removed once it is queued.
    if (status != EEXIST) unlinkat(stagingFd_, name.c_str(), 0);
    failure->detail = "cannot write " + staging_ + "/" + name + ": " + std::strerror(status);
    failure->answer = kStoreFailed;
    return false;
  }
  // queuectl reads the staged file through the folder the receiver holds open, not by its name
  // from the data directory down, which whoever can write there could have pointed elsewhere.
  const std::string held = "/proc/self/fd/" + std::to_string(stagingFd_) + "/" + name;
  // queuectl sets a umask of its own: hand it the receiver's, so --umask reaches the copies too.
  const mode_t mask = umask(0);
  umask(mask);
  char maskText[8];
  std::snprintf(maskText, sizeof maskText, "%03o", static_cast<unsigned>(mask & 0777));
  std::string errors;
  const int exitStatus = run({queuectl_, "--umask", maskText, "receive", held, "--site",
                              std::to_string(site_), "--data", dataDir_},
                             stagingFd_, &errors);
  // queuectl receive has its own copy (or, refused, nothing): the staged file is not needed.
  unlinkat(stagingFd_, name.c_str(), 0);
  if (exitStatus != 0) {
    failure->detail = errors.empty() ? "queuectl receive failed" : errors;
    failure->answer = kQueueFailed;
    return false;
  }
  return true;
}

}  // namespace mllp_receiver
