// The site loop that the outbound and inbound passes share, and what a pass learns about the site
// it works until the site's outcome is written.
#ifndef QUEUE_PASSES_SITE_LOOP_H
#define QUEUE_PASSES_SITE_LOOP_H

#include <cstdint>

namespace passes {

// What the pass knows of the site it works, from the moment it took the site until its outcome is
// written. Item positions are handed out in increasing order and a site's items come in position
// order, so every item of the site above `reached` is one the scan did not hand a rule: it came
// after the scan had passed, or a stop cut the scan short.
struct SiteWork {
  int16_t takenState;      // 2 or 20: the pending state the pass took the site in
  uint32_t takenActivity;  // the head's lastActivity as the pass took the site
  bool scanned;            // the item scan that hands out the pass's work ran
  uint32_t reached;        // the position of the last item that scan handed a rule; 0 none
  uint32_t leftQueued;     // the first item handed to xlate and still queued when the call
                           // returned (a full outbox, for instance); 0 none
  uint32_t leftReady;      // the first item handed to the second stage and still ready under the
                           // file it was handed with, once the stage's writes were on disk (not
                           // delivered, or its report undone); 0 none
  bool workLeft;           // work met but not finished (a failed read, lock, write or commit)
  bool readyFilesSeen;     // the first stage met ready items with files left from earlier scans
};
extern SiteWork siteWork;

// Takes the sites whose heads are in pendingState one at a time, each at most once, until none is
// left, the stop bit is seen at the top of the loop, or finishSite says the pass ends. A site put
// back into the pending state during the pass, by the pass itself or by another task, waits for
// the next scan, so that steady new work cannot keep the pass from ending.
//
// A site the directory cannot select finishes with state 3. Otherwise workSite runs with the site
// selected, its first-stage module path and SiteInfo in place and its SiteLine built, and returns
// the site's new state. finishSite writes that state and returns whether the loop goes on.
void workSitesInState(int16_t pendingState, int32_t (*workSite)(), bool (*finishSite)(int32_t));

// The inbound pass's second round: every site at rest (its head in 5, 6, 7, 8, 17 or 22) that has
// a received file waiting, found by its file items (QREP.DBF's key 1, site number and state), not
// by its head. Such a file came while the head was pending outbound work, which leaves the head in
// state 2, or after the site's own pass had gone by. The sites are gathered first (at most 256 a
// pass; the others wait for the next scan), then each is worked once with workSite as in
// workSitesInState, unless its head has left the state of rest meanwhile. The head keeps the state
// it shows, whatever workSite returns, so a site whose module has no unxlate_file still shows its
// outbound outcome; the file items show what was done. Ends on the stop bit, after the last site,
// or on a read of the heads that fails (posted).
void workSitesWithWaitingFiles(int32_t (*workSite)());

// Writes the site's outcome, locking and re-reading its head as setSiteState does. Under that
// lock it looks for work the pass did not take (see SiteWork) and for a pending state another
// task wrote meanwhile; *followUp is the pending state the site must go back to (2, 18 or 20), or
// 0. An item handed to the outbound first stage and still queued after it, or handed to the
// second stage and still ready under the same file after it, leaves the site in 2, so that the
// next scan hands it over again. 1 when the outcome is stored, 0 otherwise.
int32_t writeOutcome(int32_t state, int16_t *followUp);

// Puts the site back into a pending state after its outcome: leaves a head that another task has
// meanwhile put in state 2, or in the wanted state, as it is. 1 when the head is pending, else 0.
int32_t writeFollowUp(int16_t followUp);

// Positions the item table on the first item after `position` in the site's key order (on the
// site's first item when position is 0), also when that item has been deleted or cannot be read
// where it was. Returns the status of the last read.
int32_t seekAfter(uint32_t position);

// Whether an item scan or walk ended at the end of the site: status 0 (the stop bit, or an item
// of another site), no item for the site, or the end of the table. Any other status is posted
// (40000 + status, "QREP.DBF") and marks the site's work as left.
bool endedAtSiteEnd(int32_t status);

// Every item of the current site in key order, one hostPause(1) each. `rule` handles the item in
// the item buffer and returns true when the table still stands on it; otherwise the scan finds its
// way back by position. Ends on the stop bit, at the end of the site, or on a failed read (posted,
// see endedAtSiteEnd). When `track` is set the positions handled go into siteWork.reached.
// True when the scan went through to the end of the site.
bool scanSiteItems(bool (*rule)(const void *), const void *context, bool track);

// Reads the item at `position` back into the item buffer, so that get next continues after it.
// True when it is there and still the current site's.
bool readItemBack(uint32_t position);

}  // namespace passes

#endif
