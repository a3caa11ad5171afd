// queuectl patient add NUMBER ID LAST FIRST: a patient in PATIENT.DBF, so that items naming them
// are described.
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "Queue/store/reference_records.h"
#include "arguments.h"
#include "command.h"
#include "data_dir.h"
#include "names.h"
#include "table.h"

namespace queuectl {
namespace {

// Counted in bytes from the start of PatientRecord; the 32-bit number fills bytes 102 to 105.
constexpr size_t kNumberAt = 102;  // key 4 of PATIENT.DBF, the number items carry

// The values as typed; the number stays text until runPatientAdd parses it.
struct PatientArguments {
  std::string number, id, lastName, firstName, middle;
  bool hidden = false;
};

// Gives, for example, "ID is 23 characters; at most 20 fit". The size is counted in bytes, so an
// accented letter in UTF-8 counts as two.
std::string tooLong(const char* what, const std::string& text, size_t width) {
  return std::string(what) + " is " + std::to_string(text.size()) + " characters; at most " +
         std::to_string(width) + " fit";
}

// Checks the arguments before opening the table, so a bad one leaves PATIENT.DBF untouched.
// Success is printed only after the commit.
int runPatientAdd(const PatientArguments& arguments) {
  const char* command = "patient add";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  std::string error;
  int32_t number;
  if (!parseInt32(arguments.number, "NUMBER", &number, &error)) return fail(command, error);
  // Zeroed first, so the bytes that no line below sets don't carry stray memory into the table.
  PatientRecord record = {};
  if (arguments.id.size() > sizeof record.patientId) return fail(command, tooLong("ID", arguments.id, 20));
  if (arguments.lastName.size() > sizeof record.lastName) {
    return fail(command, tooLong("LAST", arguments.lastName, 30));
  }
  if (arguments.firstName.size() > sizeof record.firstName) {
    return fail(command, tooLong("FIRST", arguments.firstName, 30));
  }
  if (arguments.middle.size() > 1) return fail(command, tooLong("--middle", arguments.middle, 1));
  // putField leaves the length check to its caller; the tests above are what keep these three
  // writes inside their fields.
  putField(record.patientId, sizeof record.patientId, arguments.id);
  putField(record.lastName, sizeof record.lastName, arguments.lastName);
  putField(record.firstName, sizeof record.firstName, arguments.firstName);
  // An absent initial is stored as a space, the filler of the other text fields, not as a NUL.
  record.middleInitial = arguments.middle.empty() ? ' ' : arguments.middle[0];
  record.patientFlags = arguments.hidden ? kPatientHiddenFlag : 0;
  // Copied bytewise because offset 102 is not a multiple of 4, where a direct int32_t store could
  // be misaligned.
  std::memcpy(reinterpret_cast<uint8_t*>(&record) + kNumberAt, &number, sizeof number);

  Table patients(directory, "PATIENT.DBF");
  if (patients.openStatus() != STATUS_SUCCESS) {
    return fail(command, patients.describe(patients.openStatus()));
  }
  int32_t status = patients.op(OP_INSERT, &record, sizeof record, &number, 4);
  // Told apart from other failures so that adding a number a second time names the patient instead
  // of a bare table status.
  if (status == STATUS_DUPLICATE_KEY) return fail(command, "patient " + arguments.number + " already exists");
  if (status != STATUS_SUCCESS) return fail(command, patients.describe(status));
  // An empty string means the commit went through; any text is the reason it did not, and the
  // command then fails although the insert itself succeeded.
  const std::string uncommitted = commitWrites(directory);
  if (!uncommitted.empty()) return fail(command, uncommitted + "; the patient was not added");
  std::cout << "added patient " << number << " (" << arguments.id << ", " << arguments.lastName
            << ", " << arguments.firstName << (arguments.hidden ? "; left out of descriptions" : "")
            << ") to PATIENT.DBF\n";
  return 0;
}

std::function<int()> configurePatientAdd(CommandLine& line) {
  // Shared, because the options write into these fields after this function has returned; the
  // lambda's copy of the pointer keeps them alive until the command runs.
  auto arguments = std::make_shared<PatientArguments>();
  line.option("NUMBER", arguments->number, "the patient number items carry as their key")
      .required();
  line.option("ID", arguments->id, "the patient's identifier (at most 20 characters)").required();
  line.option("LAST", arguments->lastName, "last name (at most 30 characters)").required();
  line.option("FIRST", arguments->firstName, "first name (at most 30 characters)").required();
  line.option("--middle", arguments->middle, "middle initial");
  line.flag("--hidden", arguments->hidden,
            "leave the patient's identity and name out of item descriptions");
  return [arguments] { return runPatientAdd(*arguments); };
}

// Constructed at program start, being at namespace scope; "patient" is the group that "add" is
// listed under.
const CommandRegistration registration{
    {"add", "add a patient to PATIENT.DBF", configurePatientAdd, "patient"}};

}  // namespace
}  // namespace queuectl
