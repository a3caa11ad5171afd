#include "passes/site_loop.h"

#include <cstring>

#include "crash_point.h"
#include "passes/pass_steps.h"
#include "queue_translator.h"
#include "sites.h"
#include "store/item_files.h"
#include "store/queue_tables.h"
#include "task/status.h"
#include "task/task_state.h"
#include "vantor.h"

namespace passes {

SiteWork siteWork;

namespace {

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

// With the head locked and read as stored: the pending state the site goes back to after its
// outcome. Outbound work (an item in state 1) comes first, since the outbound pass hands a site
// with received files on to the inbound pass; then received files; then work the pass met but
// left; then a pending state another task wrote while the pass worked the site.
//
// Queued items are the outbound pass's to look for: the inbound pass cannot tell those another
// task queued from those its translator added, and another task that queues one for a site in
// state 20 puts the site in state 2, which the stored head shows. That state 2 is then the
// inbound pass's outbound work, and it too comes before received files and work left: the
// outbound pass hands those on, whereas a state 20 written over it would strand the queued item.
int16_t workAfterPass() {
  const SiteWork &work = siteWork;
  const QueueHeadRecord &head = taskState.head;
  const QueueItemRecord &item = taskState.item;
  const bool outbound = work.takenState == SITE_OUTBOUND_PENDING;
  // A pass that never reached its scan looks at the items only when another task has touched the
  // head since: otherwise a site whose module fails would be taken up again at every scan.
  const bool touched =
      head.lastActivity != work.takenActivity || head.state != work.takenState;
  const bool lookQueued = outbound && (work.scanned || touched);
  const bool lookFiles = outbound || work.scanned || touched;
  bool queued = !outbound && head.state == SITE_OUTBOUND_PENDING;
  bool files = work.filesSeen;
  bool left = work.workLeft;
  if (!queued && (lookQueued || (lookFiles && !files))) {
    int32_t status = seekAfter(work.scanned ? work.reached : 0);
    while (status == STATUS_SUCCESS && item.siteNumber == head.siteNumber) {
      if (lookQueued && item.state == ITEM_QUEUED) queued = true;
      if (lookFiles && isReceivedFile(item)) files = true;
      if (queued || (files && !lookQueued)) break;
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
    siteWork = SiteWork{pendingState, taskState.head.lastActivity, false, 0, false, false, false};
    int32_t state;
    if (sitesSelect(taskState.siteContext, taskState.head.siteReference) != 0) {
      state = SITE_NOT_SELECTABLE;
    } else {
      sitesFirstModule(taskState.siteContext, taskState.path, &taskState.siteInfo);
      // The name comes from the directory's selected site, so the line follows the selection.
      taskState.describer.describeSite(taskState.head, taskState.siteContext, taskState.siteLine,
                                       kLineSize);
      state = workSite();
    }
    QUEUE_CRASH_POINT("site-finished");
    if (!finishSite(state)) return;
  }
}

int32_t writeOutcome(int32_t state, int16_t *followUp) {
  *followUp = 0;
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
    headOp(OP_UNLOCK, &taskState.head, 0);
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

void scanSiteItems(bool (*rule)(const void *), const void *context, bool track) {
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
  endedAtSiteEnd(status);
}

}  // namespace passes
