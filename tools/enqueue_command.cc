// queuectl enqueue --site N --type T [payload fields]: an outbound item in state 1, and the site's
// head set to state 2 so the next scan takes it up. A site waiting for its inbound pass goes to
// state 2 as well: the outbound pass hands it on to the inbound pass for its received files.
// `enqueue --from FILE` queues the items of a file at once (enqueue_batch.h).
#include <iostream>
#include <memory>
#include <string>

#include "command.h"
#include "data_dir.h"
#include "enqueue_batch.h"
#include "item_arguments.h"
#include "names.h"
#include "queue_ops.h"

namespace queuectl {
namespace {

int runEnqueue(const ItemArguments& arguments) {
  const char* command = "enqueue";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  QueueItemRecord item;
  std::string refusal = buildItem(arguments, &item);
  if (!refusal.empty()) return fail(command, refusal);

  AddedItem added;
  if (addItemAndMarkSite(command, directory, item, SITE_OUTBOUND_PENDING, nullptr, nullptr,
                         &added) != 0) {
    return 1;
  }
  std::cout << "queued item " << added.position << " for site " << item.siteNumber << ": type "
            << itemTypeText(item.type) << ", state " << itemStateText(item.state) << "; site "
            << item.siteNumber << ": state " << siteStateText(added.previousState) << " -> "
            << siteStateText(added.newState) << "\n";
  return 0;
}

std::function<int()> configureEnqueue(CommandLine& line) {
  auto arguments = std::make_shared<ItemArguments>();
  auto from = std::make_shared<std::string>();
  addItemOptions(line, *arguments, false);
  line.option("--from", *from,
              "queue the items of FILE (- for standard input), one per line: a JSON object "
              "such as {\"site\": 1, \"type\": \"sample-report\", \"key\": 1001, "
              "\"report-kind\": \"final\"}, or the options above; all or none are queued");
  return [arguments, from] {
    if (from->empty() && (arguments->site.empty() || arguments->type.empty())) {
      // A usage error, as the argument parser's own (exit status 2).
      fail("enqueue", std::string(arguments->site.empty() ? "--site" : "--type") +
                          " is required (or --from FILE)");
      return 2;
    }
    if (from->empty()) return runEnqueue(*arguments);
    if (anyItemOption(*arguments)) {
      return fail("enqueue", "--from takes every item from its lines; give no item options with it");
    }
    return runEnqueueBatch(*from);
  };
}

const CommandRegistration registration{
    {"enqueue", "queue outbound items (state 1) and set their sites to state 2", configureEnqueue}};

}  // namespace
}  // namespace queuectl
