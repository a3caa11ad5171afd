#include "store/received_copies.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "queue_translator.h"
#include "store/file_services.h"
#include "store/item_files.h"
#include "store/queue_tables.h"
#include "task/task_state.h"
#include "vantor.h"

namespace {

// The copies of one folder, a batch at a time: each batch costs one read of the site's items, and
// one of all items once the head is locked, whatever the number of copies in it.
constexpr int kBatch = 32;

struct Sweep {
  int32_t site;
  bool locked;
  bool lockRefused;
  int count;
  char copies[kBatch][ITEM_FILE_PATH_SIZE];
  bool named[kBatch];
};

const char *baseName(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// Whether the item in the item buffer names the copy: a file of that name that is that file (the
// tools may spell the data directory otherwise than the host).
bool itemNames(const char *copy) {
  const QueueItemRecord &item = taskState.item;
  char name[ITEM_FILE_PATH_SIZE + 1];
  return namedFile(item.filePath, sizeof item.filePath, name) &&
         std::strcmp(baseName(name), baseName(copy)) == 0 &&
         (std::strcmp(name, copy) == 0 || sameFileOnDisk(name, copy));
}

// Marks the batch's copies that an item names: one of the site's items, or with everywhere, any
// item at all (a copy is deleted only after that slower look). True when every copy is named; a
// read that fails counts as naming them all.
bool markNamed(Sweep &sweep, bool everywhere) {
  int32_t key = sweep.site;
  int32_t status = everywhere ? itemOp(OP_GET_FIRST, &key, 0) : itemOp(OP_GET_EQUAL, &key, 0);
  while (status == STATUS_SUCCESS && (everywhere || taskState.item.siteNumber == sweep.site)) {
    for (int i = 0; i < sweep.count; ++i)
      if (!sweep.named[i] && itemNames(sweep.copies[i])) sweep.named[i] = true;
    status = itemOp(OP_GET_NEXT, &taskState.item, 0);
  }
  if (status != STATUS_SUCCESS && status != STATUS_KEY_NOT_FOUND && status != STATUS_END_OF_FILE)
    return true;
  for (int i = 0; i < sweep.count; ++i)
    if (!sweep.named[i]) return false;
  return true;
}

void sweepBatch(Sweep &sweep) {
  if (sweep.count > 0 && !sweep.lockRefused) {
    for (int i = 0; i < sweep.count; ++i) sweep.named[i] = false;
    if (!markNamed(sweep, false)) {
      if (sweep.locked || lockSiteHead(sweep.site)) {
        sweep.locked = true;
        if (!markNamed(sweep, true)) {
          // No record names them, so nothing waits for the deletions to be on disk: a copy that a
          // power cut brings back goes at the next sweep.
          for (int i = 0; i < sweep.count; ++i)
            if (!sweep.named[i]) unlink(sweep.copies[i]);
        }
      } else {
        sweep.lockRefused = true;
      }
    }
  }
  sweep.count = 0;
}

// A path too long for an item to name is no copy a receive made: it stays (listFolder passes
// over it already).
void eachCopy(void *context, const char *copy) {
  Sweep &sweep = *static_cast<Sweep *>(context);
  const size_t length = std::strlen(copy);
  if (length >= ITEM_FILE_PATH_SIZE) return;
  std::memcpy(sweep.copies[sweep.count++], copy, length + 1);
  if (sweep.count == kBatch) sweepBatch(sweep);
}

}  // namespace

void sweepReceivedCopies(int32_t site) {
  // A copy's path holds at most 79 characters: a longer folder holds none of them.
  char folder[ITEM_FILE_PATH_SIZE];
  int length = std::snprintf(folder, sizeof folder, "%sinbound/%ld/", hostDataDirectory(),
                             static_cast<long>(site));
  if (length < 0 || length >= static_cast<int>(sizeof folder)) return;
  Sweep sweep;
  sweep.site = site;
  sweep.locked = false;
  sweep.lockRefused = false;
  sweep.count = 0;
  listFolder(folder, ITEM_FILE_PATH_SIZE - 1, eachCopy, &sweep);
  sweepBatch(sweep);
  if (sweep.locked) unlockHead();
}
