// queuectl site list: every site's head state, last activity and items counted by state.
#include <algorithm>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "data_dir.h"
#include "disabled_site.h"
#include "names.h"
#include "queue_read.h"
#include "queue_translator.h"
#include "record_view.h"
#include "sites/site_file.h"
#include "table.h"

namespace queuectl {
namespace {

// One line of the listing, gathered completely before anything is printed, so that a read error
// ends the command without half a table and the name column can be measured first.
struct SiteRow {
  QueueHeadRecord head;
  std::string name;  // from the site file; empty when the file has no such reference
  // Ordered by state number, which fixes the order of the counts in both the text and the JSON.
  std::map<int16_t, int> itemsByState;
  int items = 0;
  std::string purgeReason;  // non-empty: the next purge pass removes it
};

// When the purge pass will remove the site: its last activity plus the retention, or at the
// next purge when it already qualifies.
std::string purgeText(const SiteRow& row, uint32_t days) {
  // The purge's own verdict goes before any computed time, since a site that already qualifies
  // goes at the next purge whatever its expiry says.
  if (!row.purgeReason.empty()) return "next purge";
  if (isDisabled(row.head.state)) return "never (disabled)";
  // Zero stands for no expiry and must not be formatted as a time.
  uint32_t at = expiresAt(row.head, days);
  return at == 0 ? "never" : timeText(at);
}

std::string countsText(const SiteRow& row) {
  if (row.items == 0) return "none";
  std::ostringstream text;
  // "6 items: 2 queued, 3 ready, 1 in state 22"
  text << row.items << (row.items == 1 ? " item: " : " items: ");
  // Empty for the first count and a comma from then on, so no comma is left over at the end.
  const char* separator = "";
  for (auto [state, count] : row.itemsByState) {
    text << separator << count;
    if (const char* name = itemStateName(state))
      text << " " << name;
    else
      text << " in state " << state;
    separator = ", ";
  }
  return text.str();
}

// "2 outbound-pending", or "disabled (was 8)" to keep the column narrow.
std::string siteStateLabelShort(int16_t state) {
  if (isDisabled(state)) return "disabled (was " + std::to_string(stateBeforeDisable(state)) + ")";
  return siteStateText(state);
}

// Reads the site file, then each head with its items, and only then prints in one of two forms.
int runSiteList(bool json) {
  const char* command = "site list";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  std::vector<sites::Site> known;
  std::string error;
  // An unreadable site file costs only the names, so the listing goes on. The warning goes to
  // standard error and leaves the JSON on standard output parseable.
  if (!sites::readSiteFile(siteFilePath(directory), &known, &error)) {
    std::cerr << "queuectl site list: warning: " << error << "\n";
  }
  Table heads(directory, "QHEAD.DBF");
  if (heads.openStatus() != STATUS_SUCCESS) return fail(command, heads.describe(heads.openStatus()));
  Table items(directory, "QREP.DBF");
  if (items.openStatus() != STATUS_SUCCESS) return fail(command, items.describe(items.openStatus()));

  const uint32_t days = retentionDays(directory);
  // Taken once, so that all rows are judged against the same moment.
  const uint32_t now = nowSeconds();
  std::vector<SiteRow> rows;
  QueueHeadRecord head = {};
  int32_t key = 0;
  int32_t status = heads.op(OP_GET_FIRST, &head, sizeof head, &key);
  for (; status == STATUS_SUCCESS; status = heads.op(OP_GET_NEXT, &head, sizeof head, &key)) {
    SiteRow row{head, "", {}, 0, ""};
    std::vector<StoredItem> siteItems;
    // Heads and site file entries are matched by reference, not by site number. Without a match
    // the name stays empty.
    for (const sites::Site& site : known) {
      if (site.reference == head.siteReference) row.name = site.name;
    }
    QueueItemRecord item = {};
    // Items are looked up by the head's site number, with a key of their own so that the outer
    // walk's key is left alone.
    int32_t itemKey = head.siteNumber;
    int32_t itemStatus = items.op(OP_GET_EQUAL, &item, sizeof item, &itemKey);
    // The lookup lands on an item of this site and the walk then runs on into the next site's
    // items, so the site number is compared each time. With items of sites 3, 3 and 4, the walk
    // for site 3 counts two and stops at the third.
    for (; itemStatus == STATUS_SUCCESS && item.siteNumber == head.siteNumber;
         itemStatus = items.op(OP_GET_NEXT, &item, sizeof item, &itemKey)) {
      ++row.itemsByState[item.state];
      ++row.items;
      if (siteItems.size() < 2) siteItems.push_back({0, item});  // all the purge looks at
    }
    // End of file is how the walk ends for the last site in the table, and key not found means a
    // site without items; neither is an error.
    if (itemStatus != STATUS_SUCCESS && itemStatus != STATUS_END_OF_FILE &&
        itemStatus != STATUS_KEY_NOT_FOUND) {
      return fail(command, items.describe(itemStatus));
    }
    // Only the reason is used: the row counts as due for purging when it comes back non-empty.
    purgeRemoves(row.head, siteItems, now, days, &row.purgeReason);
    rows.push_back(row);
  }
  // Running off the end is the normal finish; any other status would mean an incomplete list, so
  // nothing is printed.
  if (status != STATUS_END_OF_FILE && status != STATUS_KEY_NOT_FOUND) {
    return fail(command, heads.describe(status));
  }

  if (json) {
    nlohmann::json list = nlohmann::json::array();
    for (const SiteRow& row : rows) {
      nlohmann::json entry = headJson(row.head);
      entry["name"] = row.name;
      entry["items"] = row.items;
      nlohmann::json byState = nlohmann::json::object();
      // JSON object keys are strings, so two items in state 22 become "22": 2.
      for (auto [state, count] : row.itemsByState) byState[std::to_string(state)] = count;
      entry["itemsByState"] = byState;
      entry["disabled"] = isDisabled(row.head.state);
      uint32_t at = expiresAt(row.head, days);
      // Null when the site goes at the next purge, which purgeNext tells, or when it has no
      // expiry.
      entry["purgeAt"] = row.purgeReason.empty() && at != 0 ? nlohmann::json(at) : nlohmann::json();
      entry["purgeNext"] = !row.purgeReason.empty();
      entry["retentionDays"] = days;
      list.push_back(entry);
    }
    std::cout << jsonLine(list) << "\n";
    return 0;
  }
  // Only the text form has this message; with --json an empty table gives an empty array.
  if (rows.empty()) {
    std::cout << "no site in " << directory << "/QHEAD.DBF\n";
    return 0;
  }
  const char* const unnamed = "(not in site file)";
  // The name column is as wide as the longest name, so a long name keeps off the state.
  size_t nameWidth = 20;
  // Two characters are added as a gap. The text for unnamed sites has 18, which just fills the
  // minimum of 20; a name of 25 widens the column to 27.
  for (const SiteRow& row : rows)
    nameWidth = std::max(nameWidth, (row.name.empty() ? std::strlen(unnamed) : row.name.size()) + 2);
  const int nameColumn = static_cast<int>(nameWidth);
  std::cout << std::left << std::setw(6) << "SITE" << std::setw(6) << "REF" << std::setw(nameColumn)
            << "NAME" << std::setw(22) << "STATE" << std::setw(21) << "LAST ACTIVITY"
            << std::setw(21) << "PURGED AFTER" << "ITEMS\n";
  for (const SiteRow& row : rows) {
    // A disabled head's last activity holds kNeverExpires and not a real time, so a dash is shown
    // instead.
    std::cout << std::left << std::setw(6) << row.head.siteNumber << std::setw(6)
              << row.head.siteReference << std::setw(nameColumn)
              << (row.name.empty() ? unnamed : row.name) << std::setw(22)
              << siteStateLabelShort(row.head.state) << std::setw(21)
              << (isDisabled(row.head.state) ? "-" : timeText(row.head.lastActivity))
              << std::setw(21) << purgeText(row, days) << countsText(row) << "\n";
  }
  return 0;
}

// The flag is written when the command line is parsed, after this function returns, so the value
// is shared with the returned function.
std::function<int()> configureSiteList(CommandLine& line) {
  auto json = std::make_shared<bool>(false);
  line.flag("--json", *json, "one JSON array");
  return [json] { return runSiteList(*json); };
}

const CommandRegistration registration{
    {"list", "each site's state, last activity and items counted by state", configureSiteList,
     "site"}};

}  // namespace
}  // namespace queuectl
