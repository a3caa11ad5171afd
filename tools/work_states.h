// Which heads and items are waiting, worked or failed, as the operator's commands judge them.
#ifndef TOOLS_WORK_STATES_H
#define TOOLS_WORK_STATES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "queue_read.h"
#include "queue_translator.h"

namespace queuectl {

// 2 or 20: the next scan takes the site up, and a pass may be working it right now.
bool isPendingSite(int16_t state);
// The states a pass leaves a site in when it could not do its work: 3, 4, 5, 6, 7, 17, 21.
bool isFailedSite(int16_t state);

// Item states of finished work, by the translator modules' conventions: a file delivered by the
// second stage, an item read from a received file, a received file worked through.
constexpr int16_t kItemDelivered = ITEM_DELIVERED;
constexpr int16_t kItemReceived = ITEM_RECEIVED;
constexpr int16_t kFileWorkedThrough = UNXLATE_FILE_READ;

// A received file's item after the inbound pass: its file was handed to the translator and
// deleted, so there is nothing left to queue again.
bool isWorkedReceivedFile(const QueueItemRecord& item);
// An item that a translator refused or failed: any state but 1 queued, 6 ready, 11 inbound
// file and the finished states above, other than a worked received file.
bool isFailedItem(const QueueItemRecord& item);
// What an operator is shown as failed (`items --failed`, `status`): the items above, and also a
// received file the translator refused (its file handed over, gone or quarantined, and the item
// left in a state such as 35-37 or 47-49): nothing is left to retry, but the message never came in.
bool isShownFailed(const QueueItemRecord& item);

// Work a site has not delivered yet, as the retry keeper counts it: an item in state 1; on a site
// with a second stage, an item in state 6 with a file; a received file (type 8) in state 11 with a
// file.
bool isUndeliveredItem(const QueueItemRecord& item, bool twoStage);

struct UndeliveredWork {
  std::vector<uint32_t> positions;  // key 0 order
  uint32_t oldestCreated = 0;       // the earliest nonzero `created` among them; 0: none known
  size_t count() const { return positions.size(); }
};
UndeliveredWork undeliveredWork(const std::vector<StoredItem>& siteItems, bool twoStage);

// Undelivered work older than this makes `status` report it where the errors are: fifteen
// minutes is several retries of the keeper's first waits and three scans, so work that waits
// longer is not a scan that has yet to come.
constexpr uint32_t kStuckSeconds = 15 * 60;

// What the site file says of a site, by reference: its name, and whether it has a second stage.
struct SiteFacts {
  std::string name;
  bool twoStage = false;
};
// Every site of the site file by reference; empty when the file cannot be read.
std::map<int32_t, SiteFacts> readSiteFacts(const std::string& directory);
// "site 3 (North clinic)", or "site 3" for a reference the site file does not name.
std::string siteLabel(const QueueHeadRecord& head, const std::map<int32_t, SiteFacts>& facts);
bool isTwoStage(const QueueHeadRecord& head, const std::map<int32_t, SiteFacts>& facts);

// "45 s", "12 min", "2 h 5 min", "3 days".
std::string durationText(uint32_t seconds);
// How long ago `created` was at `now`: 0 for a time in the future.
inline uint32_t ageAt(uint32_t created, uint32_t now) { return now > created ? now - created : 0; }
// "4, 9, 12", at most `shown` of them, then "and N more".
std::string positionsText(const std::vector<uint32_t>& positions, size_t shown = 20);

// The pending state that gets a site's waiting work done: 2 when outbound items wait (queued,
// or ready with a file), else 20 when received files wait, else by the state the site failed
// in (21 came from the inbound pass: 20; any other: 2).
int16_t pendingStateFor(int16_t failedState, const std::vector<StoredItem>& siteItems);

}  // namespace queuectl

#endif
