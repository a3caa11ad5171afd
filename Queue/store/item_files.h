// Files named by queue items: the task deletes them when it replaces or clears an item's path and
// when it purges an item, always after the record that forgets them has been written. Before that
// write it notes them (files.h, hostNoteRemoval), so that a kill between the write and the
// deletion leaves their names for the task's next start (left_removal.h).
#ifndef QUEUE_STORE_ITEM_FILES_H
#define QUEUE_STORE_ITEM_FILES_H

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "queue_translator.h"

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
// the task writes next forgets. A field that names none clears the note.
inline void noteForgottenFile(int32_t site, const char *field, size_t width) {
  char name[kWidestFileField + 1];
  if (!fieldNamesFile(field, width, name)) name[0] = '\0';
  hostNoteRemoval(site, name, nullptr);
}

// The noted files are deleted, or kept because their record was not written.
inline void clearRemovalNote() { hostNoteRemoval(0, nullptr, nullptr); }

// Deletes the file named by a record field of `width` bytes (see namedFile), through the host, which
// first puts the task's written records on disk, and then clears the note that named it. A file
// that cannot be deleted (already gone, for instance, or kept because those records did not reach
// the disk) stays.
inline void removeNamedFile(const char *field, size_t width) {
  char name[kWidestFileField + 1];
  if (fieldNamesFile(field, width, name)) hostRemoveFile(name);
  clearRemovalNote();
}

// Whether an item's filePath and a reported path name one file: the same text, or two spellings
// of one existing file.
inline bool sameFile(const char *filePath, const char *reported) {
  char name[ITEM_FILE_PATH_SIZE + 1];
  if (!namedFile(filePath, ITEM_FILE_PATH_SIZE, name)) return false;
  return std::strcmp(name, reported) == 0 || hostSameFile(name, reported) != 0;
}

// An inbound file waiting for the inbound pass: an item of type 8 in state 11 that names a file.
inline bool isReceivedFile(const QueueItemRecord &item) {
  return item.type == ITEM_TRANSLATED_FILE && item.state == ITEM_INBOUND_FILE &&
         item.filePath[0] != '\0';
}

#endif
