/* The passes a task announces to its host: when each begins and ends, for the host's metrics
 * (pass counts and durations, the last scan and the last purge). Nothing else depends on them. */
#ifndef QUEUE_PLATFORM_PASS_REPORTS_H
#define QUEUE_PLATFORM_PASS_REPORTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* DO NOT CHANGE: the host's metrics name the passes by these numbers. */
enum { PASS_OUTBOUND = 1, PASS_INBOUND = 2, PASS_PURGE = 3 };

/* Called on the task's thread at the start and at the end of a pass. */
void hostPassBegins(int32_t pass);
void hostPassEnds(int32_t pass);

#ifdef __cplusplus
}
#endif

#endif
