/* text_translator: a first-stage translator module that writes every outbound item as a small
 * text file (item_text.h) into the site's outbox, and reads received files of the same format
 * back into queue items. See README.md for the site information it takes and the states it
 * reports. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crash_point.h"
#include "file_moves.h"
#include "item_text.h"
#include "queue_translator.h"
#include "site_info.h"
#include "staged_files.h"
#include "vantor.h"

/* Item states this module reports besides the SDK's ITEM_READY and UNXLATE_FILE_READ. DO NOT
 * CHANGE: they are stored in QREP.DBF and read by operators and other tasks. Each is final: it
 * is given only for an item that would fail the same way at every attempt. */
enum {
  TEXT_UNKNOWN_TYPE = 31,        /* xlate: the item's type has no text form */
  /* 32, "the outbox file could not be written", is not given any more: a failed write leaves the
   * item queued. Older items may hold it. */
  TEXT_PATH_TOO_LONG = 33,       /* xlate: outbox path plus file name over 79 characters */
  TEXT_BAD_PAYLOAD = 34,         /* xlate: a payload text is unterminated or not printable */
  TEXT_FILE_REFUSED = 35,        /* unxlate_file: unreadable or not the format; quarantined */
  TEXT_ADD_FAILED = 36,          /* unxlate_file: an item could not be added; quarantined */
  TEXT_NOT_QUARANTINED = 37      /* unxlate_file: refused, and the quarantine move failed too */
};

enum {
  MAX_OPEN = 8,                  /* open contexts at a time; the task opens one */
  MAX_RECEIVED_FILE = 1 << 20,   /* bytes; anything larger is not an item file */
  TEXT_CAPACITY = 2048,          /* one item's text: comment (<= 259) and fields (< 600) */
  NAME_CAPACITY = 48             /* "site<reference>-item<position>.txt" and its terminator */
};

typedef struct Site {
  int used;
  SiteFolders folders;
  ItemStatusCallback report;
  int32_t siteReference;
  /* The site's key in QREP.DBF, which its requests are checked against; see set_queue_info. */
  int siteNumberKnown;
  int32_t siteNumber;
  /* Items left queued in this open because the outbox could not be written, and the first
   * reason, for one line on standard error at the end of the stage. */
  unsigned leftQueued;
  int firstFailure;
  StagedFiles staged; /* flush=site: the stage's files, reported at its end */
} Site;

static Site sites[MAX_OPEN];

static Site *siteOf(uint32_t context) {
  if (context == 0 || context > MAX_OPEN || !sites[context - 1].used) return NULL;
  return &sites[context - 1];
}

/* The outbox file of an item: named after the site and the item alone, so that translating the
 * same item again (after a kill between the write and the report, or a report that was not
 * recorded) replaces the earlier file instead of adding a second one. Positions are never
 * reused, so the name never meets another item's file. */
static void outboxName(const Site *site, uint32_t position, char *name, size_t capacity) {
  snprintf(name, capacity, "site%ld-item%lu.txt", (long)site->siteReference,
           (unsigned long)position);
}

static void sitePrefix(const Site *site, char *prefix, size_t capacity) {
  snprintf(prefix, capacity, "site%ld-item", (long)site->siteReference);
}

int32_t dll_open_(void *siteInfo, uint32_t *context) {
  SiteFolders folders;
  char error[160];
  if (siteInfo == NULL || context == NULL) return DLL_OPEN_REFUSED;
  if (parseSiteInfo(siteInfo, &folders, error, sizeof error) != 0) {
    fprintf(stderr, "text_translator: site info: %s\n", error);
    return DLL_OPEN_REFUSED;
  }
  /* A site without a quarantine folder would lose every bad received file: refuse to open, so
   * the site shows state 4 and its files wait. */
  if (folders.outbox[0] == '\0' || folders.quarantine[0] == '\0') {
    fprintf(stderr, "text_translator: site info needs outbox= and quarantine= (or dir=)\n");
    return DLL_OPEN_REFUSED;
  }
  for (uint32_t i = 0; i < MAX_OPEN; ++i) {
    if (sites[i].used) continue;
    memset(&sites[i], 0, sizeof sites[i]);
    sites[i].used = 1;
    sites[i].folders = folders;
    *context = i + 1;
    return DLL_OPEN_OK;
  }
  fprintf(stderr, "text_translator: more than %d sites open\n", MAX_OPEN);
  return DLL_OPEN_REFUSED;
}

int32_t dll_close_(uint32_t context) {
  Site *site = siteOf(context);
  if (site != NULL) {
    /* A stage that ended without xlate_complete: its items were never reported and stay queued. */
    dropStagedFiles(&site->staged);
    site->used = 0;
  }
  return 0;
}

/* The first call after the open, in every stage: the site reference names the site's files, so
 * this is where the temporary files that a killed writer of this site left in the outbox go. */
int32_t set_queue_info(uint32_t context, int32_t siteReference, void *queueInfo, void *headerInfo,
                       uint32_t lastActivity, const char *siteLine) {
  (void)lastActivity, (void)siteLine;
  Site *site = siteOf(context);
  if (site == NULL) return 0;
  site->siteReference = siteReference;
  /* queueInfo and headerInfo point into the task's copy of the site's QueueHeadRecord, the very
   * head whose siteNumber the add-item callback gives the received items, so that record's
   * siteNumber is the key the site's items carry. Looking the reference up in QHEAD.DBF instead
   * could not tell two heads of the same reference apart. The copy is trusted only when both
   * addresses sit where the record's layout puts them and it holds the reference given here;
   * otherwise requests that need the site's items are refused. */
  site->siteNumberKnown = 0;
  const ptrdiff_t apart =
      (ptrdiff_t)(offsetof(QueueHeadRecord, queueInfo) - offsetof(QueueHeadRecord, headerInfo));
  if (headerInfo != NULL && queueInfo != NULL &&
      (uint8_t *)queueInfo - (uint8_t *)headerInfo == apart) {
    const uint8_t *head = (const uint8_t *)headerInfo - offsetof(QueueHeadRecord, headerInfo);
    int32_t reference;
    memcpy(&reference, head + offsetof(QueueHeadRecord, siteReference), sizeof reference);
    if (reference == siteReference) {
      memcpy(&site->siteNumber, head + offsetof(QueueHeadRecord, siteNumber),
             sizeof site->siteNumber);
      site->siteNumberKnown = 1;
    }
  }
  char prefix[NAME_CAPACITY];
  sitePrefix(site, prefix, sizeof prefix);
  removeStaleParts(site->folders.outbox, prefix);
  return 0;
}

int32_t set_callback(uint32_t context, ItemStatusCallback callback, const char *siteLine) {
  (void)siteLine;
  Site *site = siteOf(context);
  if (site != NULL) site->report = callback;
  return 0;
}

/* A write that failed for a reason of the moment (no space, an I/O error, the folder not
 * reachable): the item gets no report, so it stays queued and is written again the next time the
 * site has outbound work. The operator hears of it on standard error, which taskhost keeps in
 * its log: the first failure of the stage at once, the count at the end of the stage. */
static void leaveQueued(Site *site, uint32_t position, int status) {
  if (site->leftQueued++ == 0) {
    site->firstFailure = status;
    fprintf(stderr, "text_translator: site %ld: item %lu left queued: cannot write into %s: %s\n",
            (long)site->siteReference, (unsigned long)position, site->folders.outbox,
            strerror(status));
  }
}

/* flush=site: a staged file that could not be placed at the stage's end. */
static void stagedLeftQueued(void *site, uint32_t position, int status) {
  leaveQueued(site, position, status);
}

int32_t xlate(uint32_t context, uint32_t position, uint32_t type, void *payload,
              const char *itemLine) {
  Site *site = siteOf(context);
  if (site == NULL || site->report == NULL) return 0;
  type &= 0xffffu;
  /* The payload lies in the task's item buffer, which the report below replaces. */
  uint8_t ownPayload[ITEM_PAYLOAD_SIZE] = {0};
  if (payload != NULL) memcpy(ownPayload, payload, sizeof ownPayload);

  char text[TEXT_CAPACITY];
  int length = formatItemText(text, sizeof text, type, ownPayload, itemLine);
  if (length < 0) {
    site->report(position, length == ITEM_TEXT_UNKNOWN_TYPE ? TEXT_UNKNOWN_TYPE : TEXT_BAD_PAYLOAD,
                 NULL);
    return 0;
  }

  int status = makeFolders(site->folders.outbox);
  char path[ITEM_FILE_PATH_SIZE];
  char name[NAME_CAPACITY];
  outboxName(site, position, name, sizeof name);
  if (status == 0 && site->folders.flushPerSite) {
    status = stageFile(&site->staged, site->folders.outbox, name, position, text, (size_t)length);
    if (status == 0) return 0;
  } else if (status == 0) {
    status = writeFileReplacing(site->folders.outbox, name, text, (size_t)length, path,
                                ITEM_FILE_PATH_SIZE - 1);
  }
  if (status == FILE_PATH_TOO_LONG) {
    site->report(position, TEXT_PATH_TOO_LONG, NULL);
    return 0;
  }
  if (status != 0) {
    leaveQueued(site, position, status);
    return 0;
  }
  QUEUE_CRASH_POINT("text-written");
  if (site->report(position, ITEM_READY, path) == ITEM_STATUS_NOT_RECORDED) {
    /* The item stays queued and is written again at a later pass, so this copy must not be
     * picked up as well. */
    unlink(path);
    syncFolder(site->folders.outbox);
  }
  return 0;
}

int32_t xlate_complete(uint32_t context, const char *siteLine) {
  (void)siteLine;
  Site *site = siteOf(context);
  if (site != NULL && site->report != NULL) {
    placeStagedFiles(&site->staged, site->folders.outbox, site->report, stagedLeftQueued, site);
  }
  if (site == NULL || site->leftQueued == 0) return 0;
  fprintf(stderr,
          "text_translator: site %ld: %u item%s left queued, to be written the next time the site "
          "has outbound work (first failure: %s)\n",
          (long)site->siteReference, site->leftQueued, site->leftQueued == 1 ? "" : "s",
          strerror(site->firstFailure));
  site->leftQueued = 0;
  return 0;
}

/* Reads a whole received file. 0, or an errno value. */
static int readWholeFile(const char *path, char **text, size_t *length) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return errno;
  struct stat info;
  int status = 0;
  if (fstat(fd, &info) != 0) status = errno;
  else if (!S_ISREG(info.st_mode)) status = EINVAL;
  else if (info.st_size > MAX_RECEIVED_FILE) status = EFBIG;
  if (status != 0) {
    close(fd);
    return status;
  }
  char *buffer = malloc((size_t)info.st_size + 1);
  if (buffer == NULL) {
    close(fd);
    return ENOMEM;
  }
  size_t got = 0;
  while (got < (size_t)info.st_size) {
    ssize_t n = read(fd, buffer + got, (size_t)info.st_size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  *text = buffer;
  *length = got;
  return 0;
}

/* Keeps a refused received file in the quarantine folder, out of the task's way: the task
 * deletes whatever the file item names once unxlate_file returns. */
static int32_t quarantine(Site *site, const char *path, int32_t state, const char *reason) {
  char kept[4096];
  int status = makeFolders(site->folders.quarantine);
  if (status == 0) {
    status = moveIntoFolder(path, site->folders.quarantine, baseName(path), kept, sizeof kept - 1);
  }
  if (status != 0) {
    fprintf(stderr, "text_translator: %s: %s; cannot move it into %s: %s\n", path, reason,
            site->folders.quarantine,
            status == FILE_PATH_TOO_LONG ? "path too long" : strerror(status));
    return TEXT_NOT_QUARANTINED;
  }
  fprintf(stderr, "text_translator: %s: %s; kept as %s\n", path, reason, kept);
  return state;
}

/* ---- Requests: received items that ask for outbound work ---------------------------------------
 * An item of a received file in state 1 would be queued for the site that sent the file, so a site
 * could have any sample or patient sent to it. Such a request is honoured only when the site's
 * information lists its type in requests=, and, for a type that names a sample or a patient, only
 * when the site's own queue already holds an item queued, ready or delivered for it (states 1, 6,
 * 7) that names the same sample or patient. Items the site sent itself (received, 12, or any
 * other state a file gave) prove nothing, which is also why a file of a site that allows requests
 * cannot give states 6 and 7. Anything refused is received as data, in state 12. */

enum { KEY_NONE = 0, KEY_SAMPLE = 1, KEY_PATIENT = 2 };

/* What an item's payload names: types 1, 3, 11 a sample, 2, 5, 12 a patient (key at 0), 9 the
 * one its kind says (key at 2). */
static int keyOf(uint16_t type, const uint8_t *payload, int32_t *key) {
  switch (type) {
    case ITEM_SAMPLE_REPORT: case ITEM_SAMPLE_DOWNLOAD: case ITEM_SAMPLE_REPORT_2:
      memcpy(key, payload, sizeof *key);
      return KEY_SAMPLE;
    case ITEM_CUMULATIVE_REPORT: case ITEM_PATIENT_DOWNLOAD: case ITEM_CUMULATIVE_REPORT_2:
      memcpy(key, payload, sizeof *key);
      return KEY_PATIENT;
    case ITEM_ACKNOWLEDGEMENT: {
      int16_t kind;
      memcpy(&kind, payload, sizeof kind);
      memcpy(key, payload + offsetof(AcknowledgementPayload, key), sizeof *key);
      return kind == ACK_SAMPLE ? KEY_SAMPLE : kind == ACK_PATIENT ? KEY_PATIENT : KEY_NONE;
    }
    default:
      return KEY_NONE;
  }
}

/* A request waiting for the walk over the site's items. */
typedef struct Pending {
  int kind;
  int32_t key;
  int found;
} Pending;

static int comparePending(const void *left, const void *right) {
  const Pending *a = left, *b = right;
  if (a->kind != b->kind) return a->kind < b->kind ? -1 : 1;
  return a->key < b->key ? -1 : a->key > b->key;
}

/* Walks the site's items in QREP.DBF (key 0, the site's number) without locks, as every reader
 * of another task's table does, and marks each pending key that one of them names in state 1, 6
 * or 7. The record manager's status: 0 when the walk ended at the site's last item. */
static int32_t findExchangedKeys(const Site *site, Pending *pending, size_t count) {
  char path[4096];
  snprintf(path, sizeof path, "%sQREP.DBF", hostDataDirectory());
  KeyHandle keys[8] = {0};
  uint8_t block[POSITION_BLOCK_SIZE] = {0};
  int32_t status = hostOpenTable(keys, path, 0, block);
  if (status != STATUS_SUCCESS) return status;
  int32_t key = site->siteNumber;
  int32_t op = OP_GET_EQUAL;
  for (;;) {
    QueueItemRecord item;
    uint16_t length = sizeof item;
    status = hostRecordOp(op, block, &item, &length, &key, 0, keys[0]);
    op = OP_GET_NEXT;
    if (status == STATUS_KEY_NOT_FOUND || status == STATUS_END_OF_FILE) {
      status = STATUS_SUCCESS;
      break;
    }
    if (status != STATUS_SUCCESS) break;
    if (item.siteNumber != site->siteNumber) break;
    if (item.state != ITEM_QUEUED && item.state != ITEM_READY && item.state != ITEM_DELIVERED) {
      continue;
    }
    Pending named = {0, 0, 0};
    named.kind = keyOf(item.type, item.payload, &named.key);
    if (named.kind == KEY_NONE) continue;
    Pending *match = bsearch(&named, pending, count, sizeof *pending, comparePending);
    if (match != NULL) match->found = 1;
  }
  uint16_t none = 0;
  hostRecordOp(OP_CLOSE, block, NULL, &none, NULL, 0, 0);
  return status;
}

static void refuseRequest(const Site *site, const char *path, size_t index, ParsedItem *item,
                          const char *reason) {
  int32_t key = 0;
  char named[32] = "";
  if (keyOf((uint16_t)item->type, item->payload, &key) != KEY_NONE) {
    snprintf(named, sizeof named, ", key %ld", (long)key);
  }
  fprintf(stderr,
          "text_translator: site %ld: %s: item %zu (type %ld%s) asks for state %ld: refused, "
          "received as data (state 12): %s\n",
          (long)site->siteReference, path, index + 1, (long)item->type, named, (long)item->state,
          reason);
  item->state = ITEM_RECEIVED;
}

/* Decides every request of a file before the first item is added; the refused ones become
 * received items. A refusal does not change the file's own state: its data was received. 0, or
 * ENOMEM when there was no room to check them (nothing is added then; the file is quarantined). */
static int screenRequests(const Site *site, const char *path, ParsedItem *items, size_t count) {
  const SiteFolders *folders = &site->folders;
  size_t keyed = 0;
  for (size_t i = 0; i < count; ++i) {
    ParsedItem *item = &items[i];
    if (item->state == ITEM_READY || item->state == ITEM_DELIVERED) {
      if (folders->requestsAllowed) {
        refuseRequest(site, path, i, item,
                      "only the outbound passes give that state at a site that allows requests");
      }
      continue;
    }
    if (item->state != ITEM_QUEUED) continue;
    char reason[80];
    int32_t key;
    if (!folders->requestsAllowed) {
      refuseRequest(site, path, i, item, "the site's information allows no requests");
    } else if (item->type < 0 || item->type > 31 ||
               !(folders->requestTypes & (UINT32_C(1) << item->type))) {
      snprintf(reason, sizeof reason, "type %ld is not in the site's requests=", (long)item->type);
      refuseRequest(site, path, i, item, reason);
    } else if (keyOf((uint16_t)item->type, item->payload, &key) != KEY_NONE) {
      if (site->siteNumberKnown) {
        ++keyed;
      } else {
        refuseRequest(site, path, i, item, "the site's number in QREP.DBF is not known");
      }
    }
  }
  if (keyed == 0) return 0;

  Pending *pending = malloc(keyed * sizeof *pending);
  if (pending == NULL) return ENOMEM;
  size_t unique = 0;
  for (size_t i = 0; i < count; ++i) {
    if (items[i].state != ITEM_QUEUED) continue;
    Pending *entry = &pending[unique];
    entry->kind = keyOf((uint16_t)items[i].type, items[i].payload, &entry->key);
    entry->found = 0;
    if (entry->kind != KEY_NONE) ++unique;
  }
  qsort(pending, unique, sizeof *pending, comparePending);
  int32_t status = findExchangedKeys(site, pending, unique);
  for (size_t i = 0; i < count; ++i) {
    ParsedItem *item = &items[i];
    if (item->state != ITEM_QUEUED) continue;
    Pending wanted = {0, 0, 0};
    wanted.kind = keyOf((uint16_t)item->type, item->payload, &wanted.key);
    if (wanted.kind == KEY_NONE) continue;
    char reason[120];
    if (status != STATUS_SUCCESS) {
      snprintf(reason, sizeof reason, "QREP.DBF cannot be read now (status %ld)", (long)status);
      refuseRequest(site, path, i, item, reason);
      continue;
    }
    const Pending *match = bsearch(&wanted, pending, unique, sizeof *pending, comparePending);
    if (match == NULL || !match->found) {
      snprintf(reason, sizeof reason,
               "%s %ld is not named by any item queued, ready or delivered for the site",
               wanted.kind == KEY_SAMPLE ? "sample" : "patient", (long)wanted.key);
      refuseRequest(site, path, i, item, reason);
    }
  }
  free(pending);
  return 0;
}

int32_t unxlate_file(uint32_t context, char *filePath, AddItemCallback callback,
                     const char *itemLine) {
  (void)itemLine;
  Site *site = siteOf(context);
  if (site == NULL || filePath == NULL || callback == NULL) return TEXT_FILE_REFUSED;
  /* The path lies in the task's item buffer: the first added item replaces it. */
  char path[ITEM_FILE_PATH_SIZE];
  size_t pathLength = strnlen(filePath, sizeof path - 1);
  memcpy(path, filePath, pathLength);
  path[pathLength] = '\0';

  char *text = NULL;
  size_t length = 0;
  int status = readWholeFile(path, &text, &length);
  if (status == ENOENT) {
    fprintf(stderr, "text_translator: %s: not there\n", path);
    return TEXT_FILE_REFUSED;
  }
  if (status != 0) return quarantine(site, path, TEXT_FILE_REFUSED, strerror(status));

  ParsedItem *items = NULL;
  size_t count = 0;
  char error[200];
  status = parseItemText(text, length, &items, &count, error, sizeof error);
  free(text);
  if (status != 0) return quarantine(site, path, TEXT_FILE_REFUSED, error);
  status = screenRequests(site, path, items, count);
  if (status != 0) {
    free(items);
    return quarantine(site, path, TEXT_FILE_REFUSED, strerror(status));
  }

  /* The whole file was read before the first item is added, so a bad file adds nothing. */
  size_t added = 0;
  while (added < count) {
    const ParsedItem *item = &items[added];
    if (callback(item->type, item->state, item->value, item->payload) != ADD_ITEM_INSERTED) break;
    ++added;
    QUEUE_CRASH_POINT("unxlate-added");
  }
  free(items);
  if (added < count) {
    char reason[96];
    snprintf(reason, sizeof reason, "only %zu of %zu items could be added", added, count);
    return quarantine(site, path, TEXT_ADD_FAILED, reason);
  }
  return UNXLATE_FILE_READ;
}
