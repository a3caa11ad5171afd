#include "queue_ops.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "crash_point.h"
#include "data_dir.h"
#include "disabled_site.h"
#include "names.h"
#include "program.h"
#include "site_head.h"
#include "table.h"

namespace queuectl {
namespace {

// The state the head goes to: received files wait in a head in state 2 as well.
int16_t pendingFor(int16_t pendingState, int16_t current) {
  if (pendingState == SITE_INBOUND_PENDING && current == SITE_OUTBOUND_PENDING) return current;
  return pendingState;
}

// Another pass of the kind will take the head up.
bool isPendingFor(int16_t pendingState, int16_t state) {
  return state == pendingFor(pendingState, state);
}

}  // namespace

int markSitePending(const std::string& command, Table& heads, int32_t site,
                    int16_t pendingState, AddedItem* added) {
  const std::string which = " (head of site " + std::to_string(site) + ")";
  QueueHeadRecord head = {};
  int32_t key = site;
  bool first = true;
  // A pass may finish the site between setting the head and locking it again: then it is set
  // again. Bounded, since a pass takes each site at most once per scan.
  for (int round = 0;; ++round) {
    int32_t status = heads.lockedRead(OP_GET_EQUAL, &head, sizeof head, &key);
    if (status == STATUS_KEY_NOT_FOUND && first && !added->headMade) {
      // The purge removed the head of a site the site file still lists: make it again.
      std::string refusal = remakeHead(heads, heads.directory(), site);
      if (refusal.empty()) refusal = commitWrites(heads.directory());
      if (!refusal.empty()) return fail(command, refusal + "; nothing was queued");
      added->headMade = true;
      std::cout << "site " << site << " had no head (the purge removes a silent site's head "
                << "after the retention); made it again as " << siteFilePath(heads.directory())
                << " lists it\n";
      status = heads.lockedRead(OP_GET_EQUAL, &head, sizeof head, &key);
    }
    if (status == STATUS_KEY_NOT_FOUND) {
      return fail(command, "no site " + std::to_string(site) +
                               " in QHEAD.DBF (add it with queuectl site add)");
    }
    if (status != STATUS_SUCCESS) {
      return fail(command, heads.describe(status) + which + (first ? "" : "; nothing was queued"));
    }
    // A disabled head keeps out of the passes: only the state it remembers for `site enable`
    // becomes pending.
    const bool disabled = isDisabled(head.state);
    const int16_t current = disabled ? stateBeforeDisable(head.state) : head.state;
    if (first) added->previousState = head.state;
    if (!first && isPendingFor(pendingState, current)) break;
    if (round == 100) {
      heads.unlock();
      return fail(command, "site " + std::to_string(site) +
                               " keeps leaving its pending state; nothing was queued");
    }
    if (disabled) {
      head.state = disabledState(pendingFor(pendingState, current));  // lastActivity: never expires
    } else {
      head.state = pendingFor(pendingState, current);
      // Strictly later, so that a pass working the site sees that another task touched it.
      head.lastActivity = std::max<uint32_t>(nowSeconds(), head.lastActivity + 1);
    }
    status = heads.op(OP_UPDATE, &head, sizeof head, &key);
    if (status != STATUS_SUCCESS) {
      heads.unlock();
      return fail(command, heads.describe(status) + which + "; nothing was queued");
    }
    first = false;
  }
  added->newState = head.state;
  return 0;
}

int addItemAndMarkSite(const std::string& command, const std::string& directory,
                       QueueItemRecord item, int16_t pendingState,
                       const std::function<std::string(QueueItemRecord*)>& prepare,
                       const std::function<void()>& undo, AddedItem* added) {
  Table heads(directory, "QHEAD.DBF");
  if (heads.openStatus() != STATUS_SUCCESS) return fail(command, heads.describe(heads.openStatus()));
  Table items(directory, "QREP.DBF");
  if (items.openStatus() != STATUS_SUCCESS) return fail(command, items.describe(items.openStatus()));

  const int32_t site = item.siteNumber;
  if (markSitePending(command, heads, site, pendingState, added) != 0) return 1;
  QUEUE_CRASH_POINT("head-marked");

  if (prepare) {
    std::string refusal = prepare(&item);
    if (!refusal.empty()) {
      heads.unlock();
      return fail(command, refusal);
    }
  }
  int32_t itemKey = site;
  int32_t status = items.op(OP_INSERT, &item, sizeof item, &itemKey);
  if (status != STATUS_SUCCESS) {
    if (undo) undo();
    heads.unlock();
    return fail(command, items.describe(status) + "; nothing was queued");
  }
  added->position = items.position();
  QUEUE_CRASH_POINT("item-inserted");
  // In batched durability the item waits in a batch: committed while the head is still locked,
  // so that a failed commit (a full disk) undoes the item before a pass or a receive of the same
  // site can look, and the caller says "queued" only for an item on disk.
  const std::string uncommitted = commitWrites(directory);
  if (!uncommitted.empty()) {
    if (undo) undo();
    heads.unlock();
    return fail(command, uncommitted + "; nothing was queued");
  }
  heads.unlock();
  return 0;
}

}  // namespace queuectl
