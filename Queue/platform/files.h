/* The operating system's file services that the task uses on the files its items name.
 * On Linux they are served by the host library (stat). */
#ifndef QUEUE_PLATFORM_FILES_H
#define QUEUE_PLATFORM_FILES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when both NUL-terminated paths name one existing file (the same device and file number,
 * whatever the spelling: "dir/./f", a relative form, a symbolic link), 0 otherwise. */
int32_t hostSameFile(const char *first, const char *second);

#ifdef __cplusplus
}
#endif

#endif
