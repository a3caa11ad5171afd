// queuectl enqueue --from FILE: many outbound items at once, all or none.
//
// One item per line, either a JSON object with the option names as keys ({"site": 1, "type":
// "sample-report", "key": 1001, "report-kind": "final"}; numbers or strings) or the options of
// `enqueue` (--site 1 --type sample-report --key 1001 --report-kind final). Blank lines and lines
// starting with '#' are skipped. Every line is checked as `enqueue` checks its options, and every
// site must have a head, before anything is written; the first refused line is named and nothing
// is queued.
//
// The order of the writes keeps every item where a pass will find it, whenever a kill comes: each
// site's head is set pending as for a single item and kept locked (a handle per site, in site
// order, so two batches never wait on each other); the items go into QREP.DBF in one transaction;
// then the heads are released. A kill before the commit leaves pending heads without new items,
// which is harmless; a pass that finishes one of the sites meanwhile waits for its head, and then
// sees the committed items and puts the site back into state 2.
#ifndef TOOLS_ENQUEUE_BATCH_H
#define TOOLS_ENQUEUE_BATCH_H

#include <string>

namespace queuectl {

// `source`: a file's path, or "-" for standard input. The program's exit status.
int runEnqueueBatch(const std::string& source);

}  // namespace queuectl

#endif
