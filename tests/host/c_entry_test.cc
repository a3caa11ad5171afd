// No exception leaves the host's C entry points: an allocation that fails inside one, or a throw
// from inside it, gives the entry point's error result.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "allocation_failure.h"
#include "host/environment.h"
#include "host/task_harness.h"
#include "host_test_support.h"
#include "modules.h"
#include "vantor.h"

namespace {

using allocationfailure::failEachAllocation;

// Starves hostLoadModule, GetModuleFileNameA, hostSend and hostPause of memory through
// failEachAllocation: its first callable makes the call, its second checks what a failed run left.
// The count it returns must be above zero, or no failure was tested at all. The last run gets all
// its memory, so the assertions after it see the ordinary result. hostSend and hostPause act for
// the calling thread's task, which the harness in CEntryTask supplies.
constexpr uint32_t kStart = 1800000000u;
constexpr int32_t kNotEnoughMemory = 8;

TEST(CEntry, LoadModuleOutOfMemoryIsAnErrorWithAShortReason) {
  hosttest::TempDir dir;
  // The path names no file, so even the run with enough memory ends in an error and leaves no
  // module to unload.
  const std::string path = dir.path() + "absent/libnothing.so";
  char text[64];
  ModuleHandle module = nullptr;
  int32_t result = 0;
  long failures = failEachAllocation(
      [&] {
        // Values from the run before must not pass for new ones: the fill leaves no terminator in
        // text, and the handle 0x1 becomes null only if the call writes it.
        std::memset(text, 0x5A, sizeof text);
        module = reinterpret_cast<ModuleHandle>(0x1);
        SetLastError(0);
        result = hostLoadModule(text, sizeof text, path.c_str(), &module);
      },
      [&] {
        EXPECT_EQ(result, kNotEnoughMemory);
        EXPECT_STREQ(text, "out of memory");
        EXPECT_EQ(module, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<uint32_t>(kNotEnoughMemory));
      });
  EXPECT_GT(failures, 0);
  // The run that had all it asked for.
  EXPECT_EQ(result, ERROR_MODULE_NOT_FOUND);
  EXPECT_STREQ(text, "No such file or directory");
}

TEST(CEntry, ModuleFileNameOutOfMemoryIsZeroWithALastError) {
  ModuleHandle module = nullptr;
  char text[64];
  // Loaded before the failures begin, so only the name lookup runs short of memory.
  ASSERT_EQ(hostLoadModule(text, sizeof text, TEST_TASK_MODULE, &module), 0) << text;
  char name[512];
  uint32_t length = 99;
  long failures = failEachAllocation(
      [&] {
        std::memset(name, 0x5A, sizeof name);
        SetLastError(0);
        length = GetModuleFileNameA(module, name, sizeof name);
      },
      [&] {
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(GetLastError(), static_cast<uint32_t>(kNotEnoughMemory));
        EXPECT_EQ(name[0], '\0');
      });
  EXPECT_GT(failures, 0);
  EXPECT_EQ(std::string(name), TEST_TASK_MODULE);
  EXPECT_EQ(length, std::strlen(TEST_TASK_MODULE));
  hostUnloadModule(module);
}

class CEntryTask : public ::testing::Test {
 protected:
  hosttest::TempDir dir;
  host::VirtualClock clock{kStart};
  // Declared last, so it is destroyed before the clock it points to.
  host::TaskHarness harness{dir.path(), &clock};
};

TEST_F(CEntryTask, SendOutOfMemoryDropsTheMessage) {
  uint8_t record[148];
  std::memset(record, ' ', sizeof record);
  std::memcpy(record + 2, "QUEUE_S ", 8);
  int32_t code = 4000;
  std::memcpy(record + 12, &code, 4);
  MessageEnvelope envelope{};
  envelope.payload = record;
  envelope.payloadLength = sizeof record;
  long failures = failEachAllocation([&] { hostSend(&envelope); },
                                     [&] { EXPECT_TRUE(harness.sent().empty()); });
  EXPECT_GT(failures, 0);
  // A failed run that still recorded its message would make this more than one.
  ASSERT_EQ(harness.sent().size(), 1u) << "the run that had all it asked for";
  EXPECT_EQ(harness.sent()[0].code(), 4000);
}

int32_t stops = 0;
void onStop(const void*) { ++stops; }
const HandlerEntry stopOnly[] = {{MESSAGE_STOP, onStop}, {0, nullptr}};

TEST_F(CEntryTask, PauseOutOfMemoryReturns) {
  long failures = failEachAllocation([] { hostPause(1234); }, [] {});
  EXPECT_GT(failures, 0);
}

TEST_F(CEntryTask, PauseReturnsWhenSomethingInsideThrowsAndTheTaskGoesOn) {
  stops = 0;
  ASSERT_EQ(hostRegisterHandlers(stopOnly), 0);
  // Due 10 ms into a 50 ms pause, so the exception starts inside hostPause. The second pause must
  // still deliver the stop.
  clock.at(clock.nowMilliseconds() + 10, [] { throw std::runtime_error("a throwing callback"); });
  EXPECT_NO_THROW(hostPause(50));
  harness.deliverStop(0);
  EXPECT_NO_THROW(hostPause(50));
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(hostUnregisterHandlers(stopOnly), 0);
}

}  // namespace
