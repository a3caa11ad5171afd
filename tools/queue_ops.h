// Adding an item to a site's queue the way another task does: the site's head is locked first,
// the item inserted, and the head moved into its pending state with the time of the change, so
// the queue task sees the new work at its next scan.
#ifndef TOOLS_QUEUE_OPS_H
#define TOOLS_QUEUE_OPS_H

#include <cstdint>
#include <functional>
#include <string>

#include "queue_translator.h"

namespace queuectl {

struct AddedItem {
  uint32_t position = 0;
  int16_t previousState = 0;  // of the head, before the change
  int16_t newState = 0;       // of the head, after it
  bool headMade = false;      // the head was gone and made again from the site file
};

// Inserts `item` (its siteNumber names the site) and sets the site's head to `pendingState`
// (SITE_OUTBOUND_PENDING or SITE_INBOUND_PENDING) with lastActivity = now, every other byte of the
// head as read. `prepare`, when given, runs with the head locked before the insert and may
// complete the item (receive copies its file there); a non-empty result refuses with that text.
// `undo` runs when a later step fails. Refuses a site that has no head, and a head waiting in the
// other pending state: overwriting it would hide that work from the task. 0, or 1 after one line
// on standard error; nothing is left changed on a refusal.
int addItemAndMarkSite(const std::string& command, const std::string& directory,
                       QueueItemRecord item, int16_t pendingState,
                       const std::function<std::string(QueueItemRecord*)>& prepare,
                       const std::function<void()>& undo, AddedItem* added);

}  // namespace queuectl

#endif
