#define _POSIX_C_SOURCE 200809L
#include "file_moves.h"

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
  memcpy(partial, path, length + 1);
  for (size_t i = 1; i <= length; ++i) {
    if (partial[i] != '/' && partial[i] != '\0') continue;
    char kept = partial[i];
    partial[i] = '\0';
    if (mkdir(partial, 0777) != 0 && errno != EEXIST) return errno;
    partial[i] = kept;
  }
  struct stat info;
  if (stat(path, &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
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

/* Gives the complete file `from` the first free candidate name, by a hard link, which fails
 * rather than replace an existing file. `from` stays; the caller removes it. */
static int linkUnderFreeName(const char *from, const char *folder, const char *name, char *out,
                             size_t maxLength) {
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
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
  unlink(partPath); /* a leftover of this process id from a crash */
  int fd = open(partPath, O_WRONLY | O_CREAT | O_EXCL, 0666);
  return fd >= 0 ? fd : -errno;
}

static int finishPartFile(int fd, const char *partPath) {
  int status = fsync(fd) == 0 ? 0 : errno;
  if (close(fd) != 0 && status == 0) status = errno;
  if (status != 0) unlink(partPath);
  return status;
}

int writeNewFile(const char *folder, const char *name, const char *data, size_t length, char *out,
                 size_t maxLength) {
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
  status = linkUnderFreeName(partPath, folder, name, out, maxLength);
  unlink(partPath);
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

int moveIntoFolder(const char *from, const char *folder, const char *name, char *out,
                   size_t maxLength) {
  int status = candidatePath(folder, name, 0, out, maxLength);
  if (status != 0) return status;
  status = linkUnderFreeName(from, folder, name, out, maxLength);
  if (status == 0) {
    unlink(from);
    return 0;
  }
  if (status != EXDEV && status != EPERM && status != ENOTSUP && status != EMLINK) return status;

  /* The folder is on another file system, or it takes no hard links: copy, then remove. */
  char partPath[4096];
  status = copyToPartFile(from, folder, name, partPath, sizeof partPath);
  if (status != 0) return status;
  status = linkUnderFreeName(partPath, folder, name, out, maxLength);
  if (status != 0 && status != FILE_PATH_TOO_LONG && status != EEXIST) {
    /* No hard links inside that folder either: the part file itself becomes the final name. */
    for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
      status = candidatePath(folder, name, attempt, out, maxLength);
      if (status != 0) break;
      if (access(out, F_OK) == 0) continue;
      status = rename(partPath, out) == 0 ? 0 : errno;
      break;
    }
  }
  unlink(partPath);
  if (status == 0) unlink(from);
  return status;
}
