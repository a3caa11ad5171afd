// Counting the items a task hands to its translator modules. Off unless a program turns it on
// (taskhost does): then, when a task looks up `xlate`,
// `xlate2`, `xlate2i` or `unxlate_file`, GetProcAddress gives it a stand-in that counts each call
// (service_metrics.h, by module and entry) and calls the module's own entry with the same
// arguments. A fixed number of stand-ins exist per entry; each is bound to one module from the
// lookup until the module is unloaded. When all are bound the module's own entry is given, and
// those calls go uncounted.
#ifndef HOST_HANDED_ITEMS_H
#define HOST_HANDED_ITEMS_H

#include "vantor.h"

namespace host {

// Turns the counting on for the process. While it is off, countingEntry gives `entry` itself.
void enableHandedItemCounting(bool on);

// `entry` is the module's own export of `name`; the result is what the caller gets.
void* countingEntry(ModuleHandle module, const char* name, void* entry);
// The module is being unloaded: its stand-ins are free again.
void releaseCountingEntries(ModuleHandle module);

}  // namespace host

#endif
