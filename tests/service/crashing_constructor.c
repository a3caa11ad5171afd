/* A translator module that crashes as it is loaded: its constructor stores through a null pointer,
 * so the task dies inside dlopen, before the module has a handle. */
#include <stddef.h>
#include <stdint.h>

static volatile int *volatile nowhere = NULL;

__attribute__((constructor)) static void crashOnLoad(void) { *nowhere = 1; }

int32_t dll_open_(void *siteInfo, uint32_t *context) {
  (void)siteInfo;
  *context = 1;
  return 0;
}

int32_t dll_close_(uint32_t context) {
  (void)context;
  return 0;
}
