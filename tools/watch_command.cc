// queuectl watch [--json]: the running taskhost's status records and topic messages as they come,
// until the host stops (or the watcher is interrupted).
#include <iostream>
#include <memory>

#include "command.h"
#include "host/control_client.h"
#include "host_control.h"

namespace queuectl {
namespace {

int runWatch(bool json) {
  std::string directory;
  if (!controlDirectory("watch", &directory)) return 1;
  std::string error;
  int32_t status = host::controlWatch(
      directory, json,
      [](const std::string& line) {
        std::cout << line << std::endl;
        return static_cast<bool>(std::cout);
      },
      &error);
  // A watch the host cut off must not look like a host that stopped.
  if (status == host::kWatchCutOff) return fail("watch", error);
  if (status != 0) return fail("watch", "no taskhost running: " + error);
  return 0;
}

std::function<int()> configureWatch(CLI::App& app) {
  auto json = std::make_shared<bool>(false);
  app.add_flag("--json", *json, "one JSON object per line");
  return [json] { return runWatch(*json); };
}

const CommandRegistration registration{
    {"watch", "follow the running taskhost's status records and topic messages", configureWatch}};

}  // namespace
}  // namespace queuectl
