/* The operating system's file services that the task uses on the files its items name.
 * On Linux they are served by the host library. */
#ifndef QUEUE_PLATFORM_FILES_H
#define QUEUE_PLATFORM_FILES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when both NUL-terminated paths name one existing file (the same device and file number,
 * whatever the spelling: "dir/./f", a relative form, a symbolic link), 0 otherwise. */
int32_t hostSameFile(const char *first, const char *second);

/* Deletes a file that the task's records no longer name. The record manager may still hold the
 * task's last writes in a batch (batched durability): they reach the disk first, so no record on
 * disk is left naming a deleted file, and when that commit fails the file stays. 0 when the file
 * was deleted, -1 when it was not (gone already, not deletable, or the commit failed). */
int32_t hostRemoveFile(const char *path);

/* Notes the files (one or two; NULL or "" for none) that the record the task writes next forgets,
 * before it writes that record. A kill between that write and the files' deletion leaves the note
 * for the task's next start (hostLeftRemoval). A note replaces the one before it, whose files the
 * task has deleted or kept by then; a note without a file clears it. The note outlives the
 * process, not a power cut. 0 when noted, -1 when not (then a kill can leave a file that no record
 * names, as without a note). */
int32_t hostNoteRemoval(int32_t site, const char *first, const char *second);

/* Calls `each` with the NUL-terminated path of every regular file in `folder` (a path ending in
 * '/'), in no set order; the files are listed before the first call, so `each` may delete them.
 * 0, also for a folder that does not exist; -1 when the folder cannot be read. */
int32_t hostListFolder(const char *folder, void (*each)(void *context, const char *path),
                       void *context);

/* The note that the task's last run left: 1 with its site and files (each `size` bytes, "" for
 * none), 0 when it left none. */
int32_t hostLeftRemoval(int32_t *site, char *first, char *second, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
