// Which heads and items are waiting, worked or failed, as the operator's commands judge them.
#ifndef TOOLS_WORK_STATES_H
#define TOOLS_WORK_STATES_H

#include <cstdint>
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

// The pending state that gets a site's waiting work done: 2 when outbound items wait (queued,
// or ready with a file), else 20 when received files wait, else by the state the site failed
// in (21 came from the inbound pass: 20; any other: 2).
int16_t pendingStateFor(int16_t failedState, const std::vector<StoredItem>& siteItems);

}  // namespace queuectl

#endif
