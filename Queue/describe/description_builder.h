// The one-line texts handed to translators: the SiteLine names a site, the item text one item.
#ifndef QUEUE_DESCRIBE_DESCRIPTION_BUILDER_H
#define QUEUE_DESCRIBE_DESCRIPTION_BUILDER_H

#include <cstdint>

#include "queue_translator.h"
#include "sites.h"
#include "store/reference_records.h"

// Stateless: one instance serves every description of the run.
class DescriptionBuilder {
 public:
  DescriptionBuilder() = default;

  // Writes the SiteLine of the site selected in siteContext: "Site=", the trimmed name, the date
  // and time of head.lastActivity and " Task=" with head.taskName, each optional piece only when it
  // fits in full; the short form for capacity 35 or less. capacity >= 6. Returns out.
  char *describeSite(const QueueHeadRecord &head, SiteContext siteContext, char *out,
                     int32_t capacity) const;

  // Writes the item text: a label by type and at most one identifier part, looked up in
  // SAMPLES.DBF or PATIENT.DBF into `sample` and `patient`, which must be the task's own record
  // buffers of those tables. " " when there is nothing to say. capacity >= 2. Returns out.
  char *describeItem(const QueueItemRecord &item, PatientRecord &patient, SampleRecord &sample,
                     char *out, int32_t capacity) const;

 private:
  char *buildSiteLine(SiteContext siteContext, const char *taskName, uint32_t lastActivity,
                      char *out, int32_t capacity) const;
  char *buildItemText(PatientRecord &patient, SampleRecord &sample, uint16_t type,
                      const uint8_t *payload, char *out, int32_t capacity) const;
};

// Lays out the name held in the task's PatientRecord buffer as "Last, First M." in
// out[0..width), space-filled, without a terminator.
void formatPatientName(char *out, int32_t width);

#endif
