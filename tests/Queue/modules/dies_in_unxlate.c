/* A translator that is killed in the middle of a received file: its unxlate_file adds two items,
 * and then, while a file named "<received file>.die" exists, removes that file and ends the
 * process as a crash would. Otherwise it adds two more items and returns 22. */
#include <stdio.h>
#include <stdlib.h>

#include "queue_translator.h"

int32_t dll_open_(void *siteInfo, uint32_t *context) {
  (void)siteInfo;
  *context = 1;
  return 0;
}

int32_t dll_close_(uint32_t context) {
  (void)context;
  return 0;
}

int32_t unxlate_file(uint32_t context, char *filePath, AddItemCallback add, const char *itemLine) {
  char marker[128];
  FILE *file;
  int32_t key;
  (void)context;
  (void)itemLine;
  /* The path reads as empty after the first addition: take what is needed first. */
  snprintf(marker, sizeof marker, "%s.die", filePath);
  for (key = 1; key <= 2; ++key) add(ITEM_PATIENT_DOWNLOAD, 12, 0, &key);
  file = fopen(marker, "r");
  if (file != NULL) {
    fclose(file);
    remove(marker);
    _Exit(137); /* no clean-up of any kind, as when the process is killed */
  }
  for (key = 3; key <= 4; ++key) add(ITEM_PATIENT_DOWNLOAD, 12, 0, &key);
  return 22;
}
