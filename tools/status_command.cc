// queuectl status: ask the running tasks to post their status records (see watch).
#include <iostream>

#include "command.h"
#include "host_control.h"
#include "quarantine_view.h"

namespace queuectl {
namespace {

std::function<int()> configure(CLI::App&) {
  return [] {
    int result = sendControl("status", "status", "status requested");
    std::string directory;
    if (controlDirectory("status", &directory)) printQuarantine(directory, std::cout);
    return result;
  };
}

const CommandRegistration registration{{"status", "ask the running tasks to post their status records (see watch)", configure}};

}  // namespace
}  // namespace queuectl
