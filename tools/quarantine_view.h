// The translator modules quarantined in a data directory after a crash, as queuectl shows them.
#ifndef TOOLS_QUARANTINE_VIEW_H
#define TOOLS_QUARANTINE_VIEW_H

#include <ostream>
#include <string>

namespace queuectl {

// One line per quarantined module:
//   "quarantined: <module>: <reason> (task <name>); queuectl module release <module>"
// or nothing when none is. The number of lines written.
int printQuarantine(const std::string& directory, std::ostream& out);

}  // namespace queuectl

#endif
