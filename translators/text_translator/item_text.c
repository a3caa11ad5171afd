/*
 * Turns queue items into line-oriented text and such text back into items. One table gives the
 * payload fields of each type, and both directions consult it, so a field is written and read at
 * the same offset. Writing checks the payload texts first, then emits through a bounded cursor
 * whose overflow is tested once at the end. Reading takes the file line by line, fills one item at
 * a time and hands the list over only when the whole file has parsed. Nothing is kept between
 * calls.
 */
#include "item_text.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The payload fields a type carries. */
enum {
  FIELD_KEY = 1 << 0,         /* int32 key value at KEY offset */
  FIELD_REPORT_KIND = 1 << 1, /* int16 at 4 */
  FIELD_ACK_KIND = 1 << 2,    /* int16 at 0; the key then sits at 2 */
  FIELD_PATH = 1 << 3,        /* char[80] at 0 */
  FIELD_TEXT = 1 << 4         /* char[80] at 80 (type 4) or char[400] at 0 (type 8) */
};

typedef struct TypeForm {
  uint32_t type;
  unsigned fields;
} TypeForm;

/* A bit set here makes the field both written and mandatory on reading. A row with 0 is still a
   known type, one whose item has only its type line. */
static const TypeForm kForms[] = {
    {ITEM_SAMPLE_REPORT, FIELD_KEY | FIELD_REPORT_KIND},
    {ITEM_CUMULATIVE_REPORT, FIELD_KEY | FIELD_REPORT_KIND},
    {ITEM_SAMPLE_DOWNLOAD, FIELD_KEY},
    {ITEM_TOKEN_FILE, FIELD_PATH | FIELD_TEXT},
    {ITEM_PATIENT_DOWNLOAD, FIELD_KEY},
    {ITEM_TRANSLATED_FILE, FIELD_TEXT},
    {ITEM_ACKNOWLEDGEMENT, FIELD_ACK_KIND | FIELD_KEY},
    {ITEM_SAMPLE_REPORT_2, FIELD_KEY | FIELD_REPORT_KIND},
    {ITEM_CUMULATIVE_REPORT_2, FIELD_KEY | FIELD_REPORT_KIND},
    {ITEM_TEST_FILE, 0},
};

/* NULL means the type has no row. The parser tests this once, at the type line, and later uses the
   result without a test. */
static const TypeForm *formOf(uint32_t type) {
  for (size_t i = 0; i < sizeof kForms / sizeof kForms[0]; ++i) {
    if (kForms[i].type == type) return &kForms[i];
  }
  return NULL;
}

int itemTextKnowsType(uint32_t type) { return formOf(type) != NULL; }

/* An ack kind fills bytes 0 and 1, which pushes the key to bytes 2 to 5. */
static size_t keyOffset(unsigned fields) { return (fields & FIELD_ACK_KIND) ? 2 : 0; }
static size_t textOffset(uint32_t type) { return type == ITEM_TOKEN_FILE ? 80 : 0; }
/* Capacities count the terminator, so a capacity of 80 leaves 79 characters. */
static size_t textCapacity(uint32_t type) { return type == ITEM_TOKEN_FILE ? 80 : ITEM_PAYLOAD_SIZE; }

/* Copied rather than cast, because a key at offset 2 need not be aligned for an int32. The bytes
   are in the host's order. */
static int32_t readInt32(const uint8_t *at) {
  int32_t value;
  memcpy(&value, at, sizeof value);
  return value;
}
static int16_t readInt16(const uint8_t *at) {
  int16_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

static int printable(const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    /* Where char is signed, bytes from 0x80 up would compare as negative and be refused; as
       unsigned they pass, so non-ASCII text is kept. */
    unsigned char c = (unsigned char)text[i];
    if (c < 0x20 || c == 0x7f) return 0;
  }
  return 1;
}

/* A payload text of at most capacity - 1 characters and its terminator, or -1. */
static int payloadText(const uint8_t *payload, size_t offset, size_t capacity, const char **text) {
  const char *start = (const char *)payload + offset;
  /* The search stops at the field's end: 79 characters and a NUL give 79, while 80 bytes without a
     NUL give -1. The text found still points into the payload. */
  const char *end = memchr(start, '\0', capacity);
  if (end == NULL || !printable(start, (size_t)(end - start))) return -1;
  *text = start;
  return (int)(end - start);
}

/* A write cursor: `left` includes room for the terminator, and `overflow` stays set once it is
   set. */
typedef struct Output {
  char *at;
  size_t left;
  int overflow;
} Output;

static void emit(Output *out, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = vsnprintf(out->at, out->left, format, arguments);
  va_end(arguments);
  /* vsnprintf returns the length it wanted, without the terminator, so with 10 bytes left 9
     characters fit and 10 overflow. Setting `left` to 0 makes later calls write nothing, so
     callers need not test each one. */
  if (written < 0 || (size_t)written >= out->left) {
    out->overflow = 1;
    out->left = 0;
    return;
  }
  out->at += written;
  out->left -= (size_t)written;
}

int formatItemText(char *buffer, size_t capacity, uint32_t type, const uint8_t *payload,
                   const char *comment) {
  const TypeForm *form = formOf(type);
  if (form == NULL) return ITEM_TEXT_UNKNOWN_TYPE;
  const char *path = NULL, *text = NULL;
  int pathLength = 0, textLength = 0;
  /* Both texts are checked before anything is emitted, so a bad payload leaves the buffer
     untouched. */
  if (form->fields & FIELD_PATH) {
    pathLength = payloadText(payload, 0, 80, &path);
    if (pathLength < 0) return ITEM_TEXT_BAD_PAYLOAD;
  }
  if (form->fields & FIELD_TEXT) {
    textLength = payloadText(payload, textOffset(type), textCapacity(type), &text);
    if (textLength < 0) return ITEM_TEXT_BAD_PAYLOAD;
  }

  Output out = {buffer, capacity, 0};
  emit(&out, "# queue item written by text_translator\n");
  if (comment != NULL && comment[0] != '\0') {
    /* The description is for people; a control character in it would end the comment line. */
    emit(&out, "# ");
    for (const char *c = comment; *c != '\0'; ++c) {
      unsigned char u = (unsigned char)*c;
      emit(&out, "%c", (u < 0x20 || u == 0x7f) ? ' ' : *c);
    }
    emit(&out, "\n");
  }
  /* State and value are not written, so an item read back from this text gets the parser's
     defaults for them. */
  emit(&out, "format queue-item 1\nitem\ntype %u\n", (unsigned)type);
  if (form->fields & FIELD_ACK_KIND) emit(&out, "ack-kind %d\n", readInt16(payload));
  if (form->fields & FIELD_KEY) {
    emit(&out, "key %ld\n", (long)readInt32(payload + keyOffset(form->fields)));
  }
  if (form->fields & FIELD_REPORT_KIND) emit(&out, "report-kind %d\n", readInt16(payload + 4));
  if (form->fields & FIELD_PATH) emit(&out, "path %.*s\n", pathLength, path);
  if (form->fields & FIELD_TEXT) emit(&out, "text %.*s\n", textLength, text);
  emit(&out, "end\n");
  if (out.overflow) return ITEM_TEXT_NO_ROOM;
  /* The terminator is not counted in the length. */
  return (int)(capacity - out.left);
}

/* ---- Reading ----------------------------------------------------------------------------------- */

typedef struct Parser {
  char *error;
  size_t errorCapacity;
  unsigned line;
} Parser;

/* Returns 1 in every case, so a caller can report and fail in one statement. A later call
   overwrites the earlier message. */
static int fail(Parser *parser, const char *format, ...) {
  int used = snprintf(parser->error, parser->errorCapacity, "line %u: ", parser->line);
  if (used >= 0 && (size_t)used < parser->errorCapacity) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(parser->error + used, parser->errorCapacity - (size_t)used, format, arguments);
    va_end(arguments);
  }
  return 1;
}

/* A whole decimal number within [low, high]. */
static int number(Parser *parser, const char *name, const char *text, long low, long high,
                  long *value) {
  /* The text is null when the line had no space after the name. */
  if (text == NULL || text[0] == '\0') return fail(parser, "%s needs a number", name);
  char *end = NULL;
  /* strtol reports an out-of-range number through errno and does not clear it on success, so an
     old value would look like a failure. */
  errno = 0;
  long parsed = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || end == text || text[0] == ' ' || parsed < low ||
      parsed > high) {
    return fail(parser, "%s \"%s\" is not a number from %ld to %ld", name, text, low, high);
  }
  *value = parsed;
  return 0;
}

typedef struct ItemUnderway {
  ParsedItem item;
  /* Catches a field given twice and, at the item's end, one that is missing. State and value are
     optional and have flags of their own. */
  unsigned seen; /* FIELD_ bits given so far */
  int hasType, hasState, hasValue;
} ItemUnderway;

static int readField(Parser *parser, ItemUnderway *current, const char *name, const char *value) {
  ParsedItem *item = &current->item;
  long parsed;
  if (strcmp(name, "type") == 0) {
    if (current->hasType) return fail(parser, "type given twice");
    if (number(parser, name, value, 0, 65535, &parsed) != 0) return 1;
    if (formOf((uint32_t)parsed) == NULL) return fail(parser, "type %ld has no text form", parsed);
    item->type = (int32_t)parsed;
    current->hasType = 1;
    return 0;
  }
  /* The type decides which fields are allowed and where they go, so nothing can be stored before
     it is known. */
  if (!current->hasType) return fail(parser, "\"%s\" before the item's type", name);
  const TypeForm *form = formOf((uint32_t)item->type);

  if (strcmp(name, "state") == 0 || strcmp(name, "value") == 0) {
    /* Only "state" and "value" get here, so the first letter tells them apart. */
    int *given = name[0] == 's' ? &current->hasState : &current->hasValue;
    if (*given) return fail(parser, "%s given twice", name);
    if (number(parser, name, value, INT16_MIN, INT16_MAX, &parsed) != 0) return 1;
    *(name[0] == 's' ? &item->state : &item->value) = (int32_t)parsed;
    *given = 1;
    return 0;
  }

  unsigned field;
  if (strcmp(name, "key") == 0) field = FIELD_KEY;
  else if (strcmp(name, "report-kind") == 0) field = FIELD_REPORT_KIND;
  else if (strcmp(name, "ack-kind") == 0) field = FIELD_ACK_KIND;
  else if (strcmp(name, "path") == 0) field = FIELD_PATH;
  else if (strcmp(name, "text") == 0) field = FIELD_TEXT;
  else return fail(parser, "unknown field \"%s\"", name);
  /* Refusing foreign fields before marking them keeps `seen` within the type's own bits, which the
     check at `end` relies on. */
  if (!(form->fields & field)) return fail(parser, "type %d has no %s", item->type, name);
  if (current->seen & field) return fail(parser, "%s given twice", name);
  current->seen |= field;

  if (field == FIELD_PATH || field == FIELD_TEXT) {
    /* A bare "text" line and one ending right after its space both give an empty text. */
    const char *text = value != NULL ? value : "";
    size_t capacity = field == FIELD_PATH ? 80 : textCapacity((uint32_t)item->type);
    size_t length = strlen(text);
    if (length >= capacity) {
      return fail(parser, "%s is %zu characters; at most %zu fit", name, length, capacity - 1);
    }
    if (!printable(text, length)) return fail(parser, "%s holds a control character", name);
    /* The terminator is not copied: the payload was zeroed at the `item` line and the length is
       below the capacity, so a zero byte follows. */
    memcpy(item->payload + (field == FIELD_PATH ? 0 : textOffset((uint32_t)item->type)), text,
           length);
    return 0;
  }
  if (field == FIELD_KEY) {
    if (number(parser, name, value, INT32_MIN, INT32_MAX, &parsed) != 0) return 1;
    int32_t key = (int32_t)parsed;
    memcpy(item->payload + keyOffset(form->fields), &key, sizeof key);
    return 0;
  }
  if (number(parser, name, value, INT16_MIN, INT16_MAX, &parsed) != 0) return 1;
  int16_t kind = (int16_t)parsed;
  /* The kind and the key never overlap: bytes 4 and 5 beside a key at 0, or bytes 0 and 1 beside a
     key at 2. */
  memcpy(item->payload + (field == FIELD_REPORT_KIND ? 4 : 0), &kind, sizeof kind);
  return 0;
}

static int append(ParsedItem **items, size_t *count, size_t *capacity, const ParsedItem *item) {
  if (*count == *capacity) {
    size_t grown = *capacity == 0 ? 8 : *capacity * 2;
    /* Kept in a separate pointer, so that on failure the old list is still held and the caller can
       free it. */
    ParsedItem *larger = realloc(*items, grown * sizeof **items);
    if (larger == NULL) return 1;
    *items = larger;
    *capacity = grown;
  }
  (*items)[(*count)++] = *item;
  return 0;
}

int parseItemText(const char *text, size_t length, ParsedItem **items, size_t *count, char *error,
                  size_t errorCapacity) {
  Parser parser = {error, errorCapacity, 0};
  ParsedItem *list = NULL;
  size_t listCount = 0, listCapacity = 0;
  int sawFormat = 0, inItem = 0;
  ItemUnderway current;
  int failed = 0;
  /* Lines are handled as C strings below, where a NUL would silently hide the rest of its line. */
  if (memchr(text, '\0', length) != NULL) {
    parser.line = 1;
    fail(&parser, "the file holds a NUL byte; it is not a text");
    return 1;
  }

  size_t offset = 0;
  while (!failed && offset < length) {
    ++parser.line;
    const char *start = text + offset;
    const char *newline = memchr(start, '\n', length - offset);
    size_t lineLength = newline != NULL ? (size_t)(newline - start) : length - offset;
    /* Advances by the full line before the carriage return is dropped: "end\r\n" moves 5 bytes on
       and leaves "end". A last line without a newline is accepted. */
    offset += lineLength + (newline != NULL ? 1 : 0);
    if (lineLength > 0 && start[lineLength - 1] == '\r') --lineLength;
    char line[512];
    /* This comes before the comment test, so an overlong '#' line also fails the file. */
    if (lineLength >= sizeof line) {
      failed = fail(&parser, "line longer than %zu characters", sizeof line - 1);
      break;
    }
    memcpy(line, start, lineLength);
    line[lineLength] = '\0';
    if (line[0] == '\0' || line[0] == '#') continue;

    /* Only the first space splits the line, so a path or text may hold spaces itself. */
    char *value = strchr(line, ' ');
    if (value != NULL) *value++ = '\0';
    const char *name = line;
    if (!sawFormat) {
      if (strcmp(name, "format") != 0 || value == NULL || strcmp(value, "queue-item 1") != 0) {
        failed = fail(&parser, "expected \"format queue-item 1\"");
      }
      /* A second format line matches no later branch and is refused as a stray or unknown field. */
      sawFormat = 1;
    } else if (strcmp(name, "item") == 0 && value == NULL) {
      if (inItem) failed = fail(&parser, "item inside an item (missing end)");
      memset(&current, 0, sizeof current);
      /* Not queued: an item read from a site goes out again only when its file says so. */
      current.item.state = ITEM_RECEIVED;
      inItem = 1;
    } else if (strcmp(name, "end") == 0 && value == NULL) {
      if (!inItem) {
        failed = fail(&parser, "end without item");
      } else if (!current.hasType) {
        failed = fail(&parser, "item without a type");
      } else if (current.seen != formOf((uint32_t)current.item.type)->fields) {
        /* A report given only its key has seen 1 against fields 3 and is refused. */
        failed = fail(&parser, "item of type %d lacks a field", current.item.type);
      } else if (append(&list, &listCount, &listCapacity, &current.item) != 0) {
        failed = fail(&parser, "out of memory");
      }
      inItem = 0;
    } else if (!inItem) {
      failed = fail(&parser, "\"%s\" outside an item", name);
    } else {
      failed = readField(&parser, &current, name, value);
    }
  }
  /* These checks run only if no line failed, so the first error is the one reported. The item
     check catches a file cut off before its last `end`. */
  if (!failed && !sawFormat) failed = fail(&parser, "no \"format queue-item 1\" line");
  if (!failed && inItem) failed = fail(&parser, "the last item has no end");
  if (!failed && listCount == 0) failed = fail(&parser, "the file holds no item");
  /* The caller's list and count are set only on success, so after a failure it has nothing to
     free. */
  if (failed) {
    free(list);
    return 1;
  }
  *items = list;
  *count = listCount;
  return 0;
}
