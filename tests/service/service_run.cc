/*
 * Runs a taskhost as a child process and watches it from outside: its output through a log file,
 * its commands through control requests, its end through waitpid. The constructor returns once it
 * has forked, without waiting for the host to come up, so a test first waits for a line in the
 * log. waitForLog() and end() both poll through running(), which collects the child's status when
 * it ends; end() turns that status into text.
 */
#include "service_run.h"

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/control_client.h"
#include "queue_run.h"

namespace service_run {

HostProcess::HostProcess(const std::string& dataDir, const std::vector<std::string>& arguments,
                         const std::string& logPath,
                         const std::vector<std::pair<std::string, std::string>>& environment)
    : dataDir_(dataDir), logPath_(logPath) {
  std::vector<std::string> argv = {std::string(BUILD_BIN_DIR) + "/taskhost", "--data", dataDir};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  pid_ = fork();
  if (pid_ == 0) {
    // Appending keeps what an earlier host wrote to the same path.
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    execv(pointers[0], pointers.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output copied from
    // the test program, and end() reports "exit 127".
    _exit(127);
  }
}

HostProcess::~HostProcess() {
  if (pid_ <= 0 || ended_) return;
  request("stop");
  if (end() == "running") {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string HostProcess::log() const { return queue_run::readFile(logPath_); }

bool HostProcess::running() {
  // The status can be collected only once, so ended_ stops any later waitpid.
  if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
  return !ended_;
}

bool HostProcess::waitForLog(const std::string& text, size_t times) {
  // The count is taken again after the wait, so text printed just before the host ended is still
  // found.
  return queue_run::waitUntil(
      [&] { return count(log(), text) >= times || !running(); }, std::chrono::seconds(30)) &&
         count(log(), text) >= times;
}

std::string HostProcess::request(const std::string& line) {
  std::string reply, error;
  if (host::controlRequest(dataDir_, line, &reply, &error) != 0) return "unreachable: " + error;
  return reply;
}

void HostProcess::signal(int number) { kill(pid_, number); }

std::string HostProcess::end(std::chrono::milliseconds within) {
  if (!queue_run::waitUntil([&] { return !running(); }, within)) return "running";
  if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
  return "exit " + std::to_string(WEXITSTATUS(status_));
}

size_t count(const std::string& haystack, const std::string& text) {
  size_t found = 0;
  // The search resumes one character on, so overlapping matches count: "aa" is found twice in
  // "aaa".
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1))
    ++found;
  return found;
}

std::vector<std::pair<std::string, std::string>> fastClockEnvironment(const std::string& library,
                                                                      int factor, long long base) {
  const char* asan = getenv("ASAN_OPTIONS");
  // setenv replaces the whole variable, so options already in ASAN_OPTIONS are carried over in
  // front, with a colon between.
  return {{"LD_PRELOAD", library},
          {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0"},
          {"QUEUE_CLOCK_FACTOR", std::to_string(factor)},
          {"QUEUE_CLOCK_BASE", std::to_string(base)}};
}

}  // namespace service_run
