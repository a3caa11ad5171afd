// Files named by queue items: the task deletes them when it replaces or clears an item's path and
// when it purges an item.
#ifndef QUEUE_STORE_ITEM_FILES_H
#define QUEUE_STORE_ITEM_FILES_H

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "queue_translator.h"

// Deletes the file named by a NUL-terminated text stored in a record field of `width` bytes.
// The name is copied into a terminated local first, so a field that another task wrote without
// its terminator is never read past its end. An empty name deletes nothing; a file that cannot be
// deleted (already gone, for instance) is ignored.
inline void removeNamedFile(const char *field, size_t width) {
  constexpr size_t kWidest = ITEM_PAYLOAD_SIZE;  // no record field that names a file is wider
  char name[kWidest + 1];
  size_t length = strnlen(field, width < kWidest ? width : kWidest);
  if (length == 0) return;
  std::memcpy(name, field, length);
  name[length] = '\0';
  std::remove(name);
}

#endif
