// The site directory of sites.h, read from the site file at sitesInit.
//
// The file is the one QUEUE_SITES names when it is set, else SITES.toml in the host's data
// directory. A file that is missing or refused fails sitesInit: a task must not run believing no
// site exists. No exception leaves sitesInit (host/c_entry.h): one inside (out of memory) fails it
// like a refused file.
#include "sites.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/c_entry.h"
#include "host/selected_site.h"
#include "sites/site_file.h"
#include "vantor.h"

struct SiteDirectory {
  std::vector<sites::Site> sites;
  const sites::Site* selected = nullptr;
};

namespace {

void modulePath(const SiteDirectory* directory, bool first, char* path, SiteInfo* siteInfo) {
  const sites::Site* site = directory ? directory->selected : nullptr;
  if (path) {
    std::memset(path, 0, MODULE_PATH_SIZE);
    if (site) {
      const std::string& module = first ? site->firstModule : site->secondModule;
      std::memcpy(path, module.data(), std::min<size_t>(module.size(), MODULE_PATH_SIZE - 1));
    }
  }
  if (siteInfo) {
    std::memset(siteInfo->bytes, 0, SITE_INFO_SIZE);
    if (site)
      std::memcpy(siteInfo->bytes, site->info.data(),
                  std::min<size_t>(site->info.size(), SITE_INFO_SIZE - 1));
  }
}

}  // namespace

extern "C" {

int32_t sitesInit(SiteContext* context) {
  if (!context) return 1;
  *context = nullptr;
  return host::noThrow(
      [context] {
        const char* named = std::getenv("QUEUE_SITES");
        std::string path = named && *named ? std::string(named)
                                           : std::string(hostDataDirectory()) + "SITES.toml";
        auto directory = std::make_unique<SiteDirectory>();
        std::string error;
        if (!sites::readSiteFile(path, &directory->sites, &error)) {
          std::fprintf(stderr, "%s\n", error.c_str());
          return 1;
        }
        *context = directory.release();
        return 0;
      },
      [](const char* reason) {
        std::fprintf(stderr, "cannot read the site directory: %s\n", reason);
        return 1;
      });
}

void sitesRelease(SiteContext context) {
  host::noteNoSiteSelected();
  delete context;
}

int32_t sitesSelect(SiteContext context, int32_t siteReference) {
  host::noteNoSiteSelected();
  if (!context) return 1;
  context->selected = nullptr;
  for (const sites::Site& site : context->sites) {
    if (site.reference == siteReference) {
      context->selected = &site;
      // The host learns which site the translator stages that follow work for.
      host::noteSiteSelected(site.reference, site.name, site.callLimit);
      return 0;
    }
  }
  return 1;
}

void sitesName(SiteContext context, char* out, int32_t capacity) {
  if (!out || capacity < 0) return;
  const sites::Site* site = context ? context->selected : nullptr;
  size_t length = site ? std::min<size_t>(site->name.size(), static_cast<size_t>(capacity)) : 0;
  if (length) std::memcpy(out, site->name.data(), length);
  out[length] = '\0';
}

void sitesFirstModule(SiteContext context, char* path, SiteInfo* siteInfo) {
  modulePath(context, true, path, siteInfo);
}

void sitesSecondModule(SiteContext context, char* path, SiteInfo* siteInfo) {
  modulePath(context, false, path, siteInfo);
}

}  // extern "C"
