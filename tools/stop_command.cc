// queuectl stop: stop the running taskhost: its tasks end, then it exits.
#include "command.h"
#include "host_control.h"

namespace queuectl {
namespace {

std::function<int()> configure(CLI::App&) {
  return [] { return sendControl("stop", "stop", "stop requested"); };
}

const CommandRegistration registration{{"stop", "stop the running taskhost: its tasks end, then it exits", configure}};

}  // namespace
}  // namespace queuectl
