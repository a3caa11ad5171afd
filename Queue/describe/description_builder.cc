// The SiteLine and the item text handed to translators, built in the caller's buffer and one stack
// scratch text. Every optional piece is added only when its longest form and the terminator fit,
// so with the passes' 260-byte buffers nothing is ever cut.
#include "describe/description_builder.h"

#include <cstring>

#include "datetime.h"
#include "describe/text_fields.h"
#include "store/reference_tables.h"
#include "task/task_state.h"
#include "vantor.h"

namespace {

constexpr int32_t kScratchSize = 256;
constexpr int32_t kSiteNameWidth = 30;
constexpr int32_t kTaskNameWidth = 8;
constexpr int32_t kDateWidth = 8;
constexpr int32_t kTimeWidth = 5;
constexpr int32_t kDateTimePiece = 1 + kDateWidth + 1 + kTimeWidth;  // " MM/DD/YY HH:MM"
constexpr int32_t kTaskPiece = 6 + kTaskNameWidth;                    // " Task=" and the name
constexpr int32_t kShortFormCapacity = 35;   // at or below: "Site=" and the untrimmed name only
constexpr int32_t kMinItemCapacity = 47;     // below: every item is described as " "
constexpr int32_t kIdWidth = 20;
constexpr int32_t kNameWidth = 30;
constexpr int32_t kNamePiece = 6 + kNameWidth;  // " NAME=" and the formatted name
constexpr int32_t kFileTextWidth = 128;
constexpr int32_t kGetEqual = OP_GET_EQUAL;
constexpr int32_t kReferenceKey = 4;         // key 4 of SAMPLES.DBF and PATIENT.DBF

int16_t int16At(const uint8_t *bytes) {
  int16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Appends a literal at the end of the text in out; the callers have checked the room.
void append(char *out, const char *text) {
  std::memcpy(out + std::strlen(out), text, std::strlen(text) + 1);
}

const char *reportLabel(uint16_t type, int16_t kind) {
  static const char *const kLabels[4][3] = {
      {"SamRpt (interim):", "SamRpt (inquiry):", "SamRpt (final):"},
      {"CumRpt (interim):", "CumRpt (inquiry):", "CumRpt (final):"},
      {"Sam2Rpt (interim):", "Sam2Rpt (inquiry):", "Sam2Rpt (final):"},
      {"Cum2Rpt (interim):", "Cum2Rpt (inquiry):", "Cum2Rpt (final):"}};
  if (kind < REPORT_INTERIM || kind > REPORT_FINAL) return "";
  int row = type == ITEM_SAMPLE_REPORT       ? 0
            : type == ITEM_CUMULATIVE_REPORT ? 1
            : type == ITEM_SAMPLE_REPORT_2   ? 2
                                             : 3;
  return kLabels[row][kind - 1];
}

// " SID=" and the sample's identifier, when the sample is found. The key value is read in place
// in the item's payload, as the record manager takes it.
void samplePart(const SampleRecord &sample, const uint8_t *key, char *out, char *scratch) {
  if (samplesOp(kGetEqual, const_cast<uint8_t *>(key), kReferenceKey) != 0) return;
  size_t length = std::strlen(out);
  std::memcpy(out + length, " SID=", 5);
  int32_t n = copyTrimmed(sample.sampleId, scratch, kIdWidth);
  std::memcpy(out + length + 5, scratch, n + 1);
}

// " PID=", the identifier, and " NAME=" with the name when it fits; nothing at all for a patient
// not found or one whose identity is withheld.
void patientPart(const PatientRecord &patient, const uint8_t *key, char *out, int32_t capacity,
                 char *scratch) {
  if (patientOp(kGetEqual, const_cast<uint8_t *>(key), kReferenceKey) != 0) return;
  if (patient.patientFlags & kPatientHiddenFlag) return;
  size_t length = std::strlen(out);
  std::memcpy(out + length, " PID=", 5);
  int32_t n = copyTrimmed(patient.patientId, scratch, kIdWidth);
  std::memcpy(out + length + 5, scratch, n + 1);

  length = std::strlen(out);
  if (static_cast<int32_t>(length) + kNamePiece < capacity) {
    std::memcpy(out + length, " NAME=", 6);
    formatPatientName(scratch, kNameWidth);
    copyTrimmed(scratch, out + length + 6, kNameWidth);
  }
}

// The label and then at most 128 characters of the text in the payload, or as many as fit.
void filePart(const char *label, const uint8_t *text, char *out, int32_t capacity,
              char *scratch) {
  int32_t labelLength = static_cast<int32_t>(std::strlen(label));
  std::memcpy(out, label, labelLength + 1);
  int32_t width = capacity - labelLength - 1;
  if (width >= kFileTextWidth) width = kFileTextWidth;
  int32_t n = copyTrimmed(reinterpret_cast<const char *>(text), scratch, width);
  std::memcpy(out + labelLength, scratch, n + 1);
}

// Length of a space-filled field without its trailing spaces; a NUL counts as a character.
int32_t fieldLength(const char *field, int32_t width) {
  while (width > 0 && field[width - 1] == ' ') --width;
  return width;
}

}  // namespace

char *DescriptionBuilder::describeSite(const QueueHeadRecord &head, SiteContext siteContext,
                                       char *out, int32_t capacity) const {
  return buildSiteLine(siteContext, head.taskName, head.lastActivity, out, capacity);
}

char *DescriptionBuilder::describeItem(const QueueItemRecord &item, PatientRecord &patient,
                                       SampleRecord &sample, char *out, int32_t capacity) const {
  return buildItemText(patient, sample, item.type, item.payload, out, capacity);
}

char *DescriptionBuilder::buildSiteLine(SiteContext siteContext, const char *taskName,
                                        uint32_t lastActivity, char *out,
                                        int32_t capacity) const {
  char scratch[kScratchSize];
  std::memcpy(out, "Site=", 6);
  if (capacity <= kShortFormCapacity) {
    // Too small for the trimmed form: the directory's name as it comes, cut by the buffer.
    sitesName(siteContext, out + 5, capacity - 6);
    out[capacity - 1] = '\0';
    return out;
  }

  sitesName(siteContext, scratch, kSiteNameWidth);
  int32_t length = 5 + copyTrimmed(scratch, out + 5, kSiteNameWidth);
  if (length + kDateTimePiece < capacity) {
    DateTime dateTime;
    out[length] = ' ';
    dateFromTime(lastActivity, 1, &dateTime);
    dateText(&dateTime, 0, 0, out + length + 1, kDateWidth);
    // The date formatter's own terminator, if any, gives way to the separator.
    out[length + 1 + kDateWidth] = ' ';
    timeText(&dateTime, 0, out + length + 2 + kDateWidth, kTimeWidth);
    length += kDateTimePiece;
    if (length + kTaskPiece < capacity) {
      std::memcpy(out + length, " Task=", 6);
      length += 6 + copyTrimmed(taskName, out + length + 6, kTaskNameWidth);
    }
  }
  out[length] = '\0';
  return out;
}

char *DescriptionBuilder::buildItemText(PatientRecord &patient, SampleRecord &sample,
                                        uint16_t type, const uint8_t *payload, char *out,
                                        int32_t capacity) const {
  char scratch[kScratchSize];
  out[0] = '\0';
  if (capacity >= kMinItemCapacity) {
    switch (type) {
      case ITEM_SAMPLE_REPORT:
      case ITEM_SAMPLE_REPORT_2:
        append(out, reportLabel(type, int16At(payload + 4)));
        samplePart(sample, payload, out, scratch);
        break;
      case ITEM_CUMULATIVE_REPORT:
      case ITEM_CUMULATIVE_REPORT_2:
        append(out, reportLabel(type, int16At(payload + 4)));
        patientPart(patient, payload, out, capacity, scratch);
        break;
      case ITEM_SAMPLE_DOWNLOAD:
        append(out, "Sample (dwnl):");
        samplePart(sample, payload, out, scratch);
        break;
      case ITEM_TOKEN_FILE:
        filePart("TokenFile: ", payload + offsetof(TokenFilePayload, text), out, capacity,
                 scratch);
        break;
      case ITEM_PATIENT_DOWNLOAD:
        append(out, "Patient (dwnl):");
        patientPart(patient, payload, out, capacity, scratch);
        break;
      case ITEM_TRANSLATED_FILE:
        filePart("File (xlated): ", payload, out, capacity, scratch);
        break;
      case ITEM_ACKNOWLEDGEMENT: {
        const uint8_t *key = payload + offsetof(AcknowledgementPayload, key);
        int16_t kind = int16At(payload);
        if (kind == ACK_PATIENT) {
          append(out, "Patient (ack):");
          patientPart(patient, key, out, capacity, scratch);
        } else if (kind == ACK_SAMPLE) {
          append(out, "Sample (ack):");
          samplePart(sample, key, out, scratch);
        }
        break;
      }
      case ITEM_FILE_REQUEST:
        append(out, "File (request)");
        break;
      case ITEM_TEST_FILE:
        append(out, "File (test)");
        break;
      default:  // 0, 6, 7, 14 and above: nothing to say, nothing looked up
        break;
    }
  }
  if (out[0] == '\0') std::memcpy(out, " ", 2);
  return out;
}

void formatPatientName(char *out, int32_t width) {
  if (width <= 0) return;
  const PatientRecord &patient = taskState.patient;
  std::memset(out, ' ', width);
  int32_t last = fieldLength(patient.lastName, sizeof patient.lastName);
  int32_t first = fieldLength(patient.firstName, sizeof patient.firstName);
  if (last + first == 0) return;

  std::memcpy(out, patient.lastName, last > width ? width : last);
  if (last + 3 > width) return;  // no room for the comma, a space and a first character
  out[last] = ',';
  std::memcpy(out + last + 2, patient.firstName,
              last + first + 2 > width ? width - last - 2 : first);
  if (last + first + 4 > width) return;
  out[last + first + 3] = patient.middleInitial;
  if (last + first + 5 > width || patient.middleInitial == ' ') return;
  out[last + first + 4] = '.';
}
