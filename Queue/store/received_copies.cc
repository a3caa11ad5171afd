#include "store/received_copies.h"

#include <cstdio>
#include <cstring>

#include "files.h"
#include "queue_translator.h"
#include "store/item_files.h"
#include "store/queue_tables.h"
#include "task/task_state.h"
#include "vantor.h"

namespace {

struct Sweep {
  int32_t site;
  bool locked;
  bool lockRefused;
};

const char *baseName(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// Whether the item in the item buffer names the copy: a file of that name that is that file (the
// tools may spell the data directory otherwise than the host).
bool itemNames(const char *copy, const char *copyName) {
  const QueueItemRecord &item = taskState.item;
  char name[ITEM_FILE_PATH_SIZE + 1];
  return namedFile(item.filePath, sizeof item.filePath, name) &&
         std::strcmp(baseName(name), copyName) == 0 &&
         (std::strcmp(name, copy) == 0 || hostSameFile(name, copy) != 0);
}

// Whether an item names the copy: one of the site's items, or with everywhere, any item at all (a
// copy is deleted only after that slower look). A read that fails counts as naming it.
bool named(int32_t site, const char *copy, bool everywhere) {
  const char *copyName = baseName(copy);
  int32_t key = site;
  int32_t status = everywhere ? itemOp(OP_GET_FIRST, &key, 0) : itemOp(OP_GET_EQUAL, &key, 0);
  while (status == STATUS_SUCCESS && (everywhere || taskState.item.siteNumber == site)) {
    if (itemNames(copy, copyName)) return true;
    status = itemOp(OP_GET_NEXT, &taskState.item, 0);
  }
  return status != STATUS_SUCCESS && status != STATUS_KEY_NOT_FOUND &&
         status != STATUS_END_OF_FILE;
}

void eachCopy(void *context, const char *copy) {
  Sweep &sweep = *static_cast<Sweep *>(context);
  if (sweep.lockRefused) return;
  if (named(sweep.site, copy, false)) return;
  if (!sweep.locked) {
    if (!lockSiteHead(sweep.site)) {
      sweep.lockRefused = true;
      return;
    }
    sweep.locked = true;
  }
  if (!named(sweep.site, copy, true)) hostRemoveFile(copy);
}

}  // namespace

void sweepReceivedCopies(int32_t site) {
  // A copy's path holds at most 79 characters: a longer folder holds none of them.
  char folder[ITEM_FILE_PATH_SIZE];
  int length = std::snprintf(folder, sizeof folder, "%sinbound/%ld/", hostDataDirectory(),
                             static_cast<long>(site));
  if (length < 0 || length >= static_cast<int>(sizeof folder)) return;
  Sweep sweep = {site, false, false};
  hostListFolder(folder, eachCopy, &sweep);
  if (sweep.locked) headOp(OP_UNLOCK, &taskState.head, 0);
}
