// queuectl module release PATH: ends the quarantine of a translator module that crashed its task.
// A running taskhost takes it at its next load of the module; a site the refusal left in state 4
// is worked again once it is set pending (a new item, or the site's retry).
#include <iostream>
#include <memory>

#include "command.h"
#include "data_dir.h"
#include "host/crash_quarantine.h"

namespace queuectl {
namespace {

int runRelease(const std::string& path) {
  std::string directory;
  if (!findDataDirectory("module release", &directory)) return 1;
  std::string error;
  int removed = host::releaseQuarantine(directory, path, &error);
  if (removed < 0) return fail("module release", error);
  const std::string real = host::resolvedModulePath(path);
  if (removed == 0) return fail("module release", real + " is not quarantined");
  std::cout << "released " << real << " (" << removed << (removed == 1 ? " crash" : " crashes")
            << " forgotten); its sites are worked once they are pending again\n";
  return 0;
}

std::function<int()> configure(CommandLine& line) {
  auto path = std::make_shared<std::string>();
  line.option("PATH", *path, "the module file, as the site file names it").required();
  return [path] { return runRelease(*path); };
}

const CommandRegistration registration{
    {"release", "end the quarantine of a translator module that crashed its task", configure,
     "module"}};

}  // namespace
}  // namespace queuectl
