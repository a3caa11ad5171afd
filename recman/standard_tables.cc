// The five tables shared by the tasks of the laboratory system. Record lengths and every offset
// below are a frozen file format: DO NOT CHANGE them, other tasks read the same files.
//
// TABLE         LENGTH KEY SEGMENTS (offset, length, type)                      DUPLICATES
// QHEAD.DBF       112   0  siteNumber     @0   4 Signed                         no
//                       1  state          @4   2 Signed                         yes
//                       2  siteReference  @6   4 Signed                         yes
// QREP.DBF        498   0  siteNumber     @0   4 Signed                         yes
//                       1  siteNumber     @0   4 Signed + state @6 2 Signed     yes
//                       2  type           @4   2 Unsigned                       yes
// SAMPLES.DBF      48   0  sampleId       @8  20 String                         yes
//                       1  patient number @28  4 Signed                         yes
//                       2  collected      @32  4 Unsigned                       yes
//                       3  location       @36 12 String                         yes
//                       4  sample number  @0   4 Signed (carried by queue items) no
// PATIENT.DBF     130   0  patientId      @0  20 String                         yes
//                       1  lastName       @20 30 String                         yes
//                       2  lastName       @20 30 String + firstName @50 30 String yes
//                       3  birth date     @84  4 Unsigned                       yes
//                       4  patient number @102 4 Signed (carried by queue items) no
// DEFAULTS.DBF    120   0  settingName    @0  40 String                         no
#include "recman/standard_tables.h"

#include <unistd.h>

#include "recman/database_store.h"
#include "vantor.h"

namespace recman {
namespace {

KeyDefinition key(std::vector<KeySegment> segments, bool duplicates) {
  return KeyDefinition{std::move(segments), duplicates};
}
KeySegment signedAt(uint16_t offset, uint16_t length) { return {offset, length, KeyType::Signed}; }
KeySegment unsignedAt(uint16_t offset, uint16_t length) { return {offset, length, KeyType::Unsigned}; }
KeySegment stringAt(uint16_t offset, uint16_t length) { return {offset, length, KeyType::String}; }

constexpr bool kUnique = false;
constexpr bool kDuplicates = true;

}  // namespace

const std::vector<StandardTable>& standardTables() {
  static const std::vector<StandardTable> tables = {
      {"QHEAD.DBF",
       {112,
        {key({signedAt(0, 4)}, kUnique), key({signedAt(4, 2)}, kDuplicates),
         key({signedAt(6, 4)}, kDuplicates)}}},
      {"QREP.DBF",
       {498,
        {key({signedAt(0, 4)}, kDuplicates), key({signedAt(0, 4), signedAt(6, 2)}, kDuplicates),
         key({unsignedAt(4, 2)}, kDuplicates)}}},
      {"SAMPLES.DBF",
       {48,
        {key({stringAt(8, 20)}, kDuplicates), key({signedAt(28, 4)}, kDuplicates),
         key({unsignedAt(32, 4)}, kDuplicates), key({stringAt(36, 12)}, kDuplicates),
         key({signedAt(0, 4)}, kUnique)}}},
      {"PATIENT.DBF",
       {130,
        {key({stringAt(0, 20)}, kDuplicates), key({stringAt(20, 30)}, kDuplicates),
         key({stringAt(20, 30), stringAt(50, 30)}, kDuplicates), key({unsignedAt(84, 4)}, kDuplicates),
         key({signedAt(102, 4)}, kUnique)}}},
      {"DEFAULTS.DBF", {120, {key({stringAt(0, 40)}, kUnique)}}},
  };
  return tables;
}

const TableDefinition* standardTable(std::string_view fileName) {
  for (const StandardTable& table : standardTables()) {
    if (fileName == table.fileName) return &table.definition;
  }
  return nullptr;
}

namespace {

const char* typeText(KeyType type) {
  switch (type) {
    case KeyType::Signed: return "signed";
    case KeyType::Unsigned: return "unsigned";
    case KeyType::String: return "string";
  }
  return "?";
}

std::string segmentText(const KeySegment& segment) {
  return std::to_string(segment.length) + " bytes at offset " + std::to_string(segment.offset) +
         ", " + typeText(segment.type);
}

std::string keyDifference(size_t k, const KeyDefinition& standard, const KeyDefinition& found,
                          const std::string& theStandard) {
  const std::string key = "key " + std::to_string(k);
  if (found.segments.size() != standard.segments.size()) {
    return key + " has " + std::to_string(found.segments.size()) + " segments; " + theStandard +
           " has " + std::to_string(standard.segments.size());
  }
  for (size_t s = 0; s < standard.segments.size(); ++s) {
    const KeySegment& want = standard.segments[s];
    const KeySegment& got = found.segments[s];
    if (got.offset != want.offset || got.length != want.length || got.type != want.type) {
      return key + " segment " + std::to_string(s) + " is " + segmentText(got) + "; " + theStandard +
             " has " + segmentText(want);
    }
  }
  if (found.duplicates != standard.duplicates) {
    return key + (found.duplicates ? " allows" : " refuses") + " duplicates; " + theStandard +
           (standard.duplicates ? " allows" : " refuses") + " them";
  }
  return "";
}

}  // namespace

std::string differenceFromStandard(std::string_view fileName, const TableDefinition& found) {
  const TableDefinition* standard = standardTable(fileName);
  if (standard == nullptr) return "";
  const std::string theStandard = "the standard " + std::string(fileName);
  if (found.recordLength != standard->recordLength) {
    return "records are " + std::to_string(found.recordLength) + " bytes; " + theStandard + " has " +
           std::to_string(standard->recordLength);
  }
  if (found.keys.size() != standard->keys.size()) {
    return std::to_string(found.keys.size()) + " keys; " + theStandard + " has " +
           std::to_string(standard->keys.size());
  }
  for (size_t k = 0; k < standard->keys.size(); ++k) {
    std::string difference = keyDifference(k, standard->keys[k], found.keys[k], theStandard);
    if (!difference.empty()) return difference;
  }
  return "";
}

int32_t createStandardTables(const std::string& directoryPrefix, std::string* error) {
  if (int32_t status; createStandardInDatabase(directoryPrefix, error, &status)) return status;
  for (const StandardTable& table : standardTables()) {
    const std::string path = directoryPrefix + table.fileName;
    if (::access(path.c_str(), F_OK) == 0) {
      if (error) *error = path + " already exists; no table was created";
      return STATUS_FILE_EXISTS;
    }
  }
  std::vector<std::string> created;
  for (const StandardTable& table : standardTables()) {
    const std::string path = directoryPrefix + table.fileName;
    const int32_t status = createTable(path, table.definition);
    if (status != STATUS_SUCCESS) {
      // All five or none: a half-made data directory would fail later, far from the cause.
      for (const std::string& done : created) ::unlink(done.c_str());
      if (error) {
        *error = status == STATUS_FILE_EXISTS
                     ? path + " already exists; no table was created"
                     : "cannot create " + path + " (status " + std::to_string(status) +
                           "); no table was created";
      }
      return status;
    }
    created.push_back(path);
  }
  return STATUS_SUCCESS;
}

}  // namespace recman
