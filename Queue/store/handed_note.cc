#include "store/handed_note.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "task/status.h"
#include "vantor.h"

namespace {

// The file is an array of slots, 8 bytes each: a site number and a tag that marks the slot used.
// A slot is written whole by one pwrite, so a kill leaves each slot as it was or as it became.
struct Slot {
  int32_t site;
  uint32_t tag;
};
constexpr uint32_t kUsed = 0x31475453u;  // "STG1"
// More sites with a second stage than this are noted only as far as the slots go; the others
// have their ready files handed over again, as without the note.
constexpr int kSlots = 4096;
constexpr size_t kNotePathSize = 4096;

Slot slots[kSlots];
char notePath[kNotePathSize];

// "<data directory><task name>.stage", the task name without its filling spaces. False when the
// path does not fit.
bool buildPath() {
  const char *directory = hostDataDirectory();
  const char *name = hostTaskName();
  if (directory == nullptr) return false;
  if (name == nullptr) name = kTaskName;
  size_t length = 0;
  while (length < 8 && name[length] != '\0' && name[length] != ' ') ++length;
  int written = std::snprintf(notePath, sizeof notePath, "%s%.*s.stage", directory,
                              static_cast<int>(length), name);
  return written > 0 && static_cast<size_t>(written) < sizeof notePath;
}

int find(int32_t site) {
  for (int i = 0; i < kSlots; ++i)
    if (slots[i].tag == kUsed && slots[i].site == site) return i;
  return -1;
}

// Writes one slot as it is in memory; with `sync`, on disk before it returns.
bool writeSlot(int index, bool sync) {
  if (!buildPath()) return false;
  int fd = open(notePath, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const off_t offset = static_cast<off_t>(index) * static_cast<off_t>(sizeof(Slot));
  bool written = pwrite(fd, &slots[index], sizeof(Slot), offset) == sizeof(Slot);
  if (written && sync) written = fdatasync(fd) == 0;
  // A close that fails after a sync that succeeded has lost nothing; without a sync the write is
  // in the page cache, which a kill keeps.
  close(fd);
  return written;
}

}  // namespace

void loadHandedNote() {
  std::memset(slots, 0, sizeof slots);
  if (!buildPath()) return;
  int fd = open(notePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t done = 0;
  char *bytes = reinterpret_cast<char *>(slots);
  while (done < sizeof slots) {
    ssize_t got = pread(fd, bytes + done, sizeof slots - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Unreadable: nothing is noted, so every ready file is handed over again.
      std::memset(slots, 0, sizeof slots);
      break;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  // A slot cut short by the file's end reads as unused.
  if (done % sizeof(Slot) != 0) std::memset(&slots[done / sizeof(Slot)], 0, sizeof(Slot));
}

bool handedToSecondStage(int32_t site) { return find(site) >= 0; }

void noteHandedToSecondStage(int32_t site) {
  if (find(site) >= 0) return;
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].tag == kUsed) continue;
    slots[i] = Slot{site, kUsed};
    // Not relied on when it could not be written.
    if (!writeSlot(i, false)) slots[i] = Slot{0, 0};
    return;
  }
}

bool forgetHandedToSecondStage(int32_t site) {
  int index = find(site);
  if (index < 0) return true;
  slots[index] = Slot{0, 0};
  return writeSlot(index, true);
}
