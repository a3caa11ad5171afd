/* hl7_translator: a first-stage translator module that writes every outbound item as one HL7
 * version 2.5.1 message into the site's outbox, and reads received HL7 messages back into queue
 * items (hl7_inbound.c). See README.md for the messages, the site information and the states. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "file_moves.h"
#include "hl7_inbound.h"
#include "hl7_message.h"
#include "hl7_site.h"
#include "queue_translator.h"
#include "staged_files.h"

enum {
  MAX_OPEN = 8,                  /* open contexts at a time; the task opens one */
  MESSAGE_CAPACITY = 256 * 1024  /* one message; a cumulative report of 500 samples fits */
};

typedef struct Site {
  int used;
  Hl7Site info;
  ItemStatusCallback report;
  int32_t siteReference;
  References references;
  unsigned leftQueued; /* items left queued by a failure of the moment, this stage */
  StagedFiles staged;  /* flush=site: the stage's messages, reported at its end */
} Site;

static Site sites[MAX_OPEN];
/* The task calls one module at a time on its one thread: one message buffer serves every site. */
static char message[MESSAGE_CAPACITY];

static Site *siteOf(uint32_t context) {
  if (context == 0 || context > MAX_OPEN || !sites[context - 1].used) return NULL;
  return &sites[context - 1];
}

int32_t dll_open_(void *siteInfo, uint32_t *context) {
  Hl7Site info;
  char error[160];
  if (siteInfo == NULL || context == NULL) return 1;
  if (parseHl7SiteInfo(siteInfo, &info, error, sizeof error) != 0) {
    fprintf(stderr, "hl7_translator: site info: %s\n", error);
    return 1;
  }
  /* Without a quarantine folder a bad received file would be lost: refuse to open, so the site
   * shows state 4 and its files wait. */
  if (info.folders.outbox[0] == '\0' || info.folders.quarantine[0] == '\0') {
    fprintf(stderr, "hl7_translator: site info needs outbox= and quarantine= (or dir=)\n");
    return 1;
  }
  for (uint32_t i = 0; i < MAX_OPEN; ++i) {
    if (sites[i].used) continue;
    memset(&sites[i], 0, sizeof sites[i]);
    sites[i].used = 1;
    sites[i].info = info;
    *context = i + 1;
    return 0;
  }
  fprintf(stderr, "hl7_translator: more than %d sites open\n", MAX_OPEN);
  return 1;
}

int32_t dll_close_(uint32_t context) {
  Site *site = siteOf(context);
  if (site == NULL) return 0;
  closeReferences(&site->references);
  /* A stage that ended without xlate_complete: its items were never reported and stay queued. */
  dropStagedFiles(&site->staged);
  site->used = 0;
  return 0;
}

/* The file name of an item's message: the same for every attempt, so a repeat after a kill
 * replaces the earlier file instead of adding a second one. */
static void messageName(int32_t siteReference, uint32_t position, char *name, size_t capacity) {
  snprintf(name, capacity, "site%ld-item%lu.hl7", (long)siteReference, (unsigned long)position);
}

int32_t set_queue_info(uint32_t context, int32_t siteReference, void *queueInfo, void *headerInfo,
                       uint32_t lastActivity, const char *siteLine) {
  (void)queueInfo, (void)headerInfo, (void)lastActivity, (void)siteLine;
  Site *site = siteOf(context);
  if (site == NULL) return 0;
  site->siteReference = siteReference;
  char prefix[32];
  snprintf(prefix, sizeof prefix, "site%ld-", (long)siteReference);
  removeStaleParts(site->info.folders.outbox, prefix);
  return 0;
}

int32_t set_callback(uint32_t context, ItemStatusCallback callback, const char *siteLine) {
  (void)siteLine;
  Site *site = siteOf(context);
  if (site != NULL) site->report = callback;
  return 0;
}

/* A failure of the moment is said once per stage: the first item with its reason, the count at
 * the end (xlate_complete). */
static void leaveQueued(Site *site, uint32_t position, const char *why) {
  if (site->leftQueued++ == 0) {
    fprintf(stderr, "hl7_translator: item %lu left queued: %s\n", (unsigned long)position, why);
  }
}

/* flush=site: a staged message that could not be placed at the stage's end. */
static void stagedLeftQueued(void *context, uint32_t position, int status) {
  Site *site = context;
  char why[200];
  snprintf(why, sizeof why, "cannot write into %.100s: %s", site->info.folders.outbox,
           strerror(status));
  leaveQueued(site, position, why);
}

int32_t xlate_complete(uint32_t context, const char *siteLine) {
  (void)siteLine;
  Site *site = siteOf(context);
  if (site != NULL && site->report != NULL) {
    placeStagedFiles(&site->staged, site->info.folders.outbox, site->report, stagedLeftQueued,
                     site);
  }
  if (site != NULL && site->leftQueued > 1) {
    fprintf(stderr, "hl7_translator: %u items left queued for the site's next outbound pass\n",
            site->leftQueued);
  }
  if (site != NULL) site->leftQueued = 0;
  return 0;
}

int32_t xlate(uint32_t context, uint32_t position, uint32_t type, void *payload,
              const char *itemLine) {
  (void)itemLine;
  Site *site = siteOf(context);
  if (site == NULL || site->report == NULL) return 0;
  type &= 0xffffu;
  /* The payload lies in the task's item buffer, which the report below replaces. */
  uint8_t ownPayload[ITEM_PAYLOAD_SIZE] = {0};
  if (payload != NULL) memcpy(ownPayload, payload, sizeof ownPayload);

  MessageHeader header = {&site->info, "", (long long)time(NULL)};
  makeControlId(site->siteReference, position, header.controlId);
  char why[200] = "";
  int built = buildItemMessage(&header, type, ownPayload, &site->references, message,
                               sizeof message, why, sizeof why);
  if (built == HL7_RETRY_LATER) {
    /* Not reported: the item stays queued for the site's next outbound pass. */
    leaveQueued(site, position, why);
    return 0;
  }
  if (built != HL7_BUILT) {
    fprintf(stderr, "hl7_translator: item %lu gets state %d: %s\n", (unsigned long)position, built,
            why);
    site->report(position, built, NULL);
    return 0;
  }

  char name[64], path[ITEM_FILE_PATH_SIZE];
  messageName(site->siteReference, position, name, sizeof name);
  int status = makeFolders(site->info.folders.outbox);
  if (status == 0 && site->info.folders.flushPerSite) {
    status = stageFile(&site->staged, site->info.folders.outbox, name, position, message,
                       strlen(message));
    if (status == 0) return 0;
  } else if (status == 0) {
    status = writeFileReplacing(site->info.folders.outbox, name, message, strlen(message), path,
                                ITEM_FILE_PATH_SIZE - 1);
  }
  if (status == FILE_PATH_TOO_LONG) {
    fprintf(stderr, "hl7_translator: item %lu gets state %d: %s/%s is over 79 characters\n",
            (unsigned long)position, HL7_PATH_TOO_LONG, site->info.folders.outbox, name);
    site->report(position, HL7_PATH_TOO_LONG, NULL);
    return 0;
  }
  if (status != 0) {
    snprintf(why, sizeof why, "cannot write into %.100s: %s", site->info.folders.outbox,
             strerror(status));
    leaveQueued(site, position, why);
    return 0;
  }
  if (site->report(position, ITEM_READY, path) == ITEM_STATUS_NOT_RECORDED) {
    /* Not recorded (the item is held by another task): it stays queued and is written again at
     * the site's next outbound pass, so this copy must not be picked up meanwhile. */
    unlink(path);
    syncFolder(site->info.folders.outbox);
  }
  return 0;
}

int32_t unxlate_file(uint32_t context, char *filePath, AddItemCallback callback,
                     const char *itemLine) {
  (void)itemLine;
  Site *site = siteOf(context);
  if (site == NULL || filePath == NULL || callback == NULL) return HL7_FILE_REFUSED;
  return readReceivedFile(&site->info, &site->references, filePath, callback);
}
