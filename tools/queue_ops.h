// Adding an item to a site's queue the way another task does, in an order that a kill at any
// point leaves either nothing, a pending head without a new item (harmless: the next scan finds
// nothing new), or the item under a pending head, which a pass takes up.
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

// Inserts `item` (its siteNumber names the site) for the pass of `pendingState`
// (SITE_OUTBOUND_PENDING or SITE_INBOUND_PENDING):
//  1. the head is locked and set pending with a lastActivity later than the one it had, every other
//     byte as read; a received file leaves a head in state 2 as it is, since the outbound pass
//     hands a site with received files on to the inbound pass;
//  2. the head is locked again, and set pending again if a pass has finished the site meanwhile;
//  3. with the head still locked, `prepare` (when given) completes the item (receive copies its
//     file there; a non-empty result refuses with that text) and the item is inserted. A pass that
//     works the site decides on its new state under the same lock, so it sees the item.
//  4. the item is committed (batched durability keeps it in a batch until then), still under the
//     head's lock; `undo` runs when the insert or its commit fails.
// Never refuses a site for the other kind of pending work.
// A site without a head whose reference the site file lists (the purge removed the head) gets
// its head made again first (site_head.h); a disabled site keeps out of the passes and only the
// state it remembers becomes pending. Refuses a site that has no head otherwise. 0, or 1 after one line on standard error.
int addItemAndMarkSite(const std::string& command, const std::string& directory,
                       QueueItemRecord item, int16_t pendingState,
                       const std::function<std::string(QueueItemRecord*)>& prepare,
                       const std::function<void()>& undo, AddedItem* added);

class Table;

// Steps 1 and 2 above on the head of `site`, through `heads` (QHEAD.DBF): on 0 the head is pending
// and still locked through `heads`, for the caller to insert under; previousState and newState of
// *added are set. 1 after one line on standard error, with no lock left.
int markSitePending(const std::string& command, Table& heads, int32_t site, int16_t pendingState,
                    AddedItem* added);

}  // namespace queuectl

#endif
