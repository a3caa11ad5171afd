/* A translator module whose xlate does not return until the file "release" appears in the folder
 * its site information names (or two minutes pass): a translator call that hangs, for the
 * watchdog. Once released, each item is written to <folder>/<position>.out and reported ready. */
#include <time.h>
#include <unistd.h>

#include "folder_translator.h"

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
  return writeAndReport(position);
}
