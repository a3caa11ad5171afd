#define _GNU_SOURCE /* sync_file_range */
#include "file_moves.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { MAX_NAME_ATTEMPTS = 1000, COPY_BLOCK = 65536 };

const char *baseName(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

int makeFolders(const char *path) {
  char partial[4096];
  size_t length = strlen(path);
  if (length == 0) return ENOENT;
  if (length >= sizeof partial) return ENAMETOOLONG;
  /* Called before every file a module writes: a folder that is there costs one look. */
  struct stat info;
  if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  memcpy(partial, path, length + 1);
  for (size_t i = 1; i <= length; ++i) {
    if (partial[i] != '/' && partial[i] != '\0') continue;
    char kept = partial[i];
    partial[i] = '\0';
    if (mkdir(partial, 0777) != 0 && errno != EEXIST) return errno;
    partial[i] = kept;
  }
  if (stat(path, &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

void folderOf(const char *path, char *folder, size_t capacity) {
  const char *slash = strrchr(path, '/');
  if (slash == NULL) {
    snprintf(folder, capacity, ".");
  } else if (slash == path) {
    snprintf(folder, capacity, "/");
  } else {
    snprintf(folder, capacity, "%.*s", (int)(slash - path), path);
  }
}

int syncFolder(const char *folder) {
  int fd = open(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno;
  int status = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  /* Some file systems take no fsync on a folder; their entries are as safe as they get. */
  return status == EINVAL || status == ENOTSUP ? 0 : status;
}

/* Candidate `attempt` for `name` in `folder`: the name itself, then "<stem>-N<ext>". */
static int candidatePath(const char *folder, const char *name, int attempt, char *out,
                         size_t maxLength) {
  const char *dot = strrchr(name, '.');
  int stemLength = dot != NULL && dot != name ? (int)(dot - name) : (int)strlen(name);
  const char *extension = name + stemLength;
  char path[4096];
  int written = attempt == 0
                    ? snprintf(path, sizeof path, "%s/%s", folder, name)
                    : snprintf(path, sizeof path, "%s/%.*s-%d%s", folder, stemLength, name,
                               attempt, extension);
  if (written < 0 || (size_t)written >= sizeof path || (size_t)written > maxLength) {
    return FILE_PATH_TOO_LONG;
  }
  memcpy(out, path, (size_t)written + 1);
  return 0;
}

/* Gives the complete file `from` the first free candidate name (only the name itself when
 * `attempts` is 1), by a hard link, which fails rather than replace an existing file. `from`
 * stays; the caller removes it. */
static int linkUnderFreeName(const char *from, const char *folder, const char *name, int attempts,
                             char *out, size_t maxLength) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    int status = candidatePath(folder, name, attempt, out, maxLength);
    if (status != 0) return status;
    if (link(from, out) == 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

static int writeAll(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    length -= (size_t)written;
  }
  return 0;
}

/* A new, hidden file in `folder` that no other writer uses: ".<name>.<pid>.part". */
static int createPartFile(const char *folder, const char *name, char *partPath, size_t capacity) {
  int written = snprintf(partPath, capacity, "%s/.%s.%ld.part", folder, name, (long)getpid());
  if (written < 0 || (size_t)written >= capacity) return -ENAMETOOLONG;
  int fd = open(partPath, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0 && errno == EEXIST) {
    unlink(partPath); /* a leftover of this process id from a crash */
    fd = open(partPath, O_WRONLY | O_CREAT | O_EXCL, 0666);
  }
  return fd >= 0 ? fd : -errno;
}

static int finishPartFile(int fd, const char *partPath) {
  int status = fsync(fd) == 0 ? 0 : errno;
  if (close(fd) != 0 && status == 0) status = errno;
  if (status != 0) unlink(partPath);
  return status;
}

int writePartFile(const char *folder, const char *name, const char *data, size_t length,
                  char *partOut, size_t partCapacity, char *out, size_t maxLength, int *fdOut) {
  int status = candidatePath(folder, name, 0, out, maxLength);
  if (status != 0) return status;
  int fd = createPartFile(folder, name, partOut, partCapacity);
  if (fd < 0) return -fd;
  status = writeAll(fd, data, length);
  if (status != 0) {
    close(fd);
    unlink(partOut);
    return status;
  }
  /* The disk writes this file while the stage goes on, so that the flush at its end mostly finds
   * it written; a failure of that write-back is still reported by the flush. */
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  *fdOut = fd;
  return 0;
}

int writeFileReplacing(const char *folder, const char *name, const char *data, size_t length,
                       char *out, size_t maxLength) {
  /* Refuse a path that cannot fit before anything is written. */
  int status = candidatePath(folder, name, 0, out, maxLength);
  if (status != 0) return status;
  char partPath[4096];
  int fd = createPartFile(folder, name, partPath, sizeof partPath);
  if (fd < 0) return -fd;
  status = writeAll(fd, data, length);
  if (status != 0) {
    close(fd);
    unlink(partPath);
    return status;
  }
  status = finishPartFile(fd, partPath);
  if (status != 0) return status;
  if (rename(partPath, out) != 0) {
    status = errno;
    unlink(partPath);
    return status;
  }
  /* Until the folder is on disk a crash may lose the new name; the caller reports the file only
   * once it is there for good, so a failure here takes the file away again. */
  status = syncFolder(folder);
  if (status != 0) unlink(out);
  return status;
}

static int copyToPartFile(const char *from, const char *folder, const char *name, char *partPath,
                          size_t capacity) {
  int in = open(from, O_RDONLY);
  if (in < 0) return errno;
  int out = createPartFile(folder, name, partPath, capacity);
  if (out < 0) {
    close(in);
    return -out;
  }
  char block[COPY_BLOCK];
  int status = 0;
  for (;;) {
    ssize_t got = read(in, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) status = errno;
    if (got <= 0) break;
    status = writeAll(out, block, (size_t)got);
    if (status != 0) break;
  }
  close(in);
  if (status != 0) {
    close(out);
    unlink(partPath);
    return status;
  }
  return finishPartFile(out, partPath);
}

static int linkNotPossible(int status) {
  return status == EXDEV || status == EPERM || status == ENOTSUP || status == EMLINK;
}

/* Places the file `from` under the first free candidate name of `name` in `folder` (only `name`
 * itself when attempts is 1), by a hard link or a flushed copy; `from` stays. */
static int placeUnderFreeName(const char *from, const char *folder, const char *name, int attempts,
                              char *out, size_t maxLength) {
  int status = candidatePath(folder, name, 0, out, maxLength);
  if (status != 0) return status;
  status = linkUnderFreeName(from, folder, name, attempts, out, maxLength);
  if (!linkNotPossible(status)) return status;

  /* The folder is on another file system, or it takes no hard links: copy first. */
  char partPath[4096];
  status = copyToPartFile(from, folder, name, partPath, sizeof partPath);
  if (status != 0) return status;
  status = linkUnderFreeName(partPath, folder, name, attempts, out, maxLength);
  if (linkNotPossible(status)) {
    /* No hard links inside that folder either: the part file itself becomes the final name. */
    for (int attempt = 0; attempt < attempts; ++attempt) {
      status = candidatePath(folder, name, attempt, out, maxLength);
      if (status != 0) break;
      if (access(out, F_OK) == 0) {
        status = EEXIST;
        continue;
      }
      status = rename(partPath, out) == 0 ? 0 : errno;
      break;
    }
  }
  unlink(partPath);
  return status;
}

int placeCopy(const char *from, const char *folder, const char *name, char *out,
              size_t maxLength) {
  int status = placeUnderFreeName(from, folder, name, 1, out, maxLength);
  if (status != 0) return status;
  status = syncFolder(folder);
  if (status != 0) unlink(out);
  return status;
}

int moveIntoFolder(const char *from, const char *folder, const char *name, char *out,
                   size_t maxLength) {
  int status = placeUnderFreeName(from, folder, name, MAX_NAME_ATTEMPTS, out, maxLength);
  if (status != 0) return status;
  /* The new name is on disk before the old one goes. */
  status = syncFolder(folder);
  if (status != 0) {
    unlink(out);
    return status;
  }
  if (unlink(from) != 0) return 0; /* the new name stands; an old one that cannot go stays */
  /* A removal that is not on disk comes back after a power cut: the caller, told the file has
   * moved, reports it so, and the file would be found under both names. */
  char fromFolder[4096], restored[4096];
  folderOf(from, fromFolder, sizeof fromFolder);
  status = syncFolder(fromFolder);
  if (status == 0) return 0;
  /* As promised on a failure, the file goes back where it was. */
  if (placeUnderFreeName(out, fromFolder, baseName(from), 1, restored, sizeof restored - 1) == 0) {
    unlink(out);
    syncFolder(folder);
  }
  return status;
}

int sameContent(const char *first, const char *second) {
  int a = open(first, O_RDONLY);
  if (a < 0) return -errno;
  int b = open(second, O_RDONLY);
  if (b < 0) {
    int status = -errno;
    close(a);
    return status;
  }
  struct stat infoA, infoB;
  int result;
  if (fstat(a, &infoA) != 0 || fstat(b, &infoB) != 0) {
    result = -errno;
  } else if (infoA.st_dev == infoB.st_dev && infoA.st_ino == infoB.st_ino) {
    result = 1;
  } else if (infoA.st_size != infoB.st_size) {
    result = 0;
  } else {
    char blockA[4096], blockB[4096];
    result = 1;
    for (;;) {
      ssize_t gotA = read(a, blockA, sizeof blockA);
      ssize_t gotB = gotA > 0 ? read(b, blockB, (size_t)gotA) : 0;
      if (gotA < 0 || gotB < 0) {
        result = -EIO;
        break;
      }
      if (gotA == 0) break;
      if (gotB != gotA || memcmp(blockA, blockB, (size_t)gotA) != 0) {
        result = 0;
        break;
      }
    }
  }
  close(a);
  close(b);
  return result;
}

int removeStaleParts(const char *folder, const char *prefix) {
  DIR *entries = opendir(folder);
  if (entries == NULL) return 0;
  size_t prefixLength = strlen(prefix);
  int removed = 0;
  for (struct dirent *entry; (entry = readdir(entries)) != NULL;) {
    const char *name = entry->d_name;
    size_t length = strlen(name);
    if (name[0] != '.' || strncmp(name + 1, prefix, prefixLength) != 0 || length < 6 ||
        strcmp(name + length - 5, ".part") != 0) {
      continue;
    }
    char path[4096];
    if (snprintf(path, sizeof path, "%s/%s", folder, name) >= (int)sizeof path) continue;
    if (unlink(path) == 0) ++removed;
  }
  closedir(entries);
  return removed;
}
