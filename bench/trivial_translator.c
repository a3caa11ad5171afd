/* The pass benchmark's first-stage translator: reports every item it is handed as ready, with no
 * file, so that a pass costs what the task and the record manager spend and nothing else. */
#include "queue_translator.h"

static ItemStatusCallback report;

int32_t dll_open_(void *siteInfo, uint32_t *context) {
  (void)siteInfo;
  *context = 1;
  return 0;
}

int32_t dll_close_(uint32_t context) {
  (void)context;
  report = 0;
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
  return report ? report(position, ITEM_READY, 0) : 0;
}
