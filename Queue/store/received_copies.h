// Copies in a site's inbound folder, <data>/inbound/<site>/, that no item names: a receive killed
// between its copy and its item leaves one, and nothing would hand it to the inbound pass.
#ifndef QUEUE_STORE_RECEIVED_COPIES_H
#define QUEUE_STORE_RECEIVED_COPIES_H

#include <cstdint>

// Deletes the copies in the site's inbound folder that no item names. A receive holds the site's
// head from its copy to its insert, so a copy is deleted only once the head is locked and the
// items, read again (all of them, whatever their site), still do not name it; a head that cannot
// be locked keeps them for the next time. Moves the item table's currency; the head table's stays on the site's head.
void sweepReceivedCopies(int32_t site);

#endif
