// The purge pass: removes expired site queues, each site's head, items and the files they name,
// and from the sites it keeps the copies that killed receives left in their inbound folders.
//
// A site has expired when its head's lastActivity lies before the cutoff, the retention period
// back from now; a site in state 18 goes earlier when it has no items, or only one of type 4.
// The walk goes over every head in key 0 order and relies on get next continuing after the head
// just examined, also when that head was deleted or could not be locked.
#include "passes/passes.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "crash_point.h"
#include "describe/text_fields.h"
#include "passes/pass_steps.h"
#include "queue_translator.h"
#include "store/file_services.h"
#include "store/item_files.h"
#include "store/queue_tables.h"
#include "store/received_copies.h"
#include "store/removal_note.h"
#include "store/reference_tables.h"
#include "task/optional_services.h"
#include "task/task_state.h"
#include "vantor.h"

namespace {

constexpr char kRetentionSetting[] = "queue:parms1";
constexpr uint32_t kDefaultRetentionDays = 4;
constexpr uint64_t kSecondsPerDay = 86400;

// The cutoff of this pass. Without a cutoff nothing expires by age.
struct Cutoff {
  bool byAge;
  uint32_t seconds;  // a head whose lastActivity is below this has expired
};

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The leading unsigned decimal number of a setting value: white space skipped, then digits.
// False when no digit follows. Saturates far above any retention that gives a cutoff.
bool leadingNumber(const char *text, uint64_t *number) {
  const char *c = text;
  while (isWhiteSpace(*c)) ++c;
  if (*c < '0' || *c > '9') return false;
  uint64_t value = 0;
  for (; *c >= '0' && *c <= '9'; ++c) {
    value = value * 10 + static_cast<uint64_t>(*c - '0');
    if (value > UINT32_MAX) value = uint64_t{UINT32_MAX} + 1;
  }
  *number = value;
  return true;
}

// Retention in days from "queue:parms1", four when absent or holding no number.
uint64_t retentionDays() {
  DefaultsRecord &setting = taskState.setting;
  std::memcpy(setting.settingName, kRetentionSetting, sizeof kRetentionSetting);
  padField(setting.settingName, sizeof setting.settingName);
  if (defaultsOp(OP_GET_EQUAL, &taskState.setting, 0) != 0) return kDefaultRetentionDays;
  // Only the 80 characters of the value are looked at.
  char value[sizeof setting.settingValue + 1];
  std::memcpy(value, setting.settingValue, sizeof setting.settingValue);
  value[sizeof setting.settingValue] = '\0';
  uint64_t days = 0;
  return leadingNumber(value, &days) ? days : kDefaultRetentionDays;
}

// A retention that reaches back past the clock's zero would give a cutoff in the future, or
// wrap around: such a setting expires nothing by age.
Cutoff purgeCutoff() {
  uint64_t retention = retentionDays() * kSecondsPerDay;
  uint32_t now = hostNow();
  if (retention >= now) return {false, 0};
  return {true, now - static_cast<uint32_t>(retention)};
}

// A read of the site's items that found no further item of the site: none for its key, the end of
// the table, or an item of another site. Any other failure says nothing about what is left.
bool siteEnds(int32_t status) {
  if (status == STATUS_KEY_NOT_FOUND || status == STATUS_END_OF_FILE) return true;
  return status == STATUS_SUCCESS && taskState.item.siteNumber != taskState.head.siteNumber;
}

// Decides on the head in the head buffer. A recent site in state 18 goes when it has no items, or
// only one item and that of type 4; reading its items moves only the item table's currency. A
// read that fails keeps the site for a later pass.
bool expired(const Cutoff &cutoff) {
  const QueueHeadRecord &head = taskState.head;
  if (cutoff.byAge && head.lastActivity < cutoff.seconds) return true;
  if (head.state != SITE_PURGE_REQUESTED) return false;
  int32_t status = itemOp(OP_GET_EQUAL, &taskState.head.siteNumber, 0);
  if (siteEnds(status)) return true;
  if (status != STATUS_SUCCESS || taskState.item.type != ITEM_TOKEN_FILE) return false;
  return siteEnds(itemOp(OP_GET_NEXT, &taskState.item, 0));
}

// Deletes the site's items, each locked first, and then the files they named. True when the site
// has no item left; false when an item could not be locked, read or deleted (its deletion not
// committed, too): that item and those after it are still there.
bool removeItems() {
  const QueueItemRecord &item = taskState.item;
  int32_t status = itemOp(OP_GET_EQUAL, &taskState.head.siteNumber, 0);
  while (status == STATUS_SUCCESS && item.siteNumber == taskState.head.siteNumber) {
    hostPause(1);
    if (!lockItemAt(taskState.currentItem)) return false;
    // The names are kept and noted before the record that names them goes, and the files
    // deleted once it is gone.
    char itemFile[ITEM_FILE_PATH_SIZE + 1];
    char tokenFile[kTokenPathSize + 1];
    const bool hasFile = namedFile(item.filePath, sizeof item.filePath, itemFile);
    const bool hasToken =
        item.type == ITEM_TOKEN_FILE &&
        namedFile(reinterpret_cast<const char *>(item.payload), kTokenPathSize, tokenFile);
    // A note that cannot be written does not hold the purge up, which may be what frees a full
    // disk: the files then stay after a kill or a power cut that comes before their deletion.
    writeRemovalNote(taskState.head.siteNumber, hasFile ? itemFile : nullptr,
                     hasToken ? tokenFile : nullptr);
    if (itemOp(OP_DELETE, &taskState.item, 0) != STATUS_SUCCESS) {
      unlockItem();
      return false;
    }
    QUEUE_CRASH_POINT("purge-deleted");
    // A batch of writes that fails to commit is undone: the item is back on disk, naming its
    // files, and the head stays with it for a later pass.
    if (commitTaskWrites() != STATUS_SUCCESS) return false;
    if (removeForgottenFiles(hasFile ? itemFile : nullptr, hasToken ? tokenFile : nullptr))
      clearRemovalNote();
    status = itemOp(OP_GET_NEXT, &taskState.item, 0);
  }
  return siteEnds(status);
}

// Removes the site in the head buffer, deciding again on the head as the lock reads it: another
// task may have given the site new work since the walk read it. A site kept here, or whose items
// could not all be removed, keeps its head, so a later pass takes it up again; the head lock is
// given back at once.
void purgeSite(const Cutoff &cutoff) {
  if (!lockSiteHead(taskState.head.siteNumber)) return;
  if (!expired(cutoff) || !removeItems()) {
    unlockHead();
    return;
  }
  headOp(OP_DELETE, &taskState.head, 0);
}

}  // namespace

void purgePass() {
  const Cutoff cutoff = purgeCutoff();
  // The stop bit is tested before each head only: a site whose removal has begun is finished,
  // items and head, first.
  int32_t status = headOp(OP_GET_FIRST, &taskState.head, 0);
  for (;;) {
    if (passes::stopRequested()) return;
    if (status != 0) return;
    if (expired(cutoff))
      purgeSite(cutoff);
    else
      sweepReceivedCopies(taskState.head.siteNumber);
    status = headOp(OP_GET_NEXT, &taskState.head, 0);
  }
}
