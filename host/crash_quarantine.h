// Crash isolation of translator modules.
//
// While a task has a translator module loaded (hostLoadModule on the task's thread), the host
// keeps which module, which task and which data directory in a fixed slot of its own, readable from
// a signal handler. When the task's thread dies on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGSYS), the handler appends one line to the quarantine file of that data directory,
// with async-signal-safe calls only, prints it on standard error, and lets the signal end the
// process as it would have. From then on hostLoadModule refuses that module in that data directory
// ("quarantined after a crash on MM/DD/YY: signal N") until `queuectl module release PATH`.
//
// The quarantine file, <data directory>taskhost.quarantine, one line per crash:
//   <seconds>\t<signal>\t<task, 8 characters>\t<module's real path>\n
// The path is the module's real path (symbolic links resolved), so a site file that names it by
// another path still finds it.
#ifndef HOST_CRASH_QUARANTINE_H
#define HOST_CRASH_QUARANTINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "vantor.h"

namespace host {

struct QuarantineEntry {
  uint32_t seconds = 0;  // when the task died
  int signal = 0;
  std::string task;      // 8 characters
  std::string module;    // real path
};

// `dataDirectory` with or without its trailing '/'.
std::string quarantineFilePath(const std::string& dataDirectory);
// The entries of the file, oldest first; none when it is missing. Lines that do not parse are
// skipped.
std::vector<QuarantineEntry> readQuarantine(const std::string& dataDirectory);
// "quarantined after a crash on MM/DD/YY: signal N" (local date).
std::string quarantineReason(const QuarantineEntry& entry);
// The module's real path, or the path made absolute when it cannot be resolved (a missing file).
std::string resolvedModulePath(const std::string& path);
// The entry for the module at `path` (by its real path); false when it is not quarantined.
bool findQuarantined(const std::string& dataDirectory, const std::string& path,
                     QuarantineEntry* entry);
// Ends the quarantine of the module at `path`: its lines are removed, the others kept, a crash
// recorded meanwhile included. The number of lines removed, or -1 with *error.
int releaseQuarantine(const std::string& dataDirectory, const std::string& path,
                      std::string* error);

// Installs the fatal-signal handlers that write the crash record. Process-wide; taskhost calls it
// once at start-up.
void installCrashRecorder();

// Kept by hostLoadModule and hostUnloadModule for the calling thread when it is a task. A module
// counts as loaded from before dlopen (its constructors may crash) until it is unloaded.
void noteModuleLoading(const std::string& realPath);
void noteModuleNotLoaded();  // the load failed or was refused
void noteModuleLoaded(ModuleHandle module, const std::string& realPath);
void noteModuleUnloaded(ModuleHandle module);

}  // namespace host

#endif
