/*
 * Polls for translator calls that have outrun their limit and reports each one. The loop hands
 * check() the current time, and check() touches nothing that mutex_ guards. The mutex and
 * condition variable serve only the stop flag.
 */
#include "host/call_watchdog.h"

#include <chrono>
#include <string>

#include "host/host.h"
#include "host/sent_message.h"
#include "host/service_metrics.h"
#include "host/status_log.h"
#include "host/translator_calls.h"

namespace host {

CallWatchdog::CallWatchdog(Host& host) : host_(host) {}

CallWatchdog::~CallWatchdog() { stop(); }

void CallWatchdog::start() {
  if (thread_.joinable()) return;
  // Cleared so that the loop can run again after an earlier stop().
  stopping_ = false;
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      // Unlocked during check(), so stop() can set the flag while records are being posted.
      lock.unlock();
      check(steadyNow());
      lock.lock();
      // The predicate is tested before sleeping, so a stop made during check() ends the loop
      // without the 250 ms wait.
      wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; });
    }
  });
}

void CallWatchdog::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A repeated stop(), such as the destructor's, finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

int CallWatchdog::check(double now) {
  int reported = 0;
  for (const TranslatorCall& call : takeCallsPastLimit(now)) {
    const int32_t code = static_cast<int32_t>(kErrorBit | (kHostErrorBase + kHostCallPastLimit));
    // The record holds 128 characters: the module by its file name, the site by its reference.
    std::string text = call.entry + " of " + call.module.substr(call.module.rfind('/') + 1);
    if (call.siteKnown) text += " for site reference " + std::to_string(call.siteReference);
    if (call.itemKnown) text += ", item " + std::to_string(call.item);
    // The cast drops the fraction: 120.9 s reads as 120.
    text += ", running " + std::to_string(static_cast<uint64_t>(call.seconds)) +
            " s, past its limit of " + std::to_string(call.limitSeconds) + " s";
    host_.postHostRecord(call.task, code, text);
    // The metric gets the whole module path, unlike the text.
    serviceMetrics().callPastLimit(call.module, call.entry,
                                   call.siteKnown ? std::to_string(call.siteReference) : "");
    ++reported;
  }
  return reported;
}

}  // namespace host
