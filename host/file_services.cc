// The operating system's file services (files.h).
#include <sys/stat.h>

#include "files.h"

extern "C" int32_t hostSameFile(const char *first, const char *second) {
  if (first == nullptr || second == nullptr) return 0;
  struct stat a, b;
  if (stat(first, &a) != 0 || stat(second, &b) != 0) return 0;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 1 : 0;
}
