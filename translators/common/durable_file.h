/* Files that replace their earlier version in one step: written under a temporary name, flushed,
 * renamed into place and the folder flushed, so a reader or a crash sees the old file or the whole
 * new one, never a part. A repeat of the same work overwrites the same file.
 */
#ifndef TRANSLATORS_COMMON_DURABLE_FILE_H
#define TRANSLATORS_COMMON_DURABLE_FILE_H

#include <stddef.h>

#include "file_moves.h"

/* Writes `length` bytes as `folder`/`name`, replacing a file of that name. The temporary file is
 * `folder`/.`name`.part. The final path, at most maxLength characters, goes to `out` (capacity
 * maxLength + 1). 0, FILE_PATH_TOO_LONG (nothing written) or an errno value (nothing left). */
int writeReplacing(const char *folder, const char *name, const char *data, size_t length, char *out,
                   size_t maxLength);

/* Flushes a folder's entries to disk. 0 or an errno value. */
int syncFolder(const char *folder);

/* Removes the temporary files a killed writer left in `folder` for names starting with `prefix`. */
void removeStaleParts(const char *folder, const char *prefix);

#endif
