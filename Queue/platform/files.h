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

#ifdef __cplusplus
}
#endif

#endif
