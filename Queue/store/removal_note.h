// The task's removal note: the names of the files that the record the task writes next forgets,
// kept in the data directory until they are deleted. A kill or a power cut between that record's
// write and the deletions leaves the note for the task's next start (left_removal.h).
//
// The note is on disk before the record is written (fdatasync, and the data directory synced when
// the note file is made), and the files' deletions reach the disk before it is cleared
// (file_services.h, removeForgottenFiles). The clearing itself is not synced: a cleared note that
// a power cut brings back names files whose deletion is on disk, and the next start finds them
// gone.
//
// <data directory><task name>.removal, written in place at its start; little-endian:
//
//   OFFSET  SIZE  DESCRIPTION
//   0       4     the site whose items named the files
//   4       2     n1: the length of the first name (0: none)
//   6       n1    the first name, without a terminator
//   6+n1    2     n2: the length of the second name (0: none)
//   8+n1    n2    the second name
//
// The lengths say where the note ends, so a shorter note written over a longer one needs no
// truncation; bytes after it are no part of it. A note that names no file (both lengths 0) is no
// note, as an empty file or none is; clearing writes such a note in place, so the file keeps its
// blocks and the next note is an overwrite. DO NOT CHANGE: a note left by an earlier run, also
// of an earlier version, is finished by the next start.
#ifndef QUEUE_STORE_REMOVAL_NOTE_H
#define QUEUE_STORE_REMOVAL_NOTE_H

#include <cstddef>
#include <cstdint>

// No name in a note is longer.
constexpr size_t kLongestNoteName = 1024;

// Writes the task's note: the site and up to two names (null or "" for none); a note without a
// name clears it. A note replaces the one before it. True when the note is on disk (a cleared
// one: written); false when it could not be written or synced, or a name is too long for it:
// then a kill or a power cut after the record's write can leave a file that no record names.
bool writeRemovalNote(int32_t site, const char *first, const char *second);

// The task's note on disk: true with its site and names (each `size` bytes, "" for none) when it
// names a file; false when there is none, or it cannot be read or a name does not fit.
bool readRemovalNote(int32_t *site, char *first, char *second, size_t size);

// The note's path for a data directory (a prefix, ending in '/') and an 8-character task name
// (or fewer ended by a NUL; null for none) into `path` (`size` bytes): the name's spaces left
// out, anything but letters, digits, '-' and '_' made '_', "task" for a name left empty. False
// when the path does not fit.
bool removalNoteFile(const char *dataDirectory, const char *taskName, char *path, size_t size);

#endif
