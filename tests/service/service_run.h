// Test support for the service's behaviour: a taskhost process with any arguments, its output in a
// file, its exit status or signal, and waiting for what it prints.
#ifndef TESTS_SERVICE_SERVICE_RUN_H
#define TESTS_SERVICE_SERVICE_RUN_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace service_run {

// build/bin/taskhost --data DIR ARGUMENTS..., standard output and error both in `logPath`.
class HostProcess {
 public:
  // `environment`: variables set for the host besides the test's own.
  HostProcess(const std::string& dataDir, const std::vector<std::string>& arguments,
              const std::string& logPath,
              const std::vector<std::pair<std::string, std::string>>& environment = {});
  ~HostProcess();  // a host still running is stopped (`stop`, then SIGKILL)
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  std::string log() const;
  // Waits until the log has `text` at least `times` times; false when the host ended first or
  // after 30 s.
  bool waitForLog(const std::string& text, size_t times = 1);
  std::string request(const std::string& line);  // one control reply, or "unreachable: ..."
  void signal(int number);
  // Waits for the end: "exit N" or "signal N"; "running" when it did not end `within`.
  std::string end(std::chrono::milliseconds within = std::chrono::seconds(30));
  bool running();
  pid_t pid() const { return pid_; }

 private:
  std::string dataDir_, logPath_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// Occurrences of `text` in `haystack`.
size_t count(const std::string& haystack, const std::string& text);

// The environment that runs a taskhost on the crash trials' fast clock (`library`, the built
// fast_clock): host time starts at `base` and runs `factor` times the wall clock. A sanitized
// taskhost is told to accept the library loaded before its runtime.
std::vector<std::pair<std::string, std::string>> fastClockEnvironment(const std::string& library,
                                                                      int factor, long long base);

}  // namespace service_run

#endif
