/* The HL7 version 2.5.1 message of one outbound item, built from the item's payload and the
 * laboratory's records. See README.md for each message with an example as written.
 */
#ifndef TRANSLATORS_HL7_TRANSLATOR_HL7_MESSAGE_H
#define TRANSLATORS_HL7_TRANSLATOR_HL7_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#include "hl7_site.h"
#include "reference.h"

/* Item states this module reports. DO NOT CHANGE: they are stored in QREP.DBF and read by
 * operators and other tasks. Only faults that no retry can mend get one; a table or folder that
 * cannot be used now leaves the item queued for the next scan. */
enum {
  HL7_UNKNOWN_TYPE = 42,   /* xlate: the item's type has no HL7 message */
  HL7_RECORD_MISSING = 43, /* xlate: its sample or patient is not in SAMPLES.DBF / PATIENT.DBF */
  HL7_WITHHELD = 44,       /* xlate: the message would name a patient whose identity is hidden */
  HL7_PATH_TOO_LONG = 45,  /* xlate: outbox path plus file name over 79 characters */
  HL7_BAD_PAYLOAD = 46,    /* xlate: unknown report or acknowledgement kind; message too long */
  HL7_FILE_REFUSED = 47,   /* unxlate_file: unreadable, not HL7, or naming unknown records */
  HL7_ADD_FAILED = 48,     /* unxlate_file: an item could not be added; quarantined */
  HL7_NOT_QUARANTINED = 49 /* unxlate_file: refused, and the quarantine move failed too */
};
/* A file read whole gets UNXLATE_FILE_READ, as in every module. */

/* What a build ended in besides a state: the message is in the buffer, or it cannot be built now. */
enum { HL7_BUILT = 0, HL7_RETRY_LATER = -1 };

typedef struct MessageHeader {
  const Hl7Site *site;
  char controlId[24]; /* stable for the item: "Q<site reference>-<item position>" */
  long long now;      /* time_t of the message */
} MessageHeader;

void makeControlId(int32_t siteReference, uint32_t position, char out[24]);

/* Builds the message of an item of `type` with `payload` (400 bytes) into `buffer`. HL7_BUILT,
 * HL7_RETRY_LATER (with the reason in `why`), or a failure state above. */
int buildItemMessage(const MessageHeader *header, uint32_t type, const uint8_t *payload,
                     References *references, char *buffer, size_t capacity, char *why,
                     size_t whyCapacity);

#endif
