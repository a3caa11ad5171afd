// The operating system's file services on the files that items name, straight on the C library
// and POSIX. None of them allocates but what opendir does inside the C library.
#ifndef QUEUE_STORE_FILE_SERVICES_H
#define QUEUE_STORE_FILE_SERVICES_H

#include <cstddef>

// Whether both paths name one existing file: the same device and file number, whatever the
// spelling ("dir/./f", a relative form, a symbolic link).
bool sameFileOnDisk(const char *first, const char *second);

// Deletes the files (one or two; null or "" for none) that a record the task has just written
// forgets. The task's batched writes go to disk first (commitTaskWrites), so that no record on
// disk is left naming a deleted file; when that commit fails every file stays. Each deletion is
// made durable by a sync of the file's folder, so that a power cut cannot bring the file back once
// the note that names it is gone. True when none of the files is left on disk, its deletion
// synced (a file already gone counts); false when one stays or its folder could not be synced:
// then the removal note that names them must stay.
bool removeForgottenFiles(const char *first, const char *second);

// Puts the folder that holds `path` (the text before its last '/'; "." without one) on disk, with
// the entries made or removed in it. False when it cannot be opened or synced.
bool syncFolderOf(const char *path);

// Calls `each` with the NUL-terminated path of every regular file in `folder` (a path ending in
// '/'), in no set order, while the folder is read: `each` may delete files in it. A path longer
// than `longest` characters is passed over. 0, also for a folder that does not exist; -1 when the folder cannot
// be read.
int listFolder(const char *folder, size_t longest, void (*each)(void *context, const char *path),
               void *context);

#endif
