// queuectl retry: failed items back to state 1 and failed sites back to their pending state, so
// the next scan works them again.
#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "arguments.h"
#include "command.h"
#include "data_dir.h"
#include "disabled_site.h"
#include "names.h"
#include "queue_edit.h"
#include "queue_read.h"
#include "sites/site_file.h"
#include "table.h"
#include "work_states.h"

namespace queuectl {
namespace {

// The options as typed; an empty string means the option was not given.
struct RetryArguments {
  std::string site, item, state;
};

std::string siteName(int32_t site) { return "site " + std::to_string(site); }

// The outbound pass runs a site's second stage only when its first stage produced something in
// the same pass, so ready files whose delivery failed (a missing second module, a full transfer
// folder) wait for new output for ever. An item of type 14 is marked ready by the first stage
// itself, without a translator and without a file: queued, it makes the pass run the second
// stage, which then offers every ready item with a file again.
bool needsSecondStageRun(const std::vector<StoredItem>& siteItems) {
  // True only when at least one ready item has a file and no item is queued. A failed item beside
  // a ready file gives true; once that item is put back to state 1 the answer is false.
  bool waitingDelivery = false;
  for (const StoredItem& stored : siteItems) {
    if (stored.record.state == ITEM_QUEUED) return false;  // the first stage has work anyway
    // A ready item without a file has nothing to deliver, so it does not count.
    waitingDelivery |= stored.record.state == ITEM_READY && stored.record.filePath[0] != '\0';
  }
  return waitingDelivery;
}

// Looks the site up by the reference its head carries, not by its number. An unreadable site file
// or an unlisted reference counts as no second stage, so no trigger item is queued then.
bool hasSecondStage(const std::string& directory, int32_t reference) {
  std::vector<sites::Site> known;
  std::string error;
  if (!sites::readSiteFile(siteFilePath(directory), &known, &error)) return false;
  for (const sites::Site& site : known) {
    if (site.reference == reference) return !site.secondModule.empty();
  }
  return false;
}

int runRetry(const RetryArguments& arguments) {
  const char* command = "retry";
  if (arguments.site.empty() && arguments.item.empty() && arguments.state.empty()) {
    return fail(command, "say what to retry: --site N, --item POS or --state S");
  }
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  std::string error;
  int32_t site = 0;
  if (!arguments.site.empty() && !parseInt32(arguments.site, "--site", &site, &error)) {
    return fail(command, error);
  }
  int64_t position = 0;
  if (!arguments.item.empty() && !parseWhole(arguments.item, 1, UINT32_MAX, &position)) {
    return fail(command, "--item \"" + arguments.item + "\" is not an item position");
  }
  int16_t wanted = 0;
  if (!arguments.state.empty() && !parseItemState(arguments.state, &wanted)) {
    return fail(command, "--state \"" + arguments.state + "\" is not an item state");
  }
  if (!arguments.state.empty() && (wanted == ITEM_QUEUED || wanted == ITEM_INBOUND_FILE ||
                                   wanted == ITEM_READY)) {
    return fail(command, "--state " + itemStateText(wanted) +
                             " is waiting or done work, not a failure; nothing to retry");
  }

  Table heads(directory, "QHEAD.DBF");
  if (heads.openStatus() != STATUS_SUCCESS) return fail(command, heads.describe(heads.openStatus()));
  Table items(directory, "QREP.DBF");
  if (items.openStatus() != STATUS_SUCCESS) return fail(command, items.describe(items.openStatus()));
  std::vector<QueueHeadRecord> allHeads;
  std::vector<StoredItem> allItems;
  if (!readHeads(heads, &allHeads, &error) || !readItems(items, 0, true, &allItems, &error)) {
    return fail(command, error);
  }

  // What to retry, decided on the records as read; each is checked again under its lock.
  std::vector<StoredItem> chosen;
  if (position != 0) {
    const StoredItem* found = nullptr;
    for (const StoredItem& stored : allItems) {
      if (stored.position == position) found = &stored;
    }
    if (found == nullptr) return fail(command, "no item " + arguments.item + " in QREP.DBF");
    const QueueItemRecord& item = found->record;
    if (!arguments.site.empty() && item.siteNumber != site) {
      return fail(command, "item " + arguments.item + " belongs to site " +
                               std::to_string(item.siteNumber) + ", not " + arguments.site);
    }
    if (isWorkedReceivedFile(item)) {
      return fail(command, "item " + arguments.item +
                               " is a received file the inbound pass has worked: its file is "
                               "gone; receive the file again (a refused one is kept in the "
                               "site's quarantine folder)");
    }
    if (!isFailedItem(item)) {
      return fail(command, "item " + arguments.item + " is in state " +
                               itemStateText(item.state) + ": nothing to retry");
    }
    chosen.push_back(*found);
    site = item.siteNumber;
  } else {
    for (const StoredItem& stored : allItems) {
      const QueueItemRecord& item = stored.record;
      if (!arguments.site.empty() && item.siteNumber != site) continue;
      bool pick = arguments.state.empty() ? isFailedItem(item)
                                          : item.state == wanted && !isWorkedReceivedFile(item);
      if (pick) chosen.push_back(stored);
    }
  }
  std::set<int32_t> sites;
  for (const StoredItem& stored : chosen) sites.insert(stored.record.siteNumber);
  if (!arguments.site.empty() || position != 0) sites.insert(site);

  std::map<int32_t, QueueHeadRecord> headOf;
  for (const QueueHeadRecord& head : allHeads) headOf[int32_t{head.siteNumber}] = head;
  for (int32_t number : sites) {
    auto found = headOf.find(number);
    if (found == headOf.end()) {
      return fail(command, "no " + siteName(number) + " in QHEAD.DBF" +
                               (chosen.empty() ? "" : " for its items (add it with queuectl site add)"));
    }
    if (isPendingSite(found->second.state)) {
      return fail(command, siteName(number) + " is in state " + siteStateText(found->second.state) +
                               ": the next scan takes it up and a pass may be working its items "
                               "now; retry after it was worked (queuectl scan --wait)");
    }
  }
  // Queued items of a site in any state are waiting work: a translator that stopped at a full
  // outbox leaves them behind whatever the site's outcome was.
  bool siteHasQueued = false;
  for (const StoredItem& stored : allItems) {
    siteHasQueued |= stored.record.siteNumber == site && stored.record.state == ITEM_QUEUED;
  }
  if (chosen.empty() && !arguments.site.empty() && !isFailedSite(headOf[site].state) &&
      !siteHasQueued) {
    int16_t state = headOf[site].state;
    return fail(command, siteName(site) + " is in state " + siteStateText(state) +
                             (isDisabled(state) ? "" : ", no failure state (3, 4, 5, 6, 7, 17, 21),") +
                             " and has no failed or queued item: nothing to retry");
  }
  if (chosen.empty() && arguments.site.empty()) {
    return fail(command, "no item in state " + itemStateText(wanted) + ": nothing to retry");
  }

  // Items first, then the head: a kill in between leaves queued items behind a head that is not
  // pending, which the same retry of the site finds and finishes.
  std::map<int32_t, int> retried;
  for (const StoredItem& stored : chosen) {
    int16_t before = stored.record.state;
    std::string refusal = editItem(items, stored.position, [&](QueueItemRecord& item) {
      if (item.state != before) {
        return "item " + std::to_string(stored.position) + " changed to state " +
               itemStateText(item.state) + " meanwhile; left as it is";
      }
      item.state = ITEM_QUEUED;
      return std::string();
    });
    if (!refusal.empty()) {
      return fail(command, refusal + (retried.empty() ? "" : "; the items above were put back: "
                                                             "retry again for the rest"));
    }
    ++retried[int32_t{stored.record.siteNumber}];
    std::cout << "item " << stored.position << " (site " << stored.record.siteNumber << ", type "
              << itemTypeText(stored.record.type) << "): state " << itemStateText(before) << " -> "
              << itemStateText(ITEM_QUEUED) << "\n";
  }
  for (int32_t number : sites) {
    std::vector<StoredItem> siteItems;
    if (!readItems(items, number, false, &siteItems, &error)) return fail(command, error);
    const QueueHeadRecord& read = headOf[number];
    int16_t current = isDisabled(read.state) ? stateBeforeDisable(read.state) : read.state;
    if (isFailedSite(current) && needsSecondStageRun(siteItems) &&
        hasSecondStage(directory, read.siteReference)) {
      QueueItemRecord trigger = {};
      trigger.siteNumber = number;
      trigger.type = ITEM_TYPE_14;
      trigger.state = ITEM_QUEUED;
      trigger.created = nowSeconds();
      int32_t key = number;
      int32_t status = items.op(OP_INSERT, &trigger, sizeof trigger, &key);
      if (status != STATUS_SUCCESS) return fail(command, items.describe(status) + "; nothing more was changed");
      const std::string uncommitted = commitWrites(directory);
      if (!uncommitted.empty()) return fail(command, uncommitted + "; nothing more was changed");
      int ready = 0;
      for (const StoredItem& stored : siteItems) ready += stored.record.state == ITEM_READY && stored.record.filePath[0];
      std::cout << "queued item " << items.position() << " (type 14) for " << siteName(number)
                << ": it makes the next pass run the second stage for the " << ready
                << (ready == 1 ? " ready file" : " ready files") << " waiting for delivery\n";
      siteItems.push_back({items.position(), trigger});
      retried[number];
    }
    int16_t from = 0, to = 0;
    bool stillDisabled = false;
    std::string refusal = editHead(heads, number, [&](QueueHeadRecord& head) {
      from = head.state;
      int16_t current = isDisabled(head.state) ? stateBeforeDisable(head.state) : head.state;
      bool hasQueued = false;
      for (const StoredItem& stored : siteItems) hasQueued |= stored.record.state == ITEM_QUEUED;
      if (isPendingSite(current)) {
        to = current;
      } else if (retried.count(number) || hasQueued) {
        to = pendingStateFor(current, siteItems);
      } else if (isFailedSite(current)) {
        to = pendingStateFor(current, siteItems);
      } else {
        return std::string("unchanged");
      }
      if (isDisabled(head.state)) {
        // The work waits for `site enable`, which puts the pending state back.
        head.state = disabledState(to);
        stillDisabled = true;
      } else {
        head.state = to;
        // Strictly later, as enqueue does, so that a pass working the site sees the change.
        head.lastActivity = std::max<uint32_t>(nowSeconds(), head.lastActivity + 1);
      }
      return std::string();
    });
    if (refusal == "unchanged") continue;
    if (!refusal.empty()) return fail(command, refusal);
    if (stillDisabled) {
      std::cout << siteName(number) << " stays disabled; it will be in state "
                << siteStateText(to) << " when enabled (queuectl site enable " << number << ")\n";
    } else if (from != to) {
      std::cout << siteName(number) << ": state " << siteStateText(from) << " -> "
                << siteStateText(to) << "; the next scan takes it up\n";
    }
  }
  return 0;
}

std::function<int()> configureRetry(CommandLine& line) {
  auto arguments = std::make_shared<RetryArguments>();
  line.option("--site", arguments->site,
              "the site: its failed items, and the site itself when it is in a failure state or "
              "has queued items");
  line.option("--item", arguments->item, "one item, by its position");
  line.option("--state", arguments->state,
              "only items in this state (a number, e.g. 32); default: every failed state");
  return [arguments] { return runRetry(*arguments); };
}

const CommandRegistration registration{
    {"retry",
     "put failed items back to state 1 queued, and failed sites (3, 4, 5, 6, 7, 17, 21) and sites "
     "with queued items back to their pending state",
     configureRetry}};

}  // namespace
}  // namespace queuectl
