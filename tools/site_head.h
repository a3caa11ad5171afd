// A site's queue head made again for a site the site file still lists: the purge removes a head
// (with its items) once its last activity is older than the retention, while the site stays in
// SITES.toml and the laboratory goes on sending to it.
#ifndef TOOLS_SITE_HEAD_H
#define TOOLS_SITE_HEAD_H

#include <cstdint>
#include <string>

#include "table.h"

namespace queuectl {

// Inserts a head for site number `site` when the site file lists reference `site` and no other
// head carries it: state 0, the reference, task name QUEUECTL, last activity now, every other byte
// zero (as `site add` makes it). Empty on success (also when another task made the head
// meanwhile); otherwise the reason, naming `site add` when the site file does not list the site.
std::string remakeHead(Table& heads, const std::string& directory, int32_t site);

}  // namespace queuectl

#endif
