/*
 * Walks the head and item tables record by record into vectors, and works out from such copies
 * what a purge at a given time removes, why and from when. The two readers append to the caller's
 * vector, so after an error it still holds the records read before it. purgeRemoves and expiresAt
 * do their sums on the same retention in days and must change together, or the shown expiry no
 * longer matches the decision.
 */
#include "queue_read.h"

#include <cstdio>
#include <cstring>

#include "Queue/store/reference_records.h"
#include "disabled_site.h"
#include "names.h"

namespace queuectl {

bool readHeads(Table& heads, std::vector<QueueHeadRecord>* out, std::string* error) {
  QueueHeadRecord head = {};
  int32_t key = 0;
  int32_t status = heads.op(OP_GET_FIRST, &head, sizeof head, &key);
  for (; status == STATUS_SUCCESS; status = heads.op(OP_GET_NEXT, &head, sizeof head, &key)) {
    out->push_back(head);
  }
  // Running off the end and finding no key are the normal ends of the walk; another status is a
  // real failure.
  if (status != STATUS_END_OF_FILE && status != STATUS_KEY_NOT_FOUND) {
    *error = heads.describe(status);
    return false;
  }
  return true;
}

bool readItems(Table& items, int32_t site, bool everySite, std::vector<StoredItem>* out,
               std::string* error) {
  QueueItemRecord item = {};
  int32_t key = site;
  int32_t status = everySite ? items.op(OP_GET_FIRST, &item, sizeof item, &key)
                             : items.op(OP_GET_EQUAL, &item, sizeof item, &key);
  for (; status == STATUS_SUCCESS; status = items.op(OP_GET_NEXT, &item, sizeof item, &key)) {
    // Key order keeps a site's items together, so the first record of another site ends the list.
    if (!everySite && item.siteNumber != site) break;
    out->push_back({items.position(), item});
  }
  if (status != STATUS_SUCCESS && status != STATUS_END_OF_FILE && status != STATUS_KEY_NOT_FOUND) {
    *error = items.describe(status);
    return false;
  }
  return true;
}

uint32_t retentionDays(const std::string& directory) {
  Table settings(directory, "DEFAULTS.DBF");
  // A missing table, a missing setting and a value without a number all fall back to 4 days.
  if (settings.openStatus() != STATUS_SUCCESS) return 4;
  DefaultsRecord record = {};
  putField(record.settingName, sizeof record.settingName, "queue:parms1");
  char key[sizeof record.settingName];
  std::memcpy(key, record.settingName, sizeof key);
  if (settings.op(OP_GET_EQUAL, &record, sizeof record, key) != STATUS_SUCCESS) return 4;
  // One byte longer than the field and zeroed, so that sscanf finds an end even when the value
  // fills the field.
  char value[sizeof record.settingValue + 1] = {};
  std::memcpy(value, record.settingValue, sizeof record.settingValue);
  unsigned long days = 0;
  if (std::sscanf(value, "%lu", &days) != 1) return 4;
  return static_cast<uint32_t>(days);
}

bool purgeRemoves(const QueueHeadRecord& head, const std::vector<StoredItem>& siteItems,
                  uint32_t now, uint32_t days, std::string* reason) {
  const uint32_t cutoff = now - days * 86400u;
  // Strictly less: with 4 days (345600 seconds), lastActivity 1000 survives at 346600 and goes at
  // 346601.
  if (head.lastActivity < cutoff) {
    *reason = "last activity " + timeText(head.lastActivity) + " is more than " +
              std::to_string(days) + (days == 1 ? " day" : " days") + " ago";
    return true;
  }
  if (head.state != SITE_PURGE_REQUESTED) return false;
  if (siteItems.empty()) {
    *reason = "state 18 purge-requested, no item";
    return true;
  }
  if (siteItems[0].record.type == ITEM_TOKEN_FILE && siteItems.size() == 1) {
    *reason = "state 18 purge-requested, one item of type 4 token-file";
    return true;
  }
  return false;
}

uint32_t expiresAt(const QueueHeadRecord& head, uint32_t days) {
  // The sum is made in 64 bits so that it cannot wrap; the + 1 matches the strict comparison in
  // purgeRemoves.
  uint64_t at = uint64_t{head.lastActivity} + uint64_t{days} * 86400u + 1;
  return head.lastActivity == kNeverExpires || at > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(at);
}

std::vector<std::string> itemFiles(const QueueItemRecord& item) {
  std::vector<std::string> files;
  std::string path(item.filePath, strnlen(item.filePath, sizeof item.filePath));
  if (!path.empty()) files.push_back(path);
  if (item.type == ITEM_TOKEN_FILE) {
    const char* token = reinterpret_cast<const char*>(item.payload);
    std::string tokenPath(token, strnlen(token, 80));
    // A token file may name the same path twice; it is listed once.
    if (!tokenPath.empty() && tokenPath != path) files.push_back(tokenPath);
  }
  return files;
}

}  // namespace queuectl
