// The site a task last selected in the site directory, kept per thread. The site directory
// (sites/) tells the host at every sitesSelect, so the host knows which site a translator stage
// works without the module's help: the watchdog of translator calls shows it and takes the site's
// call limit from it, and a crash during a call for the site's item quarantines the module for
// that site only (crash_quarantine.h).
//
// Fixed buffers: noting a selection allocates nothing.
#ifndef HOST_SELECTED_SITE_H
#define HOST_SELECTED_SITE_H

#include <cstdint>
#include <string>

namespace host {

struct SelectedSite {
  bool known = false;           // false: no site selected on this thread, or the last select failed
  int32_t reference = 0;        // what the site file lists and a head's siteReference carries
  char name[64] = {};           // cut to 63 bytes
  uint32_t callLimitSeconds = 0;  // the site's call_limit; 0: the host's default
};

// Called by the site directory on the selecting thread.
void noteSiteSelected(int32_t reference, const std::string& name, uint32_t callLimitSeconds);
void noteNoSiteSelected();

// The calling thread's last selection.
const SelectedSite& selectedSite();

}  // namespace host

#endif
