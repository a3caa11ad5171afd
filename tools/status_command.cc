// queuectl status: ask the running tasks to post their status records (see watch).
#include "command.h"
#include "host_control.h"

namespace queuectl {
namespace {

std::function<int()> configure(CLI::App&) {
  return [] { return sendControl("status", "status", "status requested"); };
}

const CommandRegistration registration{{"status", "ask the running tasks to post their status records (see watch)", configure}};

}  // namespace
}  // namespace queuectl
