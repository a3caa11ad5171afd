/* What the HL7 modules read from a site's information text: the folders of site_info.h, and
 *
 *   peer=HOST:PORT      the remote system's MLLP listener (the second stage delivers there)
 *   from=APP^FACILITY   sending application and facility in every MSH (default QUEUE, none)
 *   to=APP^FACILITY     receiving application and facility (default none)
 *   wait=SECONDS        how long the second stage waits for a connection and each answer (30)
 *   rejected=PATH       where messages the remote system refused are kept with its answer
 *                       (default <dir>/rejected)
 *   later=CODES         the answer codes that mean "deliver later": the message stays ready and is
 *                       sent again at a later pass. A ','-separated list of AE, CE, AR, CR, or
 *                       "none" (default AE,CE); the other codes of these refuse it for good
 *   order=in-order      after a message left ready nothing more is sent in the stage (default),
 *   order=go-on         or the rest of the stage is sent meanwhile
 *
 * for example "dir=/srv/queue/his;peer=his.example:2575;from=LAB^MAIN;to=HIS^WARD4". The text
 * holds at most 99 characters. Every rule of site_info.h holds for the folder names.
 */
#ifndef TRANSLATORS_COMMON_HL7_SITE_H
#define TRANSLATORS_COMMON_HL7_SITE_H

#include <stddef.h>

#include "site_info.h"

enum { HL7_NAME_CAPACITY = 48, HL7_HOST_CAPACITY = 100, HL7_PORT_CAPACITY = 8 };

/* Bits of Hl7Site.laterCodes: the answers after which a message is delivered later. */
enum { HL7_LATER_AE = 1, HL7_LATER_CE = 2, HL7_LATER_AR = 4, HL7_LATER_CR = 8 };

typedef struct Hl7Site {
  SiteFolders folders; /* outbox and quarantine; transfer is not used */
  char rejected[SITE_FOLDER_CAPACITY];
  char host[HL7_HOST_CAPACITY]; /* empty: no peer= */
  char port[HL7_PORT_CAPACITY];
  char sendingApplication[HL7_NAME_CAPACITY], sendingFacility[HL7_NAME_CAPACITY];
  char receivingApplication[HL7_NAME_CAPACITY], receivingFacility[HL7_NAME_CAPACITY];
  int waitSeconds;
  int laterCodes; /* HL7_LATER_ bits */
  int goOn;       /* order=go-on */
} Hl7Site;

/* 0 on success; otherwise non-zero with a one-line reason in `error`. */
int parseHl7SiteInfo(const void *siteInfo, Hl7Site *site, char *error, size_t errorCapacity);

#endif
