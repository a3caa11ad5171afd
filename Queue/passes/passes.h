// The work done at each scan (outbound, then inbound) and at each purge.
#ifndef QUEUE_PASSES_PASSES_H
#define QUEUE_PASSES_PASSES_H

// Every site in state 2: first stage, optional second stage, the site's outcome, notification.
void outboundPass();

// Every site in state 20: each received file through unxlate_file into new items.
void inboundPass();

// Every expired site queue: head, items and their files removed.
void purgePass();

#endif
