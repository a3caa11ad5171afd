// Files named by queue items: the task deletes them when it replaces or clears an item's path and
// when it purges an item, always after the record that forgets them has been written. Before that
// write it notes them (removal_note.h), so that a kill or a power cut between the write and the
// deletion leaves their names for the task's next start (left_removal.h).
#ifndef QUEUE_STORE_ITEM_FILES_H
#define QUEUE_STORE_ITEM_FILES_H

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "queue_translator.h"
#include "store/file_services.h"
#include "store/removal_note.h"

// A record field of `width` bytes that names a file: a NUL-terminated text shorter than the field.
// Copies it into `name` (width + 1 bytes) and returns true when it names one. An empty field, or
// one that another task wrote without its terminator, names none: a name cut at the field's end,
// or run on into the bytes after it, could be some other file.
inline bool namedFile(const char *field, size_t width, char *name) {
  size_t length = strnlen(field, width);
  if (length == 0 || length == width) return false;
  std::memcpy(name, field, length);
  name[length] = '\0';
  return true;
}

// No record field that names a file is wider.
constexpr size_t kWidestFileField = ITEM_PAYLOAD_SIZE;
// A type-4 item's token file: the path at the start of its payload, before the description.
constexpr size_t kTokenPathSize = offsetof(TokenFilePayload, text);

// namedFile for a field of any width: `name` holds kWidestFileField + 1 bytes.
inline bool fieldNamesFile(const char *field, size_t width, char *name) {
  return namedFile(field, width < kWidestFileField ? width : kWidestFileField, name);
}

// Notes the file named by a record field of `width` bytes (see namedFile) as one that the record
// the task writes next forgets; the note is on disk when this returns true. A field that names
// none clears the note. False when the note could not be written: the record is written all the
// same (the file then outlives a kill or a power cut that comes before its deletion, and no
// record names it).
inline bool noteForgottenFile(int32_t site, const char *field, size_t width) {
  char name[kWidestFileField + 1];
  if (!fieldNamesFile(field, width, name)) name[0] = '\0';
  return writeRemovalNote(site, name, nullptr);
}

// The noted files are deleted, or kept because their record was not written.
inline void clearRemovalNote() { writeRemovalNote(0, nullptr, nullptr); }

// Deletes the file named by a record field of `width` bytes (see namedFile) once the task's
// written records are on disk, and clears the note that named it once the deletion is. A file that
// cannot be deleted (kept because those records did not reach the disk, for instance) stays, and
// so does the note, until the next note replaces it: the next start keeps a file an item names.
inline void removeNamedFile(const char *field, size_t width) {
  char name[kWidestFileField + 1];
  if (!fieldNamesFile(field, width, name) || removeForgottenFiles(name, nullptr))
    clearRemovalNote();
}

// Whether an item's filePath and a reported path name one file: the same text, or two spellings
// of one existing file.
inline bool sameFile(const char *filePath, const char *reported) {
  char name[ITEM_FILE_PATH_SIZE + 1];
  if (!namedFile(filePath, ITEM_FILE_PATH_SIZE, name)) return false;
  return std::strcmp(name, reported) == 0 || sameFileOnDisk(name, reported);
}

// An inbound file waiting for the inbound pass: an item of type 8 in state 11 that names a file.
inline bool isReceivedFile(const QueueItemRecord &item) {
  return item.type == ITEM_TRANSLATED_FILE && item.state == ITEM_INBOUND_FILE &&
         item.filePath[0] != '\0';
}

#endif
