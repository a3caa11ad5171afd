/* The operating system's module services that the task uses on loaded translator modules.
 * On Linux they are served by the host library (dlsym, a per-thread last-error word, dladdr). */
#ifndef QUEUE_PLATFORM_MODULES_H
#define QUEUE_PLATFORM_MODULES_H

#include <stdint.h>

#include "vantor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Last-error values, those of the module services' home platform. DO NOT CHANGE. */
enum {
  ERROR_MODULE_NOT_FOUND = 126, /* hostLoadModule: no such file */
  ERROR_PROC_NOT_FOUND = 127,   /* GetProcAddress: no such entry point */
  ERROR_BAD_EXE_FORMAT = 193,   /* hostLoadModule: not a loadable module */
  ERROR_INVALID_HANDLE = 6      /* a null or unknown module handle */
};

/* The address of the entry exported under exactly `name` (case-sensitive), or null with the last
 * error set to 127 (6 for a null module). */
void *GetProcAddress(ModuleHandle module, const char *name);

/* The calling thread's last error code. */
uint32_t GetLastError(void);
void SetLastError(uint32_t code);

/* The loaded module's file name, NUL-terminated and cut to size - 1 characters. Returns the length
 * written, 0 on failure. */
uint32_t GetModuleFileNameA(ModuleHandle module, char *buffer, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
