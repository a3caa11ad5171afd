#include "store/left_removal.h"

#include <cstring>

#include "queue_translator.h"
#include "store/file_services.h"
#include "store/item_files.h"
#include "store/queue_tables.h"
#include "store/removal_note.h"
#include "task/task_state.h"
#include "vantor.h"

namespace {

constexpr uint32_t kNameSize = kWidestFileField + 1;

// Whether the item in the item buffer names `file`, as its file or as its token file.
bool itemNames(const char *file) {
  const QueueItemRecord &item = taskState.item;
  if (file[0] == '\0') return false;
  char name[kWidestFileField + 1];
  if (namedFile(item.filePath, sizeof item.filePath, name) && std::strcmp(name, file) == 0)
    return true;
  return item.type == ITEM_TOKEN_FILE &&
         namedFile(reinterpret_cast<const char *>(item.payload), kTokenPathSize, name) &&
         std::strcmp(name, file) == 0;
}

}  // namespace

void finishLeftRemoval() {
  int32_t site = 0;
  char first[kNameSize];
  char second[kNameSize];
  if (!readRemovalNote(&site, first, second, kNameSize)) return;
  // The head lock keeps out a receive between its copy and its item; a site without a head has
  // no such receive under way. A head that stays locked leaves the note for the next start.
  const bool locked = lockSiteHead(site);
  if (!locked && headOp(OP_GET_EQUAL, &site, 0) != STATUS_KEY_NOT_FOUND) return;
  int32_t key = site;
  int32_t status = itemOp(OP_GET_EQUAL, &key, 0);
  while (status == STATUS_SUCCESS && taskState.item.siteNumber == site) {
    if (itemNames(first)) first[0] = '\0';
    if (itemNames(second)) second[0] = '\0';
    status = itemOp(OP_GET_NEXT, &taskState.item, 0);
  }
  // A read that failed says nothing about the items after it: every file stays.
  const bool readAll = status == STATUS_SUCCESS || status == STATUS_KEY_NOT_FOUND ||
                       status == STATUS_END_OF_FILE;
  // A deletion that may not be on disk leaves the note for the next start.
  if (readAll && removeForgottenFiles(first, second)) clearRemovalNote();
  if (locked) unlockHead();
}
