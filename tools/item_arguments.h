// The fields of an outbound item as queuectl takes them, on the command line of `enqueue` or on
// a line of `enqueue --from`, and the item record they make, with the same checks either way.
#ifndef TOOLS_ITEM_ARGUMENTS_H
#define TOOLS_ITEM_ARGUMENTS_H

#include <string>

#include "command_line.h"
#include "queue_translator.h"

namespace queuectl {

struct ItemArguments {
  std::string site, type, key, reportKind, ackKind, text, file, value;
};

// Declares --site, --type and the payload options on `line`; `required` makes --site and --type
// required.
void addItemOptions(CommandLine& line, ItemArguments& arguments, bool required);

// True when any item option was given.
bool anyItemOption(const ItemArguments& arguments);

// The item in state 1, created now, from the arguments: empty, or the reason for refusing it.
std::string buildItem(const ItemArguments& arguments, QueueItemRecord* item);

}  // namespace queuectl

#endif
