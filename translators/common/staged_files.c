#define _POSIX_C_SOURCE 200809L
#include "staged_files.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "file_moves.h"

/* Staged files held open at a time. Each file is flushed through the descriptor it was written
 * with, so that its write-back error cannot be missed (a file reopened later may have lost its
 * error with its cached inode); past this many, the ones written so far are flushed at once. */
enum { MAX_OPEN_STAGED = 256 };

/* Flushes and closes files[flushed, count). The first flush mostly commits the file system's
 * journal for all of them; the others find their data written and their metadata committed. */
static void flushStaged(StagedFiles *staged) {
  for (size_t i = staged->flushed; i < staged->count; ++i) {
    StagedFile *file = &staged->files[i];
    int status = fsync(file->fd) == 0 ? 0 : errno;
    if (close(file->fd) != 0 && status == 0) status = errno;
    file->fd = -1;
    file->status = status;
  }
  staged->flushed = staged->count;
}

int stageFile(StagedFiles *staged, const char *folder, const char *name, uint32_t position,
              const char *data, size_t length) {
  if (staged->count == staged->capacity) {
    size_t capacity = staged->capacity ? staged->capacity * 2 : 256;
    StagedFile *grown = realloc(staged->files, capacity * sizeof *grown);
    if (grown == NULL) return ENOMEM;
    staged->files = grown;
    staged->capacity = capacity;
  }
  if (staged->count - staged->flushed >= MAX_OPEN_STAGED) flushStaged(staged);
  StagedFile *file = &staged->files[staged->count];
  int status = writePartFile(folder, name, data, length, file->part, sizeof file->part, file->path,
                             ITEM_FILE_PATH_SIZE - 1, &file->fd);
  if (status != 0) return status;
  file->position = position;
  file->status = 0;
  ++staged->count;
  return 0;
}

void placeStagedFiles(StagedFiles *staged, const char *folder, ItemStatusCallback report,
                      LeftQueuedFunction leftQueued, void *context) {
  if (staged->count == 0) return;
  flushStaged(staged);
  size_t placed = 0;
  for (size_t i = 0; i < staged->count; ++i) {
    StagedFile *file = &staged->files[i];
    int moved = file->status;
    if (moved == 0 && rename(file->part, file->path) != 0) moved = errno;
    if (moved != 0) {
      unlink(file->part);
      leftQueued(context, file->position, moved);
      file->path[0] = '\0';
    } else {
      ++placed;
    }
  }
  int status;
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
  staged->count = staged->flushed = 0;
}

void dropStagedFiles(StagedFiles *staged) {
  for (size_t i = 0; i < staged->count; ++i) {
    if (staged->files[i].fd >= 0) close(staged->files[i].fd);
    unlink(staged->files[i].part);
  }
  free(staged->files);
  staged->files = NULL;
  staged->count = staged->capacity = staged->flushed = 0;
}
