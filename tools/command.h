// The subcommands of queuectl. Each lives in a file of its own and adds itself to the registry
// with a CommandRegistration at namespace scope; main.cc knows none of them by name.
#ifndef TOOLS_COMMAND_H
#define TOOLS_COMMAND_H

#include <CLI/CLI.hpp>

#include <functional>
#include <vector>

namespace queuectl {

struct Command {
  const char* name;     // as typed: "init"
  const char* summary;  // one line for --help
  // Declares the subcommand's arguments on `app` and returns what runs it once the command line is
  // parsed; the result is the program's exit status (0 done, 1 refused or failed).
  std::function<int()> (*configure)(CLI::App& app);
};

// Every registered subcommand, in registration order.
std::vector<Command>& commands();

struct CommandRegistration {
  explicit CommandRegistration(const Command& command) { commands().push_back(command); }
};

}  // namespace queuectl

#endif
