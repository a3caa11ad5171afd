// SAMPLES.DBF, PATIENT.DBF and DEFAULTS.DBF through the task's handles: each lookup reaches the
// record manager with the table's own key handle, buffer and record length.
#include "store/reference_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "queue_fixture.h"
#include "task/task_state.h"

namespace {

// Sits in front of the record manager and notes what each record operation was given.
class RecordingManager : public recman::RecordManager {
 public:
  // The pointers are kept for comparison with the task's own buffers; what they point to is not
  // copied, while the length is stored by value.
  struct Call {
    int32_t op;
    const void *positionBlock;
    const void *data;
    uint16_t dataLength;
    int32_t keyNumber;
    KeyHandle keyHandle;
  };

  explicit RecordingManager(recman::RecordManager &inner) : inner_(inner) {}
  int32_t openTable(KeyHandle *keyHandles, const char *path, int32_t mode,
                    void *positionBlock) override {
    return inner_.openTable(keyHandles, path, mode, positionBlock);
  }
  int32_t recordOp(int32_t op, void *positionBlock, void *data, uint16_t *dataLength, void *key,
                   int32_t keyNumber, KeyHandle keyHandle) override {
    // Noted before forwarding: the length travels by pointer, so the inner manager could write to
    // it, and the test wants the value the lookup passed in.
    calls.push_back({op, positionBlock, data, *dataLength, keyNumber, keyHandle});
    return inner_.recordOp(op, positionBlock, data, dataLength, key, keyNumber, keyHandle);
  }

  std::vector<Call> calls;

 private:
  recman::RecordManager &inner_;
};

class ReferenceTables : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    insertSample(77, "S-0077");
    insertPatient(301, "P-301", "Doe", "Jane", 'Q');
    insertSetting("queue:parms1", "7");
  }
};

struct RouteCase {
  const char *name;
  int32_t (*op)(int32_t, void *, int32_t);
  // A pointer to member, resolved against taskState when the test runs, so a case can name a table
  // without holding its address.
  TableHandle TaskState::*table;
  uint16_t recordLength;
  int32_t keyNumber;
};
void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }

class ReferenceRoute : public ReferenceTables, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(ReferenceRoute, UsesTheTablesKeyHandleBufferAndLength) {
  const RouteCase &c = GetParam();
  TableHandle &table = taskState.*c.table;
  // Stacked on the injector, so operations still run through to the tables behind it. It lives on
  // this function's stack and must not stay installed after the function returns.
  RecordingManager recording(*injector);
  recman::installRecordManager(&recording);
  uint8_t key[40] = {};

  // The status is ignored, since the test checks what was passed down and not whether a record is
  // found.
  c.op(OP_GET_EQUAL, key, c.keyNumber);
  // Put back ahead of the ASSERT below, which returns at once on failure and would otherwise leave
  // a destroyed manager installed.
  recman::installRecordManager(injector.get());

  ASSERT_EQ(recording.calls.size(), 1u);
  const auto &call = recording.calls[0];
  EXPECT_EQ(call.op, OP_GET_EQUAL);
  EXPECT_EQ(call.positionBlock, table.positionBlock);
  EXPECT_EQ(call.data, table.record);
  EXPECT_EQ(call.dataLength, c.recordLength);
  EXPECT_EQ(call.keyNumber, c.keyNumber);
  // The key number selects the handle: key 4 of the samples table must arrive with keys[4], not
  // with the table's first handle.
  EXPECT_EQ(call.keyHandle, table.keys[c.keyNumber]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReferenceRoute,
    ::testing::Values(RouteCase{"SamplesKey4", samplesOp, &TaskState::samples, 48, 4},
                      RouteCase{"PatientKey4", patientOp, &TaskState::patients, 130, 4},
                      RouteCase{"DefaultsKey0", defaultsOp, &TaskState::defaults, 120, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReferenceTables, SampleAndPatientAreFoundByKeyFour) {
  int32_t sampleKey = 77;
  ASSERT_EQ(samplesOp(OP_GET_EQUAL, &sampleKey, 4), 0);
  EXPECT_EQ(std::string(taskState.sample.sampleId, 6), "S-0077");

  int32_t patientKey = 301;
  ASSERT_EQ(patientOp(OP_GET_EQUAL, &patientKey, 4), 0);
  EXPECT_EQ(std::string(taskState.patient.patientId, 5), "P-301");
  EXPECT_EQ(std::string(taskState.patient.lastName, 3), "Doe");

  int32_t missing = 78;
  EXPECT_EQ(samplesOp(OP_GET_EQUAL, &missing, 4), STATUS_KEY_NOT_FOUND);
}

// DEFAULTS.DBF stores its names filled with spaces to 40 characters, and the key is the whole 40.
TEST_F(ReferenceTables, SettingIsFoundOnlyUnderItsSpaceFilledName) {
  struct {
    // Twelve characters plus 28 fill bytes make 40. The second case fills with null bytes instead
    // of spaces and must miss, although the visible name is the same.
    std::string key;  // the 40 key bytes
    int32_t status;
  } cases[] = {
      {settingKey("queue:parms1"), 0},
      {std::string("queue:parms1") + std::string(28, '\0'), STATUS_KEY_NOT_FOUND},
      {settingKey("queue:parms2"), STATUS_KEY_NOT_FOUND},
  };
  for (const auto &c : cases) {
    // The setting record serves as both key and result. Clearing it first keeps a value from an
    // earlier case from passing as this one's.
    std::memset(&taskState.setting, 0, sizeof taskState.setting);
    std::memcpy(taskState.setting.settingName, c.key.data(), 40);
    EXPECT_EQ(defaultsOp(OP_GET_EQUAL, &taskState.setting, 0), c.status) << "[" << c.key << "]";
    if (c.status == 0) {
      EXPECT_EQ(std::string(taskState.setting.settingName, 40), c.key);
      EXPECT_EQ(taskState.setting.settingValue[0], '7');
    }
  }
}

// An open that failed leaves the handle as start-up found it: every lookup fails.
TEST_F(ReferenceTables, LookupsInATableThatDidNotOpenFail) {
  uint16_t length = 0;
  // The close is given the position block, so it has to come before the block is zeroed.
  hostRecordOp(OP_CLOSE, taskState.patients.positionBlock, nullptr, &length, nullptr, 0, 0);
  std::memset(taskState.patients.keys, 0, sizeof taskState.patients.keys);
  std::memset(taskState.patients.positionBlock, 0, sizeof taskState.patients.positionBlock);

  int32_t patientKey = 301;
  // Patient 301 was inserted by SetUp, so a failure here comes from the cleared handle and not
  // from a missing row. The exact status is left open.
  EXPECT_NE(patientOp(OP_GET_EQUAL, &patientKey, 4), 0);
}

}  // namespace
