// The site file parser on any text. What it accepts must keep the rules every reader of the
// directory counts on: a reference once, a first module, info that fits the SiteInfo block, module
// paths that fit the path buffer and are absolute.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "sites/site_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<sites::Site> found;
  std::string error;
  const bool accepted = sites::parseSiteText(text, "/srv/queue/SITES.toml", &found, &error);
  if (!accepted) {
    if (!found.empty() || error.empty()) std::abort();  // a refusal says why and keeps nothing
    return 0;
  }
  std::set<int32_t> references;
  for (const sites::Site &site : found) {
    if (!references.insert(site.reference).second) std::abort();
    if (site.firstModule.empty() || site.firstModule[0] != '/') std::abort();
    if (!site.secondModule.empty() && site.secondModule[0] != '/') std::abort();
    if (site.firstModule.size() > sites::kMaxModulePath) std::abort();
    if (site.secondModule.size() > sites::kMaxModulePath) std::abort();
    if (site.info.size() > sites::kMaxInfoBytes) std::abort();
  }
  return 0;
}
