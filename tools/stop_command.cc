// queuectl stop [--wait]: ask the running taskhost to stop its tasks and exit; with --wait,
// return once its process has ended.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "command.h"
#include "host_control.h"

namespace queuectl {
namespace {

struct StopArguments {
  bool wait = false;
  double timeout = 60;
};

// True while the process runs; an ended one its parent has not yet collected counts as ended.
bool running(int pid) {
  // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH proves it
  // gone; with another error, such as EPERM for a process of another user, it still exists.
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses, so
  // the last ')' is the one to trust. In "812 (a) b) Z 1" the state letter stands two bytes after
  // it. A stat file that could not be read leaves no ')' and counts as running, so the next poll's
  // kill decides.
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

int runStop(const StopArguments& arguments) {
  const char* command = "stop";
  if (!arguments.wait) return sendControl(command, "stop", "stop requested");
  std::string directory;
  if (!controlDirectory(command, &directory)) return 1;
  std::string reply;
  if (askHost(command, directory, "summary", &reply) != 0) return 1;
  // With exceptions off, a reply that is not JSON becomes a discarded value, which is_object()
  // rejects below.
  nlohmann::json summary = nlohmann::json::parse(reply, nullptr, false);
  if (!summary.is_object() || !summary.contains("pid")) {
    return fail(command, "taskhost answered: " + reply);
  }
  // The process number is fetched before the stop request, because a host that has stopped can no
  // longer be asked for it.
  const int pid = summary["pid"].get<int>();
  if (askHost(command, directory, "stop", &reply) != 0) return 1;
  if (reply != "ok") return fail(command, "taskhost answered: " + reply);
  // The time limit and the reported duration both count from the accepted stop, on a clock that
  // changes of the system time do not move.
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(arguments.timeout);
  while (running(pid)) {
    // The deadline is tested only after the process was seen running, so --timeout 0 still
    // succeeds when it has already ended. Giving up does not withdraw the stop request.
    if (std::chrono::steady_clock::now() >= end) {
      return fail(command, "taskhost (process " + std::to_string(pid) + ") still runs after " +
                               std::to_string(static_cast<int>(arguments.timeout)) +
                               " s; its tasks may be finishing a pass");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "taskhost (process " << pid << ") stopped after " << took.count() / 1000.0 << " s\n";
  return 0;
}

std::function<int()> configure(CommandLine& line) {
  // The returned closure shares ownership of the arguments, so they outlive configure and runStop
  // reads the values they hold when it is called.
  auto arguments = std::make_shared<StopArguments>();
  line.flag("--wait", arguments->wait,
            "return when the taskhost process has exited (the global --wait goes before the "
            "command's name)");
  line.option("--timeout", arguments->timeout, "with --wait: give up after SECONDS (default 60)")
      .range(0.0, 86400.0);
  return [arguments] { return runStop(*arguments); };
}

const CommandRegistration registration{
    {"stop", "stop the running taskhost: its tasks end, then it exits (--wait: until it has)",
     configure}};

}  // namespace
}  // namespace queuectl
