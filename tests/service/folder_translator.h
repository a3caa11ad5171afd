/* What the test translators of this folder share: a module whose site information is a folder,
 * the entry points every stage needs, and the item written to <folder>/<position>.out and
 * reported ready. Included by one module each: everything here is that module's own. */
#ifndef TESTS_SERVICE_FOLDER_TRANSLATOR_H
#define TESTS_SERVICE_FOLDER_TRANSLATOR_H

#include <stdio.h>
#include <string.h>

#include "queue_translator.h"

static ItemStatusCallback report;
static char folder[100]; /* the 100-byte SiteInfo: NUL-terminated text */

int32_t dll_open_(void *siteInfo, uint32_t *context) {
  memcpy(folder, siteInfo, sizeof folder);
  folder[sizeof folder - 1] = '\0';
  *context = 1;
  return 0;
}

int32_t dll_close_(uint32_t context) {
  (void)context;
  return 0;
}

int32_t set_callback(uint32_t context, ItemStatusCallback callback, const char *siteLine) {
  (void)context;
  (void)siteLine;
  report = callback;
  return 0;
}

/* Writes the item's file and reports it ready; 1 when the file cannot be written. */
static int32_t writeAndReport(uint32_t position) {
  char path[160];
  snprintf(path, sizeof path, "%s/%u.out", folder, (unsigned)position);
  FILE *out = fopen(path, "w");
  if (!out) return 1;
  fputs("translated\n", out);
  fclose(out);
  return report(position, ITEM_READY, path);
}

#endif
