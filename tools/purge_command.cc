// queuectl purge --dry-run: the sites the task's next purge pass would remove, and why, decided
// as that pass decides (queue_read.h), and the undelivered items that would go with a site.
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "command.h"
#include "data_dir.h"
#include "names.h"
#include "queue_read.h"
#include "record_view.h"
#include "table.h"
#include "work_states.h"

namespace queuectl {
namespace {

// Nothing is written: both tables are only read, heads first and then each head's items. The
// result is 0 even when no site would be removed. An error on a later head ends the run, so in
// text mode the sites before it are already printed, while with json nothing is.
int runPurge(bool dryRun, bool json) {
  const char* command = "purge";
  // Refused before the data directory is looked up, so a plain purge touches no table.
  if (!dryRun) {
    return fail(command, "the queue task purges by itself (60 s after it starts, then every 5 "
                         "minutes); --dry-run shows what its next purge removes, and queuectl "
                         "site remove removes a site now");
  }
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  Table heads(directory, "QHEAD.DBF");
  if (heads.openStatus() != STATUS_SUCCESS) return fail(command, heads.describe(heads.openStatus()));
  Table items(directory, "QREP.DBF");
  if (items.openStatus() != STATUS_SUCCESS) return fail(command, items.describe(items.openStatus()));
  std::string error;
  std::vector<QueueHeadRecord> allHeads;
  if (!readHeads(heads, &allHeads, &error)) return fail(command, error);
  const uint32_t days = retentionDays(directory);
  // Read once before the loop, like the retention, so every head is judged at the same second.
  const uint32_t now = nowSeconds();
  const std::map<int32_t, SiteFacts> facts = readSiteFacts(directory);
  // Starts as an array, so a run that finds no site prints [] and not null.
  nlohmann::json listed = nlohmann::json::array();
  int count = 0;
  size_t undeliveredCount = 0;
  for (const QueueHeadRecord& head : allHeads) {
    std::vector<StoredItem> siteItems;
    // Read for every head, not only for old ones, since the decision depends on the items too.
    // Reads take no locks, so a running task may change the queue between the reading of the heads
    // and this call.
    if (!readItems(items, head.siteNumber, false, &siteItems, &error)) return fail(command, error);
    std::string reason;
    if (!purgeRemoves(head, siteItems, now, days, &reason)) continue;
    ++count;
    const UndeliveredWork work = undeliveredWork(siteItems, isTwoStage(head, facts));
    // Counts only sites that pass the check above; undelivered items of a site that stays are left
    // out of the total.
    undeliveredCount += work.count();
    if (json) {
      nlohmann::json entry = headJson(head);
      entry["reason"] = reason;
      entry["items"] = siteItems.size();
      nlohmann::json files = nlohmann::json::array();
      // One flat list for the whole site. An item can add more than one path, as a token file
      // names a second one in its payload.
      for (const StoredItem& stored : siteItems) {
        for (const std::string& file : itemFiles(stored.record)) files.push_back(file);
      }
      entry["files"] = files;
      entry["undelivered"] = work.positions;
      // A zero time means there is none to show and becomes null, so a reader never takes it for a
      // date.
      entry["oldestUndelivered"] =
          work.oldestCreated ? nlohmann::json(work.oldestCreated) : nlohmann::json();
      listed.push_back(entry);
      continue;
    }
    // Files are counted apart from items: two items, one of them naming two paths, print as "2
    // items, 3 files".
    size_t fileCount = 0;
    for (const StoredItem& stored : siteItems) fileCount += itemFiles(stored.record).size();
    std::cout << "site " << head.siteNumber << " (state " << siteStateText(head.state) << "): "
              << reason << "; " << siteItems.size() << (siteItems.size() == 1 ? " item, " : " items, ")
              << fileCount << (fileCount == 1 ? " file" : " files") << "\n";
    if (work.count() == 0) continue;
    // Work that was never delivered goes with the site: say which, before anyone relies on it.
    std::cout << "  " << siteLabel(head, facts) << ": " << work.count()
              << (work.count() == 1 ? " undelivered item would be removed: position "
                                    : " undelivered items would be removed: positions ")
              << positionsText(work.positions);
    // One item gives "(queued since ...)", three give "(the oldest queued since ...)"; without a
    // time the brackets are dropped.
    if (work.oldestCreated != 0) {
      std::cout << " (" << (work.count() == 1 ? "" : "the oldest ") << "queued since "
                << timeText(work.oldestCreated) << ")";
    }
    std::cout << "\n";
  }
  if (json) {
    std::cout << jsonLine({{"retentionDays", days}, {"sites", listed},
                           {"undeliveredItems", undeliveredCount}}) << "\n";
  } else {
    std::cout << "the next purge removes " << count << (count == 1 ? " site" : " sites")
              << " (retention " << days << (days == 1 ? " day" : " days")
              << ", queue:parms1)";
    if (undeliveredCount != 0) {
      std::cout << ", with " << undeliveredCount
                << (undeliveredCount == 1 ? " undelivered item" : " undelivered items");
    }
    std::cout << "\n";
  }
  return 0;
}

std::function<int()> configurePurge(CommandLine& line) {
  // The flags are registered by reference and read only when the returned function runs, after
  // this one has ended. The closure therefore shares ownership of them; plain locals would be gone
  // by then.
  auto dryRun = std::make_shared<bool>(false);
  auto json = std::make_shared<bool>(false);
  line.flag("--dry-run,-n", *dryRun, "list what the next purge pass removes");
  line.flag("--json", *json, "one JSON object");
  return [dryRun, json] { return runPurge(*dryRun, *json); };
}

const CommandRegistration registration{
    {"purge", "show which sites the task's next purge pass removes (--dry-run)", configurePurge}};

}  // namespace
}  // namespace queuectl
