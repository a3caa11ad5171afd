// queuectl prune --older-than DAYS: done items (delivered, or in the states given) removed with
// their files, so an active site's history does not grow without end. The purge pass removes
// only whole sites that fell silent; an active site's items would otherwise stay for ever.
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "arguments.h"
#include "command.h"
#include "data_dir.h"
#include "names.h"
#include "queue_edit.h"
#include "queue_read.h"
#include "record_view.h"
#include "sites/site_file.h"
#include "table.h"
#include "work_states.h"

namespace queuectl {
namespace {

struct PruneArguments {
  std::string olderThan, site;
  std::vector<std::string> states;
  bool dryRun = false, json = false;
};

int runPrune(const PruneArguments& arguments) {
  const char* command = "prune";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  int64_t days;
  if (!parseWhole(arguments.olderThan, 0, 36500, &days)) {
    return fail(command, "--older-than \"" + arguments.olderThan +
                             "\" is not a whole number of days from 0 to 36500");
  }
  std::string error;
  int32_t site = 0;
  if (!arguments.site.empty() && !parseInt32(arguments.site, "--site", &site, &error)) {
    return fail(command, error);
  }
  std::set<int16_t> states;
  for (const std::string& text : arguments.states) {
    int16_t state;
    if (!parseItemState(text, &state)) return fail(command, "--state \"" + text + "\" is not an item state");
    if (state == ITEM_QUEUED || state == ITEM_INBOUND_FILE) {
      return fail(command, "--state " + itemStateText(state) + " is work still to do; prune "
                               "takes done items only (queuectl item delete removes one)");
    }
    states.insert(state);
  }
  // Delivered by default: state 7 from a second stage; on a site without one, state 6 is as far
  // as an item goes (its outbox file is what the site takes), while on a site with one it is a
  // file still waiting for delivery.
  const bool byDefault = states.empty();
  std::map<int32_t, bool> secondStage;
  if (byDefault) {
    states.insert(kItemDelivered);
    std::vector<sites::Site> known;
    std::string ignored;
    if (sites::readSiteFile(siteFilePath(directory), &known, &ignored)) {
      for (const sites::Site& entry : known) secondStage[entry.reference] = !entry.secondModule.empty();
    }
  }

  Table heads(directory, "QHEAD.DBF");
  if (heads.openStatus() != STATUS_SUCCESS) return fail(command, heads.describe(heads.openStatus()));
  Table items(directory, "QREP.DBF");
  if (items.openStatus() != STATUS_SUCCESS) return fail(command, items.describe(items.openStatus()));
  std::vector<QueueHeadRecord> allHeads;
  if (!readHeads(heads, &allHeads, &error)) return fail(command, error);
  if (!arguments.site.empty()) {
    bool known = false;
    for (const QueueHeadRecord& head : allHeads) known |= head.siteNumber == site;
    if (!known) return fail(command, "no site " + arguments.site + " in QHEAD.DBF");
  }
  const uint32_t now = nowSeconds();
  const uint32_t cutoff = now - static_cast<uint32_t>(days) * 86400u;
  nlohmann::json listed = nlohmann::json::array();
  int removed = 0, skippedPending = 0, undated = 0;
  for (const QueueHeadRecord& head : allHeads) {
    if (!arguments.site.empty() && head.siteNumber != site) continue;
    std::vector<StoredItem> siteItems;
    if (!readItems(items, head.siteNumber, false, &siteItems, &error)) return fail(command, error);
    // A site the site file does not list is taken as one with a second stage: nothing that may
    // still be delivered goes.
    auto found = secondStage.find(int32_t{head.siteReference});  // packed: copy, never bind
    const bool readyIsDone = byDefault && found != secondStage.end() && !found->second;
    for (const StoredItem& stored : siteItems) {
      const QueueItemRecord& item = stored.record;
      // A ready item without a file has nothing left for a second stage either.
      const bool doneReady = byDefault && item.state == ITEM_READY &&
                             (readyIsDone || item.filePath[0] == '\0');
      if (!states.count(item.state) && !doneReady) continue;
      if (item.created == 0) {
        ++undated;  // inserted without a time by another task: its age is unknown
        continue;
      }
      if (item.created >= cutoff) continue;
      if (isPendingSite(head.state)) {
        ++skippedPending;  // a pass may be handing it to a translator right now
        continue;
      }
      if (arguments.dryRun) {
        if (arguments.json) {
          listed.push_back(itemJson(stored.position, item));
        } else {
          std::cout << "would remove item " << stored.position << " (site " << item.siteNumber
                    << ", type " << itemTypeText(item.type) << ", state " << itemStateText(item.state)
                    << ", " << ageText(item.created, now) << " old)";
          for (const std::string& file : itemFiles(item)) std::cout << " and " << file;
          std::cout << "\n";
        }
        ++removed;
        continue;
      }
      QueueItemRecord deleted;
      std::string refusal = deleteItem(items, stored.position, [&](QueueItemRecord& locked) {
        if (locked.state != item.state) {
          return "item " + std::to_string(stored.position) + " changed meanwhile";
        }
        return std::string();
      }, &deleted);
      if (!refusal.empty()) {
        // A failed commit is the disk's, not the item's: every next deletion would fail alike.
        if (!commitWrites(directory).empty()) {
          return fail(command, refusal + "; stopped after removing " + std::to_string(removed) +
                                   (removed == 1 ? " item" : " items"));
        }
        std::cerr << "queuectl prune: " << refusal << "; kept\n";
        continue;
      }
      ++removed;
      if (arguments.json) {
        listed.push_back(itemJson(stored.position, deleted));
        removeItemFiles(deleted);
        continue;
      }
      std::cout << "removed item " << stored.position << " (site " << deleted.siteNumber << ", "
                << "type " << itemTypeText(deleted.type) << ", state " << itemStateText(deleted.state) << ")";
      for (const std::string& done : removeItemFiles(deleted)) std::cout << "; " << done;
      std::cout << "\n";
    }
  }
  if (arguments.json) {
    std::cout << jsonLine({{"dryRun", arguments.dryRun}, {"items", listed},
                           {"skippedPendingSites", skippedPending}, {"undated", undated}})
              << "\n";
    return 0;
  }
  std::cout << (arguments.dryRun ? "would remove " : "removed ") << removed
            << (removed == 1 ? " item" : " items") << " older than " << days
            << (days == 1 ? " day" : " days");
  if (skippedPending) std::cout << "; kept " << skippedPending << " of sites waiting for a pass";
  if (undated) std::cout << "; kept " << undated << " without a creation time";
  std::cout << "\n";
  return 0;
}

std::function<int()> configurePrune(CommandLine& line) {
  auto arguments = std::make_shared<PruneArguments>();
  line.option("--older-than", arguments->olderThan,
              "only items created more than DAYS days ago").required();
  line.option("--site", arguments->site, "only this site's items");
  line.option("--state", arguments->states,
              "the done states to remove (repeatable; default: delivered, i.e. 7, and 6 on "
              "sites without a second stage)");
  line.flag("--dry-run,-n", arguments->dryRun, "list what would go, change nothing");
  line.flag("--json", arguments->json, "one JSON object");
  return [arguments] { return runPrune(*arguments); };
}

const CommandRegistration registration{
    {"prune", "remove done items older than DAYS with their files (--dry-run lists them)",
     configurePrune}};

}  // namespace
}  // namespace queuectl
