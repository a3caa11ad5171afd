/*
 * Starts the built queuectl as a child process and gathers its exit status and both output streams
 * into an Outcome for the tests to judge. The fixture's q() goes through queuectl() to run(),
 * which forks, sets up the child's streams, environment, directory and user, and reads both pipes
 * to their end before it waits for the exit. Killing a command midway has its own fork, as no
 * output is kept there. The two expect helpers check the exit status and text that a usage error
 * or a refusal must give.
 */
#include "queuectl_run.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>

namespace queuectl_test {

const std::string kTextModule = std::string(BUILD_LIB_DIR) + "/libtext_translator.so";
const std::string kDeliveryModule = std::string(BUILD_LIB_DIR) + "/libfile_delivery.so";

Outcome queuectl(const std::vector<std::string>& arguments, const std::string& queueData) {
  RunOptions options;
  options.queueData = queueData;
  return run(arguments, options);
}

int otherUser() { return geteuid() == 0 ? 65534 : -1; }

Outcome run(const std::vector<std::string>& arguments, const RunOptions& options) {
  Outcome run;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    int none = open("/dev/null", O_RDONLY);
    dup2(none, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    if (options.queueData.empty()) unsetenv("QUEUE_DATA");
    else setenv("QUEUE_DATA", options.queueData.c_str(), 1);
    // Setup failures leave through _exit with 126, 125 or 127, so the test sees them as a status
    // and the child runs none of the test program's exit handlers.
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
    // Groups go first and the user last, because after setuid the process may no longer change its
    // groups.
    if (options.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 ||
                             setuid(options.uid) != 0)) {
      _exit(125);
    }
    std::vector<char*> argv;
    std::string program = options.program;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop its write ends, or the reads below would never reach end of file.
  close(out[1]);
  close(err[1]);
  // Both pipes are polled together: reading one to its end first could hang if the child filled
  // the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        // poll skips a negative descriptor, so the finished stream drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool queuectlKilledAfter(const std::vector<std::string>& arguments, long delayMicroseconds) {
  pid_t pid = fork();
  if (pid == 0) {
    int none = open("/dev/null", O_RDWR);
    dup2(none, 0);
    dup2(none, 1);
    dup2(none, 2);
    std::vector<char*> argv;
    std::string program = QUEUECTL_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (pid < 0) return false;
  usleep(static_cast<useconds_t>(delayMicroseconds));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status);
}

std::ostream& operator<<(std::ostream& out, const Outcome& run) {
  return out << "exit " << run.status << "\n--- stdout\n" << run.out << "--- stderr\n" << run.err;
}

void QueuectlTest::expectUsageError(const Outcome& run, const std::string& text) {
  EXPECT_EQ(run.status, 2) << run;
  EXPECT_EQ(run.out, "") << run;
  EXPECT_NE(run.err.find(text), std::string::npos) << "expected \"" << text << "\" in\n" << run;
}

void QueuectlTest::expectRefused(const Outcome& run, const std::string& text) {
  EXPECT_EQ(run.status, 1) << run;
  EXPECT_EQ(run.out, "") << run;
  // Needed before the next check: on empty text find gives npos and size() - 1 wraps to the same
  // value, so the two would agree.
  ASSERT_FALSE(run.err.empty()) << run;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "more than one line:\n" << run;
  EXPECT_NE(run.err.find(text), std::string::npos) << "expected \"" << text << "\" in\n" << run;
}

}  // namespace queuectl_test
