/*
 * Classifies sites and queue items by their state numbers, and for items also by type, file path
 * and payload. The functions only read what they are given; the failed-item test relies on the
 * worked-file test, and the choice of a new pending state looks at a site's items before its old
 * state.
 */
#include "work_states.h"

#include <cstring>

namespace queuectl {

bool isPendingSite(int16_t state) {
  return state == SITE_OUTBOUND_PENDING || state == SITE_INBOUND_PENDING;
}

bool isFailedSite(int16_t state) {
  switch (state) {
    case SITE_NOT_SELECTABLE:
    case SITE_MODULE_NOT_LOADED:
    case SITE_NO_SET_CALLBACK:
    case SITE_NO_XLATE:
    case SITE_DONE_NO_OUTPUT:
    case SITE_STOPPED:
    case SITE_NO_UNXLATE: return true;
    default: return false;
  }
}

bool isWorkedReceivedFile(const QueueItemRecord& item) {
  // An item that still names a file has work left, whatever its state.
  if (item.type != ITEM_TRANSLATED_FILE || item.filePath[0] != '\0') return false;
  if (item.state == kFileWorkedThrough) return true;
  static const char kReceived[] = "received ";  // what `queuectl receive` writes
  // Nine bytes are compared, without the terminating NUL, so this matches any payload that begins
  // with the text.
  return std::memcmp(item.payload, kReceived, sizeof kReceived - 1) == 0;
}

bool isFailedItem(const QueueItemRecord& item) {
  switch (item.state) {
    case ITEM_QUEUED:
    case ITEM_READY:
    case ITEM_INBOUND_FILE:
    case kItemDelivered:
    case kItemReceived:
    case kFileWorkedThrough: return false;
    // A state not listed above counts as failed unless the item is a worked received file, so a
    // new success state has to be added to the list.
    default: break;
  }
  return !isWorkedReceivedFile(item);
}

int16_t pendingStateFor(int16_t failedState, const std::vector<StoredItem>& siteItems) {
  bool outbound = false, inbound = false;
  for (const StoredItem& stored : siteItems) {
    const QueueItemRecord& item = stored.record;
    if (item.state == ITEM_QUEUED) outbound = true;
    if (item.state == ITEM_READY && item.filePath[0] != '\0') outbound = true;
    if (item.state == ITEM_INBOUND_FILE && item.type == ITEM_TRANSLATED_FILE &&
        item.filePath[0] != '\0') {
      inbound = true;
    }
  }
  // Outbound work wins: one queued item beside one inbound file gives SITE_OUTBOUND_PENDING. With
  // no waiting items, the failed state decides.
  if (outbound) return SITE_OUTBOUND_PENDING;
  if (inbound) return SITE_INBOUND_PENDING;
  return failedState == SITE_NO_UNXLATE ? SITE_INBOUND_PENDING : SITE_OUTBOUND_PENDING;
}

}  // namespace queuectl
