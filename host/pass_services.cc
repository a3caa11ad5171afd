// The pass announcements of pass_reports.h, counted in the host's service metrics.
#include "pass_reports.h"

#include "host/c_entry.h"
#include "host/service_metrics.h"
#include "host/task_context.h"

extern "C" void hostPassBegins(int32_t pass) {
  host::noThrow(
      [pass] {
        // The clock comes from the calling task's environment. Without a current task the start is
        // still recorded, but with time 0, which the metrics take as never.
        host::TaskContext* task = host::currentTask();
        const uint32_t now = task ? task->environment().nowSeconds() : 0;
        host::serviceMetrics().passBegan(pass, now);
      },
      [](const char*) {});
}

extern "C" void hostPassEnds(int32_t pass) {
  host::noThrow([pass] { host::serviceMetrics().passEnded(pass); }, [](const char*) {});
}
