// The environment seam of the task host: the clock behind hostNow and the wait behind hostPause.
//
// Production tasks run on realEnvironment(). Tests run the real module on a VirtualClock, where
// time moves only when a task pauses, so ten-second lock retries and five-minute scan timers take
// no real time.
#ifndef HOST_ENVIRONMENT_H
#define HOST_ENVIRONMENT_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace host {

class Environment {
 public:
  virtual ~Environment() = default;
  virtual uint32_t nowSeconds() = 0;
  // Called by hostPause after dispatching: wait up to ms (real) or advance the clock by ms
  // (virtual). `messageArrived` tells whether the pausing task has a message it can run now.
  virtual void pauseFor(uint32_t milliseconds, const std::function<bool()>& messageArrived) = 0;
  // Called by hostPause instead of pauseFor when the task has nothing to wait for: its record
  // operations since its previous pause progressed. The real environment only yields the
  // processor, at most once a millisecond; a virtual clock advances as for any pause, so tests on
  // it keep their time.
  virtual void pauseAfterProgress(uint32_t milliseconds,
                                  const std::function<bool()>& messageArrived) {
    pauseFor(milliseconds, messageArrived);
  }
};

// The wall clock and a real wait that a new message for the task cuts short.
Environment& realEnvironment();

// Virtual clock: time only moves when a task pauses. nowSeconds() = start + elapsed ms / 1000.
// Thread-safe: several tasks may pause on one clock.
class VirtualClock : public Environment {
 public:
  explicit VirtualClock(uint32_t startSeconds);

  uint32_t nowSeconds() override;
  // Advances the clock by `milliseconds`, running the `at` callbacks that fall inside; never waits.
  void pauseFor(uint32_t milliseconds, const std::function<bool()>& messageArrived) override;

  // Absolute milliseconds: startSeconds * 1000 + the milliseconds elapsed so far.
  uint64_t nowMilliseconds() const;
  // Moves the clock without a pause; callbacks that fall behind run in the next pause.
  void advance(uint64_t milliseconds);
  // Runs fn on the pausing task's thread, inside the pause that reaches `atMilliseconds`
  // (absolute, same scale as nowMilliseconds()); callbacks run in time order (ties in the order
  // given), before that pause's dispatch of messages, so a callback may post a message that the
  // same pause then delivers. While fn runs, the clock reads its time.
  void at(uint64_t atMilliseconds, std::function<void()> fn);
  uint64_t pauses() const;                       // how many pauses so far
  uint64_t pauses(uint32_t milliseconds) const;  // how many pauses of that length

 private:
  mutable std::mutex mutex_;
  uint64_t nowMs_;
  uint64_t pauseCount_ = 0;
  std::map<uint32_t, uint64_t> pausesByLength_;
  std::multimap<uint64_t, std::function<void()>> callbacks_;
};

}  // namespace host

#endif
