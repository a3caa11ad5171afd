/* What our task host offers a task beyond the services of vantor.h, sites.h and datetime.h.
 *
 * A task relies on none of it. It asks for the host library as a module under the name "vantor"
 * (hostLoadModule) and looks each service up by name in it (GetProcAddress); a host that has no
 * such module, or a module without the name, leaves the task to do without, exactly as it would
 * on a host that offers only the described services.
 */
#ifndef QUEUE_PLATFORM_HOST_EXTRAS_H
#define QUEUE_PLATFORM_HOST_EXTRAS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The name under which a task loads the host library itself. */
#define HOST_EXTRAS_MODULE "vantor"

/* DO NOT CHANGE: the host's metrics name the passes by these numbers. */
enum { PASS_OUTBOUND = 1, PASS_INBOUND = 2, PASS_PURGE = 3 };

/* "hostPassBegins", "hostPassEnds": called on the task's thread at the start and at the end of a
 * pass, for the host's metrics (pass counts and durations, the last scan and the last purge). */
typedef void (*HostPassReport)(int32_t pass);

/* "hostCommitWrites": puts on disk every record write the calling task has made that the record
 * manager still holds back (batched durability). 0 when every write that answered 0 since the
 * last call is on disk (also when none was held), else the record manager status of a commit that
 * failed, whichever service made it (a pause, a send, the record manager's own timer): those
 * writes are undone. A host without it holds nothing back: a write that returned 0 is on disk. */
typedef int32_t (*HostCommitWrites)(void);

#ifdef __cplusplus
}
#endif

#endif
