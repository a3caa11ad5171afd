// The inbound pass: every site in state 20 hands its received files (items of type 8 in state 11
// that name a file) to its first-stage translator's unxlate_file, which turns them into new items.
//
// Every insertion the translator makes through the AddItemCallback overwrites the item buffer
// and moves the current ItemPosition. The pass therefore keeps the file item's position and reads
// the item again, locked, after every unxlate_file call before it changes the item.
#include "passes/passes.h"

#include "crash_point.h"
#include "passes/pass_steps.h"
#include "passes/site_loop.h"
#include "queue_translator.h"
#include "store/item_files.h"
#include "store/queue_tables.h"
#include "task/task_state.h"
#include "translators/callbacks.h"
#include "translators/translator_module.h"
#include "vantor.h"

namespace {

using passes::stopRequested;

// One received file through unxlate_file. Its result becomes the file item's state and the file
// is deleted, whatever the translator made of it. When the file item cannot be locked again it
// keeps state 11 and its file, and the items already inserted stay; the scan goes on from where
// the table stands.
void workFile(const TranslatorModule &translator, UnxlateFileEntry unxlate) {
  uint32_t saved = taskState.currentItem;
  passes::buildItemLine();
  int32_t result = unxlate(translator.context, taskState.item.filePath, addItemCallback,
                           taskState.itemLine);
  QUEUE_CRASH_POINT("inbound-unxlated");
  if (!lockItemAt(saved)) return;
  QueueItemRecord &item = taskState.item;
  removeNamedFile(item.filePath, sizeof item.filePath);
  item.filePath[0] = '\0';
  item.state = static_cast<int16_t>(static_cast<uint16_t>(result));
  itemOp(OP_UPDATE, &taskState.item, 0);
}

// Every item of the site, one hostPause(1) each. Items the translator inserted for the site may
// come up later in the same scan; they name no file and are passed over.
void scanFiles(const TranslatorModule &translator, UnxlateFileEntry unxlate) {
  int32_t status = itemOp(OP_GET_EQUAL, &taskState.head.siteNumber, 0);
  while (!stopRequested() && status == 0 &&
         taskState.item.siteNumber == taskState.head.siteNumber) {
    hostPause(1);
    const QueueItemRecord &item = taskState.item;
    if (item.type == ITEM_TRANSLATED_FILE && item.state == ITEM_INBOUND_FILE &&
        item.filePath[0] != '\0')
      workFile(translator, unxlate);
    status = itemOp(OP_GET_NEXT, &taskState.item, 0);
  }
}

// The selected site's files, with the first-stage module named in the path buffer. Returns the
// site's new state.
int32_t workSite() {
  TranslatorModule translator = {nullptr, 0};
  if (!loadTranslator(taskState.path, &taskState.siteInfo, &translator.module,
                      &translator.context, taskState.siteLine))
    return SITE_MODULE_NOT_LOADED;
  passes::giveQueueInfo(translator);
  UnxlateFileEntry unxlate = passes::findEntry<UnxlateFileEntry>(translator, "unxlate_file");
  if (unxlate == nullptr) {
    passes::closeStage(translator);
    return SITE_NO_UNXLATE;
  }
  scanFiles(translator, unxlate);
  passes::closeStage(translator);
  return stopRequested() ? SITE_STOPPED : SITE_INBOUND_DONE;
}

// True when the site loop goes on: a failed write ends the pass, and so does state 17.
bool finishSite(int32_t state) {
  int32_t stored = setSiteState(state);
  return state != SITE_STOPPED && stored;
}

}  // namespace

void inboundPass() { passes::workSitesInState(SITE_INBOUND_PENDING, workSite, finishSite); }
