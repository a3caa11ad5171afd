// queuectl scan: ask the running taskhost for a scan now: outbound, then inbound pass.
#include "command.h"
#include "host_control.h"

namespace queuectl {
namespace {

std::function<int()> configure(CLI::App&) {
  return [] { return sendControl("scan", "scan", "scan requested"); };
}

const CommandRegistration registration{{"scan", "ask the running taskhost for a scan now: outbound, then inbound pass", configure}};

}  // namespace
}  // namespace queuectl
