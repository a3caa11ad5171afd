/* Reads one received file of HL7 messages and adds queue items for the orders, patients and
   acknowledgements in it. readReceivedFile loads the file, readMessages splits it, readMessage
   picks a reader by message type, and the readers collect items in the shared Reading. The
   callback gets the items only once the whole file has been understood. A reader that fails
   returns -1 with the reason in Reading, and the file then goes to the quarantine folder. */
#define _POSIX_C_SOURCE 200809L
#include "hl7_inbound.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "er7.h"
#include "file_moves.h"
#include "hl7_message.h"
#include "mllp.h"

enum {
  MAX_RECEIVED_FILE = 1 << 20, /* bytes; anything larger is not a file of messages */
  MAX_ITEMS = 1000             /* items one file may add */
};

/* An item waiting for the rest of the file to be accepted; payload bytes that a reader does not
   fill stay zero. */
typedef struct NewItem {
  int32_t type;
  uint8_t payload[ITEM_PAYLOAD_SIZE];
} NewItem;

/* The state of one file's reading. The items array has room for MAX_ITEMS and belongs to
   readReceivedFile; the reason is set wherever a reader returns -1. */
typedef struct Reading {
  References *references;
  NewItem *items;
  size_t count;
  char reason[200];
} Reading;

/* On 0 the caller owns the text and must free it; on an errno value nothing is allocated and the
   outputs are untouched. */
static int readWholeFile(const char *path, char **text, size_t *length) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat info;
  int status = 0;
  if (fstat(fd, &info) != 0) status = errno;
  else if (!S_ISREG(info.st_mode)) status = EINVAL;
  else if (info.st_size > MAX_RECEIVED_FILE) status = EFBIG;
  /* The extra byte holds the terminator, and it keeps the request above zero for an empty file. */
  char *buffer = status == 0 ? malloc((size_t)info.st_size + 1) : NULL;
  if (status == 0 && buffer == NULL) status = ENOMEM;
  size_t got = 0;
  /* A read may give fewer bytes than asked, so the loop runs until the size from fstat is reached.
     If the file has shrunk since, read gives 0 and the shorter length counts. */
  while (status == 0 && got < (size_t)info.st_size) {
    ssize_t n = read(fd, buffer + got, (size_t)info.st_size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) status = errno;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  if (status != 0) {
    free(buffer);
    return status;
  }
  buffer[got] = '\0';
  *text = buffer;
  *length = got;
  return 0;
}

/* Hands out the next zeroed slot, or NULL with a reason once 1000 are taken; the limit keeps the
   fixed array from overflowing. */
static NewItem *newItem(Reading *reading, int32_t type) {
  if (reading->count >= MAX_ITEMS) {
    snprintf(reading->reason, sizeof reading->reason, "more than %d items", MAX_ITEMS);
    return NULL;
  }
  NewItem *item = &reading->items[reading->count++];
  memset(item, 0, sizeof *item);
  item->type = type;
  return item;
}

/* A lookup's failure as the reason the file is refused. */
static int refuseLookup(Reading *reading, int32_t status, const char *what, const char *id) {
  if (status == STATUS_KEY_NOT_FOUND) {
    snprintf(reading->reason, sizeof reading->reason, "%s \"%s\" is not known here", what, id);
  } else {
    snprintf(reading->reason, sizeof reading->reason, "%s \"%s\" cannot be looked up (status %ld)",
             what, id, (long)status);
  }
  return -1;
}

/* One sample download for the order whose filler order number is `filler`. */
static int addSample(Reading *reading, const Er7Message *message, Er7Span filler) {
  char id[64];
  er7Unescape(message, filler, id, sizeof id);
  if (id[0] == '\0') {
    snprintf(reading->reason, sizeof reading->reason, "an order without a filler order number");
    return -1;
  }
  SampleRecord sample;
  int32_t status = findSampleById(reading->references, id, &sample);
  if (status != 0) return refuseLookup(reading, status, "sample", id);
  NewItem *item = newItem(reading, ITEM_SAMPLE_DOWNLOAD);
  if (item == NULL) return -1;
  /* The payload is a plain byte array, so the number is copied in rather than stored through a
     cast pointer that might be misaligned. */
  memcpy(item->payload, &sample.sampleNumber, sizeof sample.sampleNumber);
  return 0;
}

/* The filler order number sits in field 3 of both ORC and OBR, so one function serves both. */
static Er7Span fillerOf(const Er7Message *message, Er7Span segment) {
  return er7GetComponent(message, er7GetField(message, segment, 3), 1);
}

/* Every OBR is one order, its filler number from OBR-3 or else from the ORC before it; an ORC
 * that no OBR follows is an order of its own. */
static int readOrders(Reading *reading, const Er7Message *message) {
  int orders = 0;
  Er7Span segment = {NULL, 0}, orc = {NULL, 0};
  int orcPending = 0;
  /* An ORC is held back until the next segment of interest shows whether an OBR belongs to it. For
     ORC, OBR, ORC the OBR counts as the first order and clears the pending mark, and the last ORC
     is added after the loop: two orders. */
  while (er7NextSegment(message, &segment)) {
    if (er7SegmentIs(segment, "ORC")) {
      if (orcPending) {
        if (addSample(reading, message, fillerOf(message, orc)) != 0) return -1;
        ++orders;
      }
      orc = segment;
      orcPending = 1;
    } else if (er7SegmentIs(segment, "OBR")) {
      Er7Span filler = fillerOf(message, segment);
      if (filler.length == 0 && orcPending) filler = fillerOf(message, orc);
      if (addSample(reading, message, filler) != 0) return -1;
      ++orders;
      orcPending = 0;
    }
  }
  if (orcPending) {
    if (addSample(reading, message, fillerOf(message, orc)) != 0) return -1;
    ++orders;
  }
  if (orders == 0) {
    snprintf(reading->reason, sizeof reading->reason, "an order message without ORC or OBR");
    return -1;
  }
  return 0;
}

/* An ADT message gives one item, which carries the patient number found for the identifier in
   PID-3; an identifier not known here refuses the whole file. */
static int readPatient(Reading *reading, const Er7Message *message) {
  Er7Span segment = {NULL, 0};
  if (!er7FindSegment(message, "PID", &segment)) {
    snprintf(reading->reason, sizeof reading->reason, "an ADT message without PID");
    return -1;
  }
  char id[64];
  er7Unescape(message, er7GetComponent(message, er7GetField(message, segment, 3), 1), id,
              sizeof id);
  if (id[0] == '\0') {
    snprintf(reading->reason, sizeof reading->reason, "a PID without a patient identifier");
    return -1;
  }
  PatientRecord patient;
  int32_t status = findPatientById(reading->references, id, &patient);
  if (status != 0) return refuseLookup(reading, status, "patient", id);
  NewItem *item = newItem(reading, ITEM_PATIENT_DOWNLOAD);
  if (item == NULL) return -1;
  memcpy(item->payload, &patient.patientNumber, sizeof patient.patientNumber);
  return 0;
}

/* MSA-2 is looked up first as a sample and, if no sample has it, as a patient. An identifier that
   matches neither does not refuse the file: the item is still added, with kind and key 0. Only a
   lookup that fails in another way does. */
static int readAcknowledgement(Reading *reading, const Er7Message *message) {
  Er7Span segment = {NULL, 0};
  if (!er7FindSegment(message, "MSA", &segment)) {
    snprintf(reading->reason, sizeof reading->reason, "an ACK without MSA");
    return -1;
  }
  char id[64];
  er7Unescape(message, er7GetField(message, segment, 2), id, sizeof id);
  AcknowledgementPayload ack = {0, 0};
  SampleRecord sample;
  PatientRecord patient;
  int32_t status = id[0] != '\0' ? findSampleById(reading->references, id, &sample) : 4;
  if (status == 0) {
    ack.kind = ACK_SAMPLE;
    ack.key = sample.sampleNumber;
  } else if (status == STATUS_KEY_NOT_FOUND) {
    status = id[0] != '\0' ? findPatientById(reading->references, id, &patient) : 4;
    if (status == 0) {
      ack.kind = ACK_PATIENT;
      ack.key = patient.patientNumber;
    }
  }
  if (status != 0 && status != STATUS_KEY_NOT_FOUND) {
    return refuseLookup(reading, status, "acknowledged", id);
  }
  NewItem *item = newItem(reading, ITEM_ACKNOWLEDGEMENT);
  if (item == NULL) return -1;
  memcpy(item->payload, &ack, sizeof ack);
  return 0;
}

static int readMessage(Reading *reading, const char *text, size_t length) {
  Er7Message message;
  if (er7Open(&message, text, length) != 0) {
    snprintf(reading->reason, sizeof reading->reason, "not an HL7 version 2 message");
    return -1;
  }
  Er7Span header = {NULL, 0};
  er7NextSegment(&message, &header);
  Er7Span type = er7GetComponent(&message, er7GetField(&message, header, 9), 1);
  if (er7Equals(&message, type, "ORM") || er7Equals(&message, type, "OML")) {
    return readOrders(reading, &message);
  }
  if (er7Equals(&message, type, "ADT")) return readPatient(reading, &message);
  if (er7Equals(&message, type, "ACK")) return readAcknowledgement(reading, &message);
  char name[16];
  er7Unescape(&message, type, name, sizeof name);
  snprintf(reading->reason, sizeof reading->reason, "message type \"%s\" is not read here", name);
  return -1;
}

/* Splits the file into messages, each starting with an MSH at the start of a line; framing bytes
 * and blank lines between them are ignored. */
static int readMessages(Reading *reading, char *text, size_t length) {
  /* Framing bytes become line ends, so an MSH right behind one counts as standing at the start of
     a line. */
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == MLLP_START || text[i] == MLLP_END) text[i] = '\r';
  }
  size_t at = 0;
  while (at < length && (text[at] == '\r' || text[at] == '\n' || text[at] == ' ')) ++at;
  if (at >= length) {
    snprintf(reading->reason, sizeof reading->reason, "the file holds no message");
    return -1;
  }
  while (at < length) {
    /* The search starts behind the message's own three letters, so each round moves forward. In
       "MSH|a\rMSH|b" it stops at index 6: the first message is bytes 0 to 5, the second 6 to 10. */
    size_t end = at + 3;
    for (; end < length; ++end) {
      if ((text[end - 1] == '\r' || text[end - 1] == '\n') && length - end >= 3 &&
          memcmp(text + end, "MSH", 3) == 0) {
        break;
      }
    }
    /* Fewer than three bytes may be left, which puts the starting point past the text. */
    if (end > length) end = length;
    /* One message that cannot be read refuses the whole file, including the items of the messages
       before it. */
    if (readMessage(reading, text + at, end - at) != 0) return -1;
    at = end;
  }
  return 0;
}

/* Moves the file aside and returns the given state, or HL7_NOT_QUARANTINED when the move fails, so
   the caller can tell that the file was not kept there. */
static int32_t quarantine(const Hl7Site *site, const char *path, int32_t state,
                          const char *reason) {
  char kept[4096];
  int status = makeFolders(site->folders.quarantine);
  if (status == 0) {
    status = moveIntoFolder(path, site->folders.quarantine, baseName(path), kept, sizeof kept - 1);
  }
  if (status != 0) {
    fprintf(stderr, "hl7_translator: %s: %s; cannot move it into %s: %s\n", path, reason,
            site->folders.quarantine,
            status == FILE_PATH_TOO_LONG ? "path too long" : strerror(status));
    return HL7_NOT_QUARANTINED;
  }
  fprintf(stderr, "hl7_translator: %s: %s; kept as %s\n", path, reason, kept);
  return state;
}

int32_t readReceivedFile(const Hl7Site *site, References *references, const char *filePath,
                         AddItemCallback callback) {
  /* Works on a copy of the path, cut to the buffer's size and terminated here, so the later steps
     do not depend on the caller's buffer. */
  char path[ITEM_FILE_PATH_SIZE];
  size_t pathLength = strnlen(filePath, sizeof path - 1);
  memcpy(path, filePath, pathLength);
  path[pathLength] = '\0';

  char *text = NULL;
  size_t length = 0;
  int status = readWholeFile(path, &text, &length);
  /* With no file there is nothing to move, so this refusal skips the quarantine. */
  if (status == ENOENT) {
    fprintf(stderr, "hl7_translator: %s: not there\n", path);
    return HL7_FILE_REFUSED;
  }
  if (status != 0) return quarantine(site, path, HL7_FILE_REFUSED, strerror(status));

  Reading reading = {references, calloc(MAX_ITEMS, sizeof(NewItem)), 0, ""};
  if (reading.items == NULL) {
    free(text);
    return quarantine(site, path, HL7_FILE_REFUSED, "out of memory");
  }
  status = readMessages(&reading, text, length);
  /* The items hold copied numbers and no pointers into the text, so it can go before they are
     added. */
  free(text);
  if (status != 0) {
    free(reading.items);
    return quarantine(site, path, HL7_FILE_REFUSED, reading.reason);
  }
  size_t added = 0;
  while (added < reading.count) {
    const NewItem *item = &reading.items[added];
    /* The first item not inserted ends the adding, and those before it are not taken back here. If
       the second of three fails, the reason reads "only 1 of 3 items could be added" and the state
       is HL7_ADD_FAILED. */
    if (callback(item->type, ITEM_RECEIVED, 0, item->payload) != ADD_ITEM_INSERTED) break;
    ++added;
  }
  size_t count = reading.count;
  free(reading.items);
  if (added < count) {
    char reason[96];
    snprintf(reason, sizeof reason, "only %zu of %zu items could be added", added, count);
    return quarantine(site, path, HL7_ADD_FAILED, reason);
  }
  /* A file that was read in full is left where it is; this function moves only refused ones. */
  return UNXLATE_FILE_READ;
}
