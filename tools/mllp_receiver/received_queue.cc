/*
 * Stages a message as a file and has a queuectl child process queue it. prepare must succeed
 * first, since it makes the staging folder that queue writes into. queue then works in strict
 * order: write and flush the file, run queuectl on it, wait for the exit status, remove the file.
 * Only exit status 0 counts as queued, and the call blocks until the child has ended.
 */
#include "received_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace mllp_receiver {
namespace {

namespace fs = std::filesystem;

// Gives 0 or the errno of the first failure. A partly written file is left for the caller to
// remove.
int writeFlushed(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int status = 0;
  for (size_t done = 0; done < data.size() && status == 0;) {
    ssize_t written = write(fd, data.data() + done, data.size() - done);
    // An interrupted write leaves done where it was and is tried again; a short write moves it on,
    // and the loop sends the rest.
    if (written < 0 && errno != EINTR) status = errno;
    if (written > 0) done += static_cast<size_t>(written);
  }
  if (status == 0 && fsync(fd) != 0) status = errno;
  // A failed close also counts, but doesn't replace an earlier error, which is nearer the cause.
  if (close(fd) != 0 && status == 0) status = errno;
  return status;
}

// Runs `argv`; its standard output goes to ours, its standard error into *errors. The exit
// status, or -1.
int run(const std::vector<std::string>& argv, std::string* errors) {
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
    // The copy made by dup2 lacks the close-on-exec flag, so standard error survives execv while
    // both original pipe ends close there.
    dup2(pipeFds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    const char* failed = "cannot run queuectl\n";
    (void)!write(STDERR_FILENO, failed, std::strlen(failed));
    // _exit leaves out the parent's exit handlers and buffered output, which the fork copied.
    _exit(127);
  }
  // The parent must give up its write end before reading, or read would never report the end of
  // the child's output.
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

// staging_ is built from dataDir_, so dataDir_ must stay declared before it: members are
// initialised in the order of their declaration.
ReceivedQueue::ReceivedQueue(std::string dataDir, int32_t site, std::string queuectl)
    : dataDir_(std::move(dataDir)),
      staging_(dataDir_ + "/inbound/.receiving-" + std::to_string(site)),
      queuectl_(std::move(queuectl)),
      site_(site) {}

bool ReceivedQueue::prepare(std::string* error) {
  std::error_code code;
  fs::create_directories(staging_, code);
  if (code) {
    *error = "cannot create " + staging_ + ": " + code.message();
    return false;
  }
  // Failures to remove a leftover are ignored; a file of the same name is truncated when it is
  // staged again.
  for (const fs::directory_entry& entry : fs::directory_iterator(staging_, code)) {
    fs::remove(entry.path(), code);
  }
  return true;
}

bool ReceivedQueue::queue(const std::string& message, const std::string& name, std::string* error) {
  const std::string staged = staging_ + "/" + name;
  int status = writeFlushed(staged, message);
  if (status != 0) {
    unlink(staged.c_str());
    *error = "cannot write " + staged + ": " + std::strerror(status);
    return false;
  }
  std::string errors;
  const int exitStatus = run({queuectl_, "receive", staged, "--site", std::to_string(site_),
                              "--data", dataDir_},
                             &errors);
  // queuectl receive has its own copy (or, refused, nothing): the staged file is not needed.
  unlink(staged.c_str());
  if (exitStatus != 0) {
    *error = errors.empty() ? "queuectl receive failed" : errors;
    return false;
  }
  return true;
}

}  // namespace mllp_receiver
