// queuectl items: the queue items of QREP.DBF, one line each (position, site, type, state, age,
// file), or every field decoded with --long.
#include <iomanip>
#include <iostream>
#include <memory>
#include <set>

#include "arguments.h"
#include "command.h"
#include "data_dir.h"
#include "names.h"
#include "queue_read.h"
#include "record_view.h"
#include "table.h"
#include "work_states.h"

namespace queuectl {
namespace {

// The options as typed: an empty string or empty list means the option was not given, and runItems
// does the converting, so a bad number or name is refused there.
struct ItemsArguments {
  std::string site, type, limit;
  std::vector<std::string> states;
  bool failed = false, longForm = false, json = false;
};

int runItems(const ItemsArguments& arguments) {
  const char* command = "items";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  int32_t site = 0;
  std::string error;
  if (!arguments.site.empty() && !parseInt32(arguments.site, "--site", &site, &error)) {
    return fail(command, error);
  }
  // Repeated --state options are alternatives: an item in any of these states passes, a duplicate
  // changes nothing, and an empty set lets every state through.
  std::set<int16_t> states;
  for (const std::string& text : arguments.states) {
    int16_t state;
    if (!parseItemState(text, &state)) {
      return fail(command, "--state \"" + text + "\" is not an item state (a number, or queued, "
                               "ready, inbound-file)");
    }
    states.insert(state);
  }
  // The filter below tests the option's text, not this number, so the 0 is never mistaken for a
  // requested type.
  uint16_t type = 0;
  if (!arguments.type.empty() && !parseItemType(arguments.type, &type)) {
    return fail(command, "unknown type \"" + arguments.type + "\"");
  }
  // 0 stands for no limit; the lower bound of 1 keeps a user from entering it.
  int64_t limit = 0;
  if (!arguments.limit.empty() && !parseWhole(arguments.limit, 1, INT32_MAX, &limit)) {
    return fail(command, "--limit \"" + arguments.limit + "\" is not a whole number above 0");
  }
  Table items(directory, "QREP.DBF");
  if (items.openStatus() != STATUS_SUCCESS) return fail(command, items.describe(items.openStatus()));
  std::vector<StoredItem> all;
  // Without --site the third argument is true and `site` is still its initial 0, which selects
  // nothing.
  if (!readItems(items, site, arguments.site.empty(), &all, &error)) return fail(command, error);
  if (!arguments.site.empty() && all.empty()) {
    // No item is fine for a site that exists; for a number without a head it is a typing error.
    Table heads(directory, "QHEAD.DBF");
    QueueHeadRecord head = {};
    int32_t headKey = site;
    // Only a missing key refuses; any other status goes on to the ordinary empty listing.
    if (heads.op(OP_GET_EQUAL, &head, sizeof head, &headKey) == STATUS_KEY_NOT_FOUND) {
      return fail(command, "no site " + arguments.site + " in QHEAD.DBF");
    }
  }
  std::vector<StoredItem> shown;
  // An item must pass every filter given, and only passing items count towards the limit. With
  // --state 11 --limit 2 and states 11, 3, 11, 11, the first and third are kept and the fourth
  // ends the loop.
  for (const StoredItem& stored : all) {
    const QueueItemRecord& item = stored.record;
    if (!states.empty() && !states.count(item.state)) continue;
    if (!arguments.type.empty() && item.type != type) continue;
    if (arguments.failed && !isShownFailed(item)) continue;
    if (limit != 0 && static_cast<int64_t>(shown.size()) >= limit) break;
    shown.push_back(stored);
  }

  // Handled before the empty case, so a script gets an array even when nothing matched; --json
  // also wins over --long.
  if (arguments.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const StoredItem& stored : shown) list.push_back(itemJson(stored.position, stored.record));
    std::cout << jsonLine(list) << "\n";
    return 0;
  }
  // `all` still holds what was read before filtering, so the text says "matches" only when items
  // existed and the filters dropped them.
  if (shown.empty()) {
    std::cout << "no item" << (arguments.site.empty() ? "" : " for site " + arguments.site)
              << (all.empty() ? "" : " matches") << " in " << directory << "/QREP.DBF\n";
    return 0;
  }
  if (arguments.longForm) {
    for (const StoredItem& stored : shown) std::cout << itemText(stored.position, stored.record);
    return 0;
  }
  // Read once, so all ages in the listing are measured from the same moment.
  const uint32_t now = nowSeconds();
  // setw holds for one output only and pads without cutting, so each column repeats its width here
  // and in the rows below; change both together.
  std::cout << std::left << std::setw(7) << "POS" << std::setw(6) << "SITE" << std::setw(21)
            << "TYPE" << std::setw(22) << "STATE" << std::setw(6) << "AGE" << "FILE\n";
  for (const StoredItem& stored : shown) {
    const QueueItemRecord& item = stored.record;
    // Null for a type without a name, which is then shown by number, such as "type 99".
    const char* typeName = itemTypeName(item.type);
    std::vector<std::string> files = itemFiles(item);
    std::cout << std::left << std::setw(7) << stored.position << std::setw(6) << item.siteNumber
              << std::setw(21) << (typeName ? typeName : "type " + std::to_string(item.type))
              << std::setw(22) << itemStateLabel(item.state) << std::setw(6)
              << ageText(item.created, now) << (files.empty() ? "-" : files[0]) << "\n";
  }
  return 0;
}

// The parser fills these fields after this function has returned, and the returned callable reads
// them later still; its shared pointer keeps them alive until then.
std::function<int()> configureItems(CommandLine& line) {
  auto arguments = std::make_shared<ItemsArguments>();
  line.option("--site", arguments->site, "only the items of this site");
  line.option("--state", arguments->states, "only items in this state (repeatable)");
  line.option("--type", arguments->type, "only items of this type (a number or a name)");
  line.flag("--failed", arguments->failed,
            "only items a translator failed or refused, received files it refused included (any "
            "state but 1, 6, 11 and the finished 7, 12, 22)");
  line.option("--limit", arguments->limit, "at most N items");
  line.flag("--long,-l", arguments->longForm, "every field of every item, decoded");
  line.flag("--json", arguments->json, "one JSON array, every field");
  return [arguments] { return runItems(*arguments); };
}

const CommandRegistration registration{
    {"items", "list the queue items, one line each (every field with --long)", configureItems}};

}  // namespace
}  // namespace queuectl
