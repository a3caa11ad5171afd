/* A translator module for the tests: its unxlate_file adds one item of each type whose payload the
 * AddItemCallback copies, each from the SDK's struct for that type placed so that it ends where a
 * page that cannot be read begins. A struct shorter than what the task copies ends the process. */
#define _DEFAULT_SOURCE
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "queue_translator.h"

int32_t dll_open_(void *siteInfo, uint32_t *context) {
  (void)siteInfo;
  *context = 1;
  return DLL_OPEN_OK;
}

int32_t dll_close_(uint32_t context) {
  (void)context;
  return 0;
}

/* Bytes (type + i) for every i of the struct, which ends at the guard page. */
static int32_t addFromEndOfPage(AddItemCallback add, uint8_t *page, size_t pageSize, int32_t type,
                                size_t size) {
  uint8_t *payload = page + pageSize - size;
  for (size_t i = 0; i < size; ++i) payload[i] = (uint8_t)(type + i);
  return add(type, ITEM_RECEIVED, 0, payload);
}

int32_t unxlate_file(uint32_t context, char *filePath, AddItemCallback add, const char *itemLine) {
  (void)context, (void)filePath, (void)itemLine;
  size_t pageSize = (size_t)sysconf(_SC_PAGESIZE);
  uint8_t *pages = mmap(NULL, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
  if (pages == MAP_FAILED) return 0;
  mprotect(pages + pageSize, pageSize, PROT_NONE);
  const struct {
    int32_t type;
    size_t size;
  } added[] = {
      {ITEM_SAMPLE_REPORT, sizeof(AddedSampleReport)},
      {ITEM_SAMPLE_DOWNLOAD, sizeof(AddedSampleDownload)},
      {ITEM_PATIENT_DOWNLOAD, sizeof(AddedPatientDownload)},
      {ITEM_SAMPLE_REPORT_2, sizeof(AddedSampleReport2)},
  };
  int32_t state = UNXLATE_FILE_READ;
  for (size_t i = 0; i < sizeof added / sizeof added[0]; ++i) {
    if (addFromEndOfPage(add, pages, pageSize, added[i].type, added[i].size) != ADD_ITEM_INSERTED) {
      state = 0;
    }
  }
  munmap(pages, 2 * pageSize);
  return state;
}
