// queuectl watch [--json]: the running taskhost's status records and topic messages as they come,
// until the host stops (or the watcher is interrupted).
#include <iostream>
#include <memory>

#include "command.h"
#include "host/control_client.h"
#include "host_control.h"

namespace queuectl {
namespace {

// One connection: `watch`, or with `recent` first the status records the host remembers.
int32_t follow(const std::string& directory, bool json, bool recent, std::string* error) {
  if (!recent) {
    return host::controlWatch(
        directory, json,
        [](const std::string& line) {
          std::cout << line << std::endl;
          return static_cast<bool>(std::cout);
        },
        error);
  }
  host::ControlConnection connection;
  std::string reply;
  if (connection.connect(directory, error) != 0 ||
      connection.sendLine(json ? "watch --recent --json" : "watch --recent", error) != 0 ||
      connection.readLine(&reply, 5000, error) != 0) {
    return 1;
  }
  if (reply != "ok") {
    *error = "taskhost answered: " + reply;
    return 1;
  }
  std::string line, ignored;
  while (connection.readLine(&line, -1, &ignored) == 0) {
    if (line.rfind("error: ", 0) == 0) {  // the host's last line to a watcher it cuts off
      *error = "the task host ended the watch: " + line.substr(7);
      return host::kWatchCutOff;
    }
    std::cout << line << std::endl;
    if (!std::cout) break;
  }
  return 0;
}

int runWatch(bool json, bool recent) {
  std::string directory;
  if (!controlDirectory("watch", &directory)) return 1;
  std::string error;
  int32_t status = follow(directory, json, recent, &error);
  // A watch the host cut off must not look like a host that stopped.
  if (status == host::kWatchCutOff) return fail("watch", error);
  if (status != 0) {
    return fail("watch", error.rfind("taskhost answered", 0) == 0 ? error
                                                                  : unreachableText(directory, error));
  }
  return 0;
}

std::function<int()> configureWatch(CommandLine& line) {
  auto json = std::make_shared<bool>(false);
  auto recent = std::make_shared<bool>(false);
  line.flag("--json", *json, "one JSON object per line");
  line.flag("--recent", *recent,
            "first the status records the host remembers (the last 32), then the live ones");
  return [json, recent] { return runWatch(*json, *recent); };
}

const CommandRegistration registration{
    {"watch", "follow the running taskhost's status records and topic messages", configureWatch}};

}  // namespace
}  // namespace queuectl
