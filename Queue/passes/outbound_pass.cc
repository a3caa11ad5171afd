// The outbound pass: every site in state 2 through its first-stage translator and, when that
// produced something, its second-stage translator; the site's outcome goes into its head.
//
// Translators receive addresses inside the task's item buffer, and every report they make through
// the ItemStatusCallback reads the reported item into that same buffer. So the pass keeps the
// position of the item it hands over and reads it back when a report moved the position, and get
// next then continues after the right item.
#include "passes/passes.h"

#include <cstring>

#include "crash_point.h"
#include "passes/pass_steps.h"
#include "passes/site_loop.h"
#include "queue_translator.h"
#include "sites.h"
#include "store/item_files.h"
#include "store/queue_tables.h"
#include "task/status.h"
#include "task/task_state.h"
#include "translators/callbacks.h"
#include "translators/translator_module.h"
#include "vantor.h"

namespace {

using passes::stopRequested;

// What one stage hands its items to. The first stage uses xlate, the second xlate2 or, in a
// module without xlate2, xlate2i.
struct Stage {
  TranslatorModule translator;
  XlateEntry xlate;
  Xlate2Entry xlate2;
  Xlate2iEntry xlate2i;
};

// Before a translator call: the position of the item handed over.
uint32_t saveItem() {
  taskState.itemCurrencyMoved = false;
  return taskState.currentItem;
}

// After a translator call: a report on another item moved the current ItemPosition and left that
// item in the buffer. Reading the handed-over item back, without a lock, puts the key-0 currency
// on it again. The status is not examined: the scan goes on from wherever the table stands.
void restoreItem(uint32_t saved) {
  // A report refused its lock leaves the position where it was but the table's currency on
  // the refused record: that too needs the read back, or get next would skip items.
  if (taskState.currentItem == saved && !taskState.itemCurrencyMoved) return;
  taskState.itemCurrencyMoved = false;
  std::memcpy(&taskState.item, &saved, sizeof saved);
  itemOp(OP_GET_DIRECT, &taskState.item, 0);
}

// Items of types 10 and 14 are not translated: the pass marks them ready itself, on the record as
// it reads it with a lock. An item it cannot lock stays queued with its file.
void markReady() {
  if (!lockItemAt(taskState.currentItem)) return;
  QueueItemRecord &item = taskState.item;
  item.state = ITEM_READY;
  removeNamedFile(item.filePath, sizeof item.filePath);
  item.filePath[0] = '\0';
  itemOp(OP_UPDATE, &taskState.item, 0);
  taskState.producedFlag = 1;
}

// First stage: queued items go to xlate, types 10 and 14 are marked ready.
void firstStageItem(const Stage &stage) {
  QueueItemRecord &item = taskState.item;
  if (item.state != ITEM_QUEUED) return;
  if (item.type == ITEM_FILE_REQUEST || item.type == ITEM_TYPE_14) {
    markReady();
    return;
  }
  uint32_t saved = saveItem();
  passes::buildItemLine();
  stage.xlate(stage.translator.context, saved, item.type, item.payload, taskState.itemLine);
  restoreItem(saved);
}

// Second stage: ready items that name a file, also those left from earlier scans.
void secondStageItem(const Stage &stage) {
  QueueItemRecord &item = taskState.item;
  if (item.state != ITEM_READY || item.filePath[0] == '\0') return;
  uint32_t saved = saveItem();
  passes::buildItemLine();
  if (stage.xlate2 != nullptr)
    stage.xlate2(stage.translator.context, saved, item.filePath, taskState.itemLine);
  else
    stage.xlate2i(stage.translator.context, saved, item.filePath, item.type, item.payload,
                  taskState.itemLine);
  restoreItem(saved);
}

// Every item of the current site in key order, one hostPause(1) each, selected or not. Ends on
// the stop bit, on any non-zero status and at the first item of another site.
void scanItems(const Stage &stage, void (*rule)(const Stage &)) {
  int32_t status = itemOp(OP_GET_EQUAL, &taskState.head.siteNumber, 0);
  while (!stopRequested() && status == 0 &&
         taskState.item.siteNumber == taskState.head.siteNumber) {
    hostPause(1);
    rule(stage);
    QUEUE_CRASH_POINT("outbound-item");
    status = itemOp(OP_GET_NEXT, &taskState.item, 0);
  }
}

// Loads the module named in the path buffer and gives it the head data and the callback. Returns
// 0 when the stage can hand out items, else the site state that ends the site: 4 the module did
// not load or open, 5 it lacks set_callback (closed again).
int32_t openStage(Stage &stage) {
  TranslatorModule &translator = stage.translator;
  if (!loadTranslator(taskState.path, &taskState.siteInfo, &translator.module,
                      &translator.context, taskState.siteLine))
    return SITE_MODULE_NOT_LOADED;
  passes::giveQueueInfo(translator);
  SetCallbackEntry setCallback = passes::findEntry<SetCallbackEntry>(translator, "set_callback");
  if (setCallback == nullptr) {
    passes::closeStage(translator);
    return SITE_NO_SET_CALLBACK;
  }
  setCallback(translator.context, itemStatusCallback, taskState.siteLine);
  return 0;
}

// xlate_complete when present, then the close. Reports made in either still count as produced,
// because producedFlag is read only afterwards.
void completeStage(Stage &stage) {
  XlateCompleteEntry complete =
      passes::findEntry<XlateCompleteEntry>(stage.translator, "xlate_complete");
  if (complete != nullptr) complete(stage.translator.context, taskState.siteLine);
  passes::closeStage(stage.translator);
}

int32_t secondStage() {
  Stage stage = {};
  if (int32_t failed = openStage(stage)) return failed;
  stage.xlate2 = nullptr;
  stage.xlate2i = nullptr;
  stage.xlate2 = passes::findEntry<Xlate2Entry>(stage.translator, "xlate2");
  if (stage.xlate2 == nullptr)
    stage.xlate2i = passes::findEntry<Xlate2iEntry>(stage.translator, "xlate2i");
  if (stage.xlate2 == nullptr && stage.xlate2i == nullptr) {
    passes::closeStage(stage.translator);
    return SITE_NO_XLATE;
  }
  taskState.producedFlag = 0;
  scanItems(stage, secondStageItem);
  completeStage(stage);
  if (taskState.producedFlag) return SITE_OUTPUT_READY;
  return stopRequested() ? SITE_STOPPED : SITE_DONE_NO_OUTPUT;
}

// Both stages of the selected site, whose module path and SiteInfo are in place. Returns the
// site's new state.
int32_t workSite() {
  Stage stage = {};
  if (int32_t failed = openStage(stage)) return failed;
  stage.xlate = passes::findEntry<XlateEntry>(stage.translator, "xlate");
  if (stage.xlate == nullptr) {
    passes::closeStage(stage.translator);
    return SITE_NO_XLATE;
  }
  postStatus(kTaskName, kStatusFirstStageBegins, "");
  taskState.producedFlag = 0;
  scanItems(stage, firstStageItem);
  postStatus(kTaskName, kStatusStarted, "");
  completeStage(stage);
  if (!taskState.producedFlag) return SITE_DONE_NO_OUTPUT;

  // The first-stage module is closed before the second-stage path is asked for; the SiteLine
  // built for the site serves both stages.
  sitesSecondModule(taskState.siteContext, taskState.path, &taskState.siteInfo);
  if (taskState.path[0] == '\0') return SITE_OUTPUT_READY;
  return secondStage();
}

// Writes the site's new state. True when the site loop goes on: a failed write ends the pass (the
// head keeps state 2 and waits for the next scan), and so does state 17, written or not.
bool finishSite(int32_t state) {
  int32_t stored = setSiteState(state);
  if (state == SITE_STOPPED || !stored) return false;
  if (state == SITE_OUTPUT_READY) notifyQueue(kEventOutputReady, taskState.head.siteNumber);
  return true;
}

}  // namespace

void outboundPass() { passes::workSitesInState(SITE_OUTBOUND_PENDING, workSite, finishSite); }
