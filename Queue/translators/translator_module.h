// Loading, opening and closing a site's translator module, and finding its entry points.
#ifndef QUEUE_TRANSLATORS_TRANSLATOR_MODULE_H
#define QUEUE_TRANSLATORS_TRANSLATOR_MODULE_H

#include <cstdint>

#include "sites.h"
#include "vantor.h"

// A loaded translator module; lives from load to close within one stage of one site.
struct TranslatorModule {
  ModuleHandle module;
  uint32_t context;  // written by dll_open_; handed back to every entry point; 0 after the close
};

// Loads the module at path and opens it with dll_open_(siteInfo, context). 1 when loaded and
// open, with *module and *context filled; 0 otherwise, with nothing left loaded. Failures are
// posted as status records ending with siteLine (may be null).
int32_t loadTranslator(const char *path, SiteInfo *siteInfo, ModuleHandle *module,
                       uint32_t *context, const char *siteLine);

// Looks up the entry exported under exactly `name`. 1 with *entry set, or 0 with *entry null; a
// non-zero report posts the missing entry.
int32_t resolveEntry(ModuleHandle module, const char *name, void **entry, int32_t report,
                     const char *siteLine);

// Calls dll_close_(context) when exported and unloads the module. 1 when unloaded, 0 when module
// was null.
int32_t closeTranslator(ModuleHandle module, uint32_t context, const char *siteLine);

#endif
