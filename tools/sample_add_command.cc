// queuectl sample add NUMBER ID: a sample in SAMPLES.DBF, so that items naming it are described.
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

// Fields of the shared SampleRecord besides sampleId, by offset (see recman/standard_tables.cc).
constexpr size_t kNumberAt = 0, kPatientAt = 28, kCollectedAt = 32, kLocationAt = 36;
// The field spans bytes 36 to 47 of the record. A longer location is refused by runSampleAdd, not
// cut to fit.
constexpr size_t kLocationWidth = 12;

// The texts as typed. The two numbers stay strings here so that parseInt32 can report a bad one
// under its argument's name.
struct SampleArguments {
  std::string number, id, patient, location;
};

int runSampleAdd(const SampleArguments& arguments) {
  const char* command = "sample add";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  std::string error;
  int32_t number, patient = 0;
  if (!parseInt32(arguments.number, "NUMBER", &number, &error)) return fail(command, error);
  if (!arguments.patient.empty() && !parseInt32(arguments.patient, "--patient", &patient, &error)) {
    return fail(command, error);
  }
  SampleRecord record = {};
  if (arguments.id.size() > sizeof record.sampleId) {
    return fail(command, "ID is " + std::to_string(arguments.id.size()) + " characters; at most " +
                             std::to_string(sizeof record.sampleId) + " fit");
  }
  if (arguments.location.size() > kLocationWidth) {
    return fail(command, "--location is " + std::to_string(arguments.location.size()) +
                             " characters; at most " + std::to_string(kLocationWidth) + " fit");
  }
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&record);
  std::memcpy(bytes + kNumberAt, &number, sizeof number);
  putField(record.sampleId, sizeof record.sampleId, arguments.id);
  std::memcpy(bytes + kPatientAt, &patient, sizeof patient);
  uint32_t collected = nowSeconds();
  std::memcpy(bytes + kCollectedAt, &collected, sizeof collected);
  putField(reinterpret_cast<char*>(bytes + kLocationAt), kLocationWidth, arguments.location);

  Table samples(directory, "SAMPLES.DBF");
  if (samples.openStatus() != STATUS_SUCCESS) return fail(command, samples.describe(samples.openStatus()));
  int32_t status = samples.op(OP_INSERT, &record, sizeof record, &number, 4);
  if (status == STATUS_DUPLICATE_KEY) return fail(command, "sample " + arguments.number + " already exists");
  if (status != STATUS_SUCCESS) return fail(command, samples.describe(status));
  const std::string uncommitted = commitWrites(directory);
  if (!uncommitted.empty()) return fail(command, uncommitted + "; the sample was not added");
  std::cout << "added sample " << number << " (" << arguments.id << ") to SAMPLES.DBF\n";
  return 0;
}

// The returned lambda shares ownership of the arguments, so the strings bound to the options
// outlive this call.
std::function<int()> configureSampleAdd(CommandLine& line) {
  auto arguments = std::make_shared<SampleArguments>();
  line.option("NUMBER", arguments->number, "the sample number items carry as their key").required();
  line.option("ID", arguments->id, "the sample's identifier (at most 20 characters)").required();
  line.option("--patient", arguments->patient, "the patient number of the sample");
  line.option("--location", arguments->location, "where it was taken (at most 12 characters)");
  return [arguments] { return runSampleAdd(*arguments); };
}

const CommandRegistration registration{
    {"add", "add a sample to SAMPLES.DBF", configureSampleAdd, "sample"}};

}  // namespace
}  // namespace queuectl
