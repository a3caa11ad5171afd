// The operating system's module services (modules.h) and the host's module load and unload.
// No exception leaves them (c_entry.h): hostLoadModule and GetModuleFileNameA fail instead with
// ERROR_NOT_ENOUGH_MEMORY (8, the home platform's value), as the last error and hostLoadModule's
// result, with the reason in hostLoadModule's error text.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/c_entry.h"
#include "host/crash_quarantine.h"
#include "host/handed_items.h"
#include "host/module_loader.h"
#include "host/selected_site.h"
#include "host/status_log.h"
#include "host/task_context.h"
#include "host/translator_calls.h"
#include "host_extras.h"
#include "modules.h"

namespace {

// The home platform's value for a name cut to fit the caller's buffer.
constexpr uint32_t kErrorInsufficientBuffer = 122;
// The home platform's value for a service that could not get the memory it needed.
constexpr uint32_t kErrorNotEnoughMemory = 8;
// The home platform's value for a program blocked by policy: a module quarantined after a crash.
constexpr int32_t kErrorQuarantined = 1260;

thread_local uint32_t lastError = 0;

std::atomic<host::ModuleGate> moduleGate{nullptr};

// dlerror texts start with the file name; the reason alone fits a short error buffer.
std::string withoutPath(const std::string& text, const char* path) {
  std::string prefix = std::string(path) + ": ";
  if (text.compare(0, prefix.size(), prefix) == 0) return text.substr(prefix.size());
  return text;
}

// Copies at most capacity - 1 characters and a terminator; writes nothing when there is no room.
void copyCut(const char* text, size_t size, char* out, size_t capacity) {
  if (!out || capacity == 0) return;
  size_t length = std::min(size, capacity - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

void copyCut(const std::string& text, char* out, size_t capacity) {
  copyCut(text.data(), text.size(), out, capacity);
}

// The real path dlopen loaded the module from (a bare name was searched for on the library path).
// `resolved` is the given path's: a module loaded by the name it was given resolves to it, and
// each resolution costs a system call per folder of the path.
std::string loadedPath(ModuleHandle module, const char* path, const std::string& resolved) {
  struct link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && map->l_name[0] &&
      std::strcmp(map->l_name, path) != 0)
    return host::resolvedModulePath(map->l_name);
  return resolved;
}

// A task's load of a module quarantined in its data directory is refused, and taskhost says so in
// full (the task's error text holds only 39 characters). A module quarantined for one site is
// refused while that site is selected.
bool quarantined(const char* path, std::string* reason) {
  host::TaskContext* task = host::currentTask();
  if (!task) return false;
  const host::SelectedSite& site = host::selectedSite();
  host::QuarantineRefusal refusal;
  if (!host::findQuarantined(task->dataDirectory(), path, site.known ? &site.reference : nullptr,
                             &refusal))
    return false;
  *reason = refusal.reason;
  std::string release = refusal.siteOnly
                            ? "--site " + std::to_string(refusal.entry.site) + " " + refusal.entry.module
                            : refusal.entry.module;
  host::logPrintf(stderr, host::LogPriority::kError,
                  "taskhost: %s: %s; `queuectl module release %s` ends it\n", path,
                  reason->c_str(), release.c_str());
  return true;
}

// The host library itself, loaded again by its own file (it is loaded already): what a task gets
// when it loads the module "vantor" to look up the host's optional services (host_extras.h).
// Null when the library cannot name its file.
ModuleHandle hostLibrary(std::string* reason) {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&hostLoadModule), &info) || !info.dli_fname) {
    *reason = "the host library cannot name its file";
    return nullptr;
  }
  void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
  if (!handle) *reason = "the host library is not loaded";
  return handle;
}

}  // namespace

namespace host {

void setModuleGate(ModuleGate gate) { moduleGate.store(gate); }

int32_t loadModule(const char* path, ModuleHandle* module, std::string* reason) {
  *module = nullptr;
  if (!path || !*path) {
    *reason = "no module path";
    return ERROR_MODULE_NOT_FOUND;
  }
  if (ModuleGate gate = moduleGate.load()) {
    *reason = gate(path);
    if (!reason->empty()) return kErrorAccessDenied;
  }
  dlerror();
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle) {
    *module = handle;
    reason->clear();
    return 0;
  }
  const char* failure = dlerror();
  std::string text = failure ? failure : "cannot load";
  if (std::strchr(path, '/')) {
    struct stat status;
    if (stat(path, &status) != 0) {
      *reason = std::strerror(errno);
      return ERROR_MODULE_NOT_FOUND;
    }
  } else if (text.rfind(std::string(path) + ": cannot open shared object file", 0) == 0) {
    // A bare name searched on the library path and found nowhere.
    *reason = withoutPath(text, path);
    return ERROR_MODULE_NOT_FOUND;
  }
  *reason = withoutPath(text, path);
  return ERROR_BAD_EXE_FORMAT;
}

void* findEntry(ModuleHandle module, const char* name) {
  if (!module || !name) return nullptr;
  dlerror();
  void* entry = dlsym(module, name);
  if (!entry) return nullptr;
  // dlsym also searches the module's dependencies; an entry point must be the module's own.
  struct link_map* moduleMap = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &moduleMap) != 0 || !moduleMap) return nullptr;
  if (moduleMap->l_name && moduleMap->l_name[0] == '\0') return entry;  // the program itself
  Dl_info info;
  struct link_map* owner = nullptr;
  if (!dladdr1(entry, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || owner != moduleMap)
    return nullptr;
  return entry;
}

}  // namespace host

extern "C" {

int32_t hostLoadModule(char* errorText, int32_t capacity, const char* path, ModuleHandle* module) {
  if (module) *module = nullptr;
  int32_t result = host::noThrow(
      [&] {
        if (path && std::strcmp(path, HOST_EXTRAS_MODULE) == 0) {
          // Not a translator: no quarantine, no crash slot, no counting.
          std::string reason;
          ModuleHandle self = hostLibrary(&reason);
          if (capacity > 0) copyCut(reason, errorText, static_cast<size_t>(capacity));
          if (module) *module = self;
          else if (self) dlclose(self);
          return self ? 0 : ERROR_MODULE_NOT_FOUND;
        }
        ModuleHandle loaded = nullptr;
        std::string reason;
        int32_t status = kErrorQuarantined;
        std::string resolved;
        if (!(path && *path && quarantined(path, &reason))) {
          if (path && *path) {
            resolved = host::resolvedModulePath(path);
            host::noteModuleLoading(resolved);
          }
          status = host::loadModule(path, &loaded, &reason);
          if (!loaded) host::noteModuleNotLoaded();
        }
        if (loaded) {
          std::string real = loadedPath(loaded, path, resolved);
          host::TaskContext* task = host::currentTask();
          if (task && real != resolved && quarantined(real.c_str(), &reason)) {
            dlclose(loaded);
            loaded = nullptr;
            host::noteModuleNotLoaded();
            status = kErrorQuarantined;
          } else {
            host::noteModuleLoaded(loaded, real);
            host::noteStageLoaded(loaded, real);
          }
        }
        // Nothing past a successful load throws: the handle is never lost.
        if (module) *module = loaded;
        else if (loaded) dlclose(loaded);
        // The reason is empty on success.
        if (capacity > 0) copyCut(reason, errorText, static_cast<size_t>(capacity));
        return status;
      },
      [&](const char* reason) {
        if (capacity > 0)
          copyCut(reason, std::strlen(reason), errorText, static_cast<size_t>(capacity));
        return static_cast<int32_t>(kErrorNotEnoughMemory);
      });
  lastError = static_cast<uint32_t>(result);
  return result;
}

void hostUnloadModule(ModuleHandle module) {
  host::noteModuleUnloaded(module);
  host::noteStageUnloaded(module);
  host::releaseStandIns(module);
  if (module) dlclose(module);
}

void* GetProcAddress(ModuleHandle module, const char* name) {
  if (!module) {
    lastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  void* entry = host::findEntry(module, name);
  if (!entry) {
    lastError = ERROR_PROC_NOT_FOUND;
    return nullptr;
  }
  // A task's translator entries are watched and, those that take items, counted.
  return host::currentTask() ? host::standInEntry(module, name, entry) : entry;
}

uint32_t GetLastError(void) { return lastError; }

void SetLastError(uint32_t code) { lastError = code; }

uint32_t GetModuleFileNameA(ModuleHandle module, char* buffer, uint32_t size) {
  return host::noThrow(
      [&]() -> uint32_t {
        if (!module) {
          lastError = ERROR_INVALID_HANDLE;
          return 0;
        }
        struct link_map* map = nullptr;
        if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) {
          lastError = ERROR_INVALID_HANDLE;
          return 0;
        }
        std::string name = map->l_name ? map->l_name : "";
        if (name.empty()) {
          char self[4096];
          ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
          if (length > 0) name.assign(self, static_cast<size_t>(length));
        }
        if (!buffer || size == 0) {
          lastError = kErrorInsufficientBuffer;
          return 0;
        }
        copyCut(name, buffer, size);
        if (name.size() > size - 1) lastError = kErrorInsufficientBuffer;
        return static_cast<uint32_t>(std::min<size_t>(name.size(), size - 1));
      },
      [&](const char*) -> uint32_t {
        if (buffer && size > 0) buffer[0] = '\0';
        lastError = kErrorNotEnoughMemory;
        return 0;
      });
}

}  // extern "C"
