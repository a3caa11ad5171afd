/* Turns one queue item into the text of one HL7 message. buildItemMessage chooses by item type,
   copies the payload into a typed value, looks up the sample and patient it names, and then writes
   the segments through an Er7Writer into the caller's buffer. Lookup errors pass through
   lookupFailure, which separates lasting faults from passing ones, and completed messages pass
   through finish, which tests for overflow. The buffer holds a usable message only when the result
   is HL7_BUILT; after another result it may hold the start of one. */
#define _POSIX_C_SOURCE 200809L
#include "hl7_message.h"

#include <stdio.h>
#include <string.h>

#include "er7.h"

/* The 500th sample is still written; finding a 501st ends the build with HL7_BAD_PAYLOAD. */
enum { MAX_SAMPLES_PER_REPORT = 500 };

/* Site 3, position 17 gives "Q3-17". The longest result, "Q-2147483648-4294967295", is 23
   characters, so with its terminator it exactly fills the 24 bytes. */
void makeControlId(int32_t siteReference, uint32_t position, char out[24]) {
  snprintf(out, 24, "Q%ld-%lu", (long)siteReference, (unsigned long)position);
}

/* The bar after "MSH" counts as MSH-1 itself, so the four site names land in MSH-3 to MSH-6 and
   the time in MSH-7. */
static void writeHeader(Er7Writer *w, const MessageHeader *header, const char *messageType) {
  char stamp[21];
  er7Timestamp(header->now, stamp);
  er7Raw(w, "MSH|^~\\&|");
  er7Text(w, header->site->sendingApplication);
  er7Raw(w, "|");
  er7Text(w, header->site->sendingFacility);
  er7Raw(w, "|");
  er7Text(w, header->site->receivingApplication);
  er7Raw(w, "|");
  er7Text(w, header->site->receivingFacility);
  er7Raw(w, "|");
  er7Raw(w, stamp);
  /* Two bars leave MSH-8 empty, which puts the message type in MSH-9 and the control id in MSH-10. */
  er7Raw(w, "||");
  er7Raw(w, messageType);
  er7Raw(w, "|");
  er7Text(w, header->controlId);
  er7Raw(w, "|P|2.5.1");
  er7EndSegment(w);
}

/* The one test of hidden identity: writePatient uses it to choose the pseudonym, and
   buildItemMessage to withhold messages that would be pointless or revealing without the real
   identifier. */
static int hidden(const PatientRecord *patient) {
  return (patient->patientFlags & PATIENT_IDENTITY_HIDDEN) != 0;
}

/* PID. A patient whose identity is hidden is named by the laboratory's own patient number (type
 * PI, meaningless outside the laboratory) and the pseudonym ANONYMOUS (name type S); neither the
 * identifier nor the name nor the initial leaves the laboratory. */
static void writePatient(Er7Writer *w, const PatientRecord *patient) {
  if (hidden(patient)) {
    char number[16];
    snprintf(number, sizeof number, "%ld", (long)patient->patientNumber);
    er7Raw(w, "PID|1||");
    er7Raw(w, number);
    er7Raw(w, "^^^^PI||ANONYMOUS^^^^^^S");
    er7EndSegment(w);
    return;
  }
  /* PID-2 and PID-4 stay empty, so the identifier is PID-3 and the name PID-5. */
  er7Raw(w, "PID|1||");
  er7Field(w, patient->patientId, sizeof patient->patientId);
  er7Raw(w, "^^^^MR||");
  er7Field(w, patient->lastName, sizeof patient->lastName);
  er7Raw(w, "^");
  er7Field(w, patient->firstName, sizeof patient->firstName);
  /* A space or a zero byte means no initial; the separator is then left out too, and the name ends
     after the first name. */
  if (patient->middleInitial != ' ' && patient->middleInitial != '\0') {
    er7Raw(w, "^");
    er7Field(w, &patient->middleInitial, 1);
  }
  er7EndSegment(w);
}

/* ORC and OBR of one sample: the sample identifier is the filler order number. */
static void writeOrder(Er7Writer *w, int setId, const char *orderControl, const SampleRecord *sample,
                       const char *service, const char *resultStatus, const char *now) {
  /* The set id numbers the OBR within its message: 1 for a single sample, counting up in a
     cumulative report. */
  char number[16];
  snprintf(number, sizeof number, "%d", setId);
  er7Raw(w, "ORC|");
  er7Raw(w, orderControl);
  er7Raw(w, "||");
  er7Field(w, sample->sampleId, sizeof sample->sampleId);
  er7EndSegment(w);
  er7Raw(w, "OBR|");
  er7Raw(w, number);
  er7Raw(w, "||");
  er7Field(w, sample->sampleId, sizeof sample->sampleId);
  er7Raw(w, "|");
  er7Raw(w, service);
  /* Three bars lead from OBR-4 to OBR-7, the collection time. They are written even when that time
     is 0 (unknown), so that the later fields keep their places. */
  er7Raw(w, "|||");
  if (sample->collected != 0) {
    char stamp[21];
    er7Timestamp(sample->collected, stamp);
    er7Raw(w, stamp);
  }
  /* A sample download passes NULL here, and its OBR ends at OBR-7. */
  if (resultStatus != NULL) {
    /* OBR-22, the time of this report, and OBR-25, the result status. */
    er7Raw(w, "|||||||||||||||");
    er7Raw(w, now);
    er7Raw(w, "|||");
    er7Raw(w, resultStatus);
  }
  er7EndSegment(w);
}

/* Interim reports are preliminary (P), final ones final (F). An inquiry report shows the results
 * as they stand when someone asks, whatever their stage, so it claims neither: A, some results
 * available. */
static const char *resultStatusOf(int16_t kind) {
  switch (kind) {
    case REPORT_INTERIM: return "P";
    case REPORT_INQUIRY: return "A";
    case REPORT_FINAL: return "F";
    /* NULL makes the caller refuse the item as HL7_BAD_PAYLOAD. */
    default: return NULL;
  }
}

/* A lookup's status as a build result: 4 is the item's fault, anything else the table's. */
static int lookupFailure(int32_t status, const char *what, int32_t key, char *why,
                         size_t whyCapacity) {
  /* Both statuses mean the table was read and holds no such record, so a retry would not help and
     the item gets a final state. Any other status, such as a failed open, leads to HL7_RETRY_LATER
     and the item stays queued. */
  if (status == STATUS_KEY_NOT_FOUND || status == STATUS_END_OF_FILE) {
    snprintf(why, whyCapacity, "%s %ld is not there", what, (long)key);
    return HL7_RECORD_MISSING;
  }
  snprintf(why, whyCapacity, "%s %ld cannot be read now (status %ld)", what, (long)key,
           (long)status);
  return HL7_RETRY_LATER;
}

/* The writer's overflow flag is tested only here, so a path that has written a message must return
   through this function or a cut message could be taken as built. */
static int finish(Er7Writer *w, char *why, size_t whyCapacity) {
  if (!w->overflow) return HL7_BUILT;
  snprintf(why, whyCapacity, "the message is longer than %zu bytes", w->capacity);
  return HL7_BAD_PAYLOAD;
}

int buildItemMessage(const MessageHeader *header, uint32_t type, const uint8_t *payload,
                     References *references, char *buffer, size_t capacity, char *why,
                     size_t whyCapacity) {
  Er7Writer writer, *w = &writer;
  er7Start(w, buffer, capacity);
  char now[21];
  /* The report time and the header time both come from header->now, so they agree within a
     message. */
  er7Timestamp(header->now, now);
  SampleRecord sample;
  PatientRecord patient;
  int32_t status;

  switch (type) {
    case ITEM_SAMPLE_REPORT:
    case ITEM_SAMPLE_REPORT_2:
    case ITEM_CUMULATIVE_REPORT:
    case ITEM_CUMULATIVE_REPORT_2: {
      ReportPayload report;
      /* The payload is a plain byte array with no promised alignment, hence the copy instead of a
         pointer cast. */
      memcpy(&report, payload, sizeof report);
      /* Tested before any lookup, so a bad kind gets its final state even while the tables cannot
         be read. */
      const char *resultStatus = resultStatusOf(report.reportKind);
      if (resultStatus == NULL) {
        snprintf(why, whyCapacity, "report kind %d is not 1, 2 or 3", report.reportKind);
        return HL7_BAD_PAYLOAD;
      }
      const int cumulative = type == ITEM_CUMULATIVE_REPORT || type == ITEM_CUMULATIVE_REPORT_2;
      const char *service = type == ITEM_SAMPLE_REPORT     ? "SR^Sample report^L"
                            : type == ITEM_SAMPLE_REPORT_2 ? "SR2^Sample report 2^L"
                            : type == ITEM_CUMULATIVE_REPORT ? "CR^Cumulative report^L"
                                                             : "CR2^Cumulative report 2^L";
      /* In a cumulative report the key is already a patient number; otherwise it is a sample
         number, and the patient comes from the sample's record. */
      int32_t patientNumber = report.key;
      if (!cumulative) {
        status = findSample(references, report.key, &sample);
        if (status != 0) return lookupFailure(status, "sample", report.key, why, whyCapacity);
        patientNumber = sample.patientNumber;
      }
      status = findPatient(references, patientNumber, &patient);
      if (status != 0) return lookupFailure(status, "patient", patientNumber, why, whyCapacity);
      writeHeader(w, header, "ORU^R01^ORU_R01");
      writePatient(w, &patient);
      if (!cumulative) {
        writeOrder(w, 1, "RE", &sample, service, resultStatus, now);
        return finish(w, why, whyCapacity);
      }
      int count = 0;
      /* Segments are written while the samples are read. The walk depends on the table's current
         position, so no other sample lookup may be made inside the loop. */
      for (status = nextSampleOfPatient(references, patientNumber, 1, &sample); status == 0;
           status = nextSampleOfPatient(references, patientNumber, 0, &sample)) {
        if (++count > MAX_SAMPLES_PER_REPORT) {
          snprintf(why, whyCapacity, "patient %ld has more than %d samples", (long)patientNumber,
                   MAX_SAMPLES_PER_REPORT);
          return HL7_BAD_PAYLOAD;
        }
        writeOrder(w, count, "RE", &sample, service, resultStatus, now);
      }
      /* Not found is the normal end of the walk. Any other status means the list broke off early,
         and a report lacking samples must not go out as complete. */
      if (status != STATUS_KEY_NOT_FOUND) {
        return lookupFailure(status, "samples of patient", patientNumber, why, whyCapacity);
      }
      if (count == 0) {
        snprintf(why, whyCapacity, "patient %ld has no sample to report", (long)patientNumber);
        return HL7_RECORD_MISSING;
      }
      return finish(w, why, whyCapacity);
    }

    case ITEM_SAMPLE_DOWNLOAD: {
      int32_t key;
      memcpy(&key, payload, sizeof key);
      status = findSample(references, key, &sample);
      if (status != 0) return lookupFailure(status, "sample", key, why, whyCapacity);
      status = findPatient(references, sample.patientNumber, &patient);
      if (status != 0) {
        return lookupFailure(status, "patient", sample.patientNumber, why, whyCapacity);
      }
      writeHeader(w, header, "OML^O21^OML_O21");
      writePatient(w, &patient);
      writeOrder(w, 1, "NW", &sample, "SAMPLE^Laboratory sample^L", NULL, now);
      return finish(w, why, whyCapacity);
    }

    case ITEM_PATIENT_DOWNLOAD: {
      int32_t key;
      memcpy(&key, payload, sizeof key);
      status = findPatient(references, key, &patient);
      if (status != 0) return lookupFailure(status, "patient", key, why, whyCapacity);
      /* A patient download exists to send who the patient is: nothing of it may go. */
      if (hidden(&patient)) {
        snprintf(why, whyCapacity, "patient %ld: identity hidden", (long)key);
        return HL7_WITHHELD;
      }
      writeHeader(w, header, "ADT^A31^ADT_A05");
      /* EVN-1 stays empty; the time is EVN-2. */
      er7Raw(w, "EVN||");
      er7Raw(w, now);
      er7EndSegment(w);
      writePatient(w, &patient);
      /* Patient class N, not applicable: the ADT_A05 structure requires a PV1 although no visit is
         involved. */
      er7Raw(w, "PV1|1|N");
      er7EndSegment(w);
      return finish(w, why, whyCapacity);
    }

    case ITEM_ACKNOWLEDGEMENT: {
      AcknowledgementPayload ack;
      memcpy(&ack, payload, sizeof ack);
      char reference[32];
      /* A sample's acknowledgement carries only the sample identifier, so the patient is neither
         looked up nor tested for hidden identity. A patient's acknowledgement would carry the
         patient identifier and is withheld when that is hidden. */
      if (ack.kind == ACK_SAMPLE) {
        status = findSample(references, ack.key, &sample);
        if (status != 0) return lookupFailure(status, "sample", ack.key, why, whyCapacity);
        /* The precision limits the read to 20 characters, since a space-filled record field need
           not end in a zero byte. */
        snprintf(reference, sizeof reference, "%.20s", sample.sampleId);
      } else if (ack.kind == ACK_PATIENT) {
        status = findPatient(references, ack.key, &patient);
        if (status != 0) return lookupFailure(status, "patient", ack.key, why, whyCapacity);
        if (hidden(&patient)) {
          snprintf(why, whyCapacity, "patient %ld: identity hidden", (long)ack.key);
          return HL7_WITHHELD;
        }
        snprintf(reference, sizeof reference, "%.20s", patient.patientId);
      } else {
        snprintf(why, whyCapacity, "acknowledgement kind %d is not 1 or 2", ack.kind);
        return HL7_BAD_PAYLOAD;
      }
      writeHeader(w, header, "ACK");
      /* MSA-2 names what is acknowledged: the sample's or the patient's identifier. */
      er7Raw(w, "MSA|AA|");
      er7Field(w, reference, 20);
      er7EndSegment(w);
      return finish(w, why, whyCapacity);
    }

    default:
      snprintf(why, whyCapacity, "type %lu has no HL7 message", (unsigned long)type);
      return HL7_UNKNOWN_TYPE;
  }
}
