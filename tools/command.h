// The subcommands of queuectl. Each lives in a file of its own and adds itself to the registry
// with a CommandRegistration at namespace scope; main.cc knows none of them by name.
#ifndef TOOLS_COMMAND_H
#define TOOLS_COMMAND_H

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace queuectl {

struct Command {
  const char* name;     // as typed: "init", or "add" within the group "site"
  const char* summary;  // one line for --help
  // Declares the subcommand's arguments on `app` and returns what runs it once the command line is
  // parsed; the result is the program's exit status (0 done, 1 refused or failed).
  std::function<int()> (*configure)(CLI::App& app);
  const char* group = nullptr;  // "site" for `site add`; null for a top-level command
};

// Every registered subcommand, in registration order.
std::vector<Command>& commands();

struct CommandRegistration {
  explicit CommandRegistration(const Command& command) { commands().push_back(command); }
};

// Options that every command takes, before or after its name.
struct GlobalOptions {
  std::string data;          // --data, else QUEUE_DATA; empty when neither is given
  double waitSeconds = 10;   // --wait: how long a record or table held by another task is waited for
};
GlobalOptions& globalOptions();

// Writes "queuectl <command>: <message>" as one line on standard error; returns 1.
int fail(const std::string& command, const std::string& message);

}  // namespace queuectl

#endif
