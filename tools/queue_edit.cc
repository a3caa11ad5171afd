/*
 * Carries out single-record changes to heads and items as one sequence: locked read, the caller's
 * callback, write, commit. The public edit and delete functions differ only in the operation they
 * pass to the two helpers, one for heads and one for items. An empty string means the whole
 * sequence succeeded, and only then may a caller go on to remove a deleted item's files.
 */
#include "queue_edit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "queue_read.h"

namespace queuectl {
namespace {

int32_t lockItem(Table& items, uint32_t position, QueueItemRecord* item) {
  *item = {};
  std::memcpy(item, &position, sizeof position);  // get direct takes the position from here
  // The position selects the record, so this key value is never looked at.
  int32_t scratch = 0;
  return items.lockedRead(OP_GET_DIRECT, item, sizeof *item, &scratch);
}

// Both statuses mean that the position holds no item and get one plain text; any other, such as a
// lock held too long, keeps the table's own description.
std::string itemMissing(Table& items, uint32_t position, int32_t status) {
  if (status == STATUS_KEY_NOT_FOUND || status == STATUS_NO_RECORD_AT_POSITION) {
    return "no item " + std::to_string(position) + " in QREP.DBF";
  }
  return items.describe(status) + " (item " + std::to_string(position) + ")";
}

// A head read with its lock, checked (or changed) by `check`, then written back with `op` (update
// or delete). A refusal or a failed write gives the lock back at once. Empty, or the reason.
std::string writeLockedHead(Table& heads, int32_t site, const HeadEdit& check, int32_t op) {
  const std::string which = " (head of site " + std::to_string(site) + ")";
  QueueHeadRecord head = {};
  int32_t key = site;
  int32_t status = heads.lockedRead(OP_GET_EQUAL, &head, sizeof head, &key);
  if (status == STATUS_KEY_NOT_FOUND) return "no site " + std::to_string(site) + " in QHEAD.DBF";
  if (status != STATUS_SUCCESS) return heads.describe(status) + which;
  // The callback gets the buffer itself, so whatever it changes is what the write below stores.
  // Changes made before a refusal are dropped with the local copy.
  std::string refusal = check(head);
  if (!refusal.empty()) {
    heads.unlock();
    return refusal;
  }
  // The read was given this variable by pointer, so it is set to the site again before the write.
  key = site;
  status = heads.op(op, &head, sizeof head, &key);
  if (status != STATUS_SUCCESS) {
    heads.unlock();
    return heads.describe(status) + which;
  }
  // In batched durability the write may still sit in a batch, so success is reported only after
  // the commit.
  const std::string uncommitted = commitWrites(heads.directory());
  if (!uncommitted.empty()) return uncommitted + which + "; nothing was changed";
  return "";
}

// The same for the item at `position`; *written is the item as written (or deleted).
std::string writeLockedItem(Table& items, uint32_t position, const ItemCheck& check, int32_t op,
                            QueueItemRecord* written) {
  QueueItemRecord item;
  int32_t status = lockItem(items, position, &item);
  if (status != STATUS_SUCCESS) return itemMissing(items, position, status);
  std::string refusal = check(item);
  if (!refusal.empty()) {
    items.unlock();
    return refusal;
  }
  int32_t scratch = 0;
  status = items.op(op, &item, sizeof item, &scratch);
  if (status != STATUS_SUCCESS) {
    items.unlock();
    return items.describe(status) + " (item " + std::to_string(position) + ")";
  }
  // The caller's copy is filled only once this succeeds; after any non-empty result it still holds
  // what it held before.
  const std::string uncommitted = commitWrites(items.directory());
  if (!uncommitted.empty()) {
    return uncommitted + " (item " + std::to_string(position) + "); nothing was changed";
  }
  *written = item;
  return "";
}

}  // namespace

std::string editHead(Table& heads, int32_t site, const HeadEdit& edit) {
  return writeLockedHead(heads, site, edit, OP_UPDATE);
}

// Removes the head record alone; the site's items are not touched here.
std::string deleteHead(Table& heads, int32_t site, const HeadEdit& check) {
  return writeLockedHead(heads, site, check, OP_DELETE);
}

std::string editItem(Table& items, uint32_t position, const ItemCheck& edit) {
  QueueItemRecord written;
  return writeLockedItem(items, position, edit, OP_UPDATE, &written);
}

// The record handed back is what removeItemFiles needs, as it can no longer be read from the
// table. Removing the files first could leave a queued item naming missing files if the delete
// were then refused.
std::string deleteItem(Table& items, uint32_t position, const ItemCheck& check,
                       QueueItemRecord* deleted) {
  return writeLockedItem(items, position, check, OP_DELETE, deleted);
}

std::vector<std::string> removeItemFiles(const QueueItemRecord& item) {
  std::vector<std::string> done;
  for (const std::string& path : itemFiles(item)) {
    // One failure does not stop the loop, so the remaining paths are still tried and each gets its
    // text. A file already gone is reported apart from a real failure.
    if (std::remove(path.c_str()) == 0) done.push_back("removed " + path);
    else if (errno == ENOENT) done.push_back(path + " was already gone");
    else done.push_back("cannot remove " + path + ": " + std::strerror(errno));
  }
  return done;
}

}  // namespace queuectl
