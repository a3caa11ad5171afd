/*
 * Prints the host's quarantine entries, each with the command that releases the module.
 */
#include "quarantine_view.h"

#include "host/crash_quarantine.h"

namespace queuectl {

int printQuarantine(const std::string& directory, std::ostream& out) {
  int lines = 0;
  for (const host::QuarantineEntry& entry : host::readQuarantine(directory)) {
    // Drops trailing spaces. For a name of spaces only, find_last_not_of gives npos, and adding 1
    // wraps to 0, so the result is empty.
    std::string task = entry.task.substr(0, entry.task.find_last_not_of(' ') + 1);
    out << "quarantined: " << entry.module << ": " << host::quarantineReason(entry) << " (task "
        << task << "); queuectl module release " << entry.module << "\n";
    ++lines;
  }
  return lines;
}

}  // namespace queuectl
