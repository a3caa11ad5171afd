// The two functions translators call back into: both work directly on QREP.DBF and on the task's
// single item buffer, which they overwrite.
#ifndef QUEUE_TRANSLATORS_CALLBACKS_H
#define QUEUE_TRANSLATORS_CALLBACKS_H

#include <cstdint>

// ItemStatusCallback: records an item's new state and, for state 6, its produced file.
extern "C" int32_t itemStatusCallback(uint32_t position, int32_t state, const char *file);

// AddItemCallback: a new item of the site in the head buffer. Outside the inbound pass's
// unxlate_file call it is inserted at once: 0 inserted, 4 failed (posted), and the current
// ItemPosition is the new item's (0 after a failure). During that call (collectAddedItems) it is
// kept in taskState.added and 0 means accepted: the pass inserts it after the call, and the
// current ItemPosition stays 0, the item having none yet. Either way the item buffer holds the new
// item afterwards, so the path argument of unxlate_file reads as the empty text.
//
// When the buffer is full, the file's transaction is opened there (on a record manager without
// transactions, none), the kept items are inserted and the file's later items go in at once, as
// outside the call: a file that large keeps other writers of QREP.DBF waiting for the rest of its
// call, but is worked whole. Refusing it instead would leave it in state 11 for good, read again
// at every scan. A transaction that cannot be opened (busy) refuses the item with 4 (posted);
// once a kept item could not be written (posted), every later one gets 4 and the pass keeps the
// file for the next scan.
extern "C" int32_t addItemCallback(int32_t type, int32_t state, int32_t value, const void *payload);

// From now until stopCollectingAddedItems the AddItemCallback keeps the received file's items.
// Starts from an empty buffer with no transaction open.
void collectAddedItems();

// Later AddItemCallback calls insert at once. What was kept stays for writeAddedItems.
void stopCollectingAddedItems();

// Inserts the kept items in the order they were added, through the item buffer, and keeps none
// any more. 0, or the status of the insert that failed (not posted; the items before it are
// written, the ones after it not). Moves the table's currency when it writes anything.
int32_t writeAddedItems();

// Forgets the kept items and the file's flags, without any record operation: a transaction still
// open is the caller's to end first.
void forgetAddedItems();

// Payload bytes the AddItemCallback copies for an item type.
int32_t addedPayloadBytes(uint16_t type);

#endif
