// queuectl purge --dry-run: the sites the task's next purge pass would remove, and why, decided
// as that pass decides (queue_read.h).
#include <iostream>
#include <memory>
#include <string>

#include "command.h"
#include "data_dir.h"
#include "names.h"
#include "queue_read.h"
#include "record_view.h"
#include "table.h"

namespace queuectl {
namespace {

// Reads the heads, then for each one its items, and lets purgeRemoves decide; no record or file is
// changed. Text lines are printed as sites are decided, while JSON is collected and printed at the
// end, so a read failure midway may follow some text lines but leaves no partial JSON.
int runPurge(bool dryRun, bool json) {
  const char* command = "purge";
  // Refused before the data directory is looked up, so the explanation appears even where no
  // directory can be found.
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
  // Taken once, so all sites are measured against the same moment however long the reading takes.
  const uint32_t now = nowSeconds();
  nlohmann::json listed = nlohmann::json::array();
  int count = 0;
  for (const QueueHeadRecord& head : allHeads) {
    std::vector<StoredItem> siteItems;
    if (!readItems(items, head.siteNumber, false, &siteItems, &error)) return fail(command, error);
    std::string reason;
    // The reason filled in here is what the output shows for the site, in both forms.
    if (!purgeRemoves(head, siteItems, now, days, &reason)) continue;
    ++count;
    if (json) {
      nlohmann::json entry = headJson(head);
      entry["reason"] = reason;
      entry["items"] = siteItems.size();
      // One flat list for the site: the files of all its items in item order, without saying which
      // item owns which.
      nlohmann::json files = nlohmann::json::array();
      for (const StoredItem& stored : siteItems) {
        for (const std::string& file : itemFiles(stored.record)) files.push_back(file);
      }
      entry["files"] = files;
      listed.push_back(entry);
      continue;
    }
    // An item may have several files or none, so this count can differ from the number of items.
    size_t fileCount = 0;
    for (const StoredItem& stored : siteItems) fileCount += itemFiles(stored.record).size();
    std::cout << "site " << head.siteNumber << " (state " << siteStateText(head.state) << "): "
              << reason << "; " << siteItems.size() << (siteItems.size() == 1 ? " item, " : " items, ")
              << fileCount << (fileCount == 1 ? " file" : " files") << "\n";
  }
  if (json) {
    std::cout << jsonLine({{"retentionDays", days}, {"sites", listed}}) << "\n";
  } else {
    // Printed even when no site qualifies, so an empty result reads "the next purge removes 0
    // sites" rather than nothing.
    std::cout << "the next purge removes " << count << (count == 1 ? " site" : " sites")
              << " (retention " << days << (days == 1 ? " day" : " days")
              << ", queue:parms1)\n";
  }
  return 0;
}

std::function<int()> configurePurge(CommandLine& line) {
  // The flags are set after this function returns, so they live in shared objects that the lambda
  // keeps alive.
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
