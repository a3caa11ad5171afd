// "did you mean heads?": the known name closest to a mistyped one.
#ifndef TOOLS_SUGGEST_H
#define TOOLS_SUGGEST_H

#include <string>
#include <vector>

namespace queuectl {

// The name of `known` with the fewest edits (insert, delete, replace, swap of neighbours) from
// `typed`, when that is at most a third of the name's length (at least one); empty otherwise.
std::string closestName(const std::string& typed, const std::vector<std::string>& known);

}  // namespace queuectl

#endif
