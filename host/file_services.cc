// The operating system's file services (files.h).
#include <sys/stat.h>

#include <cstdio>

#include "files.h"
#include "host/c_entry.h"
#include "recman/record_manager.h"

extern "C" int32_t hostSameFile(const char *first, const char *second) {
  if (first == nullptr || second == nullptr) return 0;
  struct stat a, b;
  if (stat(first, &a) != 0 || stat(second, &b) != 0) return 0;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 1 : 0;
}

extern "C" int32_t hostRemoveFile(const char *path) {
  return host::noThrow(
      [path]() -> int32_t {
        if (path == nullptr) return -1;
        if (recman::commitPendingWrites() != 0) return -1;
        return std::remove(path) == 0 ? 0 : -1;
      },
      [](const char *) -> int32_t { return -1; });
}
