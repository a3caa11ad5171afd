// queuectl module list: the translator modules quarantined in the data directory after a crash,
// for every site or for the sites whose items they crashed on.
#include <iostream>

#include "command.h"
#include "data_dir.h"
#include "quarantine_view.h"

namespace queuectl {
namespace {

std::function<int()> configure(CommandLine&) {
  return [] {
    std::string directory;
    if (!findDataDirectory("module list", &directory)) return 1;
    if (printQuarantine(directory, std::cout) == 0) std::cout << "no module is quarantined\n";
    return 0;
  };
}

const CommandRegistration registration{
    {"list", "show the translator modules quarantined after a crash, for every site or for one",
     configure, "module"}};

}  // namespace
}  // namespace queuectl
