/*
 * Turns the stored crash quarantine into text lines, each ending in the command that lifts that
 * entry. A module refused everywhere takes one line; otherwise its crashes are reduced to the
 * latest per site, with a line for each.
 */
#include "quarantine_view.h"

#include <map>

#include "host/crash_quarantine.h"

namespace queuectl {
namespace {

// Strips trailing spaces only: "ABC  " has its last other character at index 2, so 3 are kept. For
// an empty or blank name npos + 1 wraps to 0, which gives "".
std::string trimmed(const std::string& task) {
  return task.substr(0, task.find_last_not_of(' ') + 1);
}

}  // namespace

int printQuarantine(const std::string& directory, std::ostream& out) {
  int lines = 0;
  for (const host::ModuleQuarantine& module :
       host::quarantinedModules(host::readQuarantine(directory))) {
    if (module.everywhere) {
      out << "quarantined: " << module.module << ": " << host::quarantineReason(module)
          << " (task " << trimmed(module.crashes.back().task) << "); queuectl module release "
          << module.module << "\n";
      ++lines;
      continue;
    }
    // Each site's last crash.
    std::map<int32_t, const host::QuarantineEntry*> bySite;
    // Later entries overwrite earlier ones: crashes at sites 7, 3, 7 leave the second for 3 and
    // the third for 7, printed in site order.
    for (const host::QuarantineEntry& entry : module.crashes) bySite[entry.site] = &entry;
    for (const auto& [site, entry] : bySite) {
      out << "quarantined for site reference " << site << ": " << module.module << ": "
          << host::quarantineReason(*entry) << " (task " << trimmed(entry->task)
          << "); queuectl module release --site " << site << " " << module.module << "\n";
      ++lines;
    }
  }
  return lines;
}

}  // namespace queuectl
