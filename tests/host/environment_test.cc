// The environment seam: the virtual clock that tests run the module on.
#include "host/environment.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/task_harness.h"
#include "host_test_support.h"
#include "vantor.h"

namespace {

constexpr uint32_t kStart = 1800000000u;
constexpr uint64_t kStartMs = uint64_t{kStart} * 1000;

TEST(VirtualClock, SecondsAdvanceOnlyWithWholeElapsedSeconds) {
  host::VirtualClock clock(kStart);
  EXPECT_EQ(clock.nowSeconds(), kStart);
  EXPECT_EQ(clock.nowMilliseconds(), kStartMs);
  clock.pauseFor(999, nullptr);
  EXPECT_EQ(clock.nowSeconds(), kStart);
  clock.pauseFor(1, nullptr);
  EXPECT_EQ(clock.nowSeconds(), kStart + 1);
  clock.advance(300000);
  EXPECT_EQ(clock.nowSeconds(), kStart + 301);
  EXPECT_EQ(clock.nowMilliseconds(), kStartMs + 301000);
}

TEST(VirtualClock, CountsPausesByLength) {
  host::VirtualClock clock(kStart);
  for (uint32_t ms : {1000u, 1u, 1000u, 0u, 1u, 1u}) clock.pauseFor(ms, nullptr);
  clock.advance(5000);  // not a pause
  EXPECT_EQ(clock.pauses(), 6u);
  EXPECT_EQ(clock.pauses(1000), 2u);
  EXPECT_EQ(clock.pauses(1), 3u);
  EXPECT_EQ(clock.pauses(0), 1u);
  EXPECT_EQ(clock.pauses(10), 0u);
}

TEST(VirtualClock, CallbacksRunInTimeOrderInsideThePauseThatReachesThem) {
  host::VirtualClock clock(kStart);
  std::vector<std::pair<int, uint64_t>> ran;  // which callback, and the clock it read
  auto record = [&](int id) { return [&, id] { ran.emplace_back(id, clock.nowMilliseconds()); }; };
  clock.at(kStartMs + 2500, record(3));
  clock.at(kStartMs + 500, record(1));
  clock.at(kStartMs + 500, record(2));  // a tie keeps the order given
  clock.at(kStartMs + 9000, record(4));

  clock.pauseFor(400, nullptr);
  EXPECT_TRUE(ran.empty());
  clock.pauseFor(2100, nullptr);  // reaches 2500 exactly
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], std::make_pair(1, kStartMs + 500));
  EXPECT_EQ(ran[1], std::make_pair(2, kStartMs + 500));
  EXPECT_EQ(ran[2], std::make_pair(3, kStartMs + 2500));
  EXPECT_EQ(clock.nowMilliseconds(), kStartMs + 2500);

  // Moving the clock is no pause: the callback it passes runs in the next pause, however short.
  clock.advance(10000);
  EXPECT_EQ(ran.size(), 3u);
  clock.pauseFor(0, nullptr);
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_EQ(ran[3], std::make_pair(4, kStartMs + 12500));
}

TEST(VirtualClock, CallbackAddedByACallbackRunsInTheSamePauseWhenItFallsInside) {
  host::VirtualClock clock(kStart);
  std::vector<int> ran;
  clock.at(kStartMs + 100, [&] {
    ran.push_back(1);
    clock.at(kStartMs + 200, [&] { ran.push_back(2); });
    clock.at(kStartMs + 5000, [&] { ran.push_back(3); });
  });
  clock.pauseFor(1000, nullptr);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A callback posts a message; the same hostPause delivers it, and the handler sees the
// callback's time.
uint32_t stopSeenAt = 0;
int32_t stopValueSeen = -1;
void recordStop(const void* argument) {
  stopValueSeen = *static_cast<const int32_t*>(argument);
  stopSeenAt = hostNow();
}
const HandlerEntry stopTable[] = {{MESSAGE_STOP, recordStop}, {0, nullptr}};

TEST(VirtualClock, MessagePostedByACallbackIsDeliveredInTheSamePause) {
  hosttest::TempDir dir;
  host::VirtualClock clock(kStart);
  host::TaskHarness harness(dir.path(), &clock);
  ASSERT_EQ(hostRegisterHandlers(stopTable), 0);
  clock.at(kStartMs + 10000, [&] { harness.deliverStop(0); });
  stopValueSeen = -1;

  for (int i = 0; i < 9; ++i) hostPause(1000);
  EXPECT_EQ(stopValueSeen, -1);
  hostPause(1000);
  EXPECT_EQ(stopValueSeen, 0);
  EXPECT_EQ(stopSeenAt, kStart + 10);
  EXPECT_EQ(hostNow(), kStart + 10);
  EXPECT_EQ(clock.pauses(1000), 10u);
  hostUnregisterHandlers(stopTable);
}

}  // namespace
