// queuectl: the operator's tool for a data directory of the queue task.
#include <iostream>
#include <map>

#include "command.h"
#include "text_check.h"

namespace queuectl {

std::vector<Command>& commands() {
  static std::vector<Command> registered;
  return registered;
}

GlobalOptions& globalOptions() {
  static GlobalOptions options;
  return options;
}

int fail(const std::string& command, const std::string& message) {
  std::cerr << "queuectl " << command << ": " << message << "\n";
  return 1;
}

}  // namespace queuectl

namespace {

const std::map<std::string, std::string> kGroupSummaries = {
    {"site", "add a site (site file and queue head), list the sites"},
    {"sample", "add a sample to SAMPLES.DBF"},
    {"patient", "add a patient to PATIENT.DBF"},
    {"setting", "set or show a setting of DEFAULTS.DBF"},
    {"module", "show and release translator modules quarantined after a crash"},
};

}  // namespace

int main(int argc, char** argv) {
  // Before any command sees its arguments: text with control characters goes nowhere.
  const std::string refusal = queuectl::controlCharacterRefusal(argc, argv);
  if (!refusal.empty()) {
    std::cerr << "queuectl: " << refusal << "\n";
    return 1;
  }
  CLI::App app{"queuectl: set up, fill and inspect a data directory of the queue task, and drive a "
               "running taskhost"};
  app.require_subcommand(1, 1);
  // The global options may also follow the command's name.
  app.fallthrough();
  queuectl::GlobalOptions& options = queuectl::globalOptions();
  app.add_option("--data", options.data, "the data directory (default: $QUEUE_DATA)")
      ->envname("QUEUE_DATA");
  app.add_option("--wait", options.waitSeconds,
                 "seconds to wait for a record or table held by another task (default 10)")
      ->check(CLI::Range(0.0, 3600.0));

  std::map<std::string, CLI::App*> groups;
  std::vector<std::pair<CLI::App*, std::function<int()>>> runners;
  for (const queuectl::Command& command : queuectl::commands()) {
    CLI::App* parent = &app;
    if (command.group != nullptr) {
      CLI::App*& group = groups[command.group];
      if (group == nullptr) {
        auto summary = kGroupSummaries.find(command.group);
        group = app.add_subcommand(command.group,
                                   summary != kGroupSummaries.end() ? summary->second : "");
        group->require_subcommand(1, 1);
        group->fallthrough();
      }
      parent = group;
    }
    CLI::App* sub = parent->add_subcommand(command.name, command.summary);
    sub->fallthrough();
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
