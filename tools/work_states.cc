/*
 * Sorts queue heads and items into waiting, finished and failed by their state, and words the
 * results for the operator. The item tests share one list of waiting and finished states, so a
 * state missing from it counts as failed. The site facts are read once into a map by site
 * reference, which the label and two-stage lookups then search. The two-stage answer is what the
 * undelivered-work count needs to judge ready items.
 */
#include "work_states.h"

#include <cstring>

#include "data_dir.h"
#include "sites/site_file.h"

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

// The path must already be empty: an item that still names a file has something left to queue
// again. After that, either the finished state or the payload's opening word is enough, so an item
// marked as received passes whatever its state.
bool isWorkedReceivedFile(const QueueItemRecord& item) {
  if (item.type != ITEM_TRANSLATED_FILE || item.filePath[0] != '\0') return false;
  if (item.state == kFileWorkedThrough) return true;
  static const char kReceived[] = "received ";  // what `queuectl receive` writes
  // The size less one leaves out the terminating NUL, so nine bytes are compared and more text may
  // follow them.
  return std::memcmp(item.payload, kReceived, sizeof kReceived - 1) == 0;
}

namespace {

bool isWaitingOrDone(int16_t state) {
  switch (state) {
    case ITEM_QUEUED:
    case ITEM_READY:
    case ITEM_INBOUND_FILE:
    case kItemDelivered:
    case kItemReceived:
    case kFileWorkedThrough: return true;
    default: return false;
  }
}

}  // namespace

bool isFailedItem(const QueueItemRecord& item) {
  return !isWaitingOrDone(item.state) && !isWorkedReceivedFile(item);
}

// Skips the received-file exception: an item in state 35 with no path and a payload starting
// "received " is shown as failed here, while isFailedItem says false.
bool isShownFailed(const QueueItemRecord& item) { return !isWaitingOrDone(item.state); }

bool isUndeliveredItem(const QueueItemRecord& item, bool twoStage) {
  const bool hasFile = item.filePath[0] != '\0';
  if (item.state == ITEM_QUEUED) return true;
  if (item.state == ITEM_READY) return twoStage && hasFile;
  return item.state == ITEM_INBOUND_FILE && item.type == ITEM_TRANSLATED_FILE && hasFile;
}

UndeliveredWork undeliveredWork(const std::vector<StoredItem>& siteItems, bool twoStage) {
  UndeliveredWork work;
  for (const StoredItem& stored : siteItems) {
    if (!isUndeliveredItem(stored.record, twoStage)) continue;
    work.positions.push_back(stored.position);
    const uint32_t created = stored.record.created;
    // Zero means an unknown time, so it must not win as the smallest: times 0, 500 and 300 give
    // 300, though all three positions are listed.
    if (created != 0 && (work.oldestCreated == 0 || created < work.oldestCreated)) {
      work.oldestCreated = created;
    }
  }
  return work;
}

std::map<int32_t, SiteFacts> readSiteFacts(const std::string& directory) {
  std::map<int32_t, SiteFacts> facts;
  std::vector<sites::Site> known;
  std::string error;
  // With an empty map, labels fall back to bare numbers and every site counts as single-stage, so
  // its ready items are not seen as undelivered.
  if (!sites::readSiteFile(siteFilePath(directory), &known, &error)) return facts;
  for (const sites::Site& site : known) {
    facts[site.reference] = {site.name, !site.secondModule.empty()};
  }
  return facts;
}

std::string siteLabel(const QueueHeadRecord& head, const std::map<int32_t, SiteFacts>& facts) {
  std::string label = "site " + std::to_string(head.siteNumber);
  auto found = facts.find(int32_t{head.siteReference});  // a copy: the field is packed
  if (found != facts.end() && !found->second.name.empty()) label += " (" + found->second.name + ")";
  return label;
}

bool isTwoStage(const QueueHeadRecord& head, const std::map<int32_t, SiteFacts>& facts) {
  auto found = facts.find(int32_t{head.siteReference});  // a copy: the field is packed
  return found != facts.end() && found->second.twoStage;
}

// Divisions round down: 119 gives "119 s", 7199 gives "119 min", 7500 gives "2 h 5 min" and 172800
// gives "2 days".
std::string durationText(uint32_t seconds) {
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 7200) return std::to_string(seconds / 60) + " min";
  if (seconds < 2 * 86400) {
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
  }
  return std::to_string(seconds / 86400) + " days";
}

std::string positionsText(const std::vector<uint32_t>& positions, size_t shown) {
  std::string text;
  for (size_t i = 0; i < positions.size() && i < shown; ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(positions[i]);
  }
  if (positions.size() > shown) text += " and " + std::to_string(positions.size() - shown) + " more";
  return text;
}

// Both kinds are gathered before choosing, so outbound work wins whatever the item order. The
// failed state decides only when neither kind waits.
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
  if (outbound) return SITE_OUTBOUND_PENDING;
  if (inbound) return SITE_INBOUND_PENDING;
  return failedState == SITE_NO_UNXLATE ? SITE_INBOUND_PENDING : SITE_OUTBOUND_PENDING;
}

}  // namespace queuectl
