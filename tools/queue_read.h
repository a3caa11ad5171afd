// Reading the queue the way the task's passes see it: every head, a site's items, the retention
// the purge pass will use, and what that pass decides for a head. Reads take no locks.
#ifndef TOOLS_QUEUE_READ_H
#define TOOLS_QUEUE_READ_H

#include <cstdint>
#include <string>
#include <vector>

#include "queue_translator.h"
#include "table.h"

namespace queuectl {

struct StoredItem {
  uint32_t position = 0;
  QueueItemRecord record = {};
};

// Every head in key 0 order. False with the reason in *error.
bool readHeads(Table& heads, std::vector<QueueHeadRecord>* out, std::string* error);
// The items of one site (site >= 0... any number) in key 0 order, or of every site when
// `everySite`.
bool readItems(Table& items, int32_t site, bool everySite, std::vector<StoredItem>* out,
               std::string* error);

// The purge pass's retention in days: "queue:parms1" read with the task's rule (a leading
// unsigned number after white space in the 80 characters, else 4).
uint32_t retentionDays(const std::string& directory);

// The purge pass's decision for a head, on the head and its items as read now at time `now`
// with `days` of retention; *reason says why ("expired", "state 18 with no item", ...).
bool purgeRemoves(const QueueHeadRecord& head, const std::vector<StoredItem>& siteItems,
                  uint32_t now, uint32_t days, std::string* reason);

// The first second at which the purge removes the head for its age: lastActivity + days.
// Past the 32-bit clock (a disabled head) it never does: 0.
uint32_t expiresAt(const QueueHeadRecord& head, uint32_t days);

// A file's path as the item names it, for removal with the item: filePath, and for a token file
// also the path at offset 0 of the payload (the purge pass removes both).
std::vector<std::string> itemFiles(const QueueItemRecord& item);

}  // namespace queuectl

#endif
