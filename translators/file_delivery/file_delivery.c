/* file_delivery: a second-stage translator module that delivers every ready file of a site into
 * the site's transfer folder, under the file's own name, and reports the item delivered. See
 * README.md. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crash_point.h"
#include "file_moves.h"
#include "queue_translator.h"
#include "site_info.h"

/* Item states this module reports besides the SDK's ITEM_DELIVERED. DO NOT CHANGE: they are
 * stored in QREP.DBF. */
enum {
  DELIVERY_FILE_MISSING = 41 /* the ready file is gone and is not in the transfer folder either */
};

enum { MAX_OPEN = 8, PREFIX_CAPACITY = 32 };

typedef struct Site {
  int used;
  char transfer[SITE_FOLDER_CAPACITY];
  ItemStatusCallback report;
  int32_t siteReference;
  int announced; /* the stage counts as having produced output */
} Site;

static Site sites[MAX_OPEN];

static Site *siteOf(uint32_t context) {
  if (context == 0 || context > MAX_OPEN || !sites[context - 1].used) return NULL;
  return &sites[context - 1];
}

int32_t dll_open_(void *siteInfo, uint32_t *context) {
  SiteFolders folders;
  char error[160];
  if (siteInfo == NULL || context == NULL) return DLL_OPEN_REFUSED;
  if (parseSiteInfo(siteInfo, &folders, error, sizeof error) != 0) {
    fprintf(stderr, "file_delivery: site info: %s\n", error);
    return DLL_OPEN_REFUSED;
  }
  if (folders.transfer[0] == '\0') {
    fprintf(stderr, "file_delivery: site info needs transfer= (or dir=)\n");
    return DLL_OPEN_REFUSED;
  }
  for (uint32_t i = 0; i < MAX_OPEN; ++i) {
    if (sites[i].used) continue;
    memset(&sites[i], 0, sizeof sites[i]);
    sites[i].used = 1;
    memcpy(sites[i].transfer, folders.transfer, sizeof sites[i].transfer);
    *context = i + 1;
    return DLL_OPEN_OK;
  }
  fprintf(stderr, "file_delivery: more than %d sites open\n", MAX_OPEN);
  return DLL_OPEN_REFUSED;
}

int32_t dll_close_(uint32_t context) {
  Site *site = siteOf(context);
  if (site != NULL) site->used = 0;
  return 0;
}

/* A file that was set aside as ".<name>.<pid>.kept" while its item was reported (see
 * deliverInPlace) and whose writer was killed: it goes back under its name when that is free, and
 * is dropped when the name is there. */
static void restoreKept(const char *folder, const char *prefix) {
  DIR *entries = opendir(folder);
  if (entries == NULL) return;
  size_t prefixLength = strlen(prefix);
  for (struct dirent *entry; (entry = readdir(entries)) != NULL;) {
    const char *name = entry->d_name;
    size_t length = strlen(name);
    if (name[0] != '.' || strncmp(name + 1, prefix, prefixLength) != 0 || length < 6 ||
        strcmp(name + length - 5, ".kept") != 0) {
      continue;
    }
    /* ".<name>.<pid>.kept": the name ends before the last dot but one. */
    const char *end = name + length - 5;
    while (end > name + 1 && end[-1] != '.') --end;
    if (end <= name + 2) continue;
    char kept[4096], original[4096];
    snprintf(kept, sizeof kept, "%s/%s", folder, name);
    snprintf(original, sizeof original, "%s/%.*s", folder, (int)(end - 1 - (name + 1)), name + 1);
    if (access(original, F_OK) == 0) unlink(kept);
    else rename(kept, original);
  }
  closedir(entries);
}

/* The first call after the open: the site reference names the site's files, so this is where
 * what a killed delivery of this site left in the transfer folder is put right. */
int32_t set_queue_info(uint32_t context, int32_t siteReference, void *queueInfo, void *headerInfo,
                       uint32_t lastActivity, const char *siteLine) {
  (void)queueInfo, (void)headerInfo, (void)lastActivity, (void)siteLine;
  Site *site = siteOf(context);
  if (site == NULL) return 0;
  site->siteReference = siteReference;
  char prefix[PREFIX_CAPACITY];
  snprintf(prefix, sizeof prefix, "site%ld-item", (long)siteReference);
  removeStaleParts(site->transfer, prefix);
  restoreKept(site->transfer, prefix);
  syncFolder(site->transfer);
  return 0;
}

int32_t set_callback(uint32_t context, ItemStatusCallback callback, const char *siteLine) {
  (void)siteLine;
  Site *site = siteOf(context);
  if (site != NULL) site->report = callback;
  return 0;
}

static int sameFolder(const char *first, const char *second) {
  struct stat a, b;
  return stat(first, &a) == 0 && stat(second, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

/* A failure of the moment: nothing is reported, the item keeps state 6 and its file, and the next
 * second stage of the site offers it again. */
static int32_t notDelivered(const Site *site, const char *ready, const char *reason) {
  fprintf(stderr, "file_delivery: %s not delivered into %s: %s\n", ready, site->transfer, reason);
  return 0;
}

/* The report was not recorded: the item still names `ready`, so that file must be there again
 * (the task may have removed it before the record failed), and only the copy this call made goes,
 * for good: a copy back after a power cut would be picked up while the item is delivered again. */
static void undoDelivery(const Site *site, const char *ready, const char *delivered) {
  if (access(ready, F_OK) != 0) {
    char folder[4096], restored[4096];
    folderOf(ready, folder, sizeof folder);
    if (placeCopy(delivered, folder, baseName(ready), restored, sizeof restored - 1) != 0) {
      fprintf(stderr, "file_delivery: %s not recorded and left at %s\n", ready, delivered);
      return;
    }
  }
  unlink(delivered);
  syncFolder(site->transfer);
}

/* The task counts a stage as having produced output, and then notifies the site's listeners, only
 * when a report gives state 6. A delivered item is reported in state 7, so before the first
 * delivery of the stage the item is reported ready under the very path it names, which changes
 * nothing else. */
static int32_t announce(Site *site, uint32_t position, const char *ready) {
  if (!site->announced) {
    if (site->report(position, ITEM_READY, ready) == ITEM_STATUS_NOT_RECORDED) {
      return ITEM_STATUS_NOT_RECORDED;
    }
    site->announced = 1;
  }
  return ITEM_STATUS_RECORDED;
}

static int32_t reportDelivered(Site *site, uint32_t position, const char *ready) {
  if (announce(site, position, ready) == ITEM_STATUS_NOT_RECORDED) return ITEM_STATUS_NOT_RECORDED;
  return site->report(position, ITEM_DELIVERED, NULL);
}

/* finishDelivery's result when the ready file's removal could not be put on disk: nothing is
 * reported. */
enum { NOT_REPORTED = -1 };

/* The item's file is in the transfer folder under its name, on disk. The ready file goes before the
 * report rather than by it, so that a kill between the two leaves an item whose file the next stage
 * finds delivered, never a file in the outbox that no item names; and its folder is flushed before
 * the report, so that a power cut does not bring the name back once the item forgot it. The folder
 * is flushed even when the file was gone already: a kill may have come between the removal and the
 * flush. */
static int32_t finishDelivery(Site *site, uint32_t position, const char *ready) {
  if (announce(site, position, ready) == ITEM_STATUS_NOT_RECORDED) return ITEM_STATUS_NOT_RECORDED;
  char folder[ITEM_FILE_PATH_SIZE];
  folderOf(ready, folder, sizeof folder);
  int status = unlink(ready) == 0 || errno == ENOENT ? syncFolder(folder) : errno;
  if (status == ENOENT) status = 0; /* the folder itself is gone, and every name in it */
  if (status != 0) {
    /* Left ready: the next pass finds the item's file delivered and reports it then. */
    fprintf(stderr, "file_delivery: %s delivered into %s, left ready: cannot remove it: %s\n",
            ready, site->transfer, strerror(status));
    return NOT_REPORTED;
  }
  return site->report(position, ITEM_DELIVERED, NULL);
}

/* The item names a file inside the transfer folder already (the first stage writes there, or an
 * earlier delivery reported that path): it is delivered. Reporting that clears the item's path,
 * and the task deletes the file the item named, so the file is held under a hidden second name
 * across the report and given its name back afterwards. */
static int32_t deliverInPlace(Site *site, uint32_t position, const char *ready) {
  char kept[4096];
  snprintf(kept, sizeof kept, "%s/.%s.%ld.kept", site->transfer, baseName(ready), (long)getpid());
  unlink(kept);
  if (link(ready, kept) != 0) {
    /* Gone from the transfer folder: the pick-up has taken it. */
    if (errno == ENOENT && access(site->transfer, F_OK) == 0) {
      reportDelivered(site, position, ready);
      return 0;
    }
    return notDelivered(site, ready, strerror(errno));
  }
  /* The second name is on disk before the report lets the task delete the first. */
  int status = syncFolder(site->transfer);
  if (status != 0) {
    unlink(kept);
    return notDelivered(site, ready, strerror(status));
  }
  reportDelivered(site, position, ready);
  /* Recorded or not, the file belongs under its name. */
  if (access(ready, F_OK) == 0) unlink(kept);
  else rename(kept, ready);
  syncFolder(site->transfer);
  return 0;
}

int32_t xlate2(uint32_t context, uint32_t position, char *filePath, const char *itemLine) {
  (void)itemLine;
  Site *site = siteOf(context);
  if (site == NULL || site->report == NULL || filePath == NULL || filePath[0] == '\0') return 0;
  /* The path lies in the task's item buffer, which the report below replaces. */
  char ready[ITEM_FILE_PATH_SIZE];
  size_t length = strnlen(filePath, sizeof ready - 1);
  memcpy(ready, filePath, length);
  ready[length] = '\0';
  const char *name = baseName(ready);
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    return notDelivered(site, ready, "the path names no file");
  }

  int status = makeFolders(site->transfer);
  if (status != 0) return notDelivered(site, ready, strerror(status));
  char readyFolder[ITEM_FILE_PATH_SIZE];
  folderOf(ready, readyFolder, sizeof readyFolder);
  if (sameFolder(readyFolder, site->transfer)) return deliverInPlace(site, position, ready);

  char delivered[ITEM_FILE_PATH_SIZE];
  int written = snprintf(delivered, sizeof delivered, "%s/%s", site->transfer, name);
  if (written < 0 || (size_t)written >= sizeof delivered) {
    return notDelivered(site, ready, "the delivered path would be over 79 characters");
  }

  struct stat info;
  int readyThere = stat(ready, &info) == 0;
  int readyError = readyThere ? 0 : errno;
  if (access(delivered, F_OK) == 0) {
    /* The name is taken. Files are named after their item, so this is the item's own delivery
     * when the ready file has gone (moved before a kill) or is the same file (placed before a
     * kill, not yet reported). Anything else is another file that the pick-up has not taken yet:
     * it is never replaced, and this one waits. */
    int same = readyThere ? sameContent(ready, delivered) : 1;
    if (!readyThere && readyError != ENOENT) return notDelivered(site, ready, strerror(readyError));
    if (same < 0) return notDelivered(site, ready, strerror(-same));
    if (same == 0) {
      return notDelivered(site, ready, "another file of that name is waiting for its pick-up");
    }
    if (finishDelivery(site, position, ready) == ITEM_STATUS_NOT_RECORDED && readyThere &&
        access(ready, F_OK) != 0) {
      char folder[ITEM_FILE_PATH_SIZE], restored[4096];
      folderOf(ready, folder, sizeof folder);
      placeCopy(delivered, folder, name, restored, sizeof restored - 1);
    }
    return 0;
  }
  if (!readyThere) {
    /* Nothing to deliver, and nothing delivered: the item can never succeed. A folder that cannot
     * be reached at the moment is not that case. */
    if (readyError != ENOENT || access(readyFolder, F_OK) != 0) {
      return notDelivered(site, ready, strerror(readyError));
    }
    fprintf(stderr, "file_delivery: %s is gone and was never delivered into %s\n", ready,
            site->transfer);
    site->report(position, DELIVERY_FILE_MISSING, NULL);
    return 0;
  }

  status = placeCopy(ready, site->transfer, name, delivered, ITEM_FILE_PATH_SIZE - 1);
  if (status != 0) {
    return notDelivered(site, ready,
                        status == FILE_PATH_TOO_LONG
                            ? "the delivered path would be over 79 characters"
                            : strerror(status));
  }
  QUEUE_CRASH_POINT("delivery-copied");
  /* The report clears the item's path; the ready file has gone before it. */
  if (finishDelivery(site, position, ready) == ITEM_STATUS_NOT_RECORDED) {
    undoDelivery(site, ready, delivered);
  }
  return 0;
}
