// The operating system's file services (files.h).
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "host/c_entry.h"
#include "host/task_context.h"
#include "recman/record_manager.h"

// Compares device and inode numbers rather than path text, so two spellings or two hard links of
// one file give 1. A null path or a failed stat, as for a missing file, gives 0.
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
        // Pending record writes go out first. If that commit fails, the file stays in place and
        // the caller gets -1, as for a failed removal.
        if (recman::commitPendingWrites() != 0) return -1;
        return std::remove(path) == 0 ? 0 : -1;
      },
      [](const char *) -> int32_t { return -1; });
}

extern "C" int32_t hostNoteRemoval(int32_t site, const char *first, const char *second) {
  return host::noThrow(
      [=]() -> int32_t {
        host::TaskContext *task = host::currentTask();
        if (task == nullptr) return -1;
        return task->removalNote().write(site, first, second) ? 0 : -1;
      },
      [](const char *) -> int32_t { return -1; });
}

// Bad arguments, a thread with no task and an exception all give 0, so the caller gets no separate
// error result here.
extern "C" int32_t hostLeftRemoval(int32_t *site, char *first, char *second, uint32_t size) {
  return host::noThrow(
      [=]() -> int32_t {
        host::TaskContext *task = host::currentTask();
        if (task == nullptr || site == nullptr || first == nullptr || second == nullptr ||
            size == 0)
          return 0;
        return task->removalNote().read(site, first, second, size) ? 1 : 0;
      },
      [](const char *) -> int32_t { return 0; });
}

// The names are gathered and the directory closed before the first callback, so `each` may add or
// remove files without disturbing the scan. `folder` is prefixed as it stands: "in/" and "a" give
// "in/a".
extern "C" int32_t hostListFolder(const char *folder, void (*each)(void *, const char *),
                                  void *context) {
  return host::noThrow(
      [=]() -> int32_t {
        if (folder == nullptr || each == nullptr) return -1;
        std::unique_ptr<DIR, int (*)(DIR *)> directory(opendir(folder), closedir);
        // A folder that does not exist counts as an empty one.
        if (!directory) return errno == ENOENT ? 0 : -1;
        std::vector<std::string> files;
        const std::string prefix = folder;
        while (const dirent *entry = readdir(directory.get())) {
          std::string path = prefix + entry->d_name;
          struct stat info;
          // lstat does not follow symbolic links, so a link to a regular file is left out.
          if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) files.push_back(path);
        }
        directory.reset();
        for (const std::string &file : files) each(context, file.c_str());
        return 0;
      },
      [](const char *) -> int32_t { return -1; });
}
