#include "passes/site_loop.h"

#include <cstring>

#include "crash_point.h"
#include "passes/pass_steps.h"
#include "queue_translator.h"
#include "sites.h"
#include "store/item_files.h"
#include "store/queue_tables.h"
#include "task/status.h"
#include "task/optional_services.h"
#include "task/task_state.h"
#include "vantor.h"

namespace passes {

SiteWork siteWork;

namespace {

// Sites with waiting received files that one inbound pass takes up by their items; any further
// ones wait for the next scan.
constexpr int kMaxWaitingSites = 256;

bool atSiteEnd(int32_t status) {
  return status == STATUS_SUCCESS || status == STATUS_KEY_NOT_FOUND ||
         status == STATUS_END_OF_FILE;
}

// The physical position of the head just read; 0 when it cannot be had.
uint32_t headPosition() {
  uint32_t position = 0;
  uint16_t length = sizeof position;
  if (hostRecordOp(OP_GET_POSITION, taskState.heads.positionBlock, &position, &length, nullptr, 0,
                   0) != STATUS_SUCCESS)
    return 0;
  return position;
}

// The first head in pendingState whose position lies above `after`. Heads that share a state come
// in position order, so the heads this pass took, and put back into the pending state, are passed
// over. Returns that head's position with the head in the head buffer, or 0 when there is none.
uint32_t nextPendingHead(int16_t pendingState, uint32_t after) {
  QueueHeadRecord &head = taskState.head;
  int32_t status = headOp(OP_GET_EQUAL, &head.state, 1);
  for (;;) {
    if (status != STATUS_SUCCESS) {
      if (status != STATUS_KEY_NOT_FOUND && status != STATUS_END_OF_FILE)
        postStatus(kTaskName, errorCode(kRecordManagerBase, status), "QHEAD.DBF");
      return 0;
    }
    if (head.state != pendingState) return 0;
    uint32_t position = headPosition();
    if (position == 0) return 0;
    if (position > after) return position;
    // The key buffer takes the found head's key 1 value: its own state field, never the site
    // number at the start of the buffer.
    status = headOp(OP_GET_NEXT, &head.state, 1);
  }
}

bool isPendingState(int16_t state) {
  return state == SITE_OUTBOUND_PENDING || state == SITE_INBOUND_PENDING ||
         state == SITE_PURGE_REQUESTED;
}

// Positions the item table on the item at `position` when it is still there and the current
// site's, else on the first item after it.
int32_t seekAt(uint32_t position) {
  if (readItemBack(position)) return STATUS_SUCCESS;
  return seekAfter(position);
}

// With the head locked and read as stored: the pending state the site goes back to after its
// outcome. Outbound work (an item in state 1) comes first; then received files, for the inbound
// pass; then work the pass met but left; then a pending state another task wrote while the pass
// worked the site.
//
// The outbound pass looks for queued items from the first one its stage handed over and left
// queued (a translator that stops at a full outbox leaves the rest without a report), else past
// the point its scan reached. It leaves received files to the inbound pass, which finds them by
// their items whatever the head shows.
//
// Queued items are the outbound pass's to look for: the inbound pass cannot tell those another
// task queued from those its translator added, and another task that queues one for a site in
// state 20 puts the site in state 2, which the stored head shows. That state 2 is then the
// inbound pass's outbound work, and it too comes before received files and work left: a state 20
// written over it would strand the queued item.
int16_t workAfterPass() {
  const SiteWork &work = siteWork;
  const QueueHeadRecord &head = taskState.head;
  const QueueItemRecord &item = taskState.item;
  const bool outbound = work.takenState == SITE_OUTBOUND_PENDING;
  // A pass that never reached its scan looks at the items only when another task has touched the
  // head since: otherwise a site whose module fails would be taken up again at every scan.
  const bool touched =
      head.lastActivity != work.takenActivity || head.state != work.takenState;
  const bool look = work.scanned || touched;
  // A ready file the second stage was handed and did not deliver is outbound work as much as a
  // queued item: nothing else would hand it over again.
  bool queued = (!outbound && head.state == SITE_OUTBOUND_PENDING) ||
                (outbound && work.leftReady != 0);
  bool files = false;
  bool left = work.workLeft;
  if (!queued && look) {
    int32_t status = outbound && work.scanned && work.leftQueued != 0
                         ? seekAt(work.leftQueued)
                         : seekAfter(work.scanned ? work.reached : 0);
    while (status == STATUS_SUCCESS && item.siteNumber == head.siteNumber) {
      if (outbound ? item.state == ITEM_QUEUED : isReceivedFile(item)) {
        (outbound ? queued : files) = true;
        break;
      }
      status = itemOp(OP_GET_NEXT, &taskState.item, 0);
    }
    if (!atSiteEnd(status)) {
      postStatus(kTaskName, errorCode(kRecordManagerBase, status), "QREP.DBF");
      left = true;
    }
  }
  if (queued) return SITE_OUTBOUND_PENDING;
  if (files) return SITE_INBOUND_PENDING;
  if (left) return work.takenState;
  if (head.state != work.takenState && isPendingState(head.state)) return head.state;
  return 0;
}

// The states a pass leaves a site's head in once it has been through the site, other than those
// saying that the site's directory entry or first-stage module cannot serve inbound work (3, 4,
// 21), which wait for the operator's retry, and other than another task's requests (2, 18, 20)
// or states of its own (a disabled site's): a received file waiting for such a site is taken up
// by its items.
bool isAtRest(int16_t state) {
  switch (state) {
    case SITE_NO_SET_CALLBACK:
    case SITE_NO_XLATE:
    case SITE_DONE_NO_OUTPUT:
    case SITE_OUTPUT_READY:
    case SITE_STOPPED:
    case SITE_INBOUND_DONE: return true;
    default: return false;
  }
}

#pragma pack(push, 1)
// The value of QREP.DBF's key 1: the site number, then the item state.
struct SiteAndState {
  int32_t siteNumber;
  int16_t state;
};
#pragma pack(pop)

// Whether the site has an item of type 8 in state 11 that names a file. Looked up on key 1, so
// that the site's other items, however many, are not read. A failed read is posted and counts as
// none: the file waits for the next scan.
bool hasWaitingFile(int32_t site) {
  const QueueItemRecord &item = taskState.item;
  SiteAndState key = {site, ITEM_INBOUND_FILE};
  int32_t status = itemOp(OP_GET_EQUAL, &key, 1);
  while (status == STATUS_SUCCESS && item.siteNumber == site && item.state == ITEM_INBOUND_FILE) {
    if (isReceivedFile(item)) return true;
    status = itemOp(OP_GET_NEXT, &key, 1);
  }
  if (!atSiteEnd(status))
    postStatus(kTaskName, errorCode(kRecordManagerBase, status), "QREP.DBF");
  return false;
}

// Selects the site in the head buffer, builds its SiteLine and runs workSite; the site directory
// failing to select it gives 3.
int32_t selectAndWork(int32_t (*workSite)()) {
  if (sitesSelect(taskState.siteContext, taskState.head.siteReference) != 0)
    return SITE_NOT_SELECTABLE;
  sitesFirstModule(taskState.siteContext, taskState.path, &taskState.siteInfo);
  // The name comes from the directory's selected site, so the line follows the selection.
  taskState.describer.describeSite(taskState.head, taskState.siteContext, taskState.siteLine,
                                   kLineSize);
  return workSite();
}

}  // namespace

void workSitesInState(int16_t pendingState, int32_t (*workSite)(), bool (*finishSite)(int32_t)) {
  uint32_t lastTaken = 0;
  for (;;) {
    // The head buffer's state field is the key of the lookup by state.
    taskState.head.state = pendingState;
    if (stopRequested()) return;
    lastTaken = nextPendingHead(pendingState, lastTaken);
    if (lastTaken == 0) return;
    hostPause(0);
    siteWork = SiteWork{pendingState, taskState.head.lastActivity, false, 0, 0, 0, false, false};
    int32_t state = selectAndWork(workSite);
    QUEUE_CRASH_POINT("site-finished");
    if (!finishSite(state)) return;
  }
}

void workSitesWithWaitingFiles(int32_t (*workSite)()) {
  static const int16_t kAtRest[] = {SITE_NO_SET_CALLBACK, SITE_DONE_NO_OUTPUT, SITE_NO_XLATE,
                                    SITE_OUTPUT_READY,    SITE_STOPPED,        SITE_INBOUND_DONE};
  // The sites are gathered first and worked afterwards, so that the walk over the heads is not
  // disturbed by the work; a site changed meanwhile is passed over.
  static int32_t waiting[kMaxWaitingSites];
  int count = 0;
  if (stopRequested()) return;
  QueueHeadRecord &head = taskState.head;
  for (int16_t state : kAtRest) {
    head.state = state;
    int32_t status = headOp(OP_GET_EQUAL, &head.state, 1);
    while (status == STATUS_SUCCESS && head.state == state && count < kMaxWaitingSites) {
      if (hasWaitingFile(head.siteNumber)) waiting[count++] = head.siteNumber;
      status = headOp(OP_GET_NEXT, &head.state, 1);
    }
    if (!atSiteEnd(status)) {
      postStatus(kTaskName, errorCode(kRecordManagerBase, status), "QHEAD.DBF");
      return;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (stopRequested()) return;
    int32_t key = waiting[i];
    if (headOp(OP_GET_EQUAL, &key, 0) != STATUS_SUCCESS || !isAtRest(head.state)) continue;
    hostPause(0);
    siteWork = SiteWork{head.state, head.lastActivity, false, 0, 0, 0, false, false};
    selectAndWork(workSite);
  }
}

int32_t writeOutcome(int32_t state, int16_t *followUp) {
  *followUp = 0;
  // Writes the record manager held back and then failed to commit were undone, whatever the pass
  // read back afterwards: what they recorded is work to do again.
  if (writesUndoneSinceAsked()) siteWork.workLeft = true;
  if (!lockSiteHead(taskState.head.siteNumber)) return 0;
  // Decided under the head lock: another task adds its item while it holds the head, or adds it
  // first and then locks the head to set it pending, so no new item falls between this look and
  // the outcome.
  *followUp = workAfterPass();
  taskState.head.state = static_cast<int16_t>(state);
  return headOp(OP_UPDATE, &taskState.head, 0) == STATUS_SUCCESS ? 1 : 0;
}

int32_t writeFollowUp(int16_t followUp) {
  if (!lockSiteHead(taskState.head.siteNumber)) return 0;
  QueueHeadRecord &head = taskState.head;
  // A head in state 2 is taken by the outbound pass, which hands received files on; one in state
  // 20 is left for the inbound pass unless outbound work must come first.
  if (head.state == SITE_OUTBOUND_PENDING || head.state == followUp ||
      (head.state == SITE_INBOUND_PENDING && followUp != SITE_OUTBOUND_PENDING)) {
    unlockHead();
    return 1;
  }
  head.state = followUp;
  return headOp(OP_UPDATE, &taskState.head, 0) == STATUS_SUCCESS ? 1 : 0;
}

int32_t seekAfter(uint32_t position) {
  QueueItemRecord &item = taskState.item;
  const int32_t site = taskState.head.siteNumber;
  if (position != 0) {
    std::memcpy(&item, &position, sizeof position);
    int32_t status = itemOp(OP_GET_DIRECT, &taskState.item, 0);
    if (status == STATUS_SUCCESS && item.siteNumber == site)
      return itemOp(OP_GET_NEXT, &taskState.item, 0);
    // Gone, or not readable where it was: its successor is found from the site's first item.
  }
  int32_t status = itemOp(OP_GET_EQUAL, &taskState.head.siteNumber, 0);
  while (position != 0 && status == STATUS_SUCCESS && item.siteNumber == site &&
         taskState.currentItem <= position)
    status = itemOp(OP_GET_NEXT, &taskState.item, 0);
  return status;
}

bool endedAtSiteEnd(int32_t status) {
  if (atSiteEnd(status)) return true;
  postStatus(kTaskName, errorCode(kRecordManagerBase, status), "QREP.DBF");
  siteWork.workLeft = true;
  return false;
}

bool readItemBack(uint32_t position) {
  std::memcpy(&taskState.item, &position, sizeof position);
  return itemOp(OP_GET_DIRECT, &taskState.item, 0) == STATUS_SUCCESS &&
         taskState.item.siteNumber == taskState.head.siteNumber;
}

bool scanSiteItems(bool (*rule)(const void *), const void *context, bool track) {
  if (track) siteWork.scanned = true;
  int32_t status = itemOp(OP_GET_EQUAL, &taskState.head.siteNumber, 0);
  while (!stopRequested() && status == STATUS_SUCCESS &&
         taskState.item.siteNumber == taskState.head.siteNumber) {
    hostPause(1);
    const uint32_t handled = taskState.currentItem;
    const bool inStep = rule(context);
    QUEUE_CRASH_POINT("pass-item");
    if (track) siteWork.reached = handled;
    status = inStep ? itemOp(OP_GET_NEXT, &taskState.item, 0) : seekAfter(handled);
  }
  return endedAtSiteEnd(status) && !stopRequested();
}

}  // namespace passes
