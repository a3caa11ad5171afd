// Loading task and translator modules: the one place that calls dlopen and dlsym. Internal to the
// host library; modules.h and hostLoadModule are its C face.
#ifndef HOST_MODULE_LOADER_H
#define HOST_MODULE_LOADER_H

#include <cstdint>
#include <string>

#include "vantor.h"

namespace host {

// Asked before each module file is opened: empty to load it, else why it must not be (the file is
// then never opened). A program that trusts only what its own user or root controls (taskhost)
// sets one; a module it refuses fails its load with 5, so its site does not run and the others do.
using ModuleGate = std::string (*)(const char* path);
void setModuleGate(ModuleGate gate);

// The home platform's value for access denied: the module gate refused the file.
constexpr int32_t kErrorAccessDenied = 5;

// dlopen(RTLD_NOW | RTLD_LOCAL). 0 with *module set; 126 when the file is not there, 193 when it
// is there but does not load, 5 when the module gate refuses it. *reason: why, without the path
// the caller already knows.
int32_t loadModule(const char* path, ModuleHandle* module, std::string* reason);

// The address of the entry that the module itself exports under exactly `name`; null when the
// module lacks it, even when one of the libraries it depends on has such a symbol.
void* findEntry(ModuleHandle module, const char* name);

}  // namespace host

#endif
