// Crash isolation of translator modules.
//
// While a task has a translator module loaded (hostLoadModule on the task's thread), the host
// keeps which module, which task and which data directory in a fixed slot of its own, readable from
// a signal handler, and, during a call for an item of a site (xlate, xlate2, xlate2i,
// unxlate_file: translator_calls.h), which site and which item. When the task's thread dies on a
// fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS), the handler appends one line
// to the quarantine file of that data directory, with async-signal-safe calls only, prints it on
// standard error, and lets the signal end the process as it would have.
//
// A crash on a site's item quarantines the module for that site only: hostLoadModule refuses it
// while that site is selected, and every other site keeps using it (one bad item must not stop
// every site that shares the text or HL7 translator). A module that has crashed on the items of
// kSitesForModuleQuarantine distinct sites, or outside a call for an item (as it loads, in
// dll_open_, xlate_complete, dll_close_, or with no site known), is refused everywhere in that
// data directory. The refusal reads "quarantined after a crash on MM/DD/YY: signal N ..." and
// lasts until `queuectl module release [--site N] PATH`.
//
// The quarantine file, <data directory>taskhost.quarantine, one line per crash:
//   <seconds>\t<signal>\t<task, 8 characters>\t<module's real path>\n
//   <seconds>\t<signal>\t<task, 8 characters>\t<module's real path>\tsite <reference>\titem <position>\n
// The second form is a crash on an item of the site with that reference (the site file's
// reference; item 0: a received file, whose item the host cannot tell). The path is the module's
// real path (symbolic links resolved), so a site file that names it by another path still finds
// it. Files written before site quarantines hold the first form only, and read as they did.
#ifndef HOST_CRASH_QUARANTINE_H
#define HOST_CRASH_QUARANTINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "vantor.h"

namespace host {

// Distinct sites whose items a module crashed on that quarantine it everywhere.
constexpr size_t kSitesForModuleQuarantine = 2;

struct QuarantineEntry {
  uint32_t seconds = 0;  // when the task died
  int signal = 0;
  std::string task;      // 8 characters
  std::string module;    // real path
  bool forSite = false;  // the crash came in a call for an item of `site`
  int32_t site = 0;      // the site's reference
  uint32_t item = 0;     // the item's position; 0: a received file
};

// What the file holds about one module.
struct ModuleQuarantine {
  std::string module;
  std::vector<QuarantineEntry> crashes;  // oldest first
  std::vector<int32_t> sites;            // sites it crashed on an item of, in order of first crash
  bool everywhere = false;               // refused for every site
};

// What a load is refused for.
struct QuarantineRefusal {
  QuarantineEntry entry;  // the crash that decides it
  bool siteOnly = false;  // refused for the selected site alone
  std::string reason;     // "quarantined after a crash on MM/DD/YY: signal N ..."
};

// `dataDirectory` with or without its trailing '/'.
std::string quarantineFilePath(const std::string& dataDirectory);
// The entries of the file, oldest first; none when it is missing. Lines that do not parse are
// skipped.
std::vector<QuarantineEntry> readQuarantine(const std::string& dataDirectory);
// One module per entry, in the order of their first crash.
std::vector<ModuleQuarantine> quarantinedModules(const std::vector<QuarantineEntry>& entries);
// "quarantined after a crash on MM/DD/YY: signal N" (local date), and for a crash on a site's
// item " for site reference S (item P)" (or "(a received file)").
std::string quarantineReason(const QuarantineEntry& entry);
// Why the module is refused: the reason of its deciding crash; for a module refused for crashes
// on several sites, ", crashes on N sites (references 1, 2)" follows.
std::string quarantineReason(const ModuleQuarantine& module);
// The module's real path, or the path made absolute when it cannot be resolved (a missing file).
std::string resolvedModulePath(const std::string& path);
// Whether a load of the module at `path` (by its real path) is refused while the site with
// reference *selectedSite is selected (null: none is): true with *refusal.
bool findQuarantined(const std::string& dataDirectory, const std::string& path,
                     const int32_t* selectedSite, QuarantineRefusal* refusal);
// The same with no site selected: the deciding entry of a module refused everywhere.
bool findQuarantined(const std::string& dataDirectory, const std::string& path,
                     QuarantineEntry* entry);
// Ends the quarantine of the module at `path`: its lines are removed (with `site`, only those of
// crashes on that site's items), the others kept, a crash recorded meanwhile included. The number
// of lines removed, or -1 with *error.
int releaseQuarantine(const std::string& dataDirectory, const std::string& path,
                      std::string* error);
int releaseQuarantine(const std::string& dataDirectory, const std::string& path,
                      const int32_t* site, std::string* error);

// Installs the fatal-signal handlers that write the crash record. Process-wide; taskhost calls it
// once at start-up.
void installCrashRecorder();

// Kept by hostLoadModule and hostUnloadModule for the calling thread when it is a task. A module
// counts as loaded from before dlopen (its constructors may crash) until it is unloaded.
void noteModuleLoading(const std::string& realPath);
void noteModuleNotLoaded();  // the load failed or was refused
void noteModuleLoaded(ModuleHandle module, const std::string& realPath);
void noteModuleUnloaded(ModuleHandle module);

// Kept by the stand-ins around a call for an item of the site with reference `site`
// (translator_calls.h); a crash meanwhile is recorded for that site and item.
void noteItemCall(int32_t site, uint32_t item);
void noteItemCallEnded();

}  // namespace host

#endif
