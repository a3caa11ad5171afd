/* Received HL7 messages back into queue items, in the received state (the outbound pass does not
 * send them back):
 *
 *   ORM or OML, per OBR (else ORC)   a sample download (type 3) of the sample whose identifier is
 *                                    the filler order number
 *   ADT (any event)                  a patient download (type 5) of the patient named by PID-3
 *   ACK                              an acknowledgement (type 9) of the sample or patient whose
 *                                    identifier MSA-2 gives (kind 0 when it names neither)
 *
 * A file may hold several messages, with or without MLLP framing bytes. The whole file is read
 * and every record looked up before the first item is added, so a file that cannot be read adds
 * nothing; such a file is moved into the site's quarantine folder for an operator.
 */
#ifndef TRANSLATORS_HL7_TRANSLATOR_HL7_INBOUND_H
#define TRANSLATORS_HL7_TRANSLATOR_HL7_INBOUND_H

#include <stdint.h>

#include "hl7_site.h"
#include "queue_translator.h"
#include "reference.h"

/* Reads the file at `filePath` (the task's item buffer: copied before the first item is added).
 * Returns the file item's new state: UNXLATE_FILE_READ, HL7_FILE_REFUSED, HL7_ADD_FAILED or
 * HL7_NOT_QUARANTINED. */
int32_t readReceivedFile(const Hl7Site *site, References *references, const char *filePath,
                         AddItemCallback callback);

#endif
