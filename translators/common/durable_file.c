/* Replaces files by writing a hidden temporary beside the target, flushing it, renaming it over
   the target and flushing the folder, in that order. A separate sweep removes temporaries by the
   same naming pattern, so the two must change together. The feature macro has to stand before the
   first system header to take effect. */
#define _POSIX_C_SOURCE 200809L
#include "durable_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int syncFolder(const char *folder) {
  int fd = open(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno;
  /* errno is saved before close can overwrite it. */
  int status = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return status;
}

int writeReplacing(const char *folder, const char *name, const char *data, size_t length, char *out,
                   size_t maxLength) {
  char path[4096], part[4096];
  int written = snprintf(path, sizeof path, "%s/%s", folder, name);
  /* snprintf returns the length the whole path needs, so a value of at least the buffer size means
     it was cut. The caller's limit is checked here too, before anything is created. */
  if (written < 0 || (size_t)written >= sizeof path || (size_t)written > maxLength) {
    return FILE_PATH_TOO_LONG;
  }
  /* Staying in the same folder keeps the rename within one file system, which it needs to be a
     single step. */
  written = snprintf(part, sizeof part, "%s/.%s.part", folder, name);
  if (written < 0 || (size_t)written >= sizeof part) return ENAMETOOLONG;
  /* O_TRUNC lets a temporary left by a killed writer be reused. */
  int fd = open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int status = 0;
  /* write may accept only part of the data, so the loop goes on from where it stopped; an
     interrupted call is simply repeated. */
  while (length > 0 && status == 0) {
    ssize_t done = write(fd, data, length);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      status = errno;
      break;
    }
    data += done;
    length -= (size_t)done;
  }
  /* Flushing before the rename keeps the final name from pointing at data that a crash could lose. */
  if (status == 0 && fsync(fd) != 0) status = errno;
  if (close(fd) != 0 && status == 0) status = errno;
  if (status == 0 && rename(part, path) != 0) status = errno;
  if (status != 0) {
    unlink(part);
    return status;
  }
  status = syncFolder(folder);
  if (status != 0) {
    /* The name may not survive a crash: better no file than one the caller reported lost. */
    unlink(path);
    return status;
  }
  /* `out` is filled only on success; the length check above guarantees room for the NUL. */
  memcpy(out, path, strlen(path) + 1);
  return 0;
}

void removeStaleParts(const char *folder, const char *prefix) {
  DIR *entries = opendir(folder);
  if (entries == NULL) return;
  size_t prefixLength = strlen(prefix);
  struct dirent *entry;
  while ((entry = readdir(entries)) != NULL) {
    const char *name = entry->d_name;
    size_t length = strlen(name);
    /* The 6 is the leading dot plus ".part": with prefix "N12" a name needs at least 9 characters,
       which ".N12-7.part" has. This also keeps the suffix test below inside the name and clear of
       the prefix. */
    if (name[0] != '.' || length < prefixLength + 6) continue;
    if (strncmp(name + 1, prefix, prefixLength) != 0) continue;
    if (strcmp(name + length - 5, ".part") != 0) continue;
    char path[4096];
    if (snprintf(path, sizeof path, "%s/%s", folder, name) < (int)sizeof path) unlink(path);
  }
  closedir(entries);
}
