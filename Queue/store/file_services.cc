#include "store/file_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "task/optional_services.h"

namespace {

// The longest path whose folder the task syncs: longer than any name a record or a note holds.
constexpr size_t kLongestPath = 1024;

// The length of the folder part of `path`: up to its last '/', kept ("/" stays "/"); 0 without
// one.
size_t folderLength(const char *path) {
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) return 0;
  return slash == path ? 1 : static_cast<size_t>(slash - path);
}

bool inOneFolder(const char *first, const char *second) {
  const size_t length = folderLength(first);
  return length == folderLength(second) && std::memcmp(first, second, length) == 0;
}

bool names(const char *file) { return file != nullptr && file[0] != '\0'; }

// Deletes one file; true when it is gone (also when it was gone before).
bool unlinked(const char *file) { return unlink(file) == 0 || errno == ENOENT; }

}  // namespace

bool sameFileOnDisk(const char *first, const char *second) {
  if (first == nullptr || second == nullptr) return false;
  struct stat a, b;
  if (stat(first, &a) != 0 || stat(second, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool syncFolderOf(const char *path) {
  char folder[kLongestPath + 1];
  const size_t length = folderLength(path);
  if (length == 0) {
    std::strcpy(folder, ".");
  } else {
    if (length > kLongestPath) return false;
    std::memcpy(folder, path, length);
    folder[length] = '\0';
  }
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

bool removeForgottenFiles(const char *first, const char *second) {
  const bool hasFirst = names(first);
  const bool hasSecond = names(second);
  if (!hasFirst && !hasSecond) return true;
  // A record on disk may still name the files while the batch that forgets them waits.
  if (commitTaskWrites() != 0) return false;
  bool gone = true;
  if (hasFirst && !unlinked(first)) gone = false;
  if (hasSecond && !unlinked(second)) gone = false;
  // Synced also after a failed deletion: the other file's may be in the same folder.
  bool synced = true;
  if (hasFirst && !syncFolderOf(first)) synced = false;
  if (hasSecond && !(hasFirst && inOneFolder(first, second)) && !syncFolderOf(second))
    synced = false;
  return gone && synced;
}

int listFolder(const char *folder, size_t longest, void (*each)(void *, const char *),
               void *context) {
  if (folder == nullptr || each == nullptr) return -1;
  DIR *directory = opendir(folder);
  if (directory == nullptr) return errno == ENOENT ? 0 : -1;
  char path[kLongestPath + 1];
  const size_t prefix = std::strlen(folder);
  if (longest > kLongestPath) longest = kLongestPath;
  int result = 0;
  if (prefix < longest) {
    std::memcpy(path, folder, prefix);
    for (;;) {
      errno = 0;
      const dirent *entry = readdir(directory);
      if (entry == nullptr) {
        if (errno != 0) result = -1;
        break;
      }
      const size_t length = std::strlen(entry->d_name);
      if (prefix + length > longest) continue;
      std::memcpy(path + prefix, entry->d_name, length + 1);
      bool regular = entry->d_type == DT_REG;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info;
        regular = lstat(path, &info) == 0 && S_ISREG(info.st_mode);
      }
      if (regular) each(context, path);
    }
  }
  closedir(directory);
  return result;
}
