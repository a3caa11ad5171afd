/* file_delivery: a second-stage translator module that delivers every ready file of a site by
 * moving it into the site's transfer folder, and reports the delivered path. See README.md. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>

#include "crash_point.h"
#include "file_moves.h"
#include "queue_translator.h"
#include "site_info.h"

enum { MAX_OPEN = 8 };

typedef struct Site {
  int used;
  char transfer[SITE_FOLDER_CAPACITY];
  ItemStatusCallback report;
} Site;

static Site sites[MAX_OPEN];

static Site *siteOf(uint32_t context) {
  if (context == 0 || context > MAX_OPEN || !sites[context - 1].used) return NULL;
  return &sites[context - 1];
}

int32_t dll_open_(void *siteInfo, uint32_t *context) {
  SiteFolders folders;
  char error[160];
  if (siteInfo == NULL || context == NULL) return 1;
  if (parseSiteInfo(siteInfo, &folders, error, sizeof error) != 0) {
    fprintf(stderr, "file_delivery: site info: %s\n", error);
    return 1;
  }
  if (folders.transfer[0] == '\0') {
    fprintf(stderr, "file_delivery: site info needs transfer= (or dir=)\n");
    return 1;
  }
  for (uint32_t i = 0; i < MAX_OPEN; ++i) {
    if (sites[i].used) continue;
    memset(&sites[i], 0, sizeof sites[i]);
    sites[i].used = 1;
    memcpy(sites[i].transfer, folders.transfer, sizeof sites[i].transfer);
    *context = i + 1;
    return 0;
  }
  fprintf(stderr, "file_delivery: more than %d sites open\n", MAX_OPEN);
  return 1;
}

int32_t dll_close_(uint32_t context) {
  Site *site = siteOf(context);
  if (site != NULL) site->used = 0;
  return 0;
}

int32_t set_callback(uint32_t context, ItemStatusCallback callback, const char *siteLine) {
  (void)siteLine;
  Site *site = siteOf(context);
  if (site != NULL) site->report = callback;
  return 0;
}

/* A file that cannot be delivered is not reported: the item keeps state 6 and its file, and the
 * second stage offers it again the next time the site has outbound work. Reporting a failure
 * state instead would make the task delete the only copy. */
int32_t xlate2(uint32_t context, uint32_t position, char *filePath, const char *itemLine) {
  (void)itemLine;
  Site *site = siteOf(context);
  if (site == NULL || site->report == NULL || filePath == NULL || filePath[0] == '\0') return 0;
  /* The path lies in the task's item buffer, which the report below replaces. */
  char ready[ITEM_FILE_PATH_SIZE];
  size_t length = strnlen(filePath, sizeof ready - 1);
  memcpy(ready, filePath, length);
  ready[length] = '\0';

  char delivered[ITEM_FILE_PATH_SIZE];
  int status = makeFolders(site->transfer);
  if (status == 0) {
    status = moveIntoFolder(ready, site->transfer, baseName(ready), delivered,
                            ITEM_FILE_PATH_SIZE - 1);
  }
  if (status != 0) {
    fprintf(stderr, "file_delivery: %s not delivered into %s: %s\n", ready, site->transfer,
            status == FILE_PATH_TOO_LONG ? "the delivered path would be over 79 characters"
                                         : strerror(status));
    return 0;
  }
  QUEUE_CRASH_POINT("delivery-moved");
  if (site->report(position, ITEM_READY, delivered) == 0) {
    /* Not recorded: the item still names the ready file, so put it back there. */
    if (rename(delivered, ready) != 0) {
      fprintf(stderr, "file_delivery: %s not recorded and left at %s\n", ready, delivered);
    }
  }
  return 0;
}
