// Read access to SAMPLES.DBF, PATIENT.DBF and DEFAULTS.DBF: one record operation into the table's
// record buffer; the record manager's status comes back unchanged and is never reported here.
#ifndef QUEUE_STORE_REFERENCE_TABLES_H
#define QUEUE_STORE_REFERENCE_TABLES_H

#include <cstdint>

int32_t samplesOp(int32_t op, void *key, int32_t keyNumber);
int32_t patientOp(int32_t op, void *key, int32_t keyNumber);
int32_t defaultsOp(int32_t op, void *key, int32_t keyNumber);

#endif
