// Loading task and translator modules: the one place that calls dlopen and dlsym. Internal to the
// host library; modules.h and hostLoadModule are its C face.
#ifndef HOST_MODULE_LOADER_H
#define HOST_MODULE_LOADER_H

#include <cstdint>
#include <string>

#include "vantor.h"

namespace host {

// dlopen(RTLD_NOW | RTLD_LOCAL). 0 with *module set; 126 when the file is not there, 193 when it
// is there but does not load. *reason: why, without the path the caller already knows.
int32_t loadModule(const char* path, ModuleHandle* module, std::string* reason);

// The address of the entry that the module itself exports under exactly `name`; null when the
// module lacks it, even when one of the libraries it depends on has such a symbol.
void* findEntry(ModuleHandle module, const char* name);

}  // namespace host

#endif
