#include "host/environment.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "host/task_context.h"

namespace host {
namespace {

// One condition for every paused task: a post wakes them all and each re-checks its own mailbox.
// The waker takes this mutex after the message is in the mailbox, and the waiter checks its
// mailbox under it, so a message posted between the check and the wait is never missed.
std::mutex wakeMutex;
std::condition_variable wakeCondition;

class RealEnvironment : public Environment {
 public:
  uint32_t nowSeconds() override {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  }

  void pauseFor(uint32_t milliseconds, const std::function<bool()>& messageArrived) override {
    if (milliseconds == 0) {
      std::this_thread::yield();
      return;
    }
    std::unique_lock<std::mutex> lock(wakeMutex);
    wakeCondition.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [&] { return messageArrived && messageArrived(); });
  }

  // A pass that progresses gives the processor away at most once a millisecond: a yield is a
  // system call, which costs as much as the read of an item the pass only looks at.
  void pauseAfterProgress(uint32_t, const std::function<bool()>&) override {
    thread_local std::chrono::steady_clock::time_point lastYield{};
    const auto now = std::chrono::steady_clock::now();
    if (now - lastYield < std::chrono::milliseconds(1)) return;
    lastYield = now;
    std::this_thread::yield();
  }
};

}  // namespace

void wakePausedTasks() {
  { std::lock_guard<std::mutex> lock(wakeMutex); }
  wakeCondition.notify_all();
}

Environment& realEnvironment() {
  static RealEnvironment environment;
  return environment;
}

VirtualClock::VirtualClock(uint32_t startSeconds) : nowMs_(uint64_t{startSeconds} * 1000) {}

uint32_t VirtualClock::nowSeconds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(nowMs_ / 1000);
}

void VirtualClock::pauseFor(uint32_t milliseconds, const std::function<bool()>&) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++pauseCount_;
  ++pausesByLength_[milliseconds];
  const uint64_t target = nowMs_ + milliseconds;
  // Callbacks run without the lock: they may read the clock, add callbacks or post messages.
  for (auto next = callbacks_.begin(); next != callbacks_.end() && next->first <= target;
       next = callbacks_.begin()) {
    if (next->first > nowMs_) nowMs_ = next->first;
    std::function<void()> fn = std::move(next->second);
    callbacks_.erase(next);
    lock.unlock();
    fn();
    lock.lock();
  }
  if (nowMs_ < target) nowMs_ = target;
  lock.unlock();
  // Other tasks on the same clock get the processor, as they would during a real pause.
  std::this_thread::yield();
}

uint64_t VirtualClock::nowMilliseconds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nowMs_;
}

void VirtualClock::advance(uint64_t milliseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  nowMs_ += milliseconds;
}

void VirtualClock::at(uint64_t atMilliseconds, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_.emplace(atMilliseconds, std::move(fn));
}

uint64_t VirtualClock::pauses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pauseCount_;
}

uint64_t VirtualClock::pauses(uint32_t milliseconds) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = pausesByLength_.find(milliseconds);
  return found == pausesByLength_.end() ? 0 : found->second;
}

}  // namespace host
