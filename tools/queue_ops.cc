#include "queue_ops.h"

#include <cstring>

#include "command.h"
#include "crash_point.h"
#include "names.h"
#include "table.h"

namespace queuectl {

int addItemAndMarkSite(const std::string& command, const std::string& directory,
                       QueueItemRecord item, int16_t pendingState,
                       const std::function<std::string(QueueItemRecord*)>& prepare,
                       const std::function<void()>& undo, AddedItem* added) {
  Table heads(directory, "QHEAD.DBF");
  if (heads.openStatus() != STATUS_SUCCESS) return fail(command, heads.describe(heads.openStatus()));
  Table items(directory, "QREP.DBF");
  if (items.openStatus() != STATUS_SUCCESS) return fail(command, items.describe(items.openStatus()));

  const int32_t site = item.siteNumber;
  QueueHeadRecord head = {};
  int32_t key = site;
  int32_t status = heads.lockedRead(OP_GET_EQUAL, &head, sizeof head, &key);
  if (status == STATUS_KEY_NOT_FOUND) {
    return fail(command, "no site " + std::to_string(site) +
                             " in QHEAD.DBF (add it with queuectl site add)");
  }
  if (status != STATUS_SUCCESS) {
    return fail(command, heads.describe(status) + " (head of site " + std::to_string(site) + ")");
  }
  const int16_t otherPending =
      pendingState == SITE_OUTBOUND_PENDING ? SITE_INBOUND_PENDING : SITE_OUTBOUND_PENDING;
  if (head.state == otherPending) {
    heads.unlock();
    return fail(command, "site " + std::to_string(site) + " is in state " +
                             siteStateText(head.state) +
                             "; let the task work it first (queuectl scan), then try again");
  }
  if (prepare) {
    std::string refusal = prepare(&item);
    if (!refusal.empty()) {
      heads.unlock();
      return fail(command, refusal);
    }
  }
  auto undoAll = [&] {
    if (undo) undo();
    heads.unlock();
  };

  int32_t itemKey = site;
  status = items.op(OP_INSERT, &item, sizeof item, &itemKey);
  if (status != STATUS_SUCCESS) {
    undoAll();
    return fail(command, items.describe(status) + "; nothing was queued");
  }
  added->position = items.position();
  added->previousState = head.state;
  QUEUE_CRASH_POINT("item-inserted");

  head.state = pendingState;
  head.lastActivity = nowSeconds();
  status = heads.op(OP_UPDATE, &head, sizeof head, &key);
  if (status != STATUS_SUCCESS) {
    // Without the head's pending state the task would never take the item up: take it back.
    QueueItemRecord inserted = {};
    std::memcpy(&inserted, &added->position, sizeof added->position);
    int32_t scratch = 0;
    if (items.lockedRead(OP_GET_DIRECT, &inserted, sizeof inserted, &scratch) == STATUS_SUCCESS) {
      items.op(OP_DELETE, &inserted, sizeof inserted, &scratch);
    }
    undoAll();
    return fail(command, heads.describe(status) + " (head of site " + std::to_string(site) +
                             "); nothing was queued");
  }
  return 0;
}

}  // namespace queuectl
