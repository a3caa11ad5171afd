/* A translator module whose xlate does not return until the file "release" appears in the folder
 * its site information names (or two minutes pass): a translator call that hangs, for the
 * watchdog. Once released, each item is written to <folder>/<position>.out and reported ready. */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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

int32_t xlate(uint32_t context, uint32_t position, uint32_t type, void *payload,
              const char *itemLine) {
  (void)context;
  (void)type;
  (void)payload;
  (void)itemLine;
  char path[160];
  snprintf(path, sizeof path, "%s/release", folder);
  for (int waited = 0; access(path, F_OK) != 0 && waited < 120 * 100; ++waited) {
    struct timespec tick = {0, 10 * 1000 * 1000};
    nanosleep(&tick, NULL);
  }
  snprintf(path, sizeof path, "%s/%u.out", folder, (unsigned)position);
  FILE *out = fopen(path, "w");
  if (!out) return 1;
  fputs("translated\n", out);
  fclose(out);
  return report(position, ITEM_READY, path);
}
