/* A translator module shared by several sites that crashes on one bad item: xlate dereferences a
 * null pointer for an item whose payload begins with "POISON", and writes every other item to
 * <folder>/<position>.out (the folder its site information names) and reports it ready. */
#include "folder_translator.h"

int32_t xlate(uint32_t context, uint32_t position, uint32_t type, void *payload,
              const char *itemLine) {
  (void)context;
  (void)type;
  (void)itemLine;
  if (payload && memcmp(payload, "POISON", 6) == 0) {
    volatile int *volatile nowhere = NULL;
    *nowhere = (int)position;
  }
  return writeAndReport(position);
}
