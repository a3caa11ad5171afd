// queuectl item delete POS: one queue item and the files it names.
#include <iostream>
#include <memory>
#include <string>

#include "arguments.h"
#include "command.h"
#include "data_dir.h"
#include "names.h"
#include "queue_edit.h"
#include "table.h"
#include "work_states.h"

namespace queuectl {
namespace {

int runItemDelete(const std::string& positionText) {
  const char* command = "item delete";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  int64_t position;
  // The upper bound makes the later cast to uint32_t lossless, and 0 is refused as a position.
  if (!parseWhole(positionText, 1, UINT32_MAX, &position)) {
    return fail(command, "POS \"" + positionText + "\" is not an item position");
  }
  // Both tables are opened before the deletion starts, so a head table that cannot be opened stops
  // the command while the item is still there.
  Table heads(directory, "QHEAD.DBF");
  if (heads.openStatus() != STATUS_SUCCESS) return fail(command, heads.describe(heads.openStatus()));
  Table items(directory, "QREP.DBF");
  if (items.openStatus() != STATUS_SUCCESS) return fail(command, items.describe(items.openStatus()));
  QueueItemRecord deleted;
  // The lambda judges the item that deleteItem passes to it, and an empty string means no
  // objection. The site number is known only from that record, so its head cannot be checked any
  // earlier.
  std::string refusal = deleteItem(
      items, static_cast<uint32_t>(position),
      [&](QueueItemRecord& item) {
        QueueHeadRecord head = {};
        int32_t key = item.siteNumber;
        // Only a head in a pending state is an objection. An item whose site has no head can
        // therefore still be deleted.
        if (heads.op(OP_GET_EQUAL, &head, sizeof head, &key) == STATUS_SUCCESS &&
            isPendingSite(head.state)) {
          return "item " + positionText + " belongs to site " + std::to_string(item.siteNumber) +
                 ", which is in state " + siteStateText(head.state) +
                 ": a pass may be working it; disable the site first (queuectl site disable " +
                 std::to_string(item.siteNumber) + ")";
        }
        return std::string();
      },
      &deleted);
  if (!refusal.empty()) return fail(command, refusal);
  // From here on the record is gone, and its site, type, state and file names come from the copy
  // in `deleted`. The files go last, so a refusal leaves them in place.
  std::cout << "deleted item " << position << " (site " << deleted.siteNumber << ", type "
            << itemTypeText(deleted.type) << ", state " << itemStateText(deleted.state) << ")";
  for (const std::string& done : removeItemFiles(deleted)) std::cout << "; " << done;
  std::cout << "\n";
  return 0;
}

std::function<int()> configureItemDelete(CommandLine& line) {
  auto position = std::make_shared<std::string>();
  line.option("POS", *position, "the item's position (queuectl items shows it)").required();
  return [position] { return runItemDelete(*position); };
}

const CommandRegistration registration{
    {"delete", "delete one queue item and the files it names", configureItemDelete, "item"}};

}  // namespace
}  // namespace queuectl
