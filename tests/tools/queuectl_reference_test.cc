// `queuectl sample add`, `patient add`, `setting set` and `setting get`: the reference records as
// the queue task reads them.
#include <cstring>
#include <nlohmann/json.hpp>

#include "Queue/store/reference_records.h"
#include "queuectl_run.h"
#include "vantor.h"

namespace queuectl_test {
namespace {

// Adds samples, patients and settings with the commands, then reads the stored records straight
// from the tables, so a mistake that the tool made alike in writing and reading would still show.
// The read helper opens and closes the table around each lookup, and the tests compare fields and
// raw offsets with the expected bytes. Text fields are space-filled and have no terminator, so
// they are compared at full width. Each test ends with refusals for duplicates, missing names or
// values one character too long.
class QueuectlReference : public QueuectlTest {
 protected:
  // The record stored under `key` on key `keyNumber`, as the task reads it.
  template <typename Record>
  bool read(const char* table, void* key, int32_t keyNumber, Record* record) {
    // One handle is picked from this array by keyNumber, which must therefore be 0 to 7.
    KeyHandle keys[8] = {};
    uint8_t block[POSITION_BLOCK_SIZE] = {};
    if (hostOpenTable(keys, data_.file(table).c_str(), 0, block) != STATUS_SUCCESS) return false;
    // Passed by address as the size of the caller's buffer, so Record must be the struct that
    // belongs to the table.
    uint16_t length = sizeof *record;
    // The result is kept in a variable because the table must still be closed, whether or not the
    // record was found.
    int32_t status = hostRecordOp(OP_GET_EQUAL, block, record, &length, key, keyNumber, keys[keyNumber]);
    length = 0;
    hostRecordOp(OP_CLOSE, block, nullptr, &length, nullptr, 0, 0);
    return status == STATUS_SUCCESS;
  }
  // Copies the bytes out because an offset need not be a multiple of 4: the patient number is at
  // 102, where a direct int32_t read could be misaligned.
  static int32_t int32At(const void* record, size_t offset) {
    int32_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
  }
};

TEST_F(QueuectlReference, SampleAddStoresTheRecordUnderItsNumber) {
  Outcome run = q({"sample", "add", "1001", "S-1001", "--patient", "7", "--location", "WARD-3"});
  ASSERT_EQ(run.status, 0) << run;
  SampleRecord sample = {};
  int32_t key = 1001;
  ASSERT_TRUE(read("SAMPLES.DBF", &key, 4, &sample));
  // The length is given because the field has no terminator: 6 characters and 14 spaces make 20.
  EXPECT_EQ(std::string(sample.sampleId, 20), "S-1001              ");
  // The sample number is at offset 0, the patient number at 28 and the 12-character location at
  // 36.
  EXPECT_EQ(int32At(&sample, 0), 1001);
  EXPECT_EQ(int32At(&sample, 28), 7);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sample) + 36, 12), "WARD-3      ");
  // The number alone makes it a duplicate; the ID given here is a different one.
  expectRefused(q({"sample", "add", "1001", "S-other"}), "sample 1001 already exists");
  expectRefused(q({"sample", "add", "1002", std::string(21, 's')}), "ID is 21 characters; at most 20 fit");
}

TEST_F(QueuectlReference, PatientAddStoresTheRecordUnderItsNumber) {
  ASSERT_EQ(q({"patient", "add", "7", "P-0007", "Smith", "Anna", "--middle", "B"}).status, 0);
  ASSERT_EQ(q({"patient", "add", "8", "P-0008", "Jones", "Carl", "--hidden"}).status, 0);
  PatientRecord patient = {};
  int32_t key = 7;
  ASSERT_TRUE(read("PATIENT.DBF", &key, 4, &patient));
  EXPECT_EQ(std::string(patient.patientId, 20), "P-0007              ");
  EXPECT_EQ(std::string(patient.lastName, 30), "Smith" + std::string(25, ' '));
  EXPECT_EQ(std::string(patient.firstName, 30), "Anna" + std::string(26, ' '));
  EXPECT_EQ(patient.middleInitial, 'B');
  EXPECT_EQ(patient.patientFlags, 0);
  EXPECT_EQ(int32At(&patient, 102), 7);
  // The same struct is read into again, so the checks that follow see patient 8, who was added
  // without --middle and with --hidden.
  key = 8;
  ASSERT_TRUE(read("PATIENT.DBF", &key, 4, &patient));
  EXPECT_EQ(patient.middleInitial, ' ');
  EXPECT_EQ(patient.patientFlags, kPatientHiddenFlag);

  expectRefused(q({"patient", "add", "7", "P-x", "A", "B"}), "patient 7 already exists");
  // Number 9 is free, so the length is the one reason for this refusal and the next.
  expectRefused(q({"patient", "add", "9", "P-9", std::string(31, 'l'), "B"}),
                "LAST is 31 characters; at most 30 fit");
  expectRefused(q({"patient", "add", "9", "P-9", "A", "B", "--middle", "XY"}),
                "--middle is 2 characters; at most 1 fit");
}

// The first set adds the record and the second changes it, and the output tells the two apart by
// "(new)" and "(was 7)".
TEST_F(QueuectlReference, SettingSetAddsThenChangesAndGetShowsIt) {
  Outcome added = q({"setting", "set", "queue:parms1", "7"});
  ASSERT_EQ(added.status, 0) << added;
  EXPECT_EQ(added.out, "queue:parms1 = 7 (new)\n");
  Outcome changed = q({"setting", "set", "queue:parms1", "10"});
  ASSERT_EQ(changed.status, 0) << changed;
  EXPECT_EQ(changed.out, "queue:parms1 = 10 (was 7)\n");

  // The record the purge pass looks up: the name space-filled to 40, the value to 80.
  DefaultsRecord record = {};
  // Exactly 40 bytes without a terminator, since the lookup needs the whole space-filled name to
  // match.
  char key[40];
  std::memset(key, ' ', sizeof key);
  std::memcpy(key, "queue:parms1", 12);
  ASSERT_TRUE(read("DEFAULTS.DBF", key, 0, &record));
  EXPECT_EQ(std::string(record.settingValue, 80), "10" + std::string(78, ' '));

  EXPECT_EQ(q({"setting", "get", "queue:parms1"}).out, "10\n");
  // The value stays a string in JSON, even when it looks like a number.
  EXPECT_EQ(nlohmann::json::parse(q({"setting", "get", "queue:parms1", "--json"}).out),
            nlohmann::json({{"name", "queue:parms1"}, {"value", "10"}}));
  expectRefused(q({"setting", "get", "queue:parms2"}), "no setting queue:parms2 in DEFAULTS.DBF");
  // Both lengths are one above the limit: 41 for a name of at most 40, 81 for a value of at most
  // 80.
  expectRefused(q({"setting", "set", std::string(41, 'n'), "1"}), "NAME must be 1 to 40 characters");
  expectRefused(q({"setting", "set", "x", std::string(81, 'v')}), "VALUE is 81 characters; at most 80 fit");
}

}  // namespace
}  // namespace queuectl_test
