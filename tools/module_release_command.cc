// queuectl module release [--site N] PATH: ends the quarantine of a translator module that crashed
// its task: every crash of it, or with --site only those on the items of the site with reference
// N. A running taskhost takes it at its next load of the module; a site the refusal left in state
// 4 is worked again once it is set pending (a new item, or the site's retry).
#include <iostream>
#include <memory>

#include "arguments.h"
#include "command.h"
#include "data_dir.h"
#include "host/crash_quarantine.h"

namespace queuectl {
namespace {

int runRelease(const std::string& path, const std::string& siteText) {
  const char* command = "module release";
  int32_t site = 0;
  std::string error;
  if (!siteText.empty() && !parseInt32(siteText, "--site", &site, &error)) return fail(command, error);
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  int removed =
      host::releaseQuarantine(directory, path, siteText.empty() ? nullptr : &site, &error);
  if (removed < 0) return fail(command, error);
  const std::string real = host::resolvedModulePath(path);
  const std::string scope = siteText.empty() ? "" : " for site reference " + std::to_string(site);
  if (removed == 0) return fail(command, real + " is not quarantined" + scope);
  std::cout << "released " << real << scope << " (" << removed
            << (removed == 1 ? " crash" : " crashes") << " forgotten); "
            << (siteText.empty() ? "its sites are worked once they are pending again\n"
                                 : "the site is worked once it is pending again\n");
  return 0;
}

std::function<int()> configure(CommandLine& line) {
  auto path = std::make_shared<std::string>();
  auto site = std::make_shared<std::string>();
  line.option("PATH", *path, "the module file, as the site file names it").required();
  line.option("--site", *site,
              "only its crashes on the items of the site with this reference (its quarantine "
              "for that site)");
  return [path, site] { return runRelease(*path, *site); };
}

const CommandRegistration registration{
    {"release", "end the quarantine of a translator module that crashed its task", configure,
     "module"}};

}  // namespace
}  // namespace queuectl
