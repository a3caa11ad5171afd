// Conversions between the tables' space-filled fields and the task's NUL-terminated working texts.
// Only the space (32) is filler; a NUL ends a text. None of them reads or writes outside the
// ranges stated, and none allocates.
#ifndef QUEUE_DESCRIBE_TEXT_FIELDS_H
#define QUEUE_DESCRIBE_TEXT_FIELDS_H

#include <cstdint>

// Copies the text of the field src[0..width) without leading and trailing spaces, stopping at a
// NUL, into dst (room for width + 1 bytes) and terminates it. Returns the length written.
int32_t copyTrimmed(const char *src, char *dst, int32_t width);

// Rewrites the field buf[0..width) in place as its text left-justified and space-filled, with no
// terminator. Nothing at or behind buf[width] is touched.
void padField(char *buf, int32_t width);

// Appends src to the working text in dst (a buffer of capacity bytes), cutting at capacity - 1
// characters. Returns the length now in dst.
int32_t appendBounded(char *dst, const char *src, int32_t capacity);

#endif
