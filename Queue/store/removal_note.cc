#include "store/removal_note.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store/file_services.h"
#include "vantor.h"

namespace {

constexpr size_t kNotePathSize = 4096;
constexpr size_t kLongestNote = 4 + 2 * (2 + kLongestNoteName);
constexpr int kTaskNameWidth = 8;

// What the task knows of its note file: the path it last used, and whether the note there names
// nothing (clearing it again writes nothing: most reports forget no file).
struct NoteFile {
  char path[kNotePathSize];
  bool knownEmpty;
};
NoteFile noteFile;

// The task's note path into `path`, and whether it is the one whose state noteFile keeps.
bool taskNotePath(char *path, bool *known) {
  if (!removalNoteFile(hostDataDirectory(), hostTaskName(), path, kNotePathSize)) return false;
  *known = std::strcmp(path, noteFile.path) == 0;
  if (!*known) {
    std::memcpy(noteFile.path, path, std::strlen(path) + 1);
    noteFile.knownEmpty = false;
  }
  return true;
}

// Appends a name with its 2-byte length; false when it is longer than a note holds.
bool putName(const char *name, uint8_t *note, size_t *used) {
  const size_t length = name == nullptr ? 0 : std::strlen(name);
  if (length > kLongestNoteName) return false;
  const uint16_t stored = static_cast<uint16_t>(length);
  std::memcpy(note + *used, &stored, sizeof stored);
  if (length != 0) std::memcpy(note + *used + sizeof stored, name, length);
  *used += sizeof stored + length;
  return true;
}

// Takes the name at *at out of the note into `name` (`size` bytes); false when the note ends
// before it or it does not fit.
bool takeName(const uint8_t *note, size_t length, size_t *at, char *name, size_t size) {
  uint16_t stored = 0;
  if (length - *at < sizeof stored) return false;
  std::memcpy(&stored, note + *at, sizeof stored);
  *at += sizeof stored;
  if (length - *at < stored || stored >= size) return false;
  std::memcpy(name, note + *at, stored);
  name[stored] = '\0';
  *at += stored;
  return true;
}

bool writeAll(int fd, const uint8_t *bytes, size_t length) {
  return pwrite(fd, bytes, length, 0) == static_cast<ssize_t>(length);
}

// Clears the note in place: site 0 and two empty names. A note file that does not exist is left
// so.
bool clearNote(const char *path) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const uint8_t empty[8] = {};
  const bool written = writeAll(fd, empty, sizeof empty);
  close(fd);
  return written;
}

// Writes the note and puts it on disk; a note file made here gets its entry in the data
// directory synced too.
bool writeNote(const char *path, const uint8_t *note, size_t length) {
  bool made = false;
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    made = fd >= 0;
  }
  if (fd < 0) return false;
  const bool onDisk = writeAll(fd, note, length) && fdatasync(fd) == 0;
  close(fd);
  return onDisk && (!made || syncFolderOf(path));
}

}  // namespace

bool removalNoteFile(const char *dataDirectory, const char *taskName, char *path, size_t size) {
  char stem[kTaskNameWidth + 1];
  int used = 0;
  for (int i = 0; taskName != nullptr && i < kTaskNameWidth && taskName[i] != '\0'; ++i) {
    const char c = taskName[i];
    if (c == ' ') continue;
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '_';
    stem[used++] = plain ? c : '_';
  }
  stem[used] = '\0';
  const int length = std::snprintf(path, size, "%s%s.removal",
                                    dataDirectory != nullptr ? dataDirectory : "",
                                    used != 0 ? stem : "task");
  return length >= 0 && static_cast<size_t>(length) < size;
}

bool writeRemovalNote(int32_t site, const char *first, const char *second) {
  char path[kNotePathSize];
  bool known = false;
  if (!taskNotePath(path, &known)) return false;
  const bool names =
      (first != nullptr && first[0] != '\0') || (second != nullptr && second[0] != '\0');
  if (!names) {
    if (known && noteFile.knownEmpty) return true;
    noteFile.knownEmpty = clearNote(path);
    return noteFile.knownEmpty;
  }
  uint8_t note[kLongestNote];
  std::memcpy(note, &site, sizeof site);
  size_t used = sizeof site;
  if (!putName(first, note, &used) || !putName(second, note, &used)) return false;
  noteFile.knownEmpty = false;
  return writeNote(path, note, used);
}

bool readRemovalNote(int32_t *site, char *first, char *second, size_t size) {
  char path[kNotePathSize];
  bool known = false;
  if (size == 0 || !taskNotePath(path, &known)) return false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    noteFile.knownEmpty = errno == ENOENT;
    return false;
  }
  uint8_t note[kLongestNote];
  const ssize_t length = pread(fd, note, sizeof note, 0);
  close(fd);
  if (length < 0) return false;
  if (length < static_cast<ssize_t>(sizeof *site)) {
    noteFile.knownEmpty = true;
    return false;
  }
  const size_t total = static_cast<size_t>(length);
  size_t at = sizeof *site;
  std::memcpy(site, note, sizeof *site);
  if (!takeName(note, total, &at, first, size) || !takeName(note, total, &at, second, size))
    return false;
  const bool names = first[0] != '\0' || second[0] != '\0';
  noteFile.knownEmpty = !names;
  return names;
}
