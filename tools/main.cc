// queuectl: the operator's tool for a data directory of the queue task.
#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "command.h"
#include "host/path_trust.h"
#include "host/version.h"
#include "suggest.h"
#include "text_check.h"

namespace queuectl {

std::vector<Command>& commands() {
  static std::vector<Command> registered;
  return registered;
}

}  // namespace queuectl

namespace {

const std::map<std::string, std::string> kGroupSummaries = {
    {"site", "add, list, check, disable, enable or remove a site"},
    {"item", "delete a queue item"},
    {"sample", "add a sample to SAMPLES.DBF"},
    {"patient", "add a patient to PATIENT.DBF"},
    {"setting", "set, show or list the settings of DEFAULTS.DBF"},
    {"module", "show and release translator modules quarantined after a crash"},
};

// Every subcommand's --help ends with the options that belong to the program as a whole.
const char kGlobalFooter[] =
    "\nGlobal options (before or after the command's name):\n"
    "  --data DIR        the data directory (default: $QUEUE_DATA)\n"
    "  --wait SECONDS    how long a record or table held by another task is waited for "
    "(default 10)\n"
    "  --umask MASK      the mode creation mask of the files made, octal (default 027)\n"
    "Exit status: 0 done, 1 refused or failed, 2 a usage error.";

// The command words of argv (the first one or two words that are not options or their values),
// checked against the registry before CLI11 sees them: CLI11 only says "a subcommand is required"
// for a mistyped one. True when they name a command; otherwise one line with a suggestion.
bool commandWordsKnown(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc && words.size() < 2; ++i) {
    std::string argument = argv[i];
    if (argument == "--help" || argument == "-h" || argument == "--version") return true;
    if (argument == "--data" || argument == "--wait" || argument == "--umask") {
      ++i;
      continue;
    }
    if (!argument.empty() && argument[0] == '-') {
      if (words.empty()) continue;
      break;
    }
    words.push_back(argument);
    bool isGroup = false;
    for (const queuectl::Command& command : queuectl::commands()) {
      if (command.group != nullptr && words[0] == command.group) isGroup = true;
    }
    if (!isGroup) break;
  }
  if (words.empty()) return true;  // CLI11 says a command is needed
  std::vector<std::string> known;
  const bool inGroup = words.size() == 2;
  for (const queuectl::Command& command : queuectl::commands()) {
    if (inGroup) {
      if (command.group != nullptr && words[0] == command.group) known.push_back(command.name);
    } else {
      known.push_back(command.group != nullptr ? command.group : command.name);
    }
  }
  const std::string& typed = words.back();
  if (std::find(known.begin(), known.end(), typed) != known.end()) return true;
  std::string where = inGroup ? "queuectl " + words[0] : "queuectl";
  std::string suggestion = queuectl::closestName(typed, known);
  std::cerr << where << ": unknown command \"" << typed << "\""
            << (suggestion.empty() ? "" : " (did you mean " + suggestion + "?)")
            << "; see " << where << " --help\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any command sees its arguments: text with control characters goes nowhere.
  const std::string refusal = queuectl::controlCharacterRefusal(argc, argv);
  if (!refusal.empty()) {
    std::cerr << "queuectl: " << refusal << "\n";
    return 1;
  }
  CLI::App app{"queuectl: set up, fill, inspect and repair a data directory of the queue task, and "
               "drive a running taskhost"};
  app.require_subcommand(1, 1);
  // The global options may also follow the command's name.
  app.fallthrough();
  app.set_version_flag("--version", "queuectl " QUEUE_VERSION);
  app.footer("Exit status: 0 done, 1 refused or failed, 2 a usage error.");
  queuectl::GlobalOptions& options = queuectl::globalOptions();
  app.add_option("--data", options.data, "the data directory (default: $QUEUE_DATA)")
      ->envname("QUEUE_DATA");
  app.add_option("--wait", options.waitSeconds,
                 "seconds to wait for a record or table held by another task (default 10)")
      ->check(CLI::Range(0.0, 3600.0));
  app.add_option("--umask", options.umask,
                 "the file mode creation mask, octal (default 027: what queuectl makes is not "
                 "readable by others)")
      ->check([](const std::string& text) {
        unsigned mask;
        return host::parseUmask(text, &mask) ? "" : "an octal mask from 000 to 777 expected";
      });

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
        group->footer(kGlobalFooter);
      }
      parent = group;
    }
    CLI::App* sub = parent->add_subcommand(command.name, command.summary);
    sub->fallthrough();
    sub->footer(kGlobalFooter);
    queuectl::CommandLine line(*sub);
    runners.emplace_back(sub, command.configure(line));
  }
  if (!commandWordsKnown(argc, argv)) return 2;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    // Usage errors exit 2, whatever number CLI11 gives them, so a script can tell them from a
    // refusal (1).
    app.exit(error);
    return 2;
  }
  unsigned mask = 027;
  host::parseUmask(options.umask, &mask);
  umask(static_cast<mode_t>(mask));
  for (auto& [sub, run] : runners) {
    if (sub->parsed()) return run();
  }
  return 1;
}
