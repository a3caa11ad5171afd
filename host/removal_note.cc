/*
 * Keeps one small record per task on disk, a site and up to two names, overwritten in place from
 * offset 0. Writing packs the whole note in memory and hands it over in a single pwrite; reading
 * fetches it in one pread and unpacks the fields in the same order. Both open the file on first
 * use, creating it if needed, and the descriptor stays open until destruction.
 */
#include "host/removal_note.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace host {

namespace {

// The site, then two names of at most 1024 bytes, each behind its 2-byte length: 4 + 2 * 1026 =
// 2056 bytes.
constexpr size_t kLongestNote = 4 + 2 * (2 + 1024);

// Appends a name with its 2-byte length; false when it is longer than a note holds.
bool putName(const char *name, uint8_t *note, size_t *used) {
  size_t length = name == nullptr ? 0 : std::strlen(name);
  if (length > 1024) return false;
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
  // Callers keep *at no greater than length, so the unsigned subtraction cannot wrap.
  if (length - *at < sizeof stored) return false;
  std::memcpy(&stored, note + *at, sizeof stored);
  *at += sizeof stored;
  // A stored length equal to size is refused too, because the NUL needs a byte: with size 16, at
  // most 15 characters fit.
  if (length - *at < stored || stored >= size) return false;
  std::memcpy(name, note + *at, stored);
  name[stored] = '\0';
  *at += stored;
  return true;
}

}  // namespace

RemovalNote::~RemovalNote() {
  if (fd_ >= 0) close(fd_);
}

std::string RemovalNote::fileFor(const std::string &dataDirectory, const char *name,
                                 size_t width) {
  std::string stem;
  // The width bounds the scan, so a name that fills its field needs no NUL. "AB 1.X" gives the
  // stem "AB1_X".
  for (size_t i = 0; name != nullptr && i < width && name[i] != '\0'; ++i) {
    const char c = name[i];
    if (c == ' ') continue;
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '_';
    stem += plain ? c : '_';
  }
  if (stem.empty()) stem = "task";
  return dataDirectory + stem + ".removal";
}

bool RemovalNote::open() {
  if (fd_ >= 0) return true;
  fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return fd_ >= 0;
}

bool RemovalNote::write(int32_t site, const char *first, const char *second) {
  const bool names = (first != nullptr && first[0] != '\0') || (second != nullptr && second[0] != '\0');
  if (!names) {
    // empty_ starts out false, so the first clear truncates whatever an earlier process left.
    if (empty_) return true;
    if (!open() || ftruncate(fd_, 0) != 0) return false;
    empty_ = true;
    return true;
  }
  uint8_t note[kLongestNote];
  std::memcpy(note, &site, sizeof site);
  size_t used = sizeof site;
  if (!putName(first, note, &used) || !putName(second, note, &used)) return false;
  if (!open()) return false;
  // Reset before the write, so that after a failed or partial pwrite the next clear still
  // truncates the file.
  empty_ = false;
  return pwrite(fd_, note, used, 0) == static_cast<ssize_t>(used);
}

bool RemovalNote::read(int32_t *site, char *first, char *second, size_t size) {
  if (!open()) return false;
  uint8_t note[kLongestNote];
  const ssize_t length = pread(fd_, note, sizeof note, 0);
  if (length < static_cast<ssize_t>(sizeof *site)) return false;
  size_t at = sizeof *site;
  std::memcpy(site, note, sizeof *site);
  const size_t total = static_cast<size_t>(length);
  if (!takeName(note, total, &at, first, size) || !takeName(note, total, &at, second, size))
    return false;
  return first[0] != '\0' || second[0] != '\0';
}

}  // namespace host
