#include "describe/text_fields.h"

int32_t copyTrimmed(const char *src, char *dst, int32_t width) {
  int32_t start = 0;
  while (start < width && src[start] == ' ') ++start;
  // The text ends at the first NUL or at the width; src[width] is never read.
  int32_t end = start;
  while (end < width && src[end] != '\0') ++end;
  while (end > start && src[end - 1] == ' ') --end;
  int32_t length = 0;
  for (int32_t i = start; i < end; ++i) dst[length++] = src[i];
  dst[length] = '\0';
  return length;
}

void padField(char *buf, int32_t width) {
  int32_t read = 0;
  while (read < width && buf[read] == ' ') ++read;
  // Reading stays at or ahead of writing, so moving the text left in place is safe.
  int32_t write = 0;
  while (read < width && buf[read] != '\0') buf[write++] = buf[read++];
  // Spaces replace the NUL, whatever followed it and what the move left behind.
  while (write < width) buf[write++] = ' ';
}

int32_t appendBounded(char *dst, const char *src, int32_t capacity) {
  // No caller gives a capacity below 1; such a buffer has no room even for the terminator, so
  // nothing is written at all.
  if (capacity < 1) return 0;
  int32_t length = 0;
  while (length < capacity - 1 && dst[length] != '\0') ++length;
  for (int32_t i = 0; length < capacity - 1 && src[i] != '\0'; ++i) dst[length++] = src[i];
  dst[length] = '\0';
  return length;
}
