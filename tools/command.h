// The subcommands of queuectl. Each lives in a file of its own and adds itself to the registry
// with a CommandRegistration at namespace scope; main.cc knows none of them by name.
#ifndef TOOLS_COMMAND_H
#define TOOLS_COMMAND_H

#include <functional>
#include <vector>

#include "command_line.h"
#include "program.h"

namespace queuectl {

struct Command {
  const char* name;     // as typed: "init", or "add" within the group "site"
  const char* summary;  // one line for --help
  // Declares the subcommand's arguments on `line` and returns what runs it once the command line
  // is parsed; the result is the program's exit status (0 done, 1 refused or failed).
  std::function<int()> (*configure)(CommandLine& line);
  const char* group = nullptr;  // "site" for `site add`; null for a top-level command
};

// Every registered subcommand, in registration order.
std::vector<Command>& commands();

struct CommandRegistration {
  explicit CommandRegistration(const Command& command) { commands().push_back(command); }
};

}  // namespace queuectl

#endif
