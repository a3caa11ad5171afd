/* Holds a stage's files under temporary names until its end, so that one file system flush and one
   folder flush serve them all. stageFile fills the list; placeStagedFiles flushes, renames,
   flushes the folder and then reports. An entry given up on the way gets an empty path, which the
   later passes skip. */
#define _POSIX_C_SOURCE 200809L
#include "staged_files.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "file_moves.h"

int stageFile(StagedFiles *staged, const char *folder, const char *name, uint32_t position,
              const char *data, size_t length) {
  if (staged->count == staged->capacity) {
    size_t capacity = staged->capacity ? staged->capacity * 2 : 256;
    StagedFile *grown = realloc(staged->files, capacity * sizeof *grown);
    if (grown == NULL) return ENOMEM;
    staged->files = grown;
    staged->capacity = capacity;
  }
  StagedFile *file = &staged->files[staged->count];
  int status = writePartFile(folder, name, data, length, file->part, sizeof file->part, file->path,
                             ITEM_FILE_PATH_SIZE - 1);
  /* The slot is counted only after a successful write, so a failed one is reused by the next call. */
  if (status != 0) return status;
  file->position = position;
  ++staged->count;
  return 0;
}

void placeStagedFiles(StagedFiles *staged, const char *folder, ItemStatusCallback report,
                      LeftQueuedFunction leftQueued, void *context) {
  if (staged->count == 0) return;
  int status = syncFileSystem(folder);
  size_t placed = 0;
  for (size_t i = 0; i < staged->count; ++i) {
    StagedFile *file = &staged->files[i];
    /* When the flush failed no rename is tried, and every file is given up with the flush's
       status. */
    int moved = status == 0 && rename(file->part, file->path) == 0 ? 0 : (status ? status : errno);
    if (moved != 0) {
      unlink(file->part);
      leftQueued(context, file->position, moved);
      file->path[0] = '\0';
    } else {
      ++placed;
    }
  }
  /* Until the folder is flushed the new names may be lost in a crash, so a failure here takes back
     every file already renamed. */
  if (placed > 0 && (status = syncFolder(folder)) != 0) {
    for (size_t i = 0; i < staged->count; ++i) {
      StagedFile *file = &staged->files[i];
      if (file->path[0] == '\0') continue;
      unlink(file->path);
      leftQueued(context, file->position, status);
      file->path[0] = '\0';
    }
  }
  int unreported = 0;
  for (size_t i = 0; i < staged->count; ++i) {
    StagedFile *file = &staged->files[i];
    if (file->path[0] == '\0') continue;
    if (report(file->position, ITEM_READY, file->path) == ITEM_STATUS_NOT_RECORDED) {
      unlink(file->path);
      unreported = 1;
    }
  }
  if (unreported) syncFolder(folder);
  staged->count = 0;
}

/* After placeStagedFiles the count is 0, so this only frees the array. */
void dropStagedFiles(StagedFiles *staged) {
  for (size_t i = 0; i < staged->count; ++i) unlink(staged->files[i].part);
  free(staged->files);
  staged->files = NULL;
  staged->count = staged->capacity = 0;
}
