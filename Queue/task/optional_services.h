// The host's optional services (host_extras.h), looked up once at start-up. Each is null on a
// host that does not offer it; the task then goes without.
#ifndef QUEUE_TASK_OPTIONAL_SERVICES_H
#define QUEUE_TASK_OPTIONAL_SERVICES_H

#include "host_extras.h"
#include "vantor.h"

struct HostExtras {
  ModuleHandle library;  // the host library loaded as "vantor"; null when the host has none
  HostPassReport passBegins;
  HostPassReport passEnds;
  HostCommitWrites commitWrites;
};

extern HostExtras hostExtras;

// Loads the host library under its module name and looks up every service (giving back what an
// earlier load took); unloadHostExtras gives it back. Both run on the task's thread, at start-up
// and at the end of the run.
void loadHostExtras();
void unloadHostExtras();

// The task's record writes on disk: 0, or the status of the commit that failed. On a host that
// holds no write back, 0 at once.
int32_t commitTaskWrites();

// Commits as commitTaskWrites does, and says whether any commit of the task's writes failed
// since the last call, whoever asked for it then (a deletion keeps its file, but the writes it
// found undone are a site's work as well). Clears that.
bool writesUndoneSinceAsked();

#endif
