// hostPause waits only when the task has something to wait for: its last record operation since
// the previous pause was refused (84, 85), or it made none. After work that progressed it only
// dispatches. The environment below tells which of the two each pause asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/environment.h"
#include "host/task_harness.h"
#include "recman/fault_injector.h"
#include "recman/record_manager.h"
#include "recman/standard_tables.h"
#include "tests/support/temp_dir.h"
#include "vantor.h"

namespace {

class CountingEnvironment : public host::Environment {
 public:
  uint32_t nowSeconds() override { return 1800000000u; }
  void pauseFor(uint32_t, const std::function<bool()>&) override { ++waits; }
  void pauseAfterProgress(uint32_t, const std::function<bool()>&) override { ++progressed; }
  int waits = 0;
  int progressed = 0;
};

// A record operation of the sequence: a get first on the empty QREP.DBF (end of file, 9), or
// the same answered with the given status by the fault injector.
struct Step {
  int32_t injected;  // 0: the real answer
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool waits;
};

class PauseRule : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(recman::createStandardTables(dir_.path() + "/", &error), 0) << error;
    recman::installRecordManager(&injector_);
  }
  void TearDown() override { recman::installRecordManager(nullptr); }

  test_support::TempDir dir_{"qpause"};
  recman::FaultInjector injector_{recman::sqliteRecordManager()};
};

TEST_P(PauseRule, WaitsOnlyWhenTheLastRecordOperationWasRefusedOrThereWasNone) {
  const Case& c = GetParam();
  CountingEnvironment environment;
  host::TaskHarness harness(dir_.path(), &environment);
  KeyHandle keys[8] = {};
  uint8_t block[POSITION_BLOCK_SIZE] = {};
  ASSERT_EQ(hostOpenTable(keys, (dir_.path() + "/QREP.DBF").c_str(), 0, block), 0);
  hostPause(1);  // the open is work that progressed: the pause that follows it only dispatches
  ASSERT_EQ(environment.progressed, 1);
  environment.progressed = 0;

  for (const Step& step : c.steps) {
    if (step.injected != 0) injector_.failOperation("QREP.DBF", OP_GET_FIRST, step.injected);
    uint8_t record[498] = {};
    uint16_t length = sizeof record;
    int32_t key = 0;
    const int32_t status = hostRecordOp(OP_GET_FIRST, block, record, &length, &key, 0, keys[0]);
    ASSERT_EQ(status, step.injected != 0 ? step.injected : STATUS_END_OF_FILE);
  }
  hostPause(1);
  EXPECT_EQ(environment.waits, c.waits ? 1 : 0);
  EXPECT_EQ(environment.progressed, c.waits ? 0 : 1);

  // The count starts again at every pause: a second pause with no operation between waits.
  hostPause(1);
  EXPECT_EQ(environment.waits, c.waits ? 2 : 1);

  uint16_t length = 0;
  hostRecordOp(OP_CLOSE, block, nullptr, &length, nullptr, 0, keys[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, PauseRule,
    ::testing::Values(Case{"NoOperation", {}, true},
                      Case{"EndOfFile", {{0}}, false},
                      Case{"RecordLocked", {{STATUS_RECORD_IN_USE}}, true},
                      Case{"FileInUse", {{STATUS_FILE_IN_USE}}, true},
                      Case{"IoErrorIsNoReasonToWait", {{STATUS_IO_ERROR}}, false},
                      Case{"RefusedThenAnswered", {{STATUS_RECORD_IN_USE}, {0}}, false},
                      Case{"AnsweredThenRefused", {{0}, {STATUS_FILE_IN_USE}}, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The rule is the real environment's: a virtual clock advances as for any pause, so tests on it
// see the time they always saw.
TEST(PauseRuleOnAVirtualClock, EveryPauseAdvancesTheClock) {
  test_support::TempDir dir{"qpause"};
  std::string error;
  ASSERT_EQ(recman::createStandardTables(dir.path() + "/", &error), 0) << error;
  host::VirtualClock clock(1800000000u);
  host::TaskHarness harness(dir.path(), &clock);
  KeyHandle keys[8] = {};
  uint8_t block[POSITION_BLOCK_SIZE] = {};
  ASSERT_EQ(hostOpenTable(keys, (dir.path() + "/QREP.DBF").c_str(), 0, block), 0);
  const uint64_t before = clock.nowMilliseconds();
  hostPause(7);
  EXPECT_EQ(clock.nowMilliseconds(), before + 7);
  uint16_t length = 0;
  hostRecordOp(OP_CLOSE, block, nullptr, &length, nullptr, 0, keys[0]);
}

}  // namespace
