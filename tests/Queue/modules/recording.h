/* The recording translator module, as its tests see it.
 *
 * Every module built from modules/recording_impl.h exports, besides its translator entry points,
 * three functions for the test that holds the module loaded:
 *
 *   void recording_reset(void);          empties the log, drops the hooks and the held callback
 *   const char *recording_log(void);     one line per entry-point call, each ended by '\n'
 *   void recording_set_hooks(const RecordingHooks *hooks);   copies the hooks; null drops them
 *
 * Log lines, in call order (texts are shown between angle brackets exactly as received):
 *   dll_open_ info=<the SiteInfo text up to its first NUL, at most 100 characters>
 *   dll_close_ ctx=<context>
 *   set_queue_info ref=<siteReference> last=<lastActivity> line=<siteLine>
 *   set_callback line=<siteLine>
 *   xlate pos=<position> type=<type> line=<itemLine>
 *   xlate_complete line=<siteLine>
 *   xlate2 pos=<position> path=<filePath> line=<itemLine>
 *   xlate2i pos=<position> path=<filePath> type=<type> line=<itemLine>
 *   unxlate_file path=<filePath> line=<itemLine>
 * A null text shows as (null). The log holds RECORDING_LOG_SIZE bytes; a line that no longer fits
 * is dropped, and the log then ends with the line "[log full]" and takes nothing more until the
 * next reset.
 *
 * Hooks: each entry point logs its call and then, when the test set a hook for it, returns what
 * the hook returns instead of doing its default work. A hook receives all the entry's arguments
 * and, last, the ItemStatusCallback that the module holds from its latest set_callback (null
 * before the first); the unxlate_file hook receives the entry's own arguments, whose callback is
 * the AddItemCallback. Before the dll_open_ hook runs, the context word already holds 42.
 *
 * Default work, with no hook (what a run through the task host sees):
 *   dll_open_      context 42, result 0 (RECORDING_OPEN_RESULT when defined)
 *   xlate          when the SiteInfo text holds "out=<dir>" (ended by a space, ';' or its end):
 *                  writes the item line to "<dir>/item-<position>.txt" and reports state 6 with
 *                  that path through the held callback
 *   xlate2, xlate2i  renames the item's file to "<path>.sent" and reports state 6 with it
 *   unxlate_file   adds one item of type 1, state 1, value 0, zero payload; result 22
 *   every other entry: result 0
 */
#ifndef TESTS_QUEUE_MODULES_RECORDING_H
#define TESTS_QUEUE_MODULES_RECORDING_H

#include "queue_translator.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { RECORDING_LOG_SIZE = 65536, RECORDING_DEFAULT_CONTEXT = 42 };

typedef struct RecordingHooks {
  int32_t (*dll_open_)(void *siteInfo, uint32_t *context, ItemStatusCallback held);
  int32_t (*dll_close_)(uint32_t context, ItemStatusCallback held);
  int32_t (*set_queue_info)(uint32_t context, int32_t siteReference, void *queueInfo,
                            void *headerInfo, uint32_t lastActivity, const char *siteLine,
                            ItemStatusCallback held);
  int32_t (*set_callback)(uint32_t context, ItemStatusCallback callback, const char *siteLine,
                          ItemStatusCallback held);
  int32_t (*xlate)(uint32_t context, uint32_t position, uint32_t type, void *payload,
                   const char *itemLine, ItemStatusCallback held);
  int32_t (*xlate_complete)(uint32_t context, const char *siteLine, ItemStatusCallback held);
  int32_t (*xlate2)(uint32_t context, uint32_t position, char *filePath, const char *itemLine,
                    ItemStatusCallback held);
  int32_t (*xlate2i)(uint32_t context, uint32_t position, char *filePath, uint32_t type,
                     void *payload, const char *itemLine, ItemStatusCallback held);
  int32_t (*unxlate_file)(uint32_t context, char *filePath, AddItemCallback callback,
                          const char *itemLine);
} RecordingHooks;

/* The three test functions, as the test finds them with dlsym. */
typedef void (*RecordingResetFunction)(void);
typedef const char *(*RecordingLogFunction)(void);
typedef void (*RecordingSetHooksFunction)(const RecordingHooks *hooks);

#ifdef __cplusplus
}
#endif

#endif
