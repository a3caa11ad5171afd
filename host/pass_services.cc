// The host's optional services of host_extras.h: the pass announcements, counted in the host's
// service metrics, and the commit of a task's held-back writes. A task finds them by loading the
// host library as "vantor" (module_services.cc) and looking them up by name.
#include "host_extras.h"

#include "host/c_entry.h"
#include "host/service_metrics.h"
#include "host/task_context.h"
#include "recman/record_manager.h"
#include "vantor.h"

extern "C" __attribute__((visibility("default"))) void hostPassBegins(int32_t pass) {
  host::noThrow(
      [pass] {
        host::TaskContext* task = host::currentTask();
        const uint32_t now = task ? task->environment().nowSeconds() : 0;
        host::serviceMetrics().passBegan(pass, now);
      },
      [](const char*) {});
}

extern "C" __attribute__((visibility("default"))) void hostPassEnds(int32_t pass) {
  host::noThrow([pass] { host::serviceMetrics().passEnded(pass); }, [](const char*) {});
}

extern "C" __attribute__((visibility("default"))) int32_t hostCommitWrites(void) {
  return host::noThrow(
      []() -> int32_t {
        const int32_t status = recman::commitPendingWrites();
        host::TaskContext* task = host::currentTask();
        const int32_t kept = task ? task->takeCommitFailure() : 0;
        return status != STATUS_SUCCESS ? status : kept;
      },
                       [](const char*) -> int32_t { return STATUS_IO_ERROR; });
}
