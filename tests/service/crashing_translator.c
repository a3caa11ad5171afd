/* A translator module whose xlate dereferences a null pointer: a site that names it ends the task
 * on SIGSEGV as soon as an item is handed over. Otherwise a well-formed module. */
#include <stddef.h>

#include "queue_translator.h"

static ItemStatusCallback report;

int32_t dll_open_(void *siteInfo, uint32_t *context) {
  (void)siteInfo;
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
  volatile int *volatile nowhere = NULL;
  *nowhere = (int)position;
  return report(position, ITEM_READY, "");
}
