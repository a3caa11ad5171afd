// The SiteLine and the item text built from arbitrary records: any head, any item type and
// payload, any sample and patient record (found or not), into buffers of any capacity the
// builder takes. The text must end inside the buffer, and nothing may be written behind it.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "describe/description_builder.h"
#include "recman/record_manager.h"
#include "sites.h"
#include "task/task_state.h"

namespace {

// Serves the reference tables' lookups with the records of the current input.
class FuzzedReferences : public recman::RecordManager {
 public:
  bool sampleFound = false, patientFound = false;
  SampleRecord sample{};
  PatientRecord patient{};

  int32_t openTable(KeyHandle *, const char *, int32_t, void *) override { return STATUS_SUCCESS; }
  int32_t recordOp(int32_t op, void *positionBlock, void *data, uint16_t *dataLength, void *,
                   int32_t, KeyHandle) override {
    if (op != OP_GET_EQUAL) return STATUS_INVALID_OPERATION;
    const bool samples = positionBlock == taskState.samples.positionBlock;
    const bool patients = positionBlock == taskState.patients.positionBlock;
    if (!samples && !patients) std::abort();  // the builder reads no other table
    const void *record = samples ? static_cast<const void *>(&sample) : &patient;
    const size_t size = samples ? sizeof sample : sizeof patient;
    if (!(samples ? sampleFound : patientFound)) return STATUS_KEY_NOT_FOUND;
    if (*dataLength < size) return STATUS_BUFFER_TOO_SHORT;
    std::memcpy(data, record, size);
    *dataLength = static_cast<uint16_t>(size);
    return STATUS_SUCCESS;
  }
};

FuzzedReferences references;

// Sites whose names are as long as a name can be, longer, blank, padded and empty.
const char kSites[] = R"([[site]]
reference = 1
name = "Central Lab"
first_module = "none.so"
[[site]]
reference = 2
name = "  North  "
first_module = "none.so"
[[site]]
reference = 3
name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"
first_module = "none.so"
[[site]]
reference = 4
name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghij"
first_module = "none.so"
[[site]]
reference = 5
name = ""
first_module = "none.so"
[[site]]
reference = 6
name = "                                        "
first_module = "none.so"
[[site]]
reference = 7
name = "Zürich Universitätsspital Labor"
first_module = "none.so"
)";

SiteContext openSites() {
  char folder[] = "/tmp/qfuzzXXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  const std::string path = std::string(folder) + "/SITES.toml";
  FILE *file = std::fopen(path.c_str(), "w");
  if (file == nullptr) std::abort();
  std::fputs(kSites, file);
  std::fclose(file);
  setenv("QUEUE_SITES", path.c_str(), 1);
  SiteContext context = nullptr;
  if (sitesInit(&context) != 0) std::abort();
  return context;
}

// Fills `size` bytes at `to` from the input, zeros where it runs out.
void consumeInto(FuzzedDataProvider &in, void *to, size_t size) {
  std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(size);
  std::memset(to, 0, size);
  if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
}

// A buffer of exactly `capacity` bytes on the heap, so that a write past it is caught.
void checkTerminated(const char *out, int32_t capacity) {
  if (std::memchr(out, '\0', static_cast<size_t>(capacity)) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  recman::installRecordManager(&references);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static SiteContext sites = openSites();
  FuzzedDataProvider in(data, size);
  resetTaskState();
  taskState.siteContext = sites;

  QueueHeadRecord head{};
  consumeInto(in, &head, sizeof head);
  QueueItemRecord item{};
  item.type = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 16) : in.ConsumeIntegral<uint16_t>();
  consumeInto(in, item.payload, sizeof item.payload);
  references.sampleFound = in.ConsumeBool();
  references.patientFound = in.ConsumeBool();
  consumeInto(in, &references.sample, sizeof references.sample);
  consumeInto(in, &references.patient, sizeof references.patient);
  const int32_t reference = in.ConsumeIntegralInRange<int32_t>(0, 8);
  const int32_t siteCapacity = in.ConsumeIntegralInRange<int32_t>(6, 300);
  const int32_t itemCapacity = in.ConsumeIntegralInRange<int32_t>(2, 300);

  sitesSelect(sites, reference);  // 0 and 8 are unknown: the name is then empty
  std::vector<char> siteLine(static_cast<size_t>(siteCapacity));
  char *out = taskState.describer.describeSite(head, sites, siteLine.data(), siteCapacity);
  if (out != siteLine.data()) std::abort();
  checkTerminated(out, siteCapacity);

  std::vector<char> itemLine(static_cast<size_t>(itemCapacity));
  out = taskState.describer.describeItem(item, taskState.patient, taskState.sample,
                                         itemLine.data(), itemCapacity);
  if (out != itemLine.data()) std::abort();
  checkTerminated(out, itemCapacity);
  if (out[0] == '\0') std::abort();  // " " when there is nothing to say
  return 0;
}
