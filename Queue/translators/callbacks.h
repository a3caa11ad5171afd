// The two functions translators call back into: both work directly on QREP.DBF and on the task's
// single item buffer, which they overwrite.
#ifndef QUEUE_TRANSLATORS_CALLBACKS_H
#define QUEUE_TRANSLATORS_CALLBACKS_H

#include <cstdint>

// ItemStatusCallback: records an item's new state and, for state 6, its produced file.
extern "C" int32_t itemStatusCallback(uint32_t position, int32_t state, const char *file);

// AddItemCallback: inserts a new item of the site in the head buffer. 0 inserted, 4 failed.
extern "C" int32_t addItemCallback(int32_t type, int32_t state, int32_t value, const void *payload);

// Payload bytes the AddItemCallback copies for an item type.
int32_t addedPayloadBytes(uint16_t type);

#endif
