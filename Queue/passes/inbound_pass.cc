// The inbound pass: every site in state 20 hands its received files (items of type 8 in state 11
// that name a file) to its first-stage translator's unxlate_file, which turns them into new items.
//
// Every insertion the translator makes through the AddItemCallback overwrites the item buffer
// and moves the current ItemPosition. The pass therefore keeps the file item's position and reads
// the item again, locked, after every unxlate_file call before it changes the item.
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

// Ends the transaction that holds a file's new items, undoing them. A failure to abort is left to
// the record manager, which undoes the transaction when the handle closes.
void undoFile() { itemTransaction(OP_ABORT_TRANSACTION); }

// One received file through unxlate_file. The items the translator adds and the file item's new
// state are committed together, so the file's content takes effect once: a crash, a failed write
// or a file item that cannot be locked again leaves none of them, the item stays in state 11 with
// its file, and the site is left pending for it. The file is noted before the commit and deleted
// once the commit has forgotten it. The record is changed only while it is still the received file that was handed over;
// another task may have given it a new file, or cancelled it, while the translator read the file.
// Returns whether the table still stands on the file item.
bool workFile(const TranslatorModule &translator, UnxlateFileEntry unxlate) {
  passes::SiteWork &work = passes::siteWork;
  const uint32_t saved = taskState.currentItem;
  char handedFile[ITEM_FILE_PATH_SIZE];
  std::memcpy(handedFile, taskState.item.filePath, sizeof handedFile);
  passes::buildItemLine();
  int32_t status = itemTransaction(OP_BEGIN_TRANSACTION);
  if (status != STATUS_SUCCESS) {
    postStatus(kTaskName, errorCode(kRecordManagerBase, status), "QREP.DBF");
    work.workLeft = true;
    return true;
  }
  int32_t result = unxlate(translator.context, taskState.item.filePath, addItemCallback,
                           taskState.itemLine);
  QUEUE_CRASH_POINT("inbound-unxlated");
  if (!lockItemAt(saved)) {
    undoFile();
    work.workLeft = true;
    return false;
  }
  QueueItemRecord &item = taskState.item;
  if (!isReceivedFile(item) || std::memcmp(item.filePath, handedFile, sizeof handedFile) != 0) {
    unlockItem();
    if (item.filePath[0] != '\0' &&
        std::memcmp(item.filePath, handedFile, sizeof handedFile) == 0) {
      // Cancelled, still naming the file: neither the file nor the record is the pass's now.
      undoFile();
      return true;
    }
    // Another file was put into the item: the handed-over file went in and is named by nothing.
    if (isReceivedFile(item)) work.workLeft = true;
    noteForgottenFile(item.siteNumber, handedFile, sizeof handedFile);
    if (itemTransaction(OP_END_TRANSACTION) == STATUS_SUCCESS)
      removeNamedFile(handedFile, sizeof handedFile);
    else
      undoFile();
    return true;
  }
  item.filePath[0] = '\0';
  item.state = static_cast<int16_t>(static_cast<uint16_t>(result));
  noteForgottenFile(item.siteNumber, handedFile, sizeof handedFile);
  status = itemOp(OP_UPDATE, &taskState.item, 0);
  if (status == STATUS_SUCCESS) status = itemTransaction(OP_END_TRANSACTION);
  if (status != STATUS_SUCCESS) {
    postStatus(kTaskName, errorCode(kRecordManagerBase, status), "QREP.DBF");
    undoFile();
    unlockItem();
    work.workLeft = true;
    return true;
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
