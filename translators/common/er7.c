/* Writes and reads delimiter-separated HL7 messages. The writing half appends to a caller's buffer
   after er7Start, escaping data but not raw text, and remembers an overflow so callers can test
   once at the end. The reading half starts with er7Open, which takes the delimiters from the
   header; segments, fields and components are then narrowed step by step as spans. These spans
   point into the caller's text without copying, so it must outlive them. er7Unescape makes the
   readable copy. */
#define _POSIX_C_SOURCE 200809L
#include "er7.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

void er7Start(Er7Writer *writer, char *buffer, size_t capacity) {
  writer->text = buffer;
  writer->capacity = capacity;
  writer->length = 0;
  /* A buffer of no size counts as overflowed from the start, so nothing is ever written to it. */
  writer->overflow = capacity == 0;
  if (capacity > 0) buffer[0] = '\0';
}

static void appendBytes(Er7Writer *writer, const char *bytes, size_t count) {
  if (writer->overflow) return;
  /* The extra 1 is for the NUL: with capacity 8 and length 5, two more bytes fit and three do not. */
  if (writer->length + count + 1 > writer->capacity) {
    /* The flag sticks, so a later, shorter piece cannot slip in after a dropped one; the text
       stays an unbroken beginning of the message. */
    writer->overflow = 1;
    return;
  }
  memcpy(writer->text + writer->length, bytes, count);
  writer->length += count;
  writer->text[writer->length] = '\0';
}

/* Nothing is escaped here, so this is the way to write delimiters and segment names; data belongs
   in er7Text or er7Field. */
void er7Raw(Er7Writer *writer, const char *text) { appendBytes(writer, text, strlen(text)); }

/* Escapes for the standard delimiters, so the header written must declare those: "A&B" becomes
   "A\T\B". Each sequence is appended whole, so an overflow cannot cut one in half. */
static void appendEscaped(Er7Writer *writer, const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = (unsigned char)text[i];
    const char *sequence = NULL;
    char hex[8];
    switch (c) {
      case '|': sequence = "\\F\\"; break;
      case '^': sequence = "\\S\\"; break;
      case '~': sequence = "\\R\\"; break;
      case '\\': sequence = "\\E\\"; break;
      case '&': sequence = "\\T\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          snprintf(hex, sizeof hex, "\\X%02X\\", c);
          sequence = hex;
        }
    }
    if (sequence != NULL) {
      appendBytes(writer, sequence, strlen(sequence));
    } else {
      appendBytes(writer, (const char *)&text[i], 1);
    }
  }
}

void er7Text(Er7Writer *writer, const char *text) { appendEscaped(writer, text, strlen(text)); }

void er7Field(Er7Writer *writer, const char *field, size_t width) {
  /* A fixed-width field may fill its width without a NUL, hence strnlen. Trailing blanks are
     padding and dropped, so an all-blank field writes nothing. */
  size_t length = strnlen(field, width);
  while (length > 0 && field[length - 1] == ' ') --length;
  appendEscaped(writer, field, length);
}

void er7EndSegment(Er7Writer *writer) { appendBytes(writer, "\r", 1); }

void er7Timestamp(long long seconds, char out[21]) {
  /* Local time with its offset takes 14 digits, a sign and 4 digits: 19 characters plus the NUL. A
     failed conversion gives an empty string. */
  time_t when = (time_t)seconds;
  struct tm local;
  if (localtime_r(&when, &local) == NULL || strftime(out, 21, "%Y%m%d%H%M%S%z", &local) == 0) {
    out[0] = '\0';
  }
}

/* Printable, and neither a letter nor a digit. */
static int canDelimit(char delimiter) {
  unsigned char c = (unsigned char)delimiter;
  return c >= 0x21 && c <= 0x7e && !(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z') &&
         !(c >= 'a' && c <= 'z');
}

int er7Open(Er7Message *message, const char *text, size_t length) {
  memset(message, 0, sizeof *message);
  /* Eight bytes is the shortest header that holds all the delimiters: MSH|^~\& */
  if (length < 8 || memcmp(text, "MSH", 3) != 0) return -1;
  const char delimiters[5] = {text[3], text[4], text[5], text[6], text[7]};
  for (int i = 0; i < 5; ++i) {
    if (!canDelimit(delimiters[i])) return -1;
    /* Two equal delimiters would make splitting ambiguous, so each is compared with those before
       it. */
    for (int j = 0; j < i; ++j) {
      if (delimiters[j] == delimiters[i]) return -1;
    }
  }
  /* The encoding characters end at the next field delimiter: four, or five from version 2.7 on
   * (the truncation character, which is not needed to read a message). */
  if (length > 8 && text[8] != delimiters[0]) {
    /* A fifth encoding character must differ from the others and be followed by the field
       delimiter or the end: MSH|^~\&#| passes, MSH|^~\&#x does not. */
    if (!canDelimit(text[8]) || memchr(delimiters, text[8], 5) != NULL) return -1;
    if (length > 9 && text[9] != delimiters[0]) return -1;
  }
  message->whole.text = text;
  message->whole.length = length;
  message->field = delimiters[0];
  message->component = delimiters[1];
  message->repetition = delimiters[2];
  message->escape = delimiters[3];
  message->subcomponent = delimiters[4];
  return 0;
}

int er7NextSegment(const Er7Message *message, Er7Span *segment) {
  const char *end = message->whole.text + message->whole.length;
  /* The segment doubles as the cursor: a null text starts at the top, otherwise the search goes on
     after the segment passed in. Runs of CR and LF are skipped, so blank lines yield no segment,
     and at the end the cursor is left unchanged. */
  const char *at = segment->text == NULL ? message->whole.text : segment->text + segment->length;
  for (;;) {
    while (at < end && (*at == '\r' || *at == '\n')) ++at;
    if (at >= end) return 0;
    const char *stop = at;
    while (stop < end && *stop != '\r' && *stop != '\n') ++stop;
    segment->text = at;
    segment->length = (size_t)(stop - at);
    return 1;
  }
}

int er7SegmentIs(Er7Span segment, const char *name) {
  /* A capital letter in fourth place means a longer name, so "PIDX" is not "PID". The name must
     have at least three characters. */
  return segment.length >= 3 && memcmp(segment.text, name, 3) == 0 &&
         (segment.length == 3 || segment.text[3] < 'A' || segment.text[3] > 'Z');
}

int er7FindSegment(const Er7Message *message, const char *name, Er7Span *segment) {
  /* The search begins after the segment passed in, so repeated calls visit repeated segments;
     reset its text to null to search from the top. */
  while (er7NextSegment(message, segment)) {
    if (er7SegmentIs(*segment, name)) return 1;
  }
  return 0;
}

/* Piece `number` (from 0) of `span` split at `delimiter`. */
static Er7Span piece(Er7Span span, char delimiter, int number) {
  const char *at = span.text;
  const char *end = span.text + span.length;
  for (int i = 0; i < number; ++i) {
    const char *next = memchr(at, delimiter, (size_t)(end - at));
    /* Too few delimiters give an empty span at the end: in "a^b^c" piece 1 is "b" and piece 3 is
       empty. */
    if (next == NULL) return (Er7Span){end, 0};
    at = next + 1;
  }
  const char *stop = memchr(at, delimiter, (size_t)(end - at));
  if (stop == NULL) stop = end;
  return (Er7Span){at, (size_t)(stop - at)};
}

Er7Span er7GetField(const Er7Message *message, Er7Span segment, int number) {
  /* An absent field and an empty one both come back with length 0, so callers cannot tell them
     apart by length. */
  Er7Span none = {segment.text, 0};
  if (number < 1 || segment.length < 3) return none;
  if (er7SegmentIs(segment, "MSH")) {
    /* In the header, field 1 is the delimiter itself. In other segments piece 0 is the name, so
       field numbers match piece numbers: field 2 of "PID|1|77" is "77". */
    if (number == 1) return segment.length > 3 ? (Er7Span){segment.text + 3, 1} : none;
    /* MSH-2 is the piece after the first delimiter: fields shift by one. */
    return piece(segment, message->field, number - 1);
  }
  return piece(segment, message->field, number);
}

Er7Span er7GetComponent(const Er7Message *message, Er7Span field, int number) {
  /* Only the first repetition is looked at: component 2 of "A^B~C^D" is "B". Components count from
     1. */
  Er7Span first = piece(field, message->repetition, 0);
  if (number < 1) return (Er7Span){field.text, 0};
  return piece(first, message->component, number - 1);
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/* Copies the span with its escape sequences resolved, using the message's own delimiters, and
   returns the length written. Output that does not fit is cut but still ends in a NUL, except with
   capacity 0, where nothing is written. */
size_t er7Unescape(const Er7Message *message, Er7Span span, char *out, size_t capacity) {
  size_t written = 0;
  if (capacity == 0) return 0;
  for (size_t i = 0; i < span.length && written + 1 < capacity;) {
    char c = span.text[i];
    const char *close = NULL;
    if (c == message->escape) {
      /* An escape character without a closing partner leaves close null and is copied as ordinary
         text. */
      close = memchr(span.text + i + 1, message->escape, span.length - i - 1);
    }
    if (close == NULL) {
      out[written++] = c;
      ++i;
      continue;
    }
    const char *code = span.text + i + 1;
    size_t codeLength = (size_t)(close - code);
    /* er7Open accepts only printable delimiters, so 0 is free to mean an unknown sequence. */
    int replacement = 0; /* -1: a sequence that stands for no text */
    if (codeLength == 1) {
      switch (*code) {
        case 'F': replacement = message->field; break;
        case 'S': replacement = message->component; break;
        case 'R': replacement = message->repetition; break;
        case 'E': replacement = message->escape; break;
        case 'T': replacement = message->subcomponent; break;
        case 'H': case 'N': replacement = -1; break; /* highlighting: no text */
        default: break;
      }
    } else if (codeLength >= 3 && codeLength % 2 == 1 && *code == 'X') {
      /* An odd length is the X plus whole pairs of hex digits: X0D0A gives two bytes. One bad
         digit makes the whole sequence unknown. */
      int good = 1;
      for (size_t k = 1; k < codeLength; ++k) good = good && hexValue(code[k]) >= 0;
      if (good) {
        for (size_t k = 1; k + 1 < codeLength && written + 1 < capacity; k += 2) {
          out[written++] = (char)(hexValue(code[k]) * 16 + hexValue(code[k + 1]));
        }
        /* The 2 covers the opening and closing escape characters: for "\T\" the code length is 1
           and i moves on by 3. */
        i += codeLength + 2;
        continue;
      }
    }
    if (replacement == 0) {
      /* Not an escape this reader knows: kept as it stands. */
      out[written++] = c;
      ++i;
      continue;
    }
    if (replacement != -1) out[written++] = (char)replacement;
    i += codeLength + 2;
  }
  out[written] = '\0';
  return written;
}

int er7Equals(const Er7Message *message, Er7Span span, const char *text) {
  char buffer[256];
  /* Resolving escapes never lengthens text, so a span of up to 255 bytes fits whole. A longer one
     counts as unequal without being compared. */
  if (span.length >= sizeof buffer) return 0;
  er7Unescape(message, span, buffer, sizeof buffer);
  return strcmp(buffer, text) == 0;
}
