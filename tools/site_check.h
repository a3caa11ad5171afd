// What `queuectl check` and `site add` find out about a site before the queue task meets it: the
// modules load and export what their stage needs, dll_open_ and the example modules' keys accept
// the site's information, the folders it names are there or can be made and can be written, an
// MLLP peer takes a connection, and the paths that will be written fit the queue's 79 characters.
#ifndef TOOLS_SITE_CHECK_H
#define TOOLS_SITE_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "sites/site_file.h"

namespace queuectl {

struct Finding {
  enum Kind { kOk, kWarning, kProblem } kind;
  std::string text;
  // About a module (it does not load, lacks an entry point, refuses the info): `site add`
  // refuses those. Keys, folders, peers and path lengths it only warns about: the modules make
  // folders on first use, a peer may be down for now, and modules name their files in ways of
  // their own.
  bool aboutModule = false;
};

// `site` with its module paths resolved (as sites::readSiteFile gives them); `siteNumber` is the
// head's number, used for the paths of received files under `dataDir`. With `connectToPeer` an
// MLLP peer is connected to (`check`); `site add` leaves it alone, as its peer may not be up yet
// and the peer sees every connection.
std::vector<Finding> checkSite(const sites::Site& site, int32_t siteNumber,
                               const std::string& dataDir, bool connectToPeer = false);

bool hasProblem(const std::vector<Finding>& findings);

}  // namespace queuectl

#endif
