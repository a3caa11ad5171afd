/*
 * Finds sample and patient records in two keyed tables through the host's record calls. Each table
 * is opened by the first lookup that needs it and stays open in References until closeReferences.
 * Host statuses go back to the caller, with 0 for success; only nextSampleOfPatient turns some of
 * them into "not found".
 */
#include "reference.h"

#include <stdio.h>
#include <string.h>

#include "vantor.h"

/* A failed open leaves the flag at 0, so the next lookup tries again. Directory and file name are
   joined as they are, so the directory must end in its separator. */
static int32_t openTable(ReferenceTable *table, const char *fileName) {
  if (table->open) return STATUS_SUCCESS;
  char path[4096];
  snprintf(path, sizeof path, "%s%s", hostDataDirectory(), fileName);
  memset(table, 0, sizeof *table);
  int32_t status = hostOpenTable(table->keys, path, 0, table->block);
  if (status == STATUS_SUCCESS) table->open = 1;
  return status;
}

static int32_t lookup(ReferenceTable *table, const char *fileName, int32_t op, void *record,
                      uint16_t length, void *key, int32_t keyNumber) {
  int32_t status = openTable(table, fileName);
  if (status != STATUS_SUCCESS) return status;
  /* The host takes the length by pointer, so it gets a local copy. */
  uint16_t dataLength = length;
  return hostRecordOp(op, table->block, record, &dataLength, key, keyNumber,
                      table->keys[keyNumber]);
}

int32_t findSample(References *references, int32_t sampleNumber, SampleRecord *sample) {
  return lookup(&references->samples, "SAMPLES.DBF", OP_GET_EQUAL, sample, sizeof *sample,
                &sampleNumber, 4);
}

int32_t findPatient(References *references, int32_t patientNumber, PatientRecord *patient) {
  return lookup(&references->patients, "PATIENT.DBF", OP_GET_EQUAL, patient, sizeof *patient,
                &patientNumber, 4);
}

/* A text key: the identifier filled with spaces to the field's width. */
static void spaceFilled(char *key, size_t width, const char *text) {
  /* With width 8, "A12" becomes "A12" and five spaces, with no terminator. */
  memset(key, ' ', width);
  size_t length = strlen(text);
  memcpy(key, text, length < width ? length : width);
}

int32_t findSampleById(References *references, const char *sampleId, SampleRecord *sample) {
  /* Cutting a longer identifier to the width could match another record, so it counts as not
     found. */
  if (strlen(sampleId) > sizeof sample->sampleId) return STATUS_KEY_NOT_FOUND;
  char key[sizeof sample->sampleId];
  spaceFilled(key, sizeof key, sampleId);
  return lookup(&references->samples, "SAMPLES.DBF", OP_GET_EQUAL, sample, sizeof *sample, key, 0);
}

int32_t findPatientById(References *references, const char *patientId, PatientRecord *patient) {
  if (strlen(patientId) > sizeof patient->patientId) return STATUS_KEY_NOT_FOUND;
  char key[sizeof patient->patientId];
  spaceFilled(key, sizeof key, patientId);
  return lookup(&references->patients, "PATIENT.DBF", OP_GET_EQUAL, patient, sizeof *patient, key,
                0);
}

int32_t nextSampleOfPatient(References *references, int32_t patientNumber, int first,
                            SampleRecord *sample) {
  /* Call with `first` set, then without it, and with no other sample lookup between, since the
     next record is taken from the table's current position. */
  int32_t key = patientNumber;
  int32_t status = lookup(&references->samples, "SAMPLES.DBF", first ? OP_GET_EQUAL : OP_GET_NEXT,
                          sample, sizeof *sample, &key, 1);
  /* Reading on by key runs past the patient's last sample into another patient's. `sample` then
     holds that other record and must not be used. */
  if (status == STATUS_SUCCESS && sample->patientNumber != patientNumber) {
    return STATUS_KEY_NOT_FOUND;
  }
  /* The last patient's walk ends at the end of the table, so callers need to test for just one
     ending. */
  return status == STATUS_END_OF_FILE ? STATUS_KEY_NOT_FOUND : status;
}

static void closeTable(ReferenceTable *table) {
  /* Closing a table that is not open does nothing, so repeated closing is harmless; a later lookup
     opens it again. */
  if (!table->open) return;
  uint16_t length = 0;
  hostRecordOp(OP_CLOSE, table->block, NULL, &length, NULL, 0, 0);
  table->open = 0;
}

void closeReferences(References *references) {
  closeTable(&references->samples);
  closeTable(&references->patients);
}
