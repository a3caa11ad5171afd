/* HL7 version 2 messages in their ER7 text form: building one with every data field escaped, and
 * reading the segments, fields and components of one received.
 *
 * A message is segments ended by a carriage return; the MSH segment names the delimiters in its
 * first characters: field '|', then component '^', repetition '~', escape '\' and subcomponent
 * '&'. Messages built here always use these; messages read here may declare others.
 */
#ifndef TRANSLATORS_COMMON_ER7_H
#define TRANSLATORS_COMMON_ER7_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Building --------------------------------------------------------------------------------- */

/* A message being built into a caller's buffer. After an overflow every later append is dropped
 * and `overflow` stays set, so a caller checks once at the end. The text is always terminated. */
typedef struct Er7Writer {
  char *text;
  size_t capacity;
  size_t length;
  int overflow;
} Er7Writer;

void er7Start(Er7Writer *writer, char *buffer, size_t capacity);
/* Appends `text` as it stands: delimiters and segment ends. */
void er7Raw(Er7Writer *writer, const char *text);
/* Appends data: the delimiters become \F\ \S\ \R\ \E\ \T\, other control characters \Xhh\. */
void er7Text(Er7Writer *writer, const char *text);
/* As er7Text, for at most `width` characters of a fixed-width field, trailing spaces left out. */
void er7Field(Er7Writer *writer, const char *field, size_t width);
/* Ends the segment being written: a carriage return. */
void er7EndSegment(Er7Writer *writer);

/* The current local time as an HL7 date/time, YYYYMMDDHHMMSS followed by the zone (+hhmm): 20
 * characters and a terminator. `seconds` is a time_t value. */
void er7Timestamp(long long seconds, char out[21]);

/* ---- Reading ---------------------------------------------------------------------------------- */

/* A piece of a message: `length` characters at `text`, not terminated. */
typedef struct Er7Span {
  const char *text;
  size_t length;
} Er7Span;

typedef struct Er7Message {
  Er7Span whole;
  char field, component, repetition, escape, subcomponent;
} Er7Message;

/* Checks that `text` starts with an MSH segment that declares five distinct delimiters. 0, or -1
 * when it is not an HL7 version 2 message. */
int er7Open(Er7Message *message, const char *text, size_t length);

/* Segment after `*segment` (start with a span whose text is NULL). Segments end at a carriage
 * return or a line feed; empty lines are skipped. 1 when one was found, 0 at the end. */
int er7NextSegment(const Er7Message *message, Er7Span *segment);
/* The first segment named `name` after `*segment` (start as above). 1 when found, 0 otherwise. */
int er7FindSegment(const Er7Message *message, const char *name, Er7Span *segment);
/* 1 when the segment's three-letter name is `name`. */
int er7SegmentIs(Er7Span segment, const char *name);

/* Field `number` of a segment, numbered as HL7 numbers them (MSH-1 is the field delimiter itself,
 * MSH-2 the encoding characters; in every other segment field 1 follows the name). Empty when the
 * segment is shorter. */
Er7Span er7GetField(const Er7Message *message, Er7Span segment, int number);
/* Component `number` (from 1) of the first repetition of a field; empty when absent. */
Er7Span er7GetComponent(const Er7Message *message, Er7Span field, int number);

/* Copies a span into `out` with the escape sequences undone, terminated, cut at capacity - 1.
 * Returns the length written. */
size_t er7Unescape(const Er7Message *message, Er7Span span, char *out, size_t capacity);
/* 1 when the unescaped span equals `text`. */
int er7Equals(const Er7Message *message, Er7Span span, const char *text);

#ifdef __cplusplus
}
#endif

#endif
