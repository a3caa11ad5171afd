/* The laboratory's own records that a message carries: samples from SAMPLES.DBF and patients from
 * PATIENT.DBF, read through the host's record manager without locks, as every other reader does.
 *
 * A lookup gives the record manager's status: 0 found, 4 not there (a fault of the item, which no
 * retry mends), anything else a table that cannot be read now (busy, missing: worth a retry).
 */
#ifndef TRANSLATORS_HL7_TRANSLATOR_REFERENCE_H
#define TRANSLATORS_HL7_TRANSLATOR_REFERENCE_H

#include <stddef.h>
#include <stdint.h>

#include "queue_translator.h"
#include "vantor.h" /* the record manager's statuses */

#pragma pack(push, 1)
/* SAMPLES.DBF, 48 bytes. Key 0 sampleId (duplicates), key 1 patientNumber, key 4 sampleNumber. */
typedef struct SampleRecord {
  int32_t sampleNumber; /* the key value queue items carry */
  uint8_t reserved4[4];
  char sampleId[20];
  int32_t patientNumber;
  uint32_t collected; /* seconds of the host clock; 0: not known */
  char location[12];
} SampleRecord;

/* PATIENT.DBF, 130 bytes. Key 0 patientId (duplicates), key 4 patientNumber. */
typedef struct PatientRecord {
  char patientId[20];
  char lastName[30];
  char firstName[30];
  char middleInitial; /* a space: none */
  uint8_t reserved81[19];
  uint16_t patientFlags;
  int32_t patientNumber; /* the key value queue items carry */
  uint8_t reserved106[24];
} PatientRecord;
#pragma pack(pop)

_Static_assert(sizeof(SampleRecord) == 48, "SampleRecord size");
_Static_assert(offsetof(SampleRecord, sampleId) == 8, "SampleRecord.sampleId");
_Static_assert(offsetof(SampleRecord, patientNumber) == 28, "SampleRecord.patientNumber");
_Static_assert(offsetof(SampleRecord, collected) == 32, "SampleRecord.collected");
_Static_assert(sizeof(PatientRecord) == 130, "PatientRecord size");
_Static_assert(offsetof(PatientRecord, middleInitial) == 80, "PatientRecord.middleInitial");
_Static_assert(offsetof(PatientRecord, patientFlags) == 100, "PatientRecord.patientFlags");
_Static_assert(offsetof(PatientRecord, patientNumber) == 102, "PatientRecord.patientNumber");

/* Bit of patientFlags: the patient's identity and name are kept back. */
enum { PATIENT_IDENTITY_HIDDEN = 4 };

typedef struct ReferenceTable {
  int open;
  int32_t keys[8];
  uint8_t block[128];
} ReferenceTable;

typedef struct References {
  ReferenceTable samples, patients;
} References;

/* Tables are opened at their first lookup, in the data directory of the calling task. */
int32_t findSample(References *references, int32_t sampleNumber, SampleRecord *sample);
int32_t findPatient(References *references, int32_t patientNumber, PatientRecord *patient);
/* By identifier (the first record of that identifier). */
int32_t findSampleById(References *references, const char *sampleId, SampleRecord *sample);
int32_t findPatientById(References *references, const char *patientId, PatientRecord *patient);
/* The samples of a patient, in key order: first with `first` 1, then 0 for each next. 0 while
 * there is one, 4 (or 9) after the last. */
int32_t nextSampleOfPatient(References *references, int32_t patientNumber, int first,
                            SampleRecord *sample);
void closeReferences(References *references);

#endif
