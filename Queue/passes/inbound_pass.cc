// The inbound pass: every site in state 20 hands its received files (items of type 8 in state 11
// that name a file) to its first-stage translator's unxlate_file, which turns them into new items.
//
// Every item the translator adds through the AddItemCallback overwrites the item buffer and the
// current ItemPosition. The pass therefore keeps the file item's position and reads the item
// again, locked, after every unxlate_file call before it changes the item.
#include "passes/passes.h"

#include <cstring>

#include "crash_point.h"
#include "passes/pass_steps.h"
#include "passes/site_loop.h"
#include "queue_translator.h"
#include "store/item_files.h"
#include "store/queue_tables.h"
#include "task/status.h"
#include "task/task_state.h"
#include "translators/callbacks.h"
#include "translators/translator_module.h"
#include "vantor.h"

namespace {

using passes::stopRequested;

// Nothing more of the file goes in: the file's transaction, if open, is aborted, and the items
// still kept are forgotten. A failure to abort is left to the record manager, which undoes the
// transaction when the handle closes.
void dropFile() {
  if (taskState.added.transactionOpen) itemTransaction(OP_ABORT_TRANSACTION);
  forgetAddedItems();
}

// Opens the file's transaction, unless the AddItemCallback did when its buffer filled (or found
// that there are none then). A record manager without transactions answers 1: the file's writes
// then go in one by one. 0 when the writes can go on, else the status of the refused begin.
int32_t openFileTransaction() {
  AddedItems &added = taskState.added;
  if (added.transactionOpen || added.atOnce) return STATUS_SUCCESS;
  int32_t status = itemTransaction(OP_BEGIN_TRANSACTION);
  if (status == STATUS_SUCCESS) added.transactionOpen = true;
  return status == STATUS_INVALID_OPERATION ? STATUS_SUCCESS : status;
}

// Commits the file's transaction; 0 at once without one.
int32_t commitFile() {
  AddedItems &added = taskState.added;
  if (!added.transactionOpen) return STATUS_SUCCESS;
  int32_t status = itemTransaction(OP_END_TRANSACTION);
  if (status == STATUS_SUCCESS) added.transactionOpen = false;
  return status;
}

// A write of the file's outcome failed: posted, nothing of the file goes in (with a transaction),
// and the site stays pending for the file.
void refuseFile(int32_t status) {
  postStatus(kTaskName, errorCode(kRecordManagerBase, status), "QREP.DBF");
  dropFile();
  unlockItem();
  passes::siteWork.workLeft = true;
}

// One received file through unxlate_file. The AddItemCallback keeps the translator's items while
// it runs, so that QREP.DBF is not held for other tasks' writes; afterwards the file item is
// locked again and the items, the item's new state and the end of its file go in together, in
// one short transaction. The file's content therefore takes effect once: a crash, a failed write
// or a file item that cannot be locked again leaves none of it, the item stays in state 11 with
// its file, and the site is left pending for it. On a record manager without transactions the
// items go in one by one and then the item's new state, as they always did there: a crash between
// the two adds the file's items again when it is worked the next time.
// The file is noted before the commit and deleted once the commit has forgotten it. The record is
// changed only while it is still the received file that was handed over; another task may have
// given it a new file, or cancelled it, while the translator read the file.
// Returns whether the table still stands on the file item.
bool workFile(const TranslatorModule &translator, UnxlateFileEntry unxlate) {
  passes::SiteWork &work = passes::siteWork;
  const uint32_t saved = taskState.currentItem;
  char handedFile[ITEM_FILE_PATH_SIZE];
  std::memcpy(handedFile, taskState.item.filePath, sizeof handedFile);
  passes::buildItemLine();
  collectAddedItems();
  int32_t result = unxlate(translator.context, taskState.item.filePath, addItemCallback,
                           taskState.itemLine);
  stopCollectingAddedItems();
  QUEUE_CRASH_POINT("inbound-unxlated");
  // An item that the callback accepted and could not write (posted) means the file is not whole.
  if (taskState.added.lost || !lockItemAt(saved)) {
    dropFile();
    work.workLeft = true;
    return false;
  }
  QueueItemRecord &item = taskState.item;
  const bool handedNamed = std::memcmp(item.filePath, handedFile, sizeof handedFile) == 0;
  const bool itemsToWrite = taskState.added.count > 0;
  if (!isReceivedFile(item) || !handedNamed) {
    unlockItem();
    if (item.filePath[0] != '\0' && handedNamed) {
      // Cancelled, still naming the file: neither the file nor the record is the pass's now.
      dropFile();
      return true;
    }
    // Another file was put into the item: the handed-over file went in and is named by nothing.
    if (isReceivedFile(item)) work.workLeft = true;
    const int32_t site = item.siteNumber;
    int32_t status = openFileTransaction();
    if (status == STATUS_SUCCESS) status = writeAddedItems();
    if (status == STATUS_SUCCESS) {
      noteForgottenFile(site, handedFile, sizeof handedFile);
      status = commitFile();
    }
    if (status != STATUS_SUCCESS) {
      postStatus(kTaskName, errorCode(kRecordManagerBase, status), "QREP.DBF");
      dropFile();
      return false;
    }
    removeNamedFile(handedFile, sizeof handedFile);
    return !itemsToWrite;
  }
  int32_t status = openFileTransaction();
  if (status == STATUS_SUCCESS) status = writeAddedItems();
  // The inserts moved the table off the file item, whose lock this task still holds.
  if (status == STATUS_SUCCESS && itemsToWrite) status = readItemAt(saved);
  if (status == STATUS_SUCCESS) {
    item.filePath[0] = '\0';
    item.state = static_cast<int16_t>(static_cast<uint16_t>(result));
    noteForgottenFile(item.siteNumber, handedFile, sizeof handedFile);
    status = itemOp(OP_UPDATE, &taskState.item, 0);
  }
  if (status == STATUS_SUCCESS) status = commitFile();
  if (status != STATUS_SUCCESS) {
    refuseFile(status);
    return false;
  }
  QUEUE_CRASH_POINT("inbound-committed");
  removeNamedFile(handedFile, sizeof handedFile);
  return true;
}

struct FileStage {
  const TranslatorModule *translator;
  UnxlateFileEntry unxlate;
};

// Items the translator inserted for the site may come up later in the same scan; they name no
// file and are passed over.
bool fileItem(const void *context) {
  const FileStage &stage = *static_cast<const FileStage *>(context);
  if (!isReceivedFile(taskState.item)) return true;
  return workFile(*stage.translator, stage.unxlate);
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
  FileStage stage = {&translator, unxlate};
  passes::scanSiteItems(fileItem, &stage, true);
  passes::closeStage(translator);
  return stopRequested() ? SITE_STOPPED : SITE_INBOUND_DONE;
}

// Writes the site's new state and, when work arrived that the pass did not take, puts the site
// back into a pending state. True when the site loop goes on: a failed write ends the pass, and
// so does state 17.
bool finishSite(int32_t state) {
  int16_t followUp = 0;
  int32_t stored = passes::writeOutcome(state, &followUp);
  if (stored && followUp != 0) stored = passes::writeFollowUp(followUp);
  return state != SITE_STOPPED && stored;
}

}  // namespace

// Sites in state 20 first, as other tasks ask; then received files that wait for a site at rest.
void inboundPass() {
  passes::workSitesInState(SITE_INBOUND_PENDING, workSite, finishSite);
  passes::workSitesWithWaitingFiles(workSite);
}
