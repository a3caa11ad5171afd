/* The recording translator module's implementation, included once by each variant file
 * (modules/<variant>.c), which first defines the feature macros it needs:
 *
 *   RECORDING_NO_DLL_OPEN        no dll_open_
 *   RECORDING_NO_DLL_CLOSE       no dll_close_
 *   RECORDING_NO_SET_QUEUE_INFO  no set_queue_info
 *   RECORDING_NO_SET_CALLBACK    no set_callback
 *   RECORDING_NO_XLATE           no xlate
 *   RECORDING_NO_XLATE_COMPLETE  no xlate_complete
 *   RECORDING_NO_XLATE2          no xlate2
 *   RECORDING_NO_XLATE2I         no xlate2i
 *   RECORDING_NO_UNXLATE         no unxlate_file
 *   RECORDING_OPEN_RESULT <n>    dll_open_'s default result (0 when not defined)
 *
 * What the module logs and does is described in modules/recording.h.
 */
#ifndef TESTS_QUEUE_MODULES_RECORDING_IMPL_H
#define TESTS_QUEUE_MODULES_RECORDING_IMPL_H

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "recording.h"

#ifndef RECORDING_OPEN_RESULT
#define RECORDING_OPEN_RESULT 0
#endif

/* Leaving out an entry can leave a static helper with no caller: no_xlate.c drops the only use of
   outputDirectory, no_xlate2.c both uses of sendOn. The attribute keeps the compiler from warning
   about them. */
#define RECORDING_UNUSED __attribute__((unused))

void recording_reset(void);
const char *recording_log(void);
void recording_set_hooks(const RecordingHooks *hooks);

/* State from here to siteInfoText belongs to one loaded module and outlives dll_close_; only a
   reset or a later call changes it. logLength is the index of the ending NUL in logText, so the
   next line overwrites that NUL. */
static char logText[RECORDING_LOG_SIZE];
static size_t logLength;
static int logFull;
static RecordingHooks hooks;
static ItemStatusCallback heldCallback;
static char siteInfoText[101];

static const char kLogFull[] = "[log full]\n";

/* This also forgets the SiteInfo text, so after a reset the default xlate writes nothing until
   dll_open_ has run again. */
void recording_reset(void) {
  logText[0] = '\0';
  logLength = 0;
  logFull = 0;
  memset(&hooks, 0, sizeof hooks);
  heldCallback = 0;
  siteInfoText[0] = '\0';
}

/* The pointer leads to the live buffer, so later entry calls and resets change the text the caller
   sees; copy it to keep a state. */
const char *recording_log(void) { return logText; }

void recording_set_hooks(const RecordingHooks *newHooks) {
  if (newHooks)
    hooks = *newHooks;
  else
    memset(&hooks, 0, sizeof hooks);
}

static const char *shown(const char *text) { return text ? text : "(null)"; }

/* Formats one line without its '\n', which is added here. Text beyond 1023 characters is cut off. */
static void logLine(const char *format, ...) {
  char line[1024];
  va_list arguments;
  size_t length;
  if (logFull) return;
  va_start(arguments, format);
  vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  /* Measured from the buffer, because vsnprintf returns the length before cutting, which may
     exceed what line holds. */
  length = strlen(line);
  /* Room is always kept for the marker, so a full log still says that it is. */
  if (logLength + length + 1 + sizeof kLogFull > sizeof logText) {
    /* The copy takes 12 bytes, NUL included, and fits because each accepted line left that many
       free. A 20-character line is still taken at logLength 65503: it moves logLength to 65524,
       exactly 12 below 65536. */
    memcpy(logText + logLength, kLogFull, sizeof kLogFull);
    logLength += sizeof kLogFull - 1;
    logFull = 1;
    return;
  }
  memcpy(logText + logLength, line, length);
  logText[logLength + length] = '\n';
  logLength += length + 1;
  logText[logLength] = '\0';
}

/* The value of "out=" in the SiteInfo text, or an empty text. */
static RECORDING_UNUSED void outputDirectory(char *out, size_t size) {
  const char *start = strstr(siteInfoText, "out=");
  size_t length = 0;
  out[0] = '\0';
  if (!start) return;
  start += 4;
  while (start[length] && start[length] != ' ' && start[length] != ';') ++length;
  /* A value that does not fit is treated like a missing one, leaving out empty instead of naming a
     shortened directory. */
  if (length >= size) return;
  memcpy(out, start, length);
  out[length] = '\0';
}

/* Renames the item's file to "<path>.sent" and reports it as the produced file. The path is copied
 * first: the callback replaces the item buffer that filePath points into. */
static RECORDING_UNUSED int32_t sendOn(uint32_t position, const char *filePath) {
  char sent[300];
  /* Each early return here gives 0 as success does, so a caller learns of a produced file only
     through the callback. */
  if (!filePath || !filePath[0]) return 0;
  snprintf(sent, sizeof sent, "%s.sent", filePath);
  if (rename(filePath, sent) != 0) return 0;
  if (heldCallback) heldCallback(position, ITEM_READY, sent);
  return 0;
}

#ifndef RECORDING_NO_DLL_OPEN
int32_t dll_open_(void *siteInfo, uint32_t *context) {
  size_t length = 0;
  const char *info = (const char *)siteInfo;
  while (info && length < sizeof siteInfoText - 1 && info[length]) ++length;
  /* The bounded copy needs no NUL within the first 100 characters, and a null siteInfo leaves an
     empty text. */
  if (info) memcpy(siteInfoText, info, length);
  siteInfoText[length] = '\0';
  logLine("dll_open_ info=%s", siteInfoText);
  *context = RECORDING_DEFAULT_CONTEXT;
  if (hooks.dll_open_) return hooks.dll_open_(siteInfo, context, heldCallback);
  return RECORDING_OPEN_RESULT;
}
#endif

#ifndef RECORDING_NO_DLL_CLOSE
int32_t dll_close_(uint32_t context) {
  logLine("dll_close_ ctx=%u", (unsigned)context);
  /* The held callback is still passed on here, so a hook can report items as late as the close. */
  if (hooks.dll_close_) return hooks.dll_close_(context, heldCallback);
  return 0;
}
#endif

#ifndef RECORDING_NO_SET_QUEUE_INFO
int32_t set_queue_info(uint32_t context, int32_t siteReference, void *queueInfo, void *headerInfo,
                       uint32_t lastActivity, const char *siteLine) {
  logLine("set_queue_info ref=%d last=%u line=%s", (int)siteReference, (unsigned)lastActivity,
          shown(siteLine));
  if (hooks.set_queue_info)
    return hooks.set_queue_info(context, siteReference, queueInfo, headerInfo, lastActivity,
                                siteLine, heldCallback);
  return 0;
}
#endif

#ifndef RECORDING_NO_SET_CALLBACK
int32_t set_callback(uint32_t context, ItemStatusCallback callback, const char *siteLine) {
  logLine("set_callback line=%s", shown(siteLine));
  /* Stored before the hook runs, so the hook gets the same pointer as callback and as held, and
     the module keeps it even when the hook returns an error. */
  heldCallback = callback;
  if (hooks.set_callback) return hooks.set_callback(context, callback, siteLine, heldCallback);
  return 0;
}
#endif

#ifndef RECORDING_NO_XLATE
int32_t xlate(uint32_t context, uint32_t position, uint32_t type, void *payload,
              const char *itemLine) {
  char directory[200];
  char path[300];
  FILE *file;
  logLine("xlate pos=%u type=%u line=%s", (unsigned)position, (unsigned)type, shown(itemLine));
  if (hooks.xlate) return hooks.xlate(context, position, type, payload, itemLine, heldCallback);
  outputDirectory(directory, sizeof directory);
  /* Without an "out=" directory the item is logged but neither written nor reported, which is how
     a test gets a site that produces nothing. */
  if (!directory[0]) return 0;
  /* With "out=/tmp/x" and position 7 the path becomes "/tmp/x/item-7.txt". */
  snprintf(path, sizeof path, "%s/item-%u.txt", directory, (unsigned)position);
  file = fopen(path, "w");
  if (!file) return 0;
  fprintf(file, "%s\n", shown(itemLine));
  /* Closing first flushes the text, so the file is complete when the callback names it. */
  fclose(file);
  if (heldCallback) heldCallback(position, ITEM_READY, path);
  return 0;
}
#endif

#ifndef RECORDING_NO_XLATE_COMPLETE
int32_t xlate_complete(uint32_t context, const char *siteLine) {
  logLine("xlate_complete line=%s", shown(siteLine));
  if (hooks.xlate_complete) return hooks.xlate_complete(context, siteLine, heldCallback);
  return 0;
}
#endif

#ifndef RECORDING_NO_XLATE2
int32_t xlate2(uint32_t context, uint32_t position, char *filePath, const char *itemLine) {
  logLine("xlate2 pos=%u path=%s line=%s", (unsigned)position, shown(filePath), shown(itemLine));
  if (hooks.xlate2) return hooks.xlate2(context, position, filePath, itemLine, heldCallback);
  return sendOn(position, filePath);
}
#endif

#ifndef RECORDING_NO_XLATE2I
/* The type is logged but the payload is not; only a hook gets to see the payload, and the default
   work uses neither. */
int32_t xlate2i(uint32_t context, uint32_t position, char *filePath, uint32_t type, void *payload,
                const char *itemLine) {
  logLine("xlate2i pos=%u path=%s type=%u line=%s", (unsigned)position, shown(filePath),
          (unsigned)type, shown(itemLine));
  if (hooks.xlate2i)
    return hooks.xlate2i(context, position, filePath, type, payload, itemLine, heldCallback);
  return sendOn(position, filePath);
}
#endif

#ifndef RECORDING_NO_UNXLATE
int32_t unxlate_file(uint32_t context, char *filePath, AddItemCallback callback,
                     const char *itemLine) {
  static const unsigned char zeroPayload[16];
  /* Logged ahead of the callback, since filePath may read as empty once an item has been added. */
  logLine("unxlate_file path=%s line=%s", shown(filePath), shown(itemLine));
  if (hooks.unxlate_file) return hooks.unxlate_file(context, filePath, callback, itemLine);
  if (callback) callback(ITEM_SAMPLE_REPORT, ITEM_QUEUED, 0, zeroPayload);
  /* The result is the same when callback is null and no item was added. */
  return 22;
}
#endif

#endif
