// Loads librecman_postgres.so from the folder librecman.so was loaded from, once, the first time
// a data directory names a database; it stays loaded until the process ends.
#include <dlfcn.h>

#include <string>

#include "recman/postgres_store.h"

namespace recman {
namespace {

// A null store means that failure holds the reason.
struct LoadedStore {
  const PostgresStore* store = nullptr;
  std::string failure;
};

LoadedStore loadStore() {
  LoadedStore loaded;
  const std::string path = postgresStoreFile();
  if (path.empty()) {
    loaded.failure = "the PostgreSQL store cannot be found: the record manager's own file is unknown";
    return loaded;
  }
  // RTLD_NOW resolves the library's functions here, so a missing one fails the load with a message
  // and not a later call.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* failure = library ? nullptr : dlerror();
  using Entry = const PostgresStore* (*)();
  Entry entry = library ? reinterpret_cast<Entry>(dlsym(library, "recmanPostgresStore")) : nullptr;
  if (entry == nullptr) {
    loaded.failure = "the PostgreSQL store cannot be loaded: " +
                     std::string(failure ? failure : path + " has no entry recmanPostgresStore");
    if (library) dlclose(library);
    return loaded;
  }
  loaded.store = entry();
  return loaded;
}

}  // namespace

// dladdr finds the file that contains this very function. From "/opt/a/librecman.so" the part up
// to the last slash, "/opt/a/", is kept; a path without a slash yields the bare library name.
std::string postgresStoreFile() {
  Dl_info self;
  if (dladdr(reinterpret_cast<void*>(&postgresStore), &self) == 0 || self.dli_fname == nullptr) return "";
  std::string path = self.dli_fname;
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "librecman_postgres.so";
}

const PostgresStore* postgresStore(std::string* error) {
  // Initialised once, even with several threads calling. A failure is kept too: later calls return
  // the same reason without trying to load again.
  static const LoadedStore loaded = loadStore();
  if (loaded.store == nullptr && error) *error = loaded.failure;
  return loaded.store;
}

}  // namespace recman
