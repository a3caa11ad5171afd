// The translator modules quarantined in a data directory after a crash, as queuectl shows them.
#ifndef TOOLS_QUARANTINE_VIEW_H
#define TOOLS_QUARANTINE_VIEW_H

#include <ostream>
#include <string>

namespace queuectl {

// One line per module refused for every site:
//   "quarantined: <module>: <reason> (task <name>); queuectl module release <module>"
// and one per site a module is refused for alone (it crashed on an item of that site only):
//   "quarantined for site reference <S>: <module>: <reason> (task <name>); queuectl module
//    release --site <S> <module>"
// or nothing when none is. The number of lines written.
int printQuarantine(const std::string& directory, std::ostream& out);

}  // namespace queuectl

#endif
