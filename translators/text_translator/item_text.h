/* The item text format: one queue item, or a list of them, as a small line-oriented text file.
 *
 *   # queue item written by text_translator        <- '#' lines and blank lines are comments
 *   format queue-item 1                             <- first line that is not a comment
 *   item
 *   type 1                                          <- required, first in the item
 *   state 1                                         <- optional (read only; default 12, received)
 *   value 0                                         <- optional (read only; default 0)
 *   key 1001                                        <- the type's payload fields, any order
 *   report-kind 3
 *   end
 *
 * Payload fields by type (offsets are those of the item's payload):
 *   1, 2, 11, 12  key N (int32 @0), report-kind N (int16 @4; 1 interim, 2 inquiry, 3 final)
 *   3, 5          key N (int32 @0)
 *   4             path TEXT (@0, at most 79 characters), text TEXT (@80, at most 79)
 *   8             text TEXT (@0, at most 399 characters)
 *   9             ack-kind N (int16 @0; 1 patient, 2 sample), key N (int32 @2)
 *   13            none
 * Every field of the type must be given, exactly once. TEXT is the rest of the line after the
 * single space that follows the name; it holds printable characters only. Any other type, name or
 * line makes the whole file invalid.
 */
#ifndef TRANSLATORS_TEXT_TRANSLATOR_ITEM_TEXT_H
#define TRANSLATORS_TEXT_TRANSLATOR_ITEM_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include "queue_translator.h"

enum {
  ITEM_TEXT_UNKNOWN_TYPE = -1, /* the type has no text form */
  ITEM_TEXT_BAD_PAYLOAD = -2,  /* a payload text is unterminated or not printable */
  ITEM_TEXT_NO_ROOM = -3       /* the output buffer is too small */
};

/* 1 when `type` has a text form. */
int itemTextKnowsType(uint32_t type);

/* Writes the text of one item of `type` with `payload` (ITEM_PAYLOAD_SIZE bytes) into `out`, with
 * `comment` (a description, may be null) as a comment line. The length written, or a negative
 * ITEM_TEXT_ value. */
int formatItemText(char *out, size_t capacity, uint32_t type, const uint8_t *payload,
                   const char *comment);

typedef struct ParsedItem {
  int32_t type;
  int32_t state;
  int32_t value;
  uint8_t payload[ITEM_PAYLOAD_SIZE];
} ParsedItem;

/* Reads every item of a file's text. 0 with *items (malloc'ed; the caller frees it) and *count,
 * or non-zero with "line N: reason" in `error` and nothing to free. */
int parseItemText(const char *text, size_t length, ParsedItem **items, size_t *count, char *error,
                  size_t errorCapacity);

#endif
