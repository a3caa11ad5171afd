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
  (void)queueInfo, (void)headerInfo, (void)lastActivity, (void)siteLine;
  Site *site = siteOf(context);
  if (site == NULL) return 0;
  site->siteReference = siteReference;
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
