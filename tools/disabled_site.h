// How a site is paused without the queue task knowing of it. The passes select heads only in
// state 2 or 20 and the purge removes a head whatever its state once its lastActivity is older
// than the retention, or early in state 18. A disabled site's head therefore carries
//   state        = kDisabledBase - the state it had (-1000 - s: never 2, 18 or 20), and
//   lastActivity = kNeverExpires (the largest time, below no cutoff the purge can compute),
// so no pass selects it and no purge removes it, while its items stay untouched. Enabling puts
// the remembered state back (the pending state when work was queued meanwhile) with
// lastActivity = now, so the retention counts afresh from the day it is worked again.
#ifndef TOOLS_DISABLED_SITE_H
#define TOOLS_DISABLED_SITE_H

#include <cstdint>

namespace queuectl {

constexpr int16_t kDisabledBase = -1000;
constexpr uint32_t kNeverExpires = 0xFFFFFFFFu;
constexpr int16_t kLargestRememberedState = 999;

inline bool isDisabled(int16_t state) {
  return state <= kDisabledBase && state >= kDisabledBase - kLargestRememberedState;
}
// The state a head had before it was disabled; meaningful only when isDisabled(state).
inline int16_t stateBeforeDisable(int16_t state) {
  return static_cast<int16_t>(kDisabledBase - state);
}
// The disabled state that remembers `state` (0 to kLargestRememberedState).
inline int16_t disabledState(int16_t state) { return static_cast<int16_t>(kDisabledBase - state); }

}  // namespace queuectl

#endif
