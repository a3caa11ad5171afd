// queuectl heads: every queue head of QHEAD.DBF, every field decoded, and for a site with work
// left undelivered (whatever its state says) how many items and the age of the oldest.
#include <iostream>
#include <map>
#include <memory>

#include "command.h"
#include "data_dir.h"
#include "names.h"
#include "queue_read.h"
#include "record_view.h"
#include "table.h"
#include "work_states.h"

namespace queuectl {
namespace {

// Output is gathered in `list` or `text` and written once at the end, so a read that fails at a
// later site returns through `fail` with no partial listing on standard output.
int runHeads(bool json) {
  const char* command = "heads";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  Table heads(directory, "QHEAD.DBF");
  if (heads.openStatus() != STATUS_SUCCESS) return fail(command, heads.describe(heads.openStatus()));
  Table items(directory, "QREP.DBF");
  if (items.openStatus() != STATUS_SUCCESS) return fail(command, items.describe(items.openStatus()));
  std::string error;
  std::vector<QueueHeadRecord> allHeads;
  if (!readHeads(heads, &allHeads, &error)) return fail(command, error);
  const std::map<int32_t, SiteFacts> facts = readSiteFacts(directory);
  // Taken once, so the ages of all sites are measured against the same moment and can be compared.
  const uint32_t now = nowSeconds();
  nlohmann::json list = nlohmann::json::array();
  std::string text;
  for (const QueueHeadRecord& head : allHeads) {
    std::vector<StoredItem> siteItems;
    if (!readItems(items, head.siteNumber, false, &siteItems, &error)) return fail(command, error);
    // Which items count as undelivered depends on whether the site has a second stage, hence the
    // site facts beside the head.
    const UndeliveredWork work = undeliveredWork(siteItems, isTwoStage(head, facts));
    if (json) {
      nlohmann::json entry = headJson(head);
      entry["undelivered"] = work.count();
      // A creation time of 0 stands for none known: both `oldest` keys are still present, but
      // null, so a reader need not test for missing keys.
      entry["oldestUndelivered"] =
          work.oldestCreated ? nlohmann::json(work.oldestCreated) : nlohmann::json();
      entry["oldestUndeliveredAgeSeconds"] =
          work.oldestCreated ? nlohmann::json(ageAt(work.oldestCreated, now)) : nlohmann::json();
      list.push_back(entry);
      continue;
    }
    text += headText(head);
    if (work.count() == 0) continue;
    text += "  undelivered    " + std::to_string(work.count()) +
            (work.count() == 1 ? " item (position " : " items (positions ") +
            positionsText(work.positions) + ")";
    // Items can be counted without a creation time; the line then ends after the positions.
    if (work.oldestCreated != 0) {
      text += ", oldest " + durationText(ageAt(work.oldestCreated, now)) + " (created " +
              timeText(work.oldestCreated) + ")";
    }
    text += "\n";
  }
  // With no heads, JSON output is still an array, an empty one, while the text form says that
  // there is no site.
  if (json) std::cout << jsonLine(list) << "\n";
  else std::cout << (text.empty() ? "no site in " + directory + "/QHEAD.DBF\n" : text);
  return 0;
}

std::function<int()> configureHeads(CommandLine& line) {
  // Shared with the returned function because `line` fills the flag in after this function has
  // returned; the value is read only when the command runs.
  auto json = std::make_shared<bool>(false);
  line.flag("--json", *json, "one JSON array");
  return [json] { return runHeads(*json); };
}

const CommandRegistration registration{
    {"heads", "show every site head of QHEAD.DBF, field by field, and its undelivered items",
     configureHeads}};

}  // namespace
}  // namespace queuectl
