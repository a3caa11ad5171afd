// The work done at each scan (outbound, then inbound) and at each purge.
#ifndef QUEUE_PASSES_PASSES_H
#define QUEUE_PASSES_PASSES_H

// Every site in state 2: first stage, optional second stage, the site's outcome, notification.
// The second stage runs when the first produced something, or over ready files that no second
// stage has had all of (store/handed_note.h).
void outboundPass();

// Every site in state 20: each received file through unxlate_file into new items. Then the
// received files that wait for sites at rest, found by their items; those heads keep their state.
void inboundPass();

// Every expired site queue: head, items and their files removed.
void purgePass();

#endif
