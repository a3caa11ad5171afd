// Stand-ins for the entry points of translator modules. Off unless a program turns them on
// (taskhost does): then, when a task looks up one of the translator entry points (dll_open_,
// set_queue_info, set_callback, xlate, xlate_complete, xlate2, xlate2i, unxlate_file,
// dll_close_), GetProcAddress gives it a stand-in that notes the call for the watchdog
// (translator_calls.h: module, entry, site, item, start) and, for the entries that take items
// (xlate, xlate2, xlate2i, unxlate_file), counts it (service_metrics.h, by module and entry), and
// calls the module's own entry with the same arguments. A fixed number of stand-ins exist per
// entry; each is bound to one module and one task thread from the lookup until that thread
// unloads the module. When all are bound the module's own entry is given, and those calls go
// unseen.
#ifndef HOST_HANDED_ITEMS_H
#define HOST_HANDED_ITEMS_H

#include "vantor.h"

namespace host {

// Turns the stand-ins on for the process. While they are off, standInEntry gives `entry` itself.
void enableTranslatorStandIns(bool on);

// `entry` is the module's own export of `name`; the result is what the caller gets.
void* standInEntry(ModuleHandle module, const char* name, void* entry);
// The calling thread unloads the module: the stand-ins it was given for it are free again.
void releaseStandIns(ModuleHandle module);

}  // namespace host

#endif
