// The watchdog of translator calls: a thread of the host that looks at the calls in progress
// (translator_calls.h) four times a second and reports each call that runs past its limit once,
// loudly: a status record of the host in the task's name, "error 400000001 (host error 1): xlate
// of libtext_translator.so for site reference 1, item 7, running 120 s, past its limit of 120 s"
// (status log, watchers, the errors of `summary` and `queuectl status`), and the counter
// queue_translator_calls_past_limit_total. The call goes on: the host cannot take it back from the
// module; a stop then ends the host after its grace (taskhost --stop-grace).
#ifndef HOST_CALL_WATCHDOG_H
#define HOST_CALL_WATCHDOG_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace host {

class Host;

class CallWatchdog {
 public:
  explicit CallWatchdog(Host& host);
  ~CallWatchdog();  // stops the thread
  CallWatchdog(const CallWatchdog&) = delete;
  CallWatchdog& operator=(const CallWatchdog&) = delete;

  void start();
  void stop();
  // One look at `now` (translator_calls.h's steadyNow): the number of calls reported.
  int check(double now);

 private:
  Host& host_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace host

#endif
