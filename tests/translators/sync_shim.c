/* Loaded into taskhost with LD_PRELOAD by the tests: stands for the disk in the flushes the
 * modules make. Each fsync, fdatasync and syncfs of a path under SYNC_SHIM_UNDER is appended to
 * the file SYNC_SHIM_LOG as "<call> <path>"; a file or folder whose path matches the pattern
 * SYNC_SHIM_FAIL (fnmatch, '*' across '/') fails its fsync and fdatasync with EIO, as a write-back
 * error of that file reports itself; with SYNC_SHIM_SYNCFS_FAILS=1 every syncfs fails with EIO, as
 * one does after a write-back error of any other file of the file system. Everything else goes to
 * the C library unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*FdFunction)(int);

static FdFunction real(const char *name) { return (FdFunction)dlsym(RTLD_NEXT, name); }

/* 1 when the call is to fail. */
static int seen(const char *call, int fd) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0) return 0;
  path[length] = '\0';
  const char *under = getenv("SYNC_SHIM_UNDER");
  if (under == NULL || strncmp(path, under, strlen(under)) != 0) return 0;
  const char *log = getenv("SYNC_SHIM_LOG");
  if (log != NULL) {
    int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (out >= 0) {
      char line[4200];
      int n = snprintf(line, sizeof line, "%s %s\n", call, path);
      ssize_t written = write(out, line, (size_t)n);
      (void)written; /* a line lost only fails the test that reads the log */
      close(out);
    }
  }
  if (strcmp(call, "syncfs") == 0) {
    const char *fails = getenv("SYNC_SHIM_SYNCFS_FAILS");
    return fails != NULL && strcmp(fails, "1") == 0;
  }
  const char *pattern = getenv("SYNC_SHIM_FAIL");
  return pattern != NULL && fnmatch(pattern, path, 0) == 0;
}

int fsync(int fd) {
  int saved = errno;
  if (seen("fsync", fd)) {
    errno = EIO;
    return -1;
  }
  errno = saved;
  return real("fsync")(fd);
}

int fdatasync(int fd) {
  int saved = errno;
  if (seen("fdatasync", fd)) {
    errno = EIO;
    return -1;
  }
  errno = saved;
  return real("fdatasync")(fd);
}

int syncfs(int fd) {
  int saved = errno;
  if (seen("syncfs", fd)) {
    errno = EIO;
    return -1;
  }
  errno = saved;
  return real("syncfs")(fd);
}
