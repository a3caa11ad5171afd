// queuectl: the operator's tool for a data directory of the queue task.
#include <iostream>

#include "command.h"

namespace queuectl {

std::vector<Command>& commands() {
  static std::vector<Command> registered;
  return registered;
}

}  // namespace queuectl

int main(int argc, char** argv) {
  CLI::App app{"queuectl: create and inspect the queue task's tables"};
  app.require_subcommand(1, 1);
  std::vector<std::pair<CLI::App*, std::function<int()>>> runners;
  for (const queuectl::Command& command : queuectl::commands()) {
    CLI::App* sub = app.add_subcommand(command.name, command.summary);
    runners.emplace_back(sub, command.configure(*sub));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }
  for (auto& [sub, run] : runners) {
    if (sub->parsed()) return run();
  }
  return 1;
}
