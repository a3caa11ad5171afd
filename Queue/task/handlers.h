// The handler table through which the host delivers messages to the task, and its three handlers.
//
// The host calls the handlers on the task's thread, from inside hostPause. They only set bits of
// taskState.controlFlags and the scan time; the main loop and the passes act on them.
#ifndef QUEUE_TASK_HANDLERS_H
#define QUEUE_TASK_HANDLERS_H

#include "vantor.h"

// Codes 10 (topic message), 2 (stop) and 7 (status request), ended by {0, null}. Registered for
// the run phase only.
extern const HandlerEntry kTaskHandlers[4];

// Code 10, a MessageEnvelope: a "queue   " message (any case) with event 1 makes the scan due now.
void onTopicMessage(const void *argument);
// Code 2, a pointer to an int32: 0 asks the task to stop; any other value is ignored.
void onStopMessage(const void *argument);
// Code 7: the next iteration re-posts the task's status.
void onStatusRequest(const void *argument);

#endif
