/* A module that does not load: it needs a function that no library provides, so the loader
 * refuses it with a long reason ("undefined symbol: ..."). */
#include "queue_translator.h"

extern int32_t translator_support_routine_that_is_not_there(void);

int32_t dll_open_(void *siteInfo, uint32_t *context) {
  (void)siteInfo;
  *context = (uint32_t)translator_support_routine_that_is_not_there();
  return 0;
}
