// Records of the laboratory's reference tables, as the queue task reads them. Only the fields the
// task reads are named; every other byte belongs to the shared table format and goes unread.
// DO NOT CHANGE these layouts: they are the shared table files' own.
#ifndef QUEUE_STORE_REFERENCE_RECORDS_H
#define QUEUE_STORE_REFERENCE_RECORDS_H

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// SampleRecord: SAMPLES.DBF, 48 bytes.
// OFFSET SIZE DESCRIPTION
//      0    8 (shared format; key 4, the sample number, is the int32 at offset 0)
//      8   20 sampleId  space-filled, no terminator
//     28   20 (shared format)
struct SampleRecord {
  uint8_t reserved0[8];
  char sampleId[20];
  uint8_t reserved28[20];
};

// PatientRecord: PATIENT.DBF, 130 bytes.
// OFFSET SIZE DESCRIPTION
//      0   20 patientId      space-filled
//     20   30 lastName       space-filled
//     50   30 firstName      space-filled
//     80    1 middleInitial  a space means none
//     81   19 (shared format)
//    100    2 patientFlags   uint16; bit value 4: identity and name left out of descriptions
//    102   28 (shared format; key 4, the patient number, is the int32 at offset 102)
struct PatientRecord {
  char patientId[20];
  char lastName[30];
  char firstName[30];
  char middleInitial;
  uint8_t reserved81[19];
  uint16_t patientFlags;
  uint8_t reserved102[28];
};

// DefaultsRecord: DEFAULTS.DBF, 120 bytes, one per setting.
// OFFSET SIZE DESCRIPTION
//      0   40 settingName   left-justified, space-filled; key 0
//     40   80 settingValue  the value as text
struct DefaultsRecord {
  char settingName[40];
  char settingValue[80];
};

#pragma pack(pop)

constexpr uint16_t kPatientHiddenFlag = 4;

static_assert(sizeof(SampleRecord) == 48);
static_assert(offsetof(SampleRecord, sampleId) == 8);
static_assert(sizeof(PatientRecord) == 130);
static_assert(offsetof(PatientRecord, patientId) == 0);
static_assert(offsetof(PatientRecord, lastName) == 20);
static_assert(offsetof(PatientRecord, firstName) == 50);
static_assert(offsetof(PatientRecord, middleInitial) == 80);
static_assert(offsetof(PatientRecord, patientFlags) == 100);
static_assert(sizeof(DefaultsRecord) == 120);
static_assert(offsetof(DefaultsRecord, settingName) == 0);
static_assert(offsetof(DefaultsRecord, settingValue) == 40);

#endif
