// The calls a task is making into its translator modules, as the host's watchdog sees them.
//
// In taskhost every entry point a task looks up in a translator module (dll_open_,
// set_queue_info, set_callback, xlate, xlate_complete, xlate2, xlate2i, unxlate_file, dll_close_)
// is a stand-in (handed_items.h) that opens a CallScope around the module's own entry. The
// host then knows, per task thread, which entry of which module runs since when, for which
// site and, for xlate, xlate2 and xlate2i, which item (the position handed over).
//
// The site is the one the task last selected in the site directory on its thread
// (selected_site.h), taken when the module is loaded; a task that selects no site is known by the
// siteReference of its set_queue_info instead. Each call has a time limit: the site's call_limit
// (SITES.toml), else the host's default (taskhost --call-limit, 120 s). A call past its limit is
// reported once by the watchdog (call_watchdog.h); nothing stops it, since no call can be taken
// back from a module safely.
//
// Threading: the notes are made on the task's own thread; the readers (status, metrics, the
// watchdog) may run on any thread.
#ifndef HOST_TRANSLATOR_CALLS_H
#define HOST_TRANSLATOR_CALLS_H

#include <cstdint>
#include <string>
#include <vector>

#include "vantor.h"

namespace host {

constexpr uint32_t kDefaultCallLimitSeconds = 120;

struct TranslatorCall {
  std::string task;           // the task's 8 characters
  std::string module;         // real path
  std::string entry;          // "xlate", "dll_open_", ...
  bool siteKnown = false;
  int32_t siteReference = 0;
  std::string siteName;       // "" when the site directory did not name it
  bool itemKnown = false;     // xlate, xlate2, xlate2i
  uint32_t item = 0;          // the position handed over
  uint32_t since = 0;         // real clock, seconds, when the call began
  double seconds = 0;         // how long it has run
  uint32_t limitSeconds = 0;  // the limit that applies to it
  bool pastLimit = false;     // it has run longer than its limit
};

// The default limit for sites without call_limit; process-wide, set once at start-up.
void setDefaultCallLimit(uint32_t seconds);
uint32_t defaultCallLimit();

// Kept by hostLoadModule and hostUnloadModule on a task's thread: one stage of one site.
void noteStageLoaded(ModuleHandle module, const std::string& realPath);
void noteStageUnloaded(ModuleHandle module);

// What a call is handed: nothing of a site's queue (dll_open_, set_callback, ...), a received file
// (unxlate_file, whose item the host cannot tell), or the item at a position (xlate, xlate2,
// xlate2i). A crash in a call for an item quarantines the module for its site only.
struct CallItem {
  bool forItem = false;
  bool positionKnown = false;
  uint32_t position = 0;
};

// One call into a translator module on the calling task's thread; nests.
class CallScope {
 public:
  // `entry` is a literal.
  CallScope(ModuleHandle module, const char* entry, CallItem item);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  struct Saved {
    const char* entry;
    ModuleHandle module;
    CallItem item;
    double started;
    uint32_t since;
    bool reported;
  } saved_;
};

// set_queue_info's siteReference: the stage's site when the site directory named none.
void noteQueueInfoSite(ModuleHandle module, int32_t siteReference);

// Monotonic seconds, the clock of `seconds` and of the limits.
double steadyNow();

// Every call in progress, each task's innermost, in the order the tasks' threads first called.
std::vector<TranslatorCall> translatorCallsInProgress(double now = steadyNow());

// The calls that have passed their limit at `now` and were not returned before: each call is
// returned once.
std::vector<TranslatorCall> takeCallsPastLimit(double now = steadyNow());

// "xlate of <module> for site reference 1 (North clinic), item 7, for 12 s": one call in words.
std::string describeCall(const TranslatorCall& call);

}  // namespace host

#endif
