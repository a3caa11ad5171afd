/*
 * Keeps one record per thread of the module call that thread is in, so that other threads can list
 * running calls and pick out those past their time limit. Loading a module notes a stage with its
 * path, site and limit. A CallScope then marks the entry in progress, and describe joins the two
 * through the module handle. One mutex guards the records and their list, so readers get copies
 * and never pointers into a record.
 */
#include "host/translator_calls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

#include "host/crash_quarantine.h"
#include "host/selected_site.h"
#include "host/task_context.h"

namespace host {
namespace {

std::atomic<uint32_t> defaultLimit{kDefaultCallLimitSeconds};

// A module a task thread has loaded: one stage of one site.
struct Stage {
  ModuleHandle module = nullptr;
  std::string path;
  bool siteKnown = false;
  int32_t site = 0;
  std::string siteName;
  // Settled when the module is loaded: a later change of the default does not reach stages already
  // noted.
  uint32_t limit = 0;
};

// What one task thread is doing. Written on its own thread and read by others, under `mutex`.
struct ThreadCalls {
  std::string task;
  std::vector<Stage> stages;  // usually one
  const char* entry = nullptr;  // the call in progress; null: none
  ModuleHandle module = nullptr;
  CallItem item;
  // Steady clock, for measuring durations; `since` is wall time, for showing when the call began.
  double started = 0;
  uint32_t since = 0;
  bool reported = false;

  ThreadCalls();
  ~ThreadCalls();
};

std::mutex mutex;
std::vector<ThreadCalls*> threads;  // under mutex

ThreadCalls::ThreadCalls() {
  std::lock_guard<std::mutex> lock(mutex);
  threads.push_back(this);
}

// Runs as the thread ends, so readers holding the mutex never meet a pointer to a destroyed
// record.
ThreadCalls::~ThreadCalls() {
  std::lock_guard<std::mutex> lock(mutex);
  threads.erase(std::remove(threads.begin(), threads.end(), this), threads.end());
}

thread_local ThreadCalls threadCalls;

// The calling thread's record. Made (and registered under `mutex`) at its first use: take it
// before locking.
ThreadCalls& mine() { return threadCalls; }

// REQUIRES: mutex held.
const Stage* stageOf(const ThreadCalls& thread, ModuleHandle module) {
  for (const Stage& stage : thread.stages)
    if (stage.module == module) return &stage;
  return nullptr;
}

// REQUIRES: mutex held.
TranslatorCall describe(const ThreadCalls& thread, double now) {
  TranslatorCall call;
  call.task = thread.task;
  call.entry = thread.entry;
  call.itemKnown = thread.item.positionKnown;
  call.item = thread.item.position;
  call.since = thread.since;
  // `now` is read before the mutex is taken, so a call may begin after it: now 100.0 and started
  // 100.2 give 0, not -0.2.
  call.seconds = std::max(0.0, now - thread.started);
  call.limitSeconds = defaultLimit.load();
  if (const Stage* stage = stageOf(thread, thread.module)) {
    call.module = stage->path;
    call.siteKnown = stage->siteKnown;
    call.siteReference = stage->site;
    call.siteName = stage->siteName;
    call.limitSeconds = stage->limit;
  }
  call.pastLimit = call.seconds >= call.limitSeconds;
  return call;
}

}  // namespace

// Zero becomes 1, as a limit of 0 would put every call past its limit the moment it began.
void setDefaultCallLimit(uint32_t seconds) { defaultLimit.store(seconds ? seconds : 1); }

uint32_t defaultCallLimit() { return defaultLimit.load(); }

double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void noteStageLoaded(ModuleHandle module, const std::string& realPath) {
  TaskContext* task = currentTask();
  if (!task || !module) return;
  const SelectedSite& selected = selectedSite();
  Stage stage;
  stage.module = module;
  stage.path = realPath;
  stage.siteKnown = selected.known;
  stage.site = selected.reference;
  stage.siteName = selected.known ? selected.name : "";
  stage.limit = selected.known && selected.callLimitSeconds ? selected.callLimitSeconds
                                                             : defaultLimit.load();
  const char* name = task->name();
  ThreadCalls& calls = mine();
  std::lock_guard<std::mutex> lock(mutex);
  // Takes exactly 8 characters, trailing spaces included, so the name needs no terminator; a null
  // name becomes 8 spaces.
  calls.task = name ? std::string(name, 8) : std::string(8, ' ');
  // A module loaded again replaces its earlier note, which keeps one stage per handle for stageOf
  // to find.
  calls.stages.erase(std::remove_if(calls.stages.begin(), calls.stages.end(),
                                    [module](const Stage& s) { return s.module == module; }),
                     calls.stages.end());
  calls.stages.push_back(std::move(stage));
}

void noteStageUnloaded(ModuleHandle module) {
  if (!module) return;
  ThreadCalls& calls = mine();
  std::lock_guard<std::mutex> lock(mutex);
  calls.stages.erase(std::remove_if(calls.stages.begin(), calls.stages.end(),
                                    [module](const Stage& s) { return s.module == module; }),
                     calls.stages.end());
}

void noteQueueInfoSite(ModuleHandle module, int32_t siteReference) {
  ThreadCalls& calls = mine();
  std::lock_guard<std::mutex> lock(mutex);
  for (Stage& stage : calls.stages) {
    // A site already known stays, whether it came from the site directory or from an earlier call
    // of this function.
    if (stage.module != module || stage.siteKnown) continue;
    stage.siteKnown = true;
    stage.site = siteReference;
  }
}

CallScope::CallScope(ModuleHandle module, const char* entry, CallItem item) {
  const double now = steadyNow();
  const uint32_t wall = static_cast<uint32_t>(std::time(nullptr));
  bool siteKnown = false;
  int32_t site = 0;
  ThreadCalls& calls = mine();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The outer call's state waits here while a nested one runs; readers see only the inner call
    // meanwhile.
    saved_ = Saved{calls.entry, calls.module, calls.item, calls.started, calls.since, calls.reported};
    calls.entry = entry;
    calls.module = module;
    calls.item = item;
    calls.started = now;
    calls.since = wall;
    calls.reported = false;
    if (const Stage* stage = stageOf(calls, module)) {
      // Copied out because the stage may not be used once the lock is released, and noteItemCall
      // is called without it.
      siteKnown = stage->siteKnown;
      site = stage->site;
    }
  }
  // A crash in a call for an item of a known site is that site's (crash_quarantine.h).
  if (item.forItem && siteKnown) noteItemCall(site, item.positionKnown ? item.position : 0);
}

// Scopes must end on their own thread in reverse order of their start, or the wrong call is
// restored. The outer call gets back its start time, so the nested time counts towards its limit,
// and its `reported` mark, so it is not reported twice.
CallScope::~CallScope() {
  ThreadCalls& calls = mine();
  if (calls.item.forItem) noteItemCallEnded();
  std::lock_guard<std::mutex> lock(mutex);
  calls.entry = saved_.entry;
  calls.module = saved_.module;
  calls.item = saved_.item;
  calls.started = saved_.started;
  calls.since = saved_.since;
  calls.reported = saved_.reported;
}

std::vector<TranslatorCall> translatorCallsInProgress(double now) {
  std::vector<TranslatorCall> found;
  std::lock_guard<std::mutex> lock(mutex);
  for (const ThreadCalls* thread : threads)
    if (thread->entry) found.push_back(describe(*thread, now));
  return found;
}

std::vector<TranslatorCall> takeCallsPastLimit(double now) {
  std::vector<TranslatorCall> found;
  std::lock_guard<std::mutex> lock(mutex);
  for (ThreadCalls* thread : threads) {
    if (!thread->entry || thread->reported) continue;
    TranslatorCall call = describe(*thread, now);
    if (!call.pastLimit) continue;
    // Marked under the same lock as the test, so two readers cannot both take one call. With a
    // limit of 120, a call at 119.9 s is passed over and one at 120.0 s is taken.
    thread->reported = true;
    found.push_back(std::move(call));
  }
  return found;
}

std::string describeCall(const TranslatorCall& call) {
  std::string text = call.entry + " of " + (call.module.empty() ? "a module" : call.module);
  if (call.siteKnown) {
    text += " for site reference " + std::to_string(call.siteReference);
    if (!call.siteName.empty()) text += " (" + call.siteName + ")";
  }
  if (call.itemKnown) text += ", item " + std::to_string(call.item);
  // The cast drops the fraction: 12.9 reads as 12 s.
  text += ", for " + std::to_string(static_cast<uint64_t>(call.seconds)) + " s";
  return text;
}

}  // namespace host
