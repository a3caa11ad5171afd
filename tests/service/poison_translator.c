/* A translator module shared by several sites that crashes on one bad item: xlate dereferences a
 * null pointer for an item whose payload begins with "POISON", and writes every other item to
 * <folder>/<position>.out (the folder its site information names) and reports it ready. */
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

int32_t xlate(uint32_t context, uint32_t position, uint32_t type, void *payload,
              const char *itemLine) {
  (void)context;
  (void)type;
  (void)itemLine;
  if (payload && memcmp(payload, "POISON", 6) == 0) {
    volatile int *volatile nowhere = NULL;
    *nowhere = (int)position;
  }
  char path[160];
  snprintf(path, sizeof path, "%s/%u.out", folder, (unsigned)position);
  FILE *out = fopen(path, "w");
  if (!out) return 1;
  fputs("translated\n", out);
  fclose(out);
  return report(position, ITEM_READY, path);
}
