/*
 * Picks a suggestion by scoring every known name against the typed one with an edit-distance table
 * and keeping the lowest score within a limit that grows with the name's length. The scoring is
 * case-sensitive and keeps no state between calls.
 */
#include "suggest.h"

#include <algorithm>

namespace queuectl {
namespace {

// d[i][j] is the cost of turning the first i characters of a into the first j of b, so each cell
// needs only cells filled before it and the last one is the answer.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours cost one edit instead of two replacements: "haeds" is 1 away from
      // "heads".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string closestName(const std::string& typed, const std::vector<std::string>& known) {
  std::string best;
  size_t bestDistance = 0;
  for (const std::string& name : known) {
    size_t distance = editDistance(typed, name);
    // A name of 5 letters allows 1 edit and one of 7 allows 2; the lower bound keeps one- and
    // two-letter names reachable.
    size_t allowed = std::max<size_t>(1, name.size() / 3);
    if (distance > allowed) continue;
    // The strict comparison lets the earlier name in `known` win a tie.
    if (best.empty() || distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace queuectl
