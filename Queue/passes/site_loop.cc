#include "passes/site_loop.h"

#include "crash_point.h"
#include "passes/pass_steps.h"
#include "queue_translator.h"
#include "sites.h"
#include "store/queue_tables.h"
#include "task/task_state.h"
#include "vantor.h"

namespace passes {

void workSitesInState(int16_t pendingState, int32_t (*workSite)(), bool (*finishSite)(int32_t)) {
  for (;;) {
    // The head buffer's state field is the key of the lookup by state.
    taskState.head.state = pendingState;
    if (stopRequested()) return;
    if (headOp(OP_GET_EQUAL, &taskState.head.state, 1) != 0) return;
    hostPause(0);
    int32_t state;
    if (sitesSelect(taskState.siteContext, taskState.head.siteReference) != 0) {
      state = SITE_NOT_SELECTABLE;
    } else {
      sitesFirstModule(taskState.siteContext, taskState.path, &taskState.siteInfo);
      // The name comes from the directory's selected site, so the line follows the selection.
      taskState.describer.describeSite(taskState.head, taskState.siteContext, taskState.siteLine,
                                       kLineSize);
      state = workSite();
    }
    QUEUE_CRASH_POINT("site-finished");
    if (!finishSite(state)) return;
  }
}

}  // namespace passes
