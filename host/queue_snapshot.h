// What the metrics and the status page show of a data directory's tables: the queue heads and the
// items counted by site and state, read the way an onlooking task reads, without record locks,
// through handles of its own that are closed again; and the site names of the site file.
//
// A site's undelivered items are those the retry keeper retries (retry_keeper.h): in state 1; on a
// site with a second module, in state 6 with a file; received files (type 8, state 11) with a file.
#ifndef HOST_QUEUE_SNAPSHOT_H
#define HOST_QUEUE_SNAPSHOT_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace host {

struct SiteSnapshot {
  int32_t siteNumber = 0;
  int16_t state = 0;
  int32_t siteReference = 0;
  uint32_t lastActivity = 0;
  std::string name;  // from the site file, by reference; "" when it has none
  uint32_t undelivered = 0;
  // The `created` time of the oldest undelivered item (host clock); 0 when there is none or no
  // undelivered item has a creation time.
  uint32_t oldestUndelivered = 0;
};

struct QueueSnapshot {
  bool headsRead = false;  // false: QHEAD.DBF could not be read (headsStatus says why)
  bool itemsRead = false;
  int32_t headsStatus = 0, itemsStatus = 0;
  std::vector<SiteSnapshot> sites;                         // by site number
  std::map<std::pair<int32_t, int16_t>, uint64_t> items;   // (site number, item state) -> count
};

// `dataDirectory` ends in '/'.
QueueSnapshot readQueueSnapshot(const std::string& dataDirectory);

}  // namespace host

#endif
