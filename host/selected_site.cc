/*
 * Keeps one selection per thread, overwritten in place by each note and read back without a lock.
 */
#include "host/selected_site.h"

#include <algorithm>
#include <cstring>

namespace host {
namespace {

thread_local SelectedSite selection;

}  // namespace

void noteSiteSelected(int32_t reference, const std::string& name, uint32_t callLimitSeconds) {
  selection.known = true;
  selection.reference = reference;
  // Leaves one byte for the terminator: a 70-byte name is copied as 63.
  size_t length = std::min(name.size(), sizeof selection.name - 1);
  std::memcpy(selection.name, name.data(), length);
  selection.name[length] = '\0';
  selection.callLimitSeconds = callLimitSeconds;
}

void noteNoSiteSelected() { selection = SelectedSite{}; }

// The reference is live: the thread's next note changes what it shows.
const SelectedSite& selectedSite() { return selection; }

}  // namespace host
