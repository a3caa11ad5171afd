// Changing heads and items the way the task does: the record read again with the single-record
// lock, checked on what was read, and written back whole; a held record is waited for (--wait).
// Each change is on disk when it returns empty (commitWrites): the caller may say so, and may
// remove the files a deleted item named.
#ifndef TOOLS_QUEUE_EDIT_H
#define TOOLS_QUEUE_EDIT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "queue_translator.h"
#include "table.h"

namespace queuectl {

// A check on the record just read with its lock: empty to go on, or the reason for refusing.
using HeadEdit = std::function<std::string(QueueHeadRecord&)>;
using ItemCheck = std::function<std::string(QueueItemRecord&)>;

// Locks the site's head, lets `edit` change it and updates it. Empty, or the one-line reason
// (no such head, refused by `edit`, held too long, the update failed); nothing changed then.
std::string editHead(Table& heads, int32_t site, const HeadEdit& edit);

// Locks the item at `position`, lets `edit` change it and updates it; as above.
std::string editItem(Table& items, uint32_t position, const ItemCheck& edit);

// Locks the item at `position`, checks it and deletes it; *deleted gets the record. As above.
std::string deleteItem(Table& items, uint32_t position, const ItemCheck& check,
                       QueueItemRecord* deleted);

// Removes the files an item names, once its record is gone. Returns one text per file:
// "removed <path>", "<path> was already gone" or "cannot remove <path>: <reason>".
std::vector<std::string> removeItemFiles(const QueueItemRecord& item);

// Locks the head, checks it, deletes it.
std::string deleteHead(Table& heads, int32_t site, const HeadEdit& check);

}  // namespace queuectl

#endif
