/* The pass benchmark's translator: the first stage reports every item it is handed as ready, with
 * no file; a received file holds a number N as text, and unxlate_file adds N sample reports. So a
 * pass costs what the task and the record manager spend and nothing else. */
#include <stdio.h>

#include "queue_translator.h"

/* Added items wait in a state the outbound pass does not select. */
enum { BENCH_ITEM_RECEIVED = 12, BENCH_FILE_READ = 22, BENCH_FILE_REFUSED = 35 };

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

int32_t unxlate_file(uint32_t context, char *filePath, AddItemCallback callback,
                     const char *itemLine) {
  FILE *file = fopen(filePath, "r");
  long count = 0;
  long i;
  (void)context;
  (void)itemLine;
  if (file == NULL) return BENCH_FILE_REFUSED;
  if (fscanf(file, "%ld", &count) != 1) count = -1;
  fclose(file);
  if (count < 0) return BENCH_FILE_REFUSED;
  for (i = 0; i < count; ++i) {
    uint8_t payload[16] = {0};
    int32_t key = (int32_t)(1000 + i);
    payload[0] = (uint8_t)key;
    payload[1] = (uint8_t)(key >> 8);
    payload[2] = (uint8_t)(key >> 16);
    payload[4] = REPORT_FINAL;
    if (callback(ITEM_SAMPLE_REPORT, BENCH_ITEM_RECEIVED, 0, payload) != 0) return BENCH_FILE_REFUSED;
  }
  return BENCH_FILE_READ;
}
