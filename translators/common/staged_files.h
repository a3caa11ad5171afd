/* flush=site for a first stage that writes one file per item into the site's outbox: each file is
 * written under its temporary name without waiting for the disk, and at the stage's end
 * (xlate_complete) each of the stage's files is flushed, the ones on disk are renamed into place,
 * the folder is flushed once, and only then are those items reported. A file appears under its
 * name only once it is on disk and is reported only once its name is; a file whose flush failed
 * leaves its item queued, and a failed flush of the folder every item of the stage, with no file
 * under its name. Only the stage's own files and folder are flushed, so a write-back error of
 * another program's file on the same file system fails nothing here. A stage that ends without
 * its end (the module closed first) leaves its items queued and removes their temporary files.
 */
#ifndef TRANSLATORS_COMMON_STAGED_FILES_H
#define TRANSLATORS_COMMON_STAGED_FILES_H

#include <stddef.h>
#include <stdint.h>

#include "queue_translator.h"

typedef struct StagedFile {
  uint32_t position;
  int fd;                              /* open until the file is flushed; -1 after */
  int status;                          /* 0, or the errno value of its failed flush */
  char part[ITEM_FILE_PATH_SIZE + 32]; /* the temporary name */
  char path[ITEM_FILE_PATH_SIZE];      /* the final name; empty once the file is given up */
} StagedFile;

/* The stage's files so far; all zero before the first. */
typedef struct StagedFiles {
  StagedFile *files;
  size_t count, capacity;
  size_t flushed; /* files[0, flushed) are flushed and closed */
} StagedFiles;

/* An item whose file could not be placed (an errno value): it is not reported and stays queued,
 * and its module says why as it does for a write that failed. */
typedef void (*LeftQueuedFunction)(void *context, uint32_t position, int status);

/* Writes `length` bytes for the item at `position` as `name` in `folder`, under the temporary
 * name, not yet flushed, and keeps it for placeStagedFiles. 0, FILE_PATH_TOO_LONG (nothing
 * written) or an errno value (nothing left). */
int stageFile(StagedFiles *staged, const char *folder, const char *name, uint32_t position,
              const char *data, size_t length);

/* The stage's end: flushes, renames and reports as above, each placed file ITEM_READY under its
 * final path through `report`; a report the task does not record removes that file. Nothing when
 * no file was staged. The list is empty afterwards. */
void placeStagedFiles(StagedFiles *staged, const char *folder, ItemStatusCallback report,
                      LeftQueuedFunction leftQueued, void *context);

/* Removes the temporary files of a stage that did not reach its end and frees the list. */
void dropStagedFiles(StagedFiles *staged);

#endif
