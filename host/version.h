// The release of the queue task's platform and tools, as `taskhost --version` and
// `queuectl --version` print it.
#ifndef HOST_VERSION_H
#define HOST_VERSION_H

#define QUEUE_VERSION "1.1.0"

#endif
