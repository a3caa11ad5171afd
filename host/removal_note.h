// A task's removal note: the names of the files that the record it is about to write forgets, kept
// in the data directory until the task has deleted them. A kill between that record's write and
// the deletions leaves the note where the task's next start finds it (files.h: hostNoteRemoval,
// hostLeftRemoval).
//
// The note is a small file, <data>/<task>.removal, written in place: the site (4 bytes), then each
// name as a 2-byte length and its bytes. A name with its length says where the note ends, so a
// shorter note written over a longer one needs no truncation, and an empty file is no note. The
// note is not synced: it outlives the process, not the machine. A power cut can lose it, and then
// at worst a file that nothing names is left, never a record that names a deleted file.
#ifndef HOST_REMOVAL_NOTE_H
#define HOST_REMOVAL_NOTE_H

#include <cstdint>
#include <string>

namespace host {

class RemovalNote {
 public:
  // `file` is the note's path; nothing is opened before the first write or read.
  explicit RemovalNote(std::string file) : file_(std::move(file)) {}
  RemovalNote(const RemovalNote &) = delete;
  RemovalNote &operator=(const RemovalNote &) = delete;
  ~RemovalNote();

  // Writes the note: the site and up to two names (null or "" for none). A note without a name
  // clears it. False when it could not be written (or a name is too long for it).
  bool write(int32_t site, const char *first, const char *second);
  // The note on disk: true with its site and names (each `size` bytes, "" for none) when it names
  // a file; false when there is none, or it cannot be read or does not fit.
  bool read(int32_t *site, char *first, char *second, size_t size);

  // "<data>/<name>.removal", the name's spaces left out and anything but letters, digits, '-'
  // and '_' made '_'; a task without a name gets "task".
  static std::string fileFor(const std::string &dataDirectory, const char *name, size_t width);

 private:
  bool open();

  std::string file_;
  int fd_ = -1;
  bool empty_ = false;  // the file is known to be empty: clearing it again writes nothing
};

}  // namespace host

#endif
